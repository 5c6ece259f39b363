// Bringing connections back without the user: at launch, after a passive drop (one supervisor per
// profile, with back-off) and when the network path comes back.

#include "manager/vpn_manager.hpp"

#include "support/text.hpp"

#include <QPointer>

#include <algorithm>
#include <numeric>

namespace tirko {

namespace {

// Linear search by id. The pointer points into the vector and is usable only while that vector is
// left unchanged, which is why handleNetworkRestored copies the profile before calling connect.
const VPNProfile* findProfile(const std::vector<VPNProfile>& profiles, const UUID& id) {
    auto it = std::find_if(profiles.begin(), profiles.end(), [&](const VPNProfile& p) { return p.id == id; });
    return it == profiles.end() ? nullptr : &*it;
}

// A profile with no status entry counts as disconnected, so callers treat never-started and
// stopped profiles alike.
ConnectionStatus::Case statusOf(const std::map<UUID, ConnectionStatus>& statuses, const UUID& id) {
    auto it = statuses.find(id);
    return it == statuses.end() ? ConnectionStatus::Case::disconnected : it->second.kind();
}

// A profile that signs in with one-time codes needs a fresh code per attempt, so it waits longer.
bool usesOneTimeCodes(const VPNProfile& profile) {
    // Only an SSL VPN config can carry a TOTP secret, and a secret that is only whitespace counts
    // as none.
    const auto* ssl = profile.config.sslVPN();
    return ssl && !text::trimWhitespaceAndNewlines(ssl->totpSecret).empty();
}

// Worked values: with codes, attempt 0 waits 5 s and every later attempt waits 33 s. Without codes
// the wait is 3 << min(attempt, 4) capped at 30, so attempts 0 to 4 wait 3, 6, 12, 24 and 30 s (48
// capped), and later attempts stay at 30 s.
Clock::Duration reconnectDelay(bool usesCodes, int attempt) {
    using std::chrono::seconds;
    if (usesCodes) return attempt == 0 ? seconds(5) : seconds(33);
    return seconds(std::min(3 << std::min(attempt, 4), 30));
}

}  // namespace

// --- launch ------------------------------------------------------------------------------------------

void VPNManager::launchAutoconnect() {
    // With auto-reconnect off nothing is restored, but pendingAutoconnect_ is still cleared below,
    // so the launch list is used up either way.
    if (autoreconnectEnabled_) {
        // Rebuilt on each call, so only ids that are still waiting on the keyring stay deferred.
        deferredAutoconnect_.clear();
        // Those whose secrets are still being read or could not be read wait until they are.
        for (const auto& id : pendingAutoconnect_)
            if (keychainLoadFailures_.contains(id) || secretsLoading_.contains(id)) deferredAutoconnect_.insert(id);
        if (!deferredAutoconnect_.empty())
            logger().info("autoconnect: deferring {} profile(s) until the keyring is readable",
                          deferredAutoconnect_.size());
        // Walking profiles_ rather than the pending set keeps the profile list's order and drops
        // ids that no longer have a profile.
        std::vector<VPNProfile> restore;
        for (const auto& profile : profiles_)
            if (pendingAutoconnect_.contains(profile.id) && !deferredAutoconnect_.contains(profile.id))
                restore.push_back(profile);
        restoreConnections(restore);
    }
    pendingAutoconnect_.clear();
}

void VPNManager::restoreConnections(const std::vector<VPNProfile>& profiles) {
    std::vector<std::pair<VPNProfile, PartialRouting>> ordered;
    for (const auto& profile : profiles) ordered.emplace_back(profile, resolveRoutingMode(profile));
    // Full-VPN profiles first, so that partial ones come up beside a default route already in place.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        return a.second.mode == PartialTunnelMode::full && b.second.mode != PartialTunnelMode::full;
    });
    for (const auto& [profile, routing] : ordered) {
        logger().info("autoconnect: restoring [{}] mode={}", profile.name, rawValue(routing.mode));
        connect(profile);
    }
}

// --- network watch -----------------------------------------------------------------------------------

void VPNManager::startNetworkWatcher() {
    // Calling this again is harmless, because an existing watcher returns here at once.
    if (networkWatcher_) return;
    // An injected factory in env_ takes precedence over the system source.
    auto source = env_.makeNetworkPathSource ? env_.makeNetworkPathSource()
                                             : std::make_unique<SystemNetworkPathSource>();
    // The QPointer guards the posted callback against a manager destroyed before it runs.
    // postToMain moves handleNetworkRestored onto the main thread.
    QPointer<VPNManager> self(this);
    // Called on the source's thread.
    networkWatcher_ = std::make_unique<NetworkPathWatcher>(std::move(source), [self] {
        postToMain([self] {
            if (self) self->handleNetworkRestored();
        });
    });
    if (env_.sessionEvents) {
        // `this` is the connection context, so the slot goes away with the manager, and it checks
        // the watcher again before use.
        QObject::connect(env_.sessionEvents, &SessionEvents::resumedFromSleep, this, [this] {
            if (networkWatcher_) networkWatcher_->noteResume();
        });
    }
    // A start failure is only logged. networkWatcher_ stays set, so later calls still return
    // early.
    try {
        networkWatcher_->start();
    } catch (const std::exception& e) {
        logger().error("network watch unavailable: {}", e.what());
    }
}

void VPNManager::handleNetworkRestored() {
    if (!autoReconnectOnNetworkRestore_) return;
    // connect spawns runConnect, which removes the id from connectionLost_, so the loop walks a
    // snapshot.
    const auto lost = connectionLost_;  // connect changes the set
    for (const auto& id : lost) {
        const auto* found = findProfile(profiles_, id);
        if (!found) continue;
        const VPNProfile profile = *found;
        // Skips profiles inside the quiet window that userDisconnect and dismissConnectionLost
        // open by recording userActionAt_.
        if (withinQuietWindow(id)) {
            logger().info("network restore: skipping [{}] — user-action quiet window active", profile.name);
            continue;
        }
        const auto kind = statusOf(statuses_, id);
        if (kind == ConnectionStatus::Case::connecting || kind == ConnectionStatus::Case::connected ||
            kind == ConnectionStatus::Case::reconnecting)
            continue;
        logger().info("network restore: reconnecting [{}]", profile.name);
        connect(profile);
    }
}

// --- the reconnect supervisor --------------------------------------------------------------------

void VPNManager::scheduleAutoReconnect(const UUID& id) {
    if (!autoReconnectOnNetworkRestore_) return;
    // One supervisor per profile: an entry still present means one is running, and it is erased
    // only when that supervisor gives up or is cancelled.
    if (reconnectTasks_.contains(id)) return;
    const auto* profile = findProfile(profiles_, id);
    if (!profile) return;
    // Computed once here, so the back-off kind stays fixed for the supervisor's whole life.
    const bool usesCodes = usesOneTimeCodes(*profile);
    logger().info("auto-reconnect [{}]: scheduling supervisor after passive drop", profile->name);
    auto task = spawn(this, [this, id, usesCodes, name = profile->name](std::stop_token stop) {
        return runReconnectSupervisor(id, usesCodes, name, std::move(stop));
    });
    reconnectTasks_.insert_or_assign(id, task);
}

QCoro::Task<> VPNManager::runReconnectSupervisor(UUID id, bool usesCodes, std::string name, std::stop_token stop) {
    QPointer<VPNManager> self(this);
    int attempts = 0;
    for (;;) {
        if (stop.stop_requested()) co_return;
        // attempts is increased before the sleep, so cycles spent in the quiet window or waiting
        // on an attempt in progress also use up the budget.
        if (attempts >= reconnectAttempts) break;
        const auto delay = reconnectDelay(usesCodes, attempts);
        ++attempts;
        co_await env_.clock.sleep(delay, stop);
        if (!self || stop.stop_requested()) co_return;
        // runConnect removes the id from connectionLost_, so after one attempt the supervisor
        // carries on only if the id has been put back.
        if (!autoReconnectOnNetworkRestore_ || !connectionLost_.contains(id) || explicitDisconnects_.contains(id))
            break;
        if (withinQuietWindow(id)) continue;
        const auto kind = statusOf(statuses_, id);
        if (kind == ConnectionStatus::Case::connecting || kind == ConnectionStatus::Case::reconnecting) continue;
        if (kind == ConnectionStatus::Case::connected) break;
        const auto* profile = findProfile(profiles_, id);
        if (!profile) continue;  // not connected (checked above): the next cycle looks again
        logger().info("auto-reconnect [{}]: attempt {}/{}", name, attempts, reconnectAttempts);
        connect(*profile);
        // Bounded wait, and the status read after it decides the outcome: connected ends the loop,
        // anything else goes round again with the next delay.
        const bool reconnected = co_await waitForOutcome(id, stop);
        if (!self) co_return;
        if (reconnected) logger().info("auto-reconnect [{}]: reconnected", name);
        if (statusOf(statuses_, id) == ConnectionStatus::Case::connected) break;
    }
    // Giving up. Whoever cancelled the supervisor removed its entry already.
    if (stop.stop_requested()) co_return;
    if (statusOf(statuses_, id) != ConnectionStatus::Case::connected)
        logger().info("auto-reconnect [{}]: gave up after {} attempt(s); manual Reconnect needed", name, attempts);
    // Erasing the entry lets a later passive drop schedule a new supervisor. A `co_return` on stop
    // leaves this to whoever cancelled.
    reconnectTasks_.erase(id);
}

// Waits 2 s, then polls every 500 ms. A missing or disconnected status returns false at once,
// connected returns true, and other states keep polling. At poll 100, about 2 + 100 × 0.5 = 52 s
// in, it returns whether the profile is connected.
QCoro::Task<bool> VPNManager::waitForOutcome(UUID id, std::stop_token stop) {
    using namespace std::chrono_literals;
    QPointer<VPNManager> self(this);
    co_await env_.clock.sleep(2s, stop);
    for (int polls = 0;; ++polls) {
        if (!self) co_return false;
        const auto it = statuses_.find(id);
        if (stop.stop_requested() || polls == 100)
            co_return it != statuses_.end() && it->second.kind() == ConnectionStatus::Case::connected;
        if (it == statuses_.end() || it->second.kind() == ConnectionStatus::Case::disconnected) co_return false;
        if (it->second.kind() == ConnectionStatus::Case::connected) co_return true;
        co_await env_.clock.sleep(500ms, stop);
    }
}

}  // namespace tirko
