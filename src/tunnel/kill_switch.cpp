// Whether the kill switch is wanted, in force or waiting for a restart. The flags belong to the one
// shared configuration and the system applies them only when the tunnel starts, so "wanted" and
// "in force" can differ while the tunnel runs.

#include "tunnel/unified_ne_controller.hpp"

#include <algorithm>

namespace tirko {

namespace {

constexpr std::string_view killSwitchKey = "tirko.killSwitch";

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

}  // namespace tirko
