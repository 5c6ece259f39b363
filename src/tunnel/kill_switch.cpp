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
    if (auto live = liveRoutingMode.find(profile.id); live != liveRoutingMode.end()) {
        return live->second.mode == PartialTunnelMode::full;
    }
    const auto* ssl = profile.config.sslVPN();
    return !(ssl ? ssl->partialEnabled : profile.config.wireguard()->partialEnabled);
}

bool UnifiedNEController::wantsKillSwitch() const {
    if (!killSwitchSetting()) return false;
    return std::ranges::any_of(activeProfiles, [&](const auto& entry) { return runsFullVPN(entry.second); });
}

bool UnifiedNEController::isKillSwitchActive() const {
    if (!manager) return false;
    auto protocol = manager->protocolConfiguration();
    if (!protocol || !protocol->includeAllNetworks) return false;
    auto* session = manager->connection();
    if (!session || !isRunning(session->status())) return false;
    return std::ranges::any_of(activeProfiles, [&](const auto& entry) {
        auto status = lastStatus.find(entry.first);
        return runsFullVPN(entry.second) && status != lastStatus.end() &&
               status->second == ConnectionStatus::connected();
    });
}

bool UnifiedNEController::isKillSwitchPending() const {
    if (!manager) return false;
    auto* session = manager->connection();
    if (!session || !isRunning(session->status())) return false;
    if (activeProfiles.empty()) return false;
    auto protocol = manager->protocolConfiguration();
    const bool includeAll = protocol && protocol->includeAllNetworks;
    return includeAll != wantsKillSwitch();
}

}  // namespace tirko
