#pragma once

// The application's start-up and end: the services come up in a fixed order, URLs from the command
// line or from a later start are handed to the URL actions, a later start without a URL reopens the
// popover, and quitting records the connected profiles and takes every connection down (bounded).

#include "app/menu_bar_manager.hpp"
#include "app/single_instance.hpp"
#include "app/status_broadcaster.hpp"
#include "app/url_action_handler.hpp"
#include "appcore/clock.hpp"
#include "appcore/settings_store.hpp"
#include "views/choosers.hpp"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

class ChangelogManager;
class ConfigurationView;
class LaunchAtLoginManager;
class UpdaterManager;
class VPNManager;

class AppDelegate : public QObject {
    Q_OBJECT

public:
    // How long quitting waits for the connections to go down.
    static constexpr auto quitDisconnectBound = std::chrono::seconds(3);
    // From "View Changelog…" to the changelog: the About view goes first.
    static constexpr auto changelogDelay = std::chrono::milliseconds(150);

    struct Services {
        VPNManager& vpn;
        std::function<std::unique_ptr<StatusItem>()> makeStatusItem = &StatusItem::forDesktop;
        Clock& clock = Clock::system();
        // Where the manager keeps its settings (the connected profiles recorded at quit).
        SettingsStore& settings = SettingsStore::standard();
        // Attaches the single-sign-on presenter to the manager at start-up; unset: none.
        std::function<void(VPNManager&)> attachSSOPresenter = {};
        // The shell's services (the application's single instances unless given).
        LaunchAtLoginManager* launchAtLogin = nullptr;
        UpdaterManager* updater = nullptr;
        ChangelogManager* changelog = nullptr;
        // The questions asked of the user (a file, a password); none: the desktop's own dialogs.
        Choosers* choosers = nullptr;
        // Ends the application (the popover's Quit comes here); unset: the application's quit, on
        // the next turn of the event loop.
        std::function<void()> quit = {};
    };

    explicit AppDelegate(Services services, QObject* parent = nullptr);
    ~AppDelegate() override;

    MenuBarManager* menuBarManager() const { return menuBarManager_.get(); }
    bool launchedFromURL() const { return launchedFromURL_; }

    // Where URLs go: the URL actions (made at start-up); tests put a recorder here.
    std::function<void(const QUrl&)> urlHandler;
    URLActionHandler* urlActions() const { return urlActions_.get(); }
    StatusBroadcaster* statusBroadcaster() const { return statusBroadcaster_.get(); }

    // URLs the process was started with: marks the launch as a URL launch; they are handled in
    // order, one after the other, on a later turn (after start-up).
    void openURLs(const QStringList& urls);
    // A message from a later start: "reopen", or a URL (one that isn't a link is logged and ignored).
    void handleMessage(const QString& message);
    // Reopening: the popover, once the icon settled.
    void applicationShouldHandleReopen();

    void applicationDidFinishLaunching();
    // Records the connected profiles, then disconnects every profile and waits (bounded) until all
    // are down, running the event loop meanwhile. Once.
    void applicationWillTerminate();

    // The popover's Quit. Secrets typed that the keyring has not taken yet would be lost with the
    // application, and the keyring would keep the old ones: the user is asked first, to quit once
    // the keyring has them, to quit anyway, or to stay. A quit from a signal or from the session's
    // end does not come here and ends at once.
    void quitFromPopover();
    static constexpr std::string_view unsavedSecretsQuestion = "Quit before the keyring has the password?";
    static std::string unsavedSecretsMessage(const std::vector<std::string>& profileNames);

private:
    void handleURL(const QUrl& url);
    // A link asks to connect a profile a link added: the popover comes up on its card, and the
    // question over it.
    void askToConnect(const VPNProfile& profile, std::function<void()> connect);
    // The header's Advanced and About popovers, under their buttons.
    void openAdvanced(QWidget* anchor);
    void openAbout(QWidget* anchor);
    // Quits as soon as no typed secret waits for the keyring any more (at once when none does).
    void quitOnceSecretsAreSaved();
    void stopWaitingToQuit();

    Services services_;
    SystemChoosers systemChoosers_;
    std::unique_ptr<MenuBarManager> menuBarManager_;
    std::unique_ptr<URLActionHandler> urlActions_;
    std::unique_ptr<StatusBroadcaster> statusBroadcaster_;
    QPointer<ConfigurationView> content_;
    bool launchedFromURL_ = false;
    bool terminated_ = false;
    QPointer<QWidget> quitQuestion_;
    std::vector<QMetaObject::Connection> quitWaits_;
};

}  // namespace tirko
