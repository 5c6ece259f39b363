// libFuzzer target over the app's reading of tirko:// links, as a first start takes them from its
// command line (the input split at NUL bytes stands for its arguments) and as a later start forwards
// them to the running instance (one line each over its socket). Besides crashes: both ways read the
// same link, its log description holds no control character, and an import link gives a profile or
// an import error, nothing else.

#include "app/url_action_handler.hpp"
#include "fuzz_support.hpp"
#include "model/tunnel_export.hpp"

#include <QByteArray>
#include <QString>

#include <optional>

using namespace tirko;
using fuzz::require;

namespace {

// What the running instance reads from the line a later start writes for `text`.
std::optional<QUrl> forwarded(const QString& text) {
    QByteArray line = text.toUtf8();
    line.replace('\n', ' ');
    std::optional<QUrl> url;
    for (const QByteArray& received : (line + '\n').split('\n')) {
        if (received.isEmpty() || QString::fromUtf8(received) == QLatin1String("reopen")) continue;
        url = URLActionHandler::readLink(QString::fromUtf8(received));
    }
    return url;
}

void read(const QUrl& url) {
    const std::string shown = URLActionHandler::logDescription(url);
    for (const char c : shown) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    URLActionHandler::parameters(url);
    if (URLActionHandler::actionWord(url) != "import") return;
    try {
        TunnelExport::parseImportURL(url.toString(QUrl::FullyEncoded).toStdString());
    } catch (const TunnelExport::ImportError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QByteArray& argument : bytes.split('\0')) {
        // As the program's start reads its arguments: options are not links.
        if (argument.isEmpty() || argument.startsWith('-')) continue;
        const QString text = QString::fromUtf8(argument);
        const std::optional<QUrl> url = URLActionHandler::readLink(text);
        if (!text.contains(QLatin1Char('\n')) && text != QLatin1String("reopen")) {
            const std::optional<QUrl> again = forwarded(text);
            require(url.has_value() == again.has_value() && (!url || *url == *again));
        }
        if (url) read(*url);
    }
    return 0;
}
