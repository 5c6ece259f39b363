// tirko: the application. A second start hands its URL (or "reopen") to the running one and exits.

#include "app/app_delegate.hpp"
#include "app/quit_signals.hpp"
#include "app/single_instance.hpp"
#include "appcore/qt_logging.hpp"
#include "manager/vpn_manager.hpp"
#include "model/keychain_helper.hpp"
#include "shell/update_service.hpp"
#include "platform/secrets/libsecret_store.hpp"
#include "sso/sso_presenter.hpp"
#include "support/core_dumps.hpp"
#include "support/log.hpp"
#include "support/memory.hpp"

#include <QApplication>
#include <QIcon>
#include <QStringList>

int main(int argc, char** argv) {
    using namespace tirko;
    keepSecretsOutOfCoreDumps();
    limitHeapRetention();

    QStringList urls;
    for (int i = 1; i < argc; ++i) {
        // Options (Qt's own, such as -platform) are not URLs.
        if (argv[i][0] == '-') {
            ++i;
            continue;
        }
        urls << QString::fromUtf8(argv[i]);
    }
    const QStringList handOver =
        urls.isEmpty() ? QStringList{QString::fromLatin1(SingleInstance::reopenMessage)} : urls;
    if (SingleInstance::forward(handOver))
        return 0;

    // Windows are placed by the application (the popover under its icon), which Wayland doesn't
    // allow; under a Wayland session the X compatibility server places them.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tirko"));
    QApplication::setApplicationVersion(QString::fromStdString(UpdaterManager::applicationVersion()));
    QApplication::setDesktopFileName(QStringLiteral("tirko"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/tirko.svg")));
    // Closing a sheet or a sign-in window must not end the application.
    QApplication::setQuitOnLastWindowClosed(false);
    routeQtMessagesToLog();
    KeychainHelper::setStore(std::make_shared<LibsecretStore>());

    SingleInstance instance;
    if (!instance.listen()) {
        // Another start won the race to the socket: hand over to it after all.
        if (SingleInstance::forward(handOver))
            return 0;
        log::app("MenuBar")->error("Could not listen on {}; later starts will run their own instance",
                                   SingleInstance::socketPath().toStdString());
    }

    AppDelegate::Services services{VPNManager::shared()};
    services.attachSSOPresenter = [](VPNManager& vpn) { SSOPresenter::shared().attach(vpn); };
    AppDelegate delegate(std::move(services));
    if (!urls.isEmpty())
        delegate.openURLs(urls);
    QObject::connect(&instance, &SingleInstance::messageReceived, &delegate, &AppDelegate::handleMessage);
    routeQuitSignals(&app, [] { QCoreApplication::quit(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    delegate.applicationDidFinishLaunching();
    return app.exec();
}
