#include "app/app_delegate.hpp"

#include "appcore/notification_bus.hpp"
#include "manager/launch_at_login.hpp"
#include "manager/vpn_manager.hpp"
#include "shell/changelog.hpp"
#include "shell/update_service.hpp"
#include "support/log.hpp"
#include "views/about_popover.hpp"
#include "views/advanced_popover.hpp"
#include "views/alert.hpp"
#include "views/anchored_popup.hpp"
#include "views/configuration_view.hpp"
#include "views/profile_list_view.hpp"
#include "views/whats_new_sheet.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

namespace tirko {

namespace {

// Runs fn once, when `widget` is next shown (at once when it is visible).
void whenShown(QWidget* widget, std::function<void()> fn) {
    if (widget->isVisible()) {
        fn();
        return;
    }
    class Watch final : public QObject {
    public:
        Watch(QWidget* widget, std::function<void()> fn) : QObject(widget), fn_(std::move(fn)) {
            widget->installEventFilter(this);
        }
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Show && fn_) {
                auto fn = std::move(fn_);
                fn_ = nullptr;
                deleteLater();
                // After the popover's own show has finished.
                QTimer::singleShot(0, parent(), std::move(fn));
            }
            return false;
        }

    private:
        std::function<void()> fn_;
    };
    new Watch(widget, std::move(fn));
}

}  // namespace

AppDelegate::AppDelegate(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {
    urlHandler = [this](const QUrl& url) {
        if (urlActions_)
            urlActions_->handle(url);
    };
    if (!services_.launchAtLogin) services_.launchAtLogin = &LaunchAtLoginManager::shared();
    if (!services_.updater) services_.updater = &UpdaterManager::shared();
    if (!services_.changelog) services_.changelog = &ChangelogManager::shared();
    if (!services_.quit)
        services_.quit = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::openURLs(const QStringList& urls) {
    launchedFromURL_ = true;
    QList<QUrl> parsed;
    for (const QString& text : urls) {
        if (auto url = URLActionHandler::readLink(text))
            parsed.push_back(*url);
    }
    // After start-up, in the order given.
    QTimer::singleShot(0, this, [this, parsed] {
        for (const QUrl& url : parsed)
            handleURL(url);
    });
}

void AppDelegate::handleMessage(const QString& message) {
    if (message == QLatin1String(SingleInstance::reopenMessage)) {
        applicationShouldHandleReopen();
        return;
    }
    auto url = URLActionHandler::readLink(message);
    if (!url)
        return;
    // Later, like the launch path: the sender's turn ends first.
    QTimer::singleShot(0, this, [this, url = *url] { handleURL(url); });
}

void AppDelegate::applicationShouldHandleReopen() {
    if (menuBarManager_)
        menuBarManager_->showPopover();
}

void AppDelegate::handleURL(const QUrl& url) {
    if (urlHandler)
        urlHandler(url);
}

void AppDelegate::askToConnect(const VPNProfile& profile, std::function<void()> connect) {
    if (!menuBarManager_)
        return;
    QWidget* popover = &menuBarManager_->popover();
    AlertSpec spec{std::string(URLActionHandler::askToConnectTitle),
                   URLActionHandler::askToConnectMessage(profile),
                   {{"Connect", AlertButton::Role::defaultAction, std::move(connect)},
                    {"Not now", AlertButton::Role::cancel, {}}}};
    // Connecting takes a deliberate click: Return answers no.
    spec.returnButton = "Not now";
    // Over the profile's card (an import has the popover coming already).
    if (!menuBarManager_->isPopoverShown() && !menuBarManager_->isShowPending())
        menuBarManager_->showPopover();
    whenShown(popover, [popover, spec = std::move(spec), content = content_, id = profile.id] {
        if (content)
            content->profileList()->scrollTo(id);
        presentAlert(popover, spec);
    });
}

void AppDelegate::applicationDidFinishLaunching() {
    VPNManager& vpn = services_.vpn;
    // 1. No activation policy to set: the application has no window but its popover anyway.
    // 2. The update service and the launch-at-login service are up (made with the delegate).
    // 3. The status icon and the popover, over the connection manager.
    ConfigurationView::Actions actions;
    actions.addConnection = [&vpn] { vpn.addProfile(); };
    actions.openAdvanced = [this](QWidget* anchor) { openAdvanced(anchor); };
    actions.openAbout = [this](QWidget* anchor) { openAbout(anchor); };
    actions.choosers = services_.choosers ? services_.choosers : &systemChoosers_;
    actions.quit = [this] { quitFromPopover(); };
    auto* content = new ConfigurationView(vpn, std::move(actions));
    content_ = content;
    menuBarManager_ = std::make_unique<MenuBarManager>(vpn, services_.makeStatusItem(), content, services_.clock);
    // Update results and "What's New" show over the popover.
    presentUpdateResults(*services_.updater, content);
    presentPendingChangelog(*services_.changelog, content);
    // 4. URLs from later starts arrive through handleMessage (the single-instance socket); the URL
    //    actions take them from here on.
    urlActions_ = std::make_unique<URLActionHandler>(
        vpn, [this](const VPNProfile& profile, std::function<void()> connect) { askToConnect(profile, std::move(connect)); });
    // 5. A profile imported from a URL shows the popover, on its card.
    NotificationBus::shared().observe(didImportProfileNotification, this, [this, content = QPointer(content)] {
        menuBarManager_->showPopover();
        whenShown(&menuBarManager_->popover(), [this, content] {
            if (content)
                content->profileList()->scrollTo(services_.vpn.newlyImportedProfileID());
        });
    });
    // 6. The status file follows every change from here on.
    statusBroadcaster_ = std::make_unique<StatusBroadcaster>(vpn, services_.clock);
    statusBroadcaster_->start();
    // 7. The single-sign-on presenter attaches to the connection manager here.
    if (services_.attachSSOPresenter)
        services_.attachSSOPresenter(vpn);
    // 8. Whether "What's New" is pending (it shows once the popover does).
    services_.changelog->evaluateAtLaunch();
    // 9. The profiles that were up at the last quit come back (when automatic reconnection is on).
    vpn.launchAutoconnect();
    // 10. From here on, lost connections come back when the network does.
    vpn.startNetworkWatcher();
    // 11. The popover opens at launch, unless a URL started the application.
    if (launchedFromURL_) {
        log::app("MenuBar")->debug("Launched with a URL; the popover stays closed");
        return;
    }
    menuBarManager_->showPopover();
}

void AppDelegate::openAdvanced(QWidget* anchor) {
    auto* popup = new AnchoredPopup(anchor->window());
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setContent(new AdvancedPopover(services_.vpn, *services_.updater, *services_.launchAtLogin));
    connect(popup, &AnchoredPopup::closed, this, [this] {
        if (content_) content_->setShowAdvanced(false);
    });
    popup->showUnder(anchor);
}

void AppDelegate::openAbout(QWidget* anchor) {
    auto* popup = new AnchoredPopup(anchor->window());
    popup->setAttribute(Qt::WA_DeleteOnClose);
    ChangelogManager& changelog = *services_.changelog;
    // The changelog opens once the About view has gone.
    auto viewChangelog = [popup = QPointer<AnchoredPopup>(popup), &changelog, &clock = services_.clock] {
        if (popup) popup->close();
        spawn(&changelog, [manager = QPointer<ChangelogManager>(&changelog), &clock]() -> QCoro::Task<> {
            const bool elapsed = co_await clock.sleep(changelogDelay);
            if (elapsed && manager) manager->setPending(ChangelogManager::allEntries());
        });
    };
    popup->setContent(new AboutPopover(*services_.updater, viewChangelog));
    connect(popup, &AnchoredPopup::closed, this, [this] {
        if (content_) content_->setShowInfo(false);
    });
    popup->showUnder(anchor);
}

std::string AppDelegate::unsavedSecretsMessage(const std::vector<std::string>& profileNames) {
    std::string names;
    for (size_t i = 0; i < profileNames.size(); ++i) {
        if (i > 0) names += i + 1 == profileNames.size() ? " and " : ", ";
        names += "\"" + profileNames[i] + "\"";
    }
    return "The keyring has not taken what you typed for " + names +
           " yet. If tirko quits now, the keyring keeps the password it had before. With \"Quit When Saved\", "
           "tirko quits as soon as the keyring has it.";
}

void AppDelegate::quitFromPopover() {
    VPNManager& vpn = services_.vpn;
    const auto unsaved = vpn.profilesWithUnsavedSecrets();
    if (unsaved.empty()) {
        services_.quit();
        return;
    }
    if (quitQuestion_ && quitQuestion_->isVisible()) {
        quitQuestion_->raise();
        quitQuestion_->activateWindow();
        return;
    }
    std::vector<std::string> names;
    for (const auto& id : unsaved) {
        for (const auto& profile : vpn.profiles())
            if (profile.id == id) names.push_back(profile.name);
    }
    AlertSpec spec{std::string(unsavedSecretsQuestion),
                   unsavedSecretsMessage(names),
                   {{"Quit When Saved", AlertButton::Role::defaultAction, [this] { quitOnceSecretsAreSaved(); }},
                    {"Quit Anyway", AlertButton::Role::destructive,
                     [this] {
                         stopWaitingToQuit();
                         log::app("MenuBar")->warn(
                             "Quit with secrets of {} profile(s) the keyring has not taken; they are not kept",
                             services_.vpn.profilesWithUnsavedSecrets().size());
                         services_.quit();
                     }},
                    {"Cancel", AlertButton::Role::cancel, [this] { stopWaitingToQuit(); }}}};
    QWidget* over = menuBarManager_ ? static_cast<QWidget*>(&menuBarManager_->popover()) : content_.data();
    quitQuestion_ = presentAlert(over, spec);
}

void AppDelegate::quitOnceSecretsAreSaved() {
    VPNManager& vpn = services_.vpn;
    if (quitWaits_.empty()) {
        log::app("MenuBar")->info("Quitting once the keyring has taken the secrets of {} profile(s)",
                                  vpn.profilesWithUnsavedSecrets().size());
        auto check = [this] {
            if (!services_.vpn.profilesWithUnsavedSecrets().empty())
                return;
            stopWaitingToQuit();
            services_.quit();
        };
        quitWaits_.push_back(connect(&vpn, &VPNManager::secretWritesChanged, this, check));
        quitWaits_.push_back(connect(&vpn, &VPNManager::profilesChanged, this, check));
    }
    // Taken while the question was up.
    if (vpn.profilesWithUnsavedSecrets().empty()) {
        stopWaitingToQuit();
        services_.quit();
    }
}

void AppDelegate::stopWaitingToQuit() {
    for (const auto& wait : quitWaits_) disconnect(wait);
    quitWaits_.clear();
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_)
        return;
    terminated_ = true;
    // The application ends now, whatever the popover's Quit waited for.
    stopWaitingToQuit();
    VPNManager& vpn = services_.vpn;
    // The loop runs until every connection reported down or the bound passed, so quitting really
    // removes the upstreams from the shared tunnel.
    QEventLoop loop;
    auto done = std::make_shared<bool>(false);
    spawn(this, [&vpn, done, loop = QPointer<QEventLoop>(&loop)]() -> QCoro::Task<> {
        co_await vpn.disconnectAllAndWait(std::chrono::duration_cast<Clock::Duration>(quitDisconnectBound));
        *done = true;
        if (loop)
            loop->quit();
    });
    if (!*done)
        loop.exec();
}

}  // namespace tirko
