// Whether the kill switch is wanted, in force or waiting for a restart, and the restart that applies
// it. The flags belong to the one shared configuration and the system applies them only when the
// tunnel starts, so "wanted" and "in force" can differ while the tunnel runs, and applying a change
// means stopping the tunnel, starting it afresh and adding every upstream again.

#include "tunnel/unified_ne_controller.hpp"

#include <QPointer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

namespace tirko {

namespace {

constexpr std::string_view killSwitchKey = "tirko.killSwitch";
// How long a restart waits for the old session to stop before it starts the new one anyway.
constexpr double restartStopTimeout = 12;
constexpr auto messagesOutPoll = std::chrono::milliseconds(100);

bool isRunning(VPNStatus status) {
    return status == VPNStatus::connecting || status == VPNStatus::connected || status == VPNStatus::reasserting;
}

}  // namespace

bool UnifiedNEController::killSwitchSetting() const {
    return env_.settings.boolValue(killSwitchKey).value_or(false);
}

bool UnifiedNEController::runsFullVPN(const VPNProfile& profile) const {
    return effectiveRouting(profile).mode == PartialTunnelMode::full;
}

bool UnifiedNEController::wantsKillSwitch() const {
    if (!killSwitchSetting()) return false;
    return std::ranges::any_of(activeProfiles, [&](const auto& entry) { return runsFullVPN(entry.second); });
}

bool UnifiedNEController::tunnelRunning() const {
    auto* session = manager ? manager->connection() : nullptr;
    return session && isRunning(session->status());
}

bool UnifiedNEController::isKillSwitchActive() const {
    if (!tunnelRunning()) return false;
    auto protocol = manager->protocolConfiguration();
    if (!protocol || !protocol->includeAllNetworks) return false;
    return std::ranges::any_of(activeProfiles, [&](const auto& entry) {
        auto status = lastStatus.find(entry.first);
        return runsFullVPN(entry.second) && status != lastStatus.end() &&
               status->second == ConnectionStatus::connected();
    });
}

bool UnifiedNEController::isKillSwitchPending() const {
    if (!tunnelRunning() || activeProfiles.empty()) return false;
    auto protocol = manager->protocolConfiguration();
    const bool includeAll = protocol && protocol->includeAllNetworks;
    return includeAll != wantsKillSwitch();
}

bool UnifiedNEController::untouchedSince(const std::map<UUID, uint64_t>& marksSeen, const UUID& id) const {
    if (!activeProfiles.contains(id) || pendingActivations.contains(id)) return false;
    auto markIn = [&id](const std::map<UUID, uint64_t>& marks) {
        auto it = marks.find(id);
        return it == marks.end() ? uint64_t{0} : it->second;
    };
    return markIn(upstreamMarks) == markIn(marksSeen);
}

QCoro::Task<bool> UnifiedNEController::waitForMessagesOut() {
    // No message waits longer than its time-out, so neither does this; a message sent meanwhile
    // counts too.
    const auto deadline = env_.clock.now() + seconds(messageTimeout) + messagesOutPoll;
    while (messagesOut > 0 && env_.clock.now() < deadline) {
        const bool elapsed = co_await env_.clock.sleep(messagesOutPoll);
        if (!elapsed) co_return false;
    }
    co_return true;
}

QCoro::Task<> UnifiedNEController::applyKillSwitchRegime() {
    if (!manager || !isKillSwitchPending()) co_return;
    // The bring-up flag is held from the stop to the new start, so that no activation raises the
    // tunnel in between (the wait for the stop would then run out, and the regime be the
    // activation's); what there is to add back is seen only once the flag is ours.
    const bool flagFree = co_await waitForBringUpFlag();
    if (!flagFree) co_return;  // the controller is gone
    if (!manager || !isKillSwitchPending()) co_return;
    reconciling = true;
    // A reply still on its way would go with the old program and leave its sender waiting out the
    // time-out: an activation's add would fail, and its profile be in neither tunnel. So the
    // messages out are let to end first, and only then is it seen what there is to add back.
    const bool drained = co_await waitForMessagesOut();
    if (!drained) co_return;
    if (!manager || !isKillSwitchPending()) {
        reconciling = false;
        co_return;
    }
    // A profile whose sign-in failed is not signed in again behind the user's back (gateways that
    // lock accounts out count every refused sign-in), nor does it hold a kill switch up: it stays
    // failed with its error, out of the tunnel, until the user connects it.
    std::vector<UUID> leftOut;
    for (auto it = activeProfiles.begin(); it != activeProfiles.end();) {
        const auto& id = it->first;
        const auto status = lastStatus.find(id);
        const auto kind = status == lastStatus.end() ? ConnectionStatus::Case::disconnected : status->second.kind();
        if (kind == ConnectionStatus::Case::connected || kind == ConnectionStatus::Case::connecting ||
            kind == ConnectionStatus::Case::reconnecting || pendingActivations.contains(id)) {
            ++it;
            continue;
        }
        leftOut.push_back(id);
        domainRoutes.erase(id);
        it = activeProfiles.erase(it);
    }
    if (!isKillSwitchPending()) {
        // Only they wanted the other regime: no restart, and the program lets them go as it does
        // at a disconnect.
        for (const auto& id : leftOut) {
            // Named: g++ 12 frees a temporary argument of a coroutine twice.
            UnifiedIPC::ByProfile request{std::string(UnifiedIPC::Action::removeUpstream), id.text()};
            try {
                co_await send(std::move(request), messageTimeout);
            } catch (const std::exception&) {
                // Gone with the tunnel, or not answering: it is out of ours either way.
            }
        }
        reconciling = false;
        stopIfIdle(0);
        co_return;
    }
    const auto snapshot = activeProfiles;
    const auto marksSeen = upstreamMarks;
    logger()->info("applying kill-switch regime → restarting shared tunnel with {} upstream(s)",
                   static_cast<long>(snapshot.size()));
    restartingForRegime = true;
    for (const auto& entry : snapshot) publishStatus(entry.first, ConnectionStatus::reconnecting());
    if (auto* session = currentSession()) session->stopTunnel();
    const bool stopped = co_await waitDisconnected(restartStopTimeout);
    if (!stopped) co_return;

    std::exception_ptr failure;
    std::string text;
    try {
        const bool waited = co_await ensureTunnelUp();
        if (!waited) co_return;
    } catch (const std::exception& e) {
        failure = std::current_exception();
        text = describe(e);
    }
    reconciling = false;
    if (failure) {
        restartingForRegime = false;
        // With the tunnel down nothing would ever move these on from "reconnecting". A profile
        // that an activation has taken up again is left to that activation.
        for (const auto& entry : snapshot) {
            const auto& id = entry.first;
            if (!activeProfiles.contains(id) || pendingActivations.contains(id)) continue;
            activeProfiles.erase(id);
            publishStatus(id, ConnectionStatus::failed(text));
        }
        stopIfIdle(0);
        std::rethrow_exception(failure);
    }

    const bool rotated = co_await waitForCodeRotation(snapshot);
    if (!rotated) co_return;
    for (const auto& [id, profile] : snapshot) {
        // Disconnected during the restart: adding it again would leave an upstream nobody tracks.
        // Connected afresh, or still being connected: that activation adds its own copy, and this
        // older one must not replace it (with a one-time code, it would also sign in twice).
        if (!untouchedSince(marksSeen, id)) continue;
        lastAuthAt.insert_or_assign(id, env_.clock.wallNow());
        UnifiedIPC::AddUpstream request{std::string(UnifiedIPC::Action::addUpstream), makeSharedConfig(profile)};
        std::optional<std::string> refusal;
        try {
            auto reply = co_await send(std::move(request), messageTimeout);
            refusal = UnifiedIPC::addUpstreamRefusal(reply);
        } catch (const std::exception& e) {
            refusal = describe(e);
        }
        if (refusal) {
            activeProfiles.erase(id);
            publishStatus(id, ConnectionStatus::failed(*refusal));
            continue;
        }
        if (auto routes = domainRoutes.find(id); routes != domainRoutes.end()) {
            try {
                co_await setDomainRoutes(id, routes->second);
            } catch (const std::exception& e) {
                // Not fatal to the upstream; the manager finds them gone and pushes them again.
                domainRoutes.erase(id);
                logger()->error("host routes not handed to the restarted tunnel: {}", describe(e));
            }
        }
    }
    stopIfIdle(0);
    startPolling();
    restartingForRegime = false;
    // A full-VPN profile whose re-adding was refused may have been the last one.
    clearStrandedKillSwitch();
}

void UnifiedNEController::clearStrandedKillSwitch() {
    // A restart under way checks again when it ends.
    if (restartingForRegime || !tunnelRunning()) return;
    const auto protocol = manager->protocolConfiguration();
    if (!protocol || !protocol->includeAllNetworks) return;
    if (wantsKillSwitch() || activeProfiles.empty()) return;
    logger()->info(
        "kill switch applied with no full tunnel left; restarting to clear it (all traffic would otherwise be blocked)");
    spawn(this, [self = QPointer<UnifiedNEController>(this)]() -> QCoro::Task<> {
        if (!self) co_return;
        try {
            co_await self->applyKillSwitchRegime();
        } catch (const std::exception& e) {
            logger()->error("clearing stranded kill switch failed: {}", describe(e));
        }
    });
}

}  // namespace tirko
