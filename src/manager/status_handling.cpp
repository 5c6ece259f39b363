// The per-profile state machine over the statuses a handle publishes, the first-connect settings and
// the list of profiles to reconnect at the next launch.

#include "manager/vpn_manager.hpp"

namespace tirko {

bool VPNManager::withinQuietWindow(const UUID& id) const {
    auto it = userActionAt_.find(id);
    // A time in the future (the clock was set back) counts as within.
    return it != userActionAt_.end() && env_.clock.wallNow() - it->second < quietWindow;
}

void VPNManager::sessionCleanup(const UUID& id) {
    removeEntry(appliedRoutes_, &VPNManager::appliedRoutesChanged, id);
    cancelTask(monitorTasks_, id);
    stopHostnameRouteRefresh(id);
    removeEntry(sessionStats_, &VPNManager::sessionStatsChanged, id);
    // A prompt must not outlive its session: a pending one makes every later connect a no-op.
    if (mfaChallenges_.contains(id)) removeEntry(mfaChallenges_, &VPNManager::mfaChallengesChanged, id);
    if (ssoChallenges_.contains(id)) removeEntry(ssoChallenges_, &VPNManager::ssoChallengesChanged, id);
}

void VPNManager::handleStatus(const UUID& id, const ConnectionStatus& status) {
    const auto idText = id.text();
    using Case = ConnectionStatus::Case;
    const auto kind = status.kind();
    // The drop the routing switch asked for leaves its reconnecting in place; any other status
    // replaces it.
    if (kind == Case::disconnected && switchReconnects_.contains(id)) return;
    switchReconnects_.erase(id);
    // A session that ends or begins settles the user's disconnect.
    const bool endsUsersDisconnect =
        kind != Case::disconnecting && kind != Case::reconnecting && disconnectsAsked_.erase(id) > 0;

    switch (kind) {
    case Case::failed: {
        setEntry(statuses_, &VPNManager::statusesChanged, id, ConnectionStatus::disconnected());
        sessionCleanup(id);
        // The tunnel calls a sign-in whose window failed cancelled; the user is told why instead.
        auto signInFailure = signInFailures_.extract(id);
        const std::string message = signInFailure ? signInFailure.mapped() : status.message();
        if (explicitDisconnects_.contains(id) || withinQuietWindow(id)) {
            logger().info("status [{}]: .failed({}) suppressed — user-initiated within quiet window", idText,
                          status.message());
            clearError(id);
        } else {
            logger().info("status [{}]: .failed({}) surfaced as connection-lost", idText, status.message());
            setEntry(errors_, &VPNManager::errorsChanged, id, message);
            if (hasBeenConnected_.contains(id)) {
                insertInto(connectionLost_, &VPNManager::connectionLostChanged, id);
                scheduleAutoReconnect(id);
            }
        }
        break;
    }
    case Case::disconnected: {
        setEntry(statuses_, &VPNManager::statusesChanged, id, status);
        sessionCleanup(id);
        const bool quiet = withinQuietWindow(id);
        if (explicitDisconnects_.contains(id) || quiet) {
            if (quiet) logger().info("status [{}]: .disconnected suppressed by quiet window", idText);
        } else if (endsUsersDisconnect) {
            logger().info("status [{}]: .disconnected ends the session the user disconnected", idText);
        } else if (hasBeenConnected_.contains(id)) {
            logger().info("status [{}]: passive .disconnected → inserting into connectionLost", idText);
            insertInto(connectionLost_, &VPNManager::connectionLostChanged, id);
            scheduleAutoReconnect(id);
        }
        break;
    }
    case Case::connecting:
    case Case::disconnecting:
    case Case::reconnecting:
        setEntry(statuses_, &VPNManager::statusesChanged, id, status);
        break;
    case Case::connected: {
        setEntry(statuses_, &VPNManager::statusesChanged, id, status);
        clearError(id);
        removeEntry(connectionLost_, &VPNManager::connectionLostChanged, id);
        cancelTask(reconnectTasks_, id);
        hasBeenConnected_.insert(id);
        signInFailures_.erase(id);
        // Signed in without the window this time: the next connect need not make it ready.
        if (!signOnThisAttempt_.contains(id) && signOnProfiles_.erase(id)) storeSignOnProfiles();
        removeEntry(mfaChallenges_, &VPNManager::mfaChallengesChanged, id);
        removeEntry(ssoChallenges_, &VPNManager::ssoChallengesChanged, id);
        noteFirstConnect();
        auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const VPNProfile& p) { return p.id == id; });
        if (it != profiles_.end()) {
            const VPNProfile profile = *it;  // the calls below may change the list
            refreshAppliedRoutes(profile);
            startHostnameRouteRefresh(profile);
        }
        break;
    }
    }
    persistLastConnectedIDs();
}

void VPNManager::noteFirstConnect() {
    if (env_.settings.boolValue(hasEverConnectedKey).value_or(false)) return;
    env_.settings.set(hasEverConnectedKey, true);
    setAutoreconnectEnabled(true);
    env_.launchAtLogin.setEnabled(true);
    logger().info("first connect: enabled auto-reconnect and launch-at-login");
}

void VPNManager::persistLastConnectedIDs() {
    if (quitting_) return;
    std::vector<std::string> ids;
    for (const auto& profile : profiles_) {
        auto it = statuses_.find(profile.id);
        if (it == statuses_.end()) continue;
        const auto kind = it->second.kind();
        if (kind != ConnectionStatus::Case::connected && kind != ConnectionStatus::Case::reconnecting) continue;
        if (explicitDisconnects_.contains(profile.id)) continue;
        ids.push_back(profile.id.text());
    }
    env_.settings.set(lastConnectedIDsKey, std::move(ids));
}

}  // namespace tirko
