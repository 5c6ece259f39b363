// Starting and stopping a profile's connection, and passing the user's prompt answers on.

#include "manager/vpn_manager.hpp"

#include "manager/profile_routes.hpp"
#include "support/error.hpp"

#include <QPointer>

namespace tirko {

// A pending MFA or SSO challenge, or an attempt already in flight, makes a repeated connect a
// no-op. runConnect clears the in-flight mark on both success and failure.
void VPNManager::connect(const VPNProfile& profile) {
    const auto& id = profile.id;
    if (mfaChallenges_.contains(id)) {
        logger().info("[{}] connect ignored — awaiting MFA verification code", profile.name);
        return;
    }
    if (ssoChallenges_.contains(id)) {
        logger().info("[{}] connect ignored — awaiting SSO browser login", profile.name);
        return;
    }
    if (connectsInFlight_.contains(id)) {
        logger().info("[{}] connect ignored — an attempt is already in flight", profile.name);
        return;
    }
    // Marked before spawning, so a second call made while runConnect is suspended is turned away.
    connectsInFlight_.insert(id);
    // Connecting a link-added profile takes it off that list. erase returns the count, so the list
    // is stored only when something changed.
    if (linkAddedProfiles_.erase(id)) storeLinkAddedProfiles();
    // Clearing the explicit mark and the quiet-window time lets passive drops of this new session
    // be auto-reconnected.
    explicitDisconnects_.erase(id);
    userActionAt_.erase(id);
    // Emitted only for profiles that have asked for SSO before; noteSSORequest records them.
    if (signOnProfiles_.contains(id)) emit signInLikely(id);
    spawn(this, [this, profile] { return runConnect(profile); });
}

QCoro::Task<> VPNManager::runConnect(VPNProfile profile) {
    QPointer<VPNManager> self(this);
    const UUID id = profile.id;
    // Per-attempt state is reset before activation, so nothing from the last session (error, lost
    // flag, routes, stats, monitor) survives into this one.
    clearError(id);
    signOnThisAttempt_.erase(id);
    signInFailures_.erase(id);
    removeEntry(connectionLost_, &VPNManager::connectionLostChanged, id);
    removeEntry(appliedRoutes_, &VPNManager::appliedRoutesChanged, id);
    cancelTask(monitorTasks_, id);
    cancelTask(domainRouteTasks_, id);  // the routes last pushed stay in force until the upstream is added
    removeEntry(sessionStats_, &VPNManager::sessionStatsChanged, id);
    // The handle and its status, MFA and SSO subscriptions exist before activate is awaited, so
    // whatever the backend publishes during activation reaches the manager.
    ensureBackend(id);

    // A full-VPN override applies to this attempt only; the stored profile keeps its settings.
    VPNProfile attempt = profile;
    if (fullTunnelOverrides_.contains(id)) setSplitRoutes(attempt, "", false);

    std::optional<std::string> failure;
    try {
        // Any exception becomes a message in errors_ rather than escaping the task.
        co_await env_.control.activate(std::move(attempt));
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    // If the manager was destroyed while activate was awaited, no member may be touched.
    if (!self) co_return;
    if (failure) {
        setEntry(errors_, &VPNManager::errorsChanged, id, *failure);
        logger().error("[{}] connect failed: {}", profile.name, *failure);
    } else {
        // The upstream was added anew, also over one still up, and a new upstream has no host
        // routes: the next refresh must push them whatever was pushed before.
        lastPushedDomainRoutes_.erase(id);
    }
    connectsInFlight_.erase(id);
}

// One handle per id, made on first need and kept. Its three subscriptions are stored by id, and
// each callback checks the QPointer, so it does nothing once the manager is gone.
std::shared_ptr<BackendHandle> VPNManager::ensureBackend(const UUID& id) {
    if (auto it = backends_.find(id); it != backends_.end()) return it->second;
    auto handle = env_.control.makeBackend(id);
    backends_.emplace(id, handle);
    QPointer<VPNManager> self(this);
    statusTasks_.insert_or_assign(id, handle->statusPublisher().subscribe([self, id](const ConnectionStatus& status) {
        if (self) self->handleStatus(id, status);
    }));
    mfaTasks_.insert_or_assign(
        id, handle->mfaPublisher().subscribe([self, id](const std::optional<MFAChallenge>& challenge) {
            if (self) self->mirrorEntry(self->mfaChallenges_, &VPNManager::mfaChallengesChanged, id, challenge);
        }));
    ssoTasks_.insert_or_assign(
        id, handle->ssoPublisher().subscribe([self, id](const std::optional<SSOLoginRequest>& request) {
            if (self) self->noteSSORequest(id, request);
        }));
    return handle;
}

// Without a handle there is nothing to stop. The disconnect runs in a spawned task, so it starts
// later, not within this call, and the captured shared_ptr keeps the handle alive until then.
void VPNManager::disconnectBackend(const UUID& id) {
    auto it = backends_.find(id);
    if (it == backends_.end()) return;
    spawn(this, [handle = it->second]() -> QCoro::Task<> {
        handle->disconnect();
        co_return;
    });
}

void VPNManager::userDisconnect(const VPNProfile& profile) {
    const auto& id = profile.id;
    logger().info("userDisconnect: [{}] explicit=true clearing connectionLost+errors, opening quiet window",
                  profile.name);
    // The explicit mark makes a running supervisor stop at its next check, and the recorded time
    // opens the quiet window.
    explicitDisconnects_.insert(id);
    removeEntry(connectionLost_, &VPNManager::connectionLostChanged, id);
    cancelTask(reconnectTasks_, id);
    clearError(id);
    userActionAt_.insert_or_assign(id, env_.clock.wallNow());
    // Only profiles that have a backend are recorded as having had a disconnect asked for.
    if (backends_.contains(id)) disconnectsAsked_.insert(id);
    disconnectBackend(id);
}

// Like userDisconnect, it clears the lost flag, cancels the supervisor and opens the quiet window,
// but it leaves the tunnel running and sets no explicit mark.
void VPNManager::dismissConnectionLost(const VPNProfile& profile) {
    const auto& id = profile.id;
    logger().info("dismissConnectionLost: [{}] opening quiet window", profile.name);
    removeEntry(connectionLost_, &VPNManager::connectionLostChanged, id);
    cancelTask(reconnectTasks_, id);
    userActionAt_.insert_or_assign(id, env_.clock.wallNow());
}

void VPNManager::disconnectAll() {
    for (const auto& profile : profiles_) disconnectBackend(profile.id);
}

QCoro::Task<bool> VPNManager::disconnectAllAndWait(Clock::Duration bound) {
    QPointer<VPNManager> self(this);
    // Recorded before anything goes down, so the stored list holds what was up at quit time.
    persistLastConnectedIDs();
    quitting_ = true;
    // Quitting is the user's own disconnect: nothing that goes down now is a lost connection to
    // bring back (the list recorded above is what the next launch restores).
    for (const auto& profile : profiles_) {
        explicitDisconnects_.insert(profile.id);
        cancelTask(reconnectTasks_, profile.id);
    }
    disconnectAll();
    const auto deadline = env_.clock.now() + bound;
    // Checks every 50 ms. Profiles without a backend count as down. A 3 s bound gives about 60
    // checks before the result is false.
    for (;;) {
        // The disconnects start on the next turn; look only after they had their chance.
        co_await env_.clock.sleep(std::chrono::milliseconds(50));
        if (!self) co_return false;
        bool allDown = true;
        for (const auto& profile : profiles_) {
            auto it = backends_.find(profile.id);
            if (it != backends_.end() && !it->second->isDisconnected()) allDown = false;
        }
        if (allDown) co_return true;
        if (env_.clock.now() >= deadline) {
            logger().error("quit: gave up waiting for the disconnects after {} ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
            co_return false;
        }
    }
}

void VPNManager::submitMFA(const UUID& id, std::string code) {
    if (auto it = backends_.find(id); it != backends_.end()) {
        spawn(this, [handle = it->second, code = std::move(code)]() -> QCoro::Task<> {
            handle->submitMFA(code);
            co_return;
        });
    }
    // The challenge is cleared even when no backend exists, so the prompt closes either way.
    removeEntry(mfaChallenges_, &VPNManager::mfaChallengesChanged, id);
}

// A null token answers the challenge without a sign-in; signInWindowFailed uses it that way.
void VPNManager::submitSSO(const UUID& id, std::optional<std::string> token) {
    if (auto it = backends_.find(id); it != backends_.end()) {
        spawn(this, [handle = it->second, token = std::move(token)]() -> QCoro::Task<> {
            handle->submitSSO(token);
            co_return;
        });
    }
    removeEntry(ssoChallenges_, &VPNManager::ssoChallengesChanged, id);
}

void VPNManager::noteSSORequest(const UUID& id, const std::optional<SSOLoginRequest>& request) {
    // A request marks this attempt as a sign-on, and the profile joins the stored sign-on set,
    // which is written only when the profile is new to it.
    if (request) {
        signOnThisAttempt_.insert(id);
        if (signOnProfiles_.insert(id).second) storeSignOnProfiles();
    }
    mirrorEntry(ssoChallenges_, &VPNManager::ssoChallengesChanged, id, request);
}

// The reason goes both to signInFailures_ and to the error shown, then the pending SSO challenge
// is answered with no token.
void VPNManager::signInWindowFailed(const UUID& id, std::string reason) {
    logger().error("sign-in window failed: {}", reason);
    signInFailures_.insert_or_assign(id, reason);
    setEntry(errors_, &VPNManager::errorsChanged, id, std::move(reason));
    submitSSO(id, std::nullopt);
}

void VPNManager::setSignInWindowOpening(const UUID& id, bool opening) {
    // Returns early when the set already matches, so insertInto and removeEntry run only on a real
    // change.
    if (signInWindowsOpening_.contains(id) == opening) return;
    if (opening) {
        insertInto(signInWindowsOpening_, &VPNManager::signInWindowsOpeningChanged, id);
    } else {
        removeEntry(signInWindowsOpening_, &VPNManager::signInWindowsOpeningChanged, id);
    }
}

}  // namespace tirko
