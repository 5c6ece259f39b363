// Switching a profile between full and partial VPN: in place on a connected upstream when the
// tunnel can, otherwise by taking the connection down and bringing it up again.

#include "manager/vpn_manager.hpp"

#include "manager/profile_routes.hpp"
#include "support/error.hpp"

#include <QPointer>

#include <algorithm>

namespace tirko {

PartialRouting VPNManager::resolveRoutingMode(const VPNProfile& profile) const {
    if (fullTunnelOverrides_.contains(profile.id)) return {PartialTunnelMode::full, ""};
    return partialRouting(profile);
}

void VPNManager::switchToFullTunnel(const VPNProfile& profile) {
    insertInto(fullTunnelOverrides_, &VPNManager::fullTunnelOverridesChanged, profile.id);
    if (tryLiveRoutingSwitch(profile, PartialTunnelMode::full, "")) return;
    startReconnectFallback(profile);
}

void VPNManager::switchToPartialTunnel(const VPNProfile& profile) {
    removeEntry(fullTunnelOverrides_, &VPNManager::fullTunnelOverridesChanged, profile.id);
    // The stored text goes as it is; the tunnel reads the routes out of it.
    if (tryLiveRoutingSwitch(profile, partialRouting(profile).mode, splitRoutesOf(profile))) return;
    startReconnectFallback(profile);
}

void VPNManager::startReconnectFallback(const VPNProfile& profile) {
    showSwitchReconnecting(profile.id);
    disconnectBackend(profile.id);
    spawn(this, [this, profile](std::stop_token stop) { return waitIdleThenReconnect(profile, std::move(stop)); });
}

void VPNManager::showSwitchReconnecting(const UUID& id) {
    switchReconnects_.insert(id);
    setEntry(statuses_, &VPNManager::statusesChanged, id, ConnectionStatus::reconnecting());
}

bool VPNManager::tryLiveRoutingSwitch(const VPNProfile& profile, PartialTunnelMode mode, std::string manualRoutes) {
    auto it = backends_.find(profile.id);
    if (it == backends_.end() || !it->second || !it->second->isConnected()) return false;
    auto run = [this, handle = it->second, profile, mode,
                manualRoutes = std::move(manualRoutes)](std::stop_token stop) -> QCoro::Task<> {
        QPointer<VPNManager> self(this);
        std::optional<std::string> failure;
        try {
            auto request = handle->setRouting(mode, manualRoutes);  // named: see appcore/task.hpp, rule 8
            co_await request;
        } catch (const std::exception& e) {
            failure = describe(e);
        }
        if (!self) co_return;
        if (!failure) {
            refreshAppliedRoutes(profile);
            refreshKillSwitchState();
            co_return;
        }
        setEntry(errors_, &VPNManager::errorsChanged, profile.id, *failure);
        logger().error("[{}] live routing switch failed: {}; falling back to reconnect", profile.name, *failure);
        showSwitchReconnecting(profile.id);
        disconnectBackend(profile.id);
        co_await waitIdleThenReconnect(profile, stop);
    };
    spawn(this, std::move(run));
    return true;
}

QCoro::Task<> VPNManager::waitIdleThenReconnect(VPNProfile profile, std::stop_token stop) {
    using namespace std::chrono_literals;
    QPointer<VPNManager> self(this);
    auto& clock = env_.clock;  // outlives the manager
    // A Disconnect of the user's (or a quit) during the wait is theirs to keep.
    const bool disconnectedByUserBefore = explicitDisconnects_.contains(profile.id);
    auto it = backends_.find(profile.id);
    if (it != backends_.end() && it->second) {
        const auto handle = it->second;
        for (int waits = 0; waits < 40; ++waits) {
            if (handle->isDisconnected()) break;
            co_await clock.sleep(500ms, stop);
            if (!self) co_return;
        }
    }
    co_await clock.sleep(300ms, stop);
    if (!self) co_return;
    const bool stillListed =
        std::any_of(profiles_.begin(), profiles_.end(), [&](const VPNProfile& p) { return p.id == profile.id; });
    if (!stillListed) {
        logger().info("[{}] routing switch: not reconnecting a profile deleted meanwhile", profile.name);
        co_return;
    }
    if (!disconnectedByUserBefore && explicitDisconnects_.contains(profile.id)) {
        logger().info("[{}] routing switch: not reconnecting — disconnected by the user meanwhile", profile.name);
        co_return;
    }
    connect(profile);
}

QCoro::Task<> VPNManager::saveAndApply(VPNProfile edited) {
    QPointer<VPNManager> self(this);
    updateProfile(edited);
    // Saving may have filled in secrets the edit left empty because they could not be read when the
    // list was loaded: what follows works with the profile as stored, not with those blanks.
    auto stored = std::find_if(profiles_.begin(), profiles_.end(), [&](const VPNProfile& p) { return p.id == edited.id; });
    const VPNProfile profile = stored == profiles_.end() ? std::move(edited) : *stored;
    const auto handle = ensureBackend(profile.id);
    std::optional<std::string> failure;
    try {
        auto request = handle->applyProfile(profile);  // named: see appcore/task.hpp, rule 8
        co_await request;
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (!self) co_return;
    if (failure) {
        // The edit is stored already; only the tunnel did not take it.
        setEntry(errors_, &VPNManager::errorsChanged, profile.id, *failure);
        logger().error("[{}] save failed: {}", profile.name, *failure);
    } else {
        clearError(profile.id);
    }
    if (!isConnected(profile.id)) co_return;
    auto routing = resolveRoutingMode(profile);
    tryLiveRoutingSwitch(profile, routing.mode, std::move(routing.manualRoutes));
    startHostnameRouteRefresh(profile);
}

}  // namespace tirko
