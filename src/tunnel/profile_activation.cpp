// Putting a profile into the shared tunnel as an upstream and taking it out again.
//
// Several activations may run at once and the user may disconnect (or reconnect) a profile while
// its activation waits, so after every wait an activation checks that its profile is still its own
// before it goes on: a profile taken out meanwhile is removed from the program again and the
// activation ends quietly, unless the tunnel took it down, which the activation reports.
//
// Whichever way an activation ends without its profile, a kill switch raised for that profile may
// be left with no full-VPN profile under it; each of those ends lifts it as a disconnect does.

#include "tunnel/unified_ne_controller.hpp"

#include <chrono>
#include <exception>
#include <string>

namespace tirko {

namespace {

using namespace std::chrono_literals;

constexpr auto bringUpFlagPoll = 100ms;
constexpr auto bringUpFlagLimit = 30s;

}  // namespace

QCoro::Task<bool> UnifiedNEController::waitForBringUpFlag() {
    const auto deadline = env_.clock.now() + bringUpFlagLimit;
    while (reconciling && env_.clock.now() < deadline) {
        const bool elapsed = co_await env_.clock.sleep(bringUpFlagPoll);
        if (!elapsed) co_return false;
    }
    co_return true;
}

UnifiedNEController::Claim UnifiedNEController::claimOf(const UUID& id, uint64_t serial) const {
    const auto pending = pendingActivations.find(id);
    const bool mine = pending != pendingActivations.end() && pending->second == serial;
    if (activeProfiles.contains(id)) return mine ? Claim::held : Claim::superseded;
    if (mine && lostActivations.contains(serial)) return Claim::lost;
    // Taken out. A later activation still under way cleans up after itself.
    return mine || pending == pendingActivations.end() ? Claim::removed : Claim::superseded;
}

void UnifiedNEController::endActivation(const UUID& id, uint64_t serial) {
    --activationsInFlight;
    lostActivations.erase(serial);
    if (auto pending = pendingActivations.find(id); pending != pendingActivations.end() && pending->second == serial) {
        pendingActivations.erase(pending);
    }
}

QCoro::Task<> UnifiedNEController::abandonActivation(UUID id, uint64_t serial, Claim claim) {
    if (claim == Claim::removed) {
        // The program may hold the upstream by now; nothing would ever take it out.
        UnifiedIPC::ByProfile request{std::string(UnifiedIPC::Action::removeUpstream), id.text()};
        try {
            co_await send(std::move(request), messageTimeout);
        } catch (const std::exception&) {
            // No session or no answer: there is no upstream to worry about, or it went with the tunnel.
        }
    }
    std::optional<std::string> loss;
    if (auto it = lostActivations.find(serial); it != lostActivations.end()) loss = it->second;
    stopIfIdle(1);
    endActivation(id, serial);
    // The tunnel may have been raised under a kill switch for this profile alone.
    clearStrandedKillSwitch();
    // Its failure is published already; the caller still learns that the connect failed.
    if (claim == Claim::lost && loss) throw NEBackendError::noProfile(*loss);
}

QCoro::Task<> UnifiedNEController::activate(VPNProfile profile) {
    co_await ensureSysext();
    co_await ensureManager();
    if (!manager) throw NEBackendError::noProfile("Failed to register VPN configuration.");

    const UUID id = profile.id;
    const uint64_t serial = ++activationSerial_;
    ++activationsInFlight;
    pendingActivations.insert_or_assign(id, serial);
    upstreamMarks.insert_or_assign(id, ++markSerial_);
    activeProfiles.insert_or_assign(id, profile);
    liveRoutingMode.erase(id);
    domainRoutes.erase(id);  // a new upstream has none yet
    publishStatus(id, ConnectionStatus::connecting());

    const bool flagFree = co_await waitForBringUpFlag();
    if (!flagFree) co_return;  // the controller is gone
    if (auto claim = claimOf(id, serial); claim != Claim::held) {
        co_await abandonActivation(id, serial, claim);
        co_return;
    }
    reconciling = true;
    std::exception_ptr failure;
    std::string failureText;
    try {
        const bool waited = co_await ensureTunnelUp();
        if (!waited) co_return;  // the controller is gone
    } catch (const std::exception& e) {
        failure = std::current_exception();
        failureText = describe(e);
    }
    reconciling = false;

    UnifiedIPC::Reply reply;
    if (!failure) {
        if (auto claim = claimOf(id, serial); claim != Claim::held) {
            co_await abandonActivation(id, serial, claim);
            co_return;
        }
        UnifiedIPC::AddUpstream request{std::string(UnifiedIPC::Action::addUpstream), makeSharedConfig(profile)};
        lastAuthAt.insert_or_assign(id, env_.clock.wallNow());
        upstreamMarks.insert_or_assign(id, ++markSerial_);
        try {
            reply = co_await send(std::move(request), messageTimeout);
        } catch (const std::exception& e) {
            failure = std::current_exception();
            failureText = describe(e);
        }
    }
    if (auto claim = claimOf(id, serial); claim != Claim::held) {
        co_await abandonActivation(id, serial, claim);
        co_return;
    }
    if (!failure) {
        if (auto refusal = UnifiedIPC::addUpstreamRefusal(reply)) {
            failure = std::make_exception_ptr(NEBackendError::noProfile(*refusal));
            failureText = *refusal;
        }
    }
    if (failure) {
        activeProfiles.erase(id);
        publishStatus(id, ConnectionStatus::failed(failureText));
        stopIfIdle(1);
        endActivation(id, serial);
        clearStrandedKillSwitch();
        std::rethrow_exception(failure);
    }
    // The program knows the upstream now; the poll reports how it gets on.
    startPolling();
    endActivation(id, serial);
}

void UnifiedNEController::deactivate(const UUID& id, std::optional<std::string> failure) {
    activeProfiles.erase(id);
    liveRoutingMode.erase(id);
    domainRoutes.erase(id);
    mfaSubject(id).send(std::nullopt);
    publishStatus(id, failure ? ConnectionStatus::failed(*failure) : ConnectionStatus::disconnecting());
    spawn(this, [this, id, failed = failure.has_value()]() -> QCoro::Task<> {
        UnifiedIPC::ByProfile request{std::string(UnifiedIPC::Action::removeUpstream), id.text()};
        try {
            co_await send(std::move(request), messageTimeout);
        } catch (const std::exception&) {
            // Gone with the tunnel, or not answering: the profile is out either way.
        }
        // Connected again while the removal was out: this end belongs to the session before, and
        // the new attempt reports its own. A failure stays the profile's last word.
        if (!failed && !activeProfiles.contains(id)) publishStatus(id, ConnectionStatus::disconnected());
        stopIfIdle(0);
        clearStrandedKillSwitch();
    });
}

}  // namespace tirko
