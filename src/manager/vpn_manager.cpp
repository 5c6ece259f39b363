/*
 * Builds the manager from its environment: it restores the settings and the remembered id sets
 * from the settings store, then loads the profiles and runs the first-launch import. shared()
 * wires the application's environment once and never frees the manager. Each setting setter
 * stores, publishes and, for the kill switch, refreshes the mirrors. The destructor silences
 * settings news and cancels outstanding work. The kill-switch code mirrors the controller's two
 * tests and applies its regime, logging a failure instead of throwing.
 */
#include "manager/vpn_manager.hpp"

#include "manager/controller_tunnel_control.hpp"
#include "platform/secrets/libsecret_store.hpp"
#include "session_events/dbus_session_events.hpp"

#include <cassert>

namespace tirko {

VPNManager::VPNManager(Environment env, QObject* parent) : QObject(parent), env_(std::move(env)) {
    // The profiles' secrets are reached through KeychainHelper; this is the store behind it.
    if (env_.secrets) KeychainHelper::setStore(env_.secrets);
    const auto& settings = env_.settings;
    // Absent keys fall back to the defaults: automatic reconnection off, reconnect on network
    // restore and DTLS on.
    autoreconnectEnabled_ = settings.boolValue(autoreconnectKey).value_or(false);
    autoReconnectOnNetworkRestore_ = settings.boolValue(autoReconnectOnNetworkKey).value_or(true);
    dtlsEnabled_ = settings.boolValue(dtlsEnabledKey).value_or(true);
    // Taken from the controller's stored setting, not from killSwitchKey, which only
    // setKillSwitchEnabled writes here.
    killSwitchEnabled_ = env_.control.killSwitchSetting();
    // A list holding anything but texts is not read at all; texts that are no id are skipped.
    if (auto texts = settings.stringArray(lastConnectedIDsKey)) {
        for (const auto& text : *texts) {
            if (auto id = UUID::parse(text)) pendingAutoconnect_.insert(*id);
        }
    }
    // Same rule for both lists: a list that is not all texts is skipped whole, and a text that is
    // no id is skipped alone.
    for (auto [key, ids] : {std::pair{linkAddedIDsKey, &linkAddedProfiles_}, std::pair{signOnIDsKey, &signOnProfiles_}}) {
        if (auto texts = settings.stringArray(key)) {
            for (const auto& text : *texts) {
                if (auto id = UUID::parse(text)) ids->insert(*id);
            }
        }
    }
    // The observer may fire on any thread; the weak pointer dies with settingsNews_, so a post
    // that reaches the main thread after destruction emits nothing.
    env_.settings.setTroubleObserver([news = std::weak_ptr<VPNManager*>(settingsNews_)] {
        postToMain([news] {
            if (auto self = news.lock()) emit (*self)->settingsTroubleChanged();
        });
    });
    loadProfiles();
    runFirstLaunchSystemImport();
}

VPNManager::~VPNManager() {
    // Detached first, so no trouble news is queued while the rest is torn down.
    env_.settings.setTroubleObserver({});
    stopKeychainUnlockWatch();
    lifetime_.request_stop();
    networkWatcher_.reset();  // no restore is reported once the manager is going
    // Each task in the three tables is cancelled; the tables themselves are left for member
    // destruction.
    for (auto* tasks : {&monitorTasks_, &domainRouteTasks_, &reconnectTasks_}) {
        for (const auto& [id, task] : *tasks) task.cancel();
    }
}

VPNManager& VPNManager::shared() {
    assert(isMainThread());
    // Runs once; control and sessionEvents are function statics because Environment keeps only a
    // reference and a pointer to them.
    static auto* instance = [] {
        static ControllerTunnelControl control(UnifiedNEController::shared());
        LaunchAtLogin& launchAtLogin = LaunchAtLoginManager::shared();
        static DBusSessionEvents sessionEvents;
        Environment env{control, SettingsStore::standard(), std::make_shared<LibsecretStore>(), launchAtLogin,
                        Clock::system()};
        env.sessionEvents = &sessionEvents;
        return new VPNManager(std::move(env));
    }();
    return *instance;
}

// --- settings --------------------------------------------------------------------------------------

void VPNManager::setAutoreconnectEnabled(bool enabled) {
    autoreconnectEnabled_ = enabled;
    env_.settings.set(autoreconnectKey, enabled);
    emit autoreconnectEnabledChanged();
}

void VPNManager::setAutoReconnectOnNetworkRestore(bool enabled) {
    autoReconnectOnNetworkRestore_ = enabled;
    env_.settings.set(autoReconnectOnNetworkKey, enabled);
    emit autoReconnectOnNetworkRestoreChanged();
}

void VPNManager::setDtlsEnabled(bool enabled) {
    dtlsEnabled_ = enabled;
    env_.settings.set(dtlsEnabledKey, enabled);
    emit dtlsEnabledChanged();
}

void VPNManager::setKillSwitchEnabled(bool enabled) {
    killSwitchEnabled_ = enabled;
    env_.settings.set(killSwitchKey, enabled);
    emit killSwitchEnabledChanged();
    refreshKillSwitchState();
}

void VPNManager::clearSystemImportNotice() { assign(systemImportNotice_, &VPNManager::systemImportNoticeChanged, std::nullopt); }

void VPNManager::clearNewlyAddedProfileID() {
    assign(newlyAddedProfileID_, &VPNManager::newlyAddedProfileIDChanged, std::nullopt);
}

void VPNManager::clearNewlyImportedProfileID() {
    assign(newlyImportedProfileID_, &VPNManager::newlyImportedProfileIDChanged, std::nullopt);
}

// An id with no entry changes nothing.
void VPNManager::cancelTask(std::map<UUID, TaskHandle>& tasks, const UUID& id) {
    if (auto it = tasks.find(id); it != tasks.end()) {
        it->second.cancel();
        tasks.erase(it);
    }
}

// --- kill switch -----------------------------------------------------------------------------------

void VPNManager::refreshKillSwitchState() {
    const bool active = env_.control.isKillSwitchActive();
    const bool pending = env_.control.isKillSwitchPending();
    // Compared first, so a signal fires only on a real change, unlike the setting setters, which
    // always store and emit.
    if (killSwitchActive_ != active) assign(killSwitchActive_, &VPNManager::killSwitchActiveChanged, active);
    if (killSwitchPending_ != pending) assign(killSwitchPending_, &VPNManager::killSwitchPendingChanged, pending);
}

QCoro::Task<> VPNManager::applyKillSwitch() {
    // Tells whether the manager was destroyed while the restart was awaited.
    QPointer<VPNManager> self(this);
    std::optional<std::string> failure;
    try {
        co_await env_.control.applyKillSwitchRegime();
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    // A manager gone during the wait is not touched.
    if (!self) co_return;
    if (failure) logger().error("apply kill switch failed: {}", *failure);
    refreshKillSwitchState();
}

}  // namespace tirko
