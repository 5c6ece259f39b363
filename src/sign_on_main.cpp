// tirko-sign-on: the sign-in windows of tirko, in a program of their own so that the browser engine
// lives only while one is open. tirko starts it without arguments; its requests arrive over the
// pipe of standard input, and the windows' outcomes and log lines go back over the pipe that was
// standard output. It ends when tirko closes its side.

#include "appcore/qt_logging.hpp"
#include "sign_on/browser_switches.hpp"
#include "sign_on/sign_on_service.hpp"
#include "sign_on/sso_window_controller.hpp"
#include "support/core_dumps.hpp"

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <memory>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace tirko;
    // The browser engine's processes start from here and inherit the core size limit.
    keepSecretsOutOfCoreDumps();

    // The pipe to tirko moves off standard output: what the engine's libraries print lands on
    // standard error instead of inside a frame.
    const int reports = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (reports < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return 2;
    auto writer = std::make_shared<ReportWriter>(reports);
    forwardLogLines(writer);

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    prepareBrowserEngine();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tirko"));
    QApplication::setDesktopFileName(QStringLiteral("tirko"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/tirko.svg")));
    QApplication::setQuitOnLastWindowClosed(false);
    routeQtMessagesToLog();

    SignOnService service(STDIN_FILENO, writer);
    // The program runs because a window is wanted, or soon will be: the browser engine starts at
    // once, not when the request arrives.
    QTimer::singleShot(0, &app, [] { ssoBrowserProfile(); });
    QObject::connect(&service, &SignOnService::finished, &app, [&app] {
        // The windows' pages go first, then the browser profile, which writes its store out.
        QTimer::singleShot(0, &app, [&app] {
            closeSSOBrowser();
            app.quit();
        });
    });
    return app.exec();
}
