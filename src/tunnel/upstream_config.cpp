// Turning a profile into the record that starts its upstream in the shared tunnel.

#include "tunnel/unified_ne_controller.hpp"

namespace tirko {

namespace {

constexpr std::string_view dtlsKey = "tirko.dtlsEnabled";

}  // namespace

PartialRouting UnifiedNEController::resolveProfileRoutingMode(const VPNProfile& profile) {
    return partialRouting(profile);
}

PartialRouting UnifiedNEController::effectiveRouting(const VPNProfile& profile) const {
    if (auto live = liveRoutingMode.find(profile.id); live != liveRoutingMode.end()) return live->second;
    return resolveProfileRoutingMode(profile);
}

SharedTunnelConfig UnifiedNEController::makeSharedConfig(const VPNProfile& profile) const {
    SharedTunnelConfig config = sharedTunnelConfig(profile);
    const PartialRouting routing = effectiveRouting(profile);
    config.partialMode = routing.mode;
    config.manualRoutes = routing.manualRoutes;
    config.dtlsEnabled = env_.settings.boolValue(dtlsKey).value_or(true);
    return config;
}

QCoro::Task<> UnifiedNEController::refreshProfile(VPNProfile profile) {
    co_await ensureSysext();
    co_await ensureManager();
    // Only the stored copy changes: a running upstream keeps what it was started with, and editing a
    // profile that is not connected never makes it active.
    if (auto it = activeProfiles.find(profile.id); it != activeProfiles.end()) it->second = std::move(profile);
}

}  // namespace tirko
