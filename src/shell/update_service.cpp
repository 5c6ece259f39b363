/*
 * Implements the feed checks. parseUpdateFeed and isNewerVersion are pure helpers that
 * UpdaterManager drives. A check starts either from checkForUpdates or from the hourly coroutine
 * that setAutomaticallyChecks spawns. startCheck builds the request with its query parameters and
 * keeps at most one reply in inFlight_; the reply's finished handler turns status, transport
 * error, size and body into an UpdateCheckResult. Every path, including the off and bad-address
 * shortcuts, ends in finish, which logs failures and emits checkFinished.
 */
#include "shell/update_service.hpp"

#include "support/log.hpp"
#include "support/uuid.hpp"

#include <QLocale>
#include <QNetworkProxy>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>

#ifndef TIRKO_UPDATE_FEED_URL
// With these empty defaults, an empty feed address turns checks off. An empty version makes every
// feed version compare as not newer, because isNewerVersion rejects it.
#define TIRKO_UPDATE_FEED_URL ""
#endif
#ifndef TIRKO_VERSION
#define TIRKO_VERSION ""
#endif
#ifndef TIRKO_BUILD_NUMBER
#define TIRKO_BUILD_NUMBER ""
#endif

namespace tirko {

namespace {

const std::regex& dottedNumbers() {
    // Matched whole: one to four dot-separated groups of one to nine digits. 1.2.3 passes;
    // 1.2.3.4.5, v1.2 and 1..2 fail. Nine digits keep each part within what std::stol can hold.
    static const std::regex pattern("[0-9]{1,9}(\\.[0-9]{1,9}){0,3}");
    return pattern;
}

// Splits on dots and converts each piece. Callers pass only text that matched dottedNumbers, so no
// piece is empty or non-numeric: 0.3.11 gives {0, 3, 11}.
std::vector<long> versionParts(std::string_view text) {
    std::vector<long> parts;
    std::string part;
    for (char c : text) {
        if (c == '.') {
            parts.push_back(std::stol(part));
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(std::stol(part));
    return parts;
}

// Used both for the configured feed address and for the feed's releasePage.
bool isHTTPS(const QUrl& url) { return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty(); }

}  // namespace

std::variant<UpdateFeed, std::string> parseUpdateFeed(std::string_view body) {
    nlohmann::json json;
    try {
        // A parse error becomes a refusal message instead of escaping as an exception.
        json = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception&) {
        return std::string("The update feed is not valid JSON.");
    }
    if (!json.is_object()) return std::string("The update feed is not a JSON object.");
    // An absent member and a non-string member both read as missing, so a numeric version such as
    // 1.2 is refused.
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto version = text("version");
    if (!version || !std::regex_match(*version, dottedNumbers()))
        return std::string("The update feed has no valid \"version\".");
    const auto page = text("releasePage");
    // The release page is refused above 2048 characters, and it must parse strictly as an HTTPS
    // URL with a host.
    if (!page || page->size() > 2048 || !isHTTPS(QUrl(QString::fromStdString(*page), QUrl::StrictMode)))
        return std::string("The update feed has no valid HTTPS \"releasePage\".");
    return UpdateFeed{*version, *page};
}

bool isNewerVersion(std::string_view candidate, std::string_view current) {
    const std::string a(candidate), b(current);
    if (!std::regex_match(a, dottedNumbers()) || !std::regex_match(b, dottedNumbers())) return false;
    // Both are padded with zeros to the same length and compared as vectors, part by part. 1.2
    // against 1.2.0 compares {1,2,0} with {1,2,0}: not newer. 0.3.11 against 0.3.9 compares 11
    // with 9: newer, where a text comparison would say the opposite.
    auto x = versionParts(a), y = versionParts(b);
    const auto n = std::max(x.size(), y.size());
    x.resize(n, 0);
    y.resize(n, 0);
    return x > y;
}

UpdaterManager::UpdaterManager(Environment env, QObject* parent)
    : QObject(parent), env_(std::move(env)), logger_(log::app("Updater")) {
    qRegisterMetaType<UpdateCheckResult>();
    network_ = new QNetworkAccessManager(this);
    // Never a proxy's idea of the feed: the address is ours.
    network_->setProxy(QNetworkProxy::NoProxy);
    // On at every launch, whatever was chosen before.
    automaticallyChecks_ = true;
    // Called even though the flag is already set, so the hourly task starts and
    // automaticallyChecksChanged fires; with checks off it only emits.
    setAutomaticallyChecks(true);
}

UpdaterManager::~UpdaterManager() {
    hourly_.cancel();
    if (inFlight_) inFlight_->abort();
}

UpdaterManager& UpdaterManager::shared() {
    static auto* instance = new UpdaterManager(Environment{SettingsStore::standard()});
    return *instance;
}

std::string UpdaterManager::configuredFeedURL() {
    if (const char* url = std::getenv("TIRKO_UPDATE_FEED_URL")) return url;
    return TIRKO_UPDATE_FEED_URL;
}

std::string UpdaterManager::applicationVersion() { return TIRKO_VERSION; }
std::string UpdaterManager::buildNumber() { return TIRKO_BUILD_NUMBER; }

void UpdaterManager::setAutomaticallyChecks(bool on) {
    hourly_.cancel();
    // The old handle is cancelled, then replaced with an empty one, so hourlyChecksRunning() is
    // false whenever no new task starts.
    hourly_ = {};
    // Without a feed there is nothing to poll.
    if (on && !checksOff()) startHourlyChecks();
    automaticallyChecks_ = on;
    emit automaticallyChecksChanged();
}

void UpdaterManager::startHourlyChecks() {
    // The coroutine holds a QPointer, so it ends at its next wake-up once the manager is gone. It
    // also ends when sleep reports that the interval did not elapse, which is how cancel stops it.
    // The first check comes one interval after start, not at once.
    auto checks = [self = QPointer<UpdaterManager>(this), clock = env_.clock](std::stop_token stop) -> QCoro::Task<> {
        for (;;) {
            const bool elapsed = co_await clock->sleep(checkInterval, stop);
            if (!elapsed || !self) co_return;
            self->startCheck(false);
        }
    };
    hourly_ = spawn(this, std::move(checks));
}

void UpdaterManager::checkForUpdates() { startCheck(true); }

std::vector<FeedParameter> UpdaterManager::feedParameters() {
    return {{"os", osVersion()}, {"arch", "x86_64"}, {"lang", language()}, {"iid", installationID()}};
}

std::string UpdaterManager::installationID() {
    static const std::regex pattern("[0-9a-f]{32}");
    if (auto stored = env_.settings.stringValue(installationIDKey); stored && std::regex_match(*stored, pattern))
        return *stored;
    // Missing (or not one of ours): a new one, kept from here on.
    std::string id;
    // The new id is the random UUID's text, lowercased with its dashes dropped, so that a later
    // call can match it against the pattern above. A stored value that fails the pattern is
    // replaced.
    for (char c : UUID::random().text()) {
        if (c != '-') id += char(std::tolower(static_cast<unsigned char>(c)));
    }
    env_.settings.set(installationIDKey, id);
    return id;
}

std::string UpdaterManager::language() const {
    const QStringList languages =
        env_.preferredLanguages ? env_.preferredLanguages() : QLocale::system().uiLanguages();
    // Only the first preferred language counts, reduced to its language code, so en-GB and en-US
    // both send en. An empty list, an unknown language or a missing code gives und.
    if (languages.isEmpty()) return "und";
    const QLocale::Language language = QLocale(languages.first()).language();
    if (language == QLocale::AnyLanguage || language == QLocale::C) return "und";
    const QString code = QLocale::languageToCode(language);
    return code.isEmpty() ? "und" : code.toStdString();
}

std::string UpdaterManager::osVersion() const {
    const std::string version = env_.systemVersion ? env_.systemVersion() : QSysInfo::productVersion().toStdString();
    // Major and minor; a system that names only a major version (Debian's "12") gets ".0".
    static const std::regex numbers("([0-9]+)(?:\\.([0-9]+))?.*");
    std::smatch match;
    if (!std::regex_match(version, match, numbers)) return "0.0";
    // 22.04.3 gives 22.04, 12 gives 12.0, and text that does not start with a digit gives 0.0.
    return match[1].str() + "." + (match[2].matched ? match[2].str() : std::string("0"));
}

void UpdaterManager::startCheck(bool userInitiated) {
    if (checksOff()) {
        finish({UpdateCheckResult::Kind::off, {}, {}, {}}, userInitiated);
        return;
    }
    if (inFlight_) {
        // One request at a time; the user's question is answered by the one under way.
        inFlightUserInitiated_ = inFlightUserInitiated_ || userInitiated;
        return;
    }
    QUrl url(QString::fromStdString(env_.feedURL), QUrl::StrictMode);
    // A malformed or non-HTTPS address makes every check fail instead of being sent.
    if (!isHTTPS(url)) {
        finish({UpdateCheckResult::Kind::failed, {}, {}, "The update feed's address must be an HTTPS URL."},
               userInitiated);
        return;
    }
    QUrlQuery query(url);
    for (const auto& [key, value] : feedParameters())
        query.addQueryItem(QString::fromStdString(key), QString::fromStdString(value));
    url.setQuery(query);

    QNetworkRequest request(url);
    // A redirect may not go from HTTPS to HTTP, at most three redirects are followed, and the
    // transfer aborts after 30 seconds without data.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(3);
    request.setTransferTimeout(30000);
    if (!env_.extraCACertificates.isEmpty()) {
        // The extra certificates are added to a copy of the default configuration that only this
        // request uses.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(env_.extraCACertificates);
        request.setSslConfiguration(tls);
    }
    inFlightUserInitiated_ = userInitiated;
    QNetworkReply* reply = network_->get(request);
    inFlight_ = reply;
    // Shared by both handlers so finished can tell a size abort from other errors. The progress
    // check looks at both received bytes and the announced total, so a reply announcing more than
    // the limit is stopped before its body arrives.
    auto tooLarge = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::downloadProgress, this, [reply, tooLarge](qint64 received, qint64 total) {
        if (received > maxFeedBytes || total > maxFeedBytes) {
            *tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, tooLarge] {
        reply->deleteLater();
        // The flag is read and inFlight_ is cleared before finish runs, so a check started from a
        // checkFinished slot is not swallowed as a duplicate.
        const bool user = inFlightUserInitiated_;
        inFlight_.clear();
        UpdateCheckResult result;
        // Reads one byte past the limit, so an oversized body is caught even if no progress signal
        // reported it.
        const QByteArray body = *tooLarge ? QByteArray() : reply->read(maxFeedBytes + 1);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The order decides the reason reported: size first, then a non-200 HTTP status, then
        // transport errors, then the body. A 404 is therefore reported by its status rather than
        // by Qt's error text; status 0 means no HTTP status arrived.
        if (*tooLarge || body.size() > maxFeedBytes) {
            result.error = "The update feed is larger than 64 KB.";
        } else if (status != 0 && status != 200) {
            result.error = "The update feed answered with HTTP status " + std::to_string(status) + ".";
        } else if (reply->error() != QNetworkReply::NoError) {
            // Qt's text names the address; the query (with the installation id) stays out of the log.
            QString text = reply->errorString();
            text.replace(reply->url().toString(), reply->url().toString(QUrl::RemoveQuery));
            result.error = "Could not reach the update feed: " + text.toStdString();
        } else {
            auto parsed = parseUpdateFeed(std::string_view(body.constData(), std::size_t(body.size())));
            if (auto* error = std::get_if<std::string>(&parsed)) {
                result.error = *error;
            } else {
                const auto& feed = std::get<UpdateFeed>(parsed);
                result.version = feed.version;
                result.releasePage = feed.releasePage;
                // A valid feed whose version is equal or older yields upToDate, with version and
                // releasePage still filled in.
                result.kind = isNewerVersion(feed.version, env_.currentVersion) ? UpdateCheckResult::Kind::available
                                                                                 : UpdateCheckResult::Kind::upToDate;
            }
        }
        finish(result, user);
    });
}

void UpdaterManager::finish(const UpdateCheckResult& result, bool userInitiated) {
    if (result.kind == UpdateCheckResult::Kind::failed) logger_->error("Update check failed: {}", result.error);
    emit checkFinished(result, userInitiated);
}

}  // namespace tirko
