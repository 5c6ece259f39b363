// The reading half of URLActionHandler: a link's text to a URL, its action word, its parameters and
// how it shows in the log.

#include "app/url_action_handler.hpp"
#include "app/url_reading.hpp"

#include "support/url.hpp"

#include <QString>

#include <cstdio>
#include <string_view>
#include <vector>

namespace tirko {

namespace url_reading {

// Built on the first call and shared by every later call.
spdlog::logger& logger() {
    static const auto instance = log::app("URLAction");
    return *instance;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Only C0 control bytes and DEL are escaped; bytes from 0x80 up pass unchanged, so UTF-8 text
    // stays readable. For example, a line feed becomes the four characters "\x0a".
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            // Five bytes hold the backslash, the "x", two hex digits and the terminating NUL.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace url_reading

namespace {

using url_reading::logger;
using url_reading::printable;

// The query's items as written: name and value, nothing decoded.
std::vector<std::pair<std::string_view, std::string_view>> rawItems(std::string_view query) {
    std::vector<std::pair<std::string_view, std::string_view>> items;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto item = query.substr(0, amp);
        // The last item has no '&', so the rest becomes empty and the loop ends after it.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // "a&&b" or a trailing "&" yields empty items, which are skipped.
        if (item.empty())
            continue;
        const auto eq = item.find('=');
        // Only the first '=' splits an item: "a=b=c" gives name "a" and value "b=c". An item
        // without '=' gets an empty value.
        items.emplace_back(item.substr(0, eq), eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    }
    return items;
}

std::string lowerName(std::string_view raw) {
    return QString::fromStdString(url::percentDecode(raw)).toLower().toStdString();
}

}  // namespace

std::string URLActionHandler::actionWord(const QUrl& url) {
    if (!url.host().isEmpty())
        return url.host(QUrl::FullyDecoded).toLower().toStdString();
    // The path keeps its letter case, unlike the host. For example, "tirko:/Connect/" reads as
    // "Connect".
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
    // The query is taken still encoded so that "%26" and "%3D" inside a value are not split by
    // rawItems; they are decoded only afterwards.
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
    // The decoded action word and names may hold control characters, so the whole line is escaped.
    return printable(text);
}

std::optional<QUrl> URLActionHandler::readLink(const QString& text) {
    QUrl url(text, QUrl::TolerantMode);
    // A text without a scheme, such as a bare word, is refused here.
    if (url.isValid() && !url.scheme().isEmpty())
        return url;
    // Only the length is logged, since the text may carry secrets.
    logger().error("Ignored a link that is not understood ({} bytes)", text.toUtf8().size());
    return std::nullopt;
}

}  // namespace tirko
