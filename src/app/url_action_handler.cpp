#include "app/url_action_handler.hpp"

#include "appcore/notification_bus.hpp"
#include "manager/vpn_manager.hpp"
#include "model/tunnel_export.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

#include <QString>

#include <cstdio>
#include <string_view>
#include <vector>

namespace tirko {

namespace {

spdlog::logger& logger() {
    static const auto instance = log::app("URLAction");
    return *instance;
}

// Decoded text can hold line breaks and other control characters; in a log line they would
// forge lines of their own.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// Letter case and canonically equivalent spellings don't tell names apart.
QString comparable(const std::string& name) {
    return QString::fromStdString(name).toLower().normalized(QString::NormalizationForm_C);
}

// The query's items as written: name and value, nothing decoded.
std::vector<std::pair<std::string_view, std::string_view>> rawItems(std::string_view query) {
    std::vector<std::pair<std::string_view, std::string_view>> items;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty())
            continue;
        const auto eq = item.find('=');
        items.emplace_back(item.substr(0, eq), eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    }
    return items;
}

std::string lowerName(std::string_view raw) {
    return QString::fromStdString(url::percentDecode(raw)).toLower().toStdString();
}

std::string param(const std::map<std::string, std::string>& params, const std::string& name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

}  // namespace

std::string URLActionHandler::serverOf(const VPNProfile& profile) {
    if (const auto* ssl = profile.config.sslVPN())
        return ssl->host;
    if (const auto* wg = profile.config.wireguard()) {
        for (std::string_view rest = wg->confText; !rest.empty();) {
            const auto end = rest.find('\n');
            const std::string line = text::trimWhitespace(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const auto eq = line.find('=');
            if (eq != std::string::npos && text::equalsIgnoringASCIICase(text::trimWhitespace(line.substr(0, eq)), "endpoint"))
                return text::trimWhitespace(line.substr(eq + 1));
        }
    }
    return {};
}

std::string URLActionHandler::askToConnectMessage(const VPNProfile& profile) {
    return "A link asks to connect “" + profile.name + "” (" + serverOf(profile) +
           ") now. Connect only if you trust where the link came from.";
}

URLActionHandler::URLActionHandler(VPNManager& vpn, AskToConnect askToConnect)
    : vpn_(vpn), askToConnect_(std::move(askToConnect)) {}

std::string URLActionHandler::actionWord(const QUrl& url) {
    if (!url.host().isEmpty())
        return url.host(QUrl::FullyDecoded).toLower().toStdString();
    QString path = url.path(QUrl::FullyDecoded);
    qsizetype begin = 0;
    qsizetype end = path.size();
    while (begin < end && path[begin] == QLatin1Char('/'))
        ++begin;
    while (end > begin && path[end - 1] == QLatin1Char('/'))
        --end;
    return path.mid(begin, end - begin).toStdString();
}

std::map<std::string, std::string> URLActionHandler::parameters(const QUrl& url) {
    std::map<std::string, std::string> params;
    const std::string query = url.query(QUrl::FullyEncoded).toStdString();
    for (const auto& [name, value] : rawItems(query))
        params.emplace(lowerName(name), url::percentDecode(value));
    return params;
}

std::string URLActionHandler::logDescription(const QUrl& url) {
    std::string text = url.scheme().toStdString() + (url.host().isEmpty() ? ":/" : "://") + actionWord(url);
    if (url.hasQuery()) {
        const std::string query = url.query(QUrl::FullyEncoded).toStdString();
        std::string names;
        for (const auto& item : rawItems(query))
            names += (names.empty() ? "" : "&") + lowerName(item.first);
        text += "?" + names;
    }
    return printable(text);
}

std::optional<QUrl> URLActionHandler::readLink(const QString& text) {
    QUrl url(text, QUrl::TolerantMode);
    if (url.isValid() && !url.scheme().isEmpty())
        return url;
    logger().error("Ignored a link that is not understood ({} bytes)", text.toUtf8().size());
    return std::nullopt;
}

void URLActionHandler::handle(const QUrl& url) {
    logger().info("Handling URL: {}", logDescription(url));
    const std::string action = actionWord(url);
    const auto params = parameters(url);
    if (action == "connect") {
        connectByName(params);
    } else if (action == "disconnect") {
        disconnectByName(params);
    } else if (action == "disconnect-all") {
        disconnectAll();
    } else if (action == "import") {
        import(url, params);
    } else if (action == "reload-status") {
        logger().info("reload-status request acknowledged");
    } else {
        logger().error("Unknown URL action '{}'", printable(action));
    }
}

std::optional<VPNProfile> URLActionHandler::profile(const std::string& name) const {
    const QString wanted = comparable(name);
    for (const VPNProfile& candidate : vpn_.profiles()) {
        if (comparable(candidate.name) == wanted)
            return candidate;
    }
    return std::nullopt;
}

void URLActionHandler::connectByName(const std::map<std::string, std::string>& params) {
    const std::string name = param(params, "name");
    if (!name.empty()) {
        if (auto found = profile(name)) {
            if (vpn_.linkAddedProfiles().contains(found->id)) {
                logger().info("connect: a link added this profile and the user has not connected it yet; asking first");
                askToConnect(*found);
                return;
            }
            vpn_.connect(*found);
            return;
        }
    }
    // The name came in a link: like every other value of a link, it stays out of the log.
    logger().error("connect: no matching profile for the name given ({} bytes)", name.size());
}

void URLActionHandler::disconnectByName(const std::map<std::string, std::string>& params) {
    const std::string name = param(params, "name");
    if (!name.empty()) {
        if (auto found = profile(name)) {
            vpn_.userDisconnect(*found);
            return;
        }
    }
    logger().error("disconnect: no matching profile for the name given ({} bytes)", name.size());
}

void URLActionHandler::disconnectAll() {
    // As the user's own Disconnect: nothing is reported lost and nothing comes back by itself.
    std::vector<VPNProfile> connected;
    for (const VPNProfile& profile : vpn_.profiles()) {
        if (vpn_.backends().contains(profile.id))
            connected.push_back(profile);
    }
    for (const VPNProfile& profile : connected)
        vpn_.userDisconnect(profile);
}

void URLActionHandler::import(const QUrl& url, const std::map<std::string, std::string>& params) {
    VPNProfile decoded;
    try {
        decoded = TunnelExport::parseImportURL(url.toString(QUrl::FullyEncoded).toStdString());
    } catch (const TunnelExport::ImportError& error) {
        logger().error("Import failed: {}", error.description());
        return;
    }
    const auto added = vpn_.addProfiles({decoded});
    for (const VPNProfile& profile : added)
        vpn_.markAddedByLink(profile.id);
    logger().info("Imported '{}' ({})", printable(decoded.name), rawValue(decoded.provider));
    NotificationBus::shared().post(didImportProfileNotification);
    if (param(params, "autoconnect") != "true")
        return;
    for (const VPNProfile& profile : added)
        askToConnect(profile);
}

void URLActionHandler::askToConnect(const VPNProfile& profile) {
    if (!askToConnect_)
        return;
    const UUID id = profile.id;
    VPNManager* vpn = &vpn_;
    askToConnect_(profile, [vpn, id] {
        // The profile as it is when the user answers; gone means nothing to connect.
        for (const VPNProfile& current : vpn->profiles()) {
            if (current.id == id) {
                vpn->connect(current);
                return;
            }
        }
    });
}

}  // namespace tirko
