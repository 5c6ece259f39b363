/*
 * Installs a process-wide Qt message handler that maps each Qt severity to a log level and writes
 * the message to the "Qt" logger.
 */
#include "appcore/qt_logging.hpp"

#include "support/log.hpp"

#include <QString>
#include <QtGlobal>

namespace tirko {

namespace {

void handleQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    auto level = spdlog::level::info;
    switch (type) {
        case QtDebugMsg: level = spdlog::level::debug; break;
        case QtInfoMsg: level = spdlog::level::info; break;
        case QtWarningMsg: level = spdlog::level::warn; break;
        // Critical and fatal messages share the error level.
        case QtCriticalMsg:
        case QtFatalMsg: level = spdlog::level::err; break;
    }
    auto text = message.toStdString();
    // Messages in a named category are prefixed with it: category "qt.qpa" gives "qt.qpa:
    // <message>".
    if (context.category && std::string_view(context.category) != "default") {
        text = std::string(context.category) + ": " + text;
    }
    log::app("Qt")->log(level, "{}", text);
}

}  // namespace

// Replaces whatever handler was installed before; the previous one that Qt returns is not kept.
void routeQtMessagesToLog() { qInstallMessageHandler(handleQtMessage); }

}  // namespace tirko
