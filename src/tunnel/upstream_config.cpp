// Turning a profile into the record that starts its upstream in the shared tunnel.

#include "tunnel/unified_ne_controller.hpp"

namespace tirko {

namespace {

constexpr std::string_view dtlsKey = "tirko.dtlsEnabled";

struct ProviderWords {
    std::string_view providerType;
    std::string_view userAgent;
};

ProviderWords wordsOf(ProviderType type) {
    switch (type) {
        case ProviderType::anyConnect: return {"anyconnect", "AnyConnect"};
        case ProviderType::wireguard: return {"wireguard", "tirko-WireGuard"};
        case ProviderType::globalProtect: return {"globalprotect", "PAN GlobalProtect"};
        case ProviderType::fortinet: return {"fortinet", "Open Fortinet Client"};
    }
    return {"anyconnect", "AnyConnect"};
}

}  // namespace

PartialRouting UnifiedNEController::resolveProfileRoutingMode(const VPNProfile& profile) {
    return partialRouting(profile);
}

PartialRouting UnifiedNEController::effectiveRouting(const VPNProfile& profile) const {
    if (auto live = liveRoutingMode.find(profile.id); live != liveRoutingMode.end()) return live->second;
    return resolveProfileRoutingMode(profile);
}

SharedTunnelConfig UnifiedNEController::makeSharedConfig(const VPNProfile& profile) const {
    SharedTunnelConfig config;
    config.profileID = profile.id.text();
    // The provider words follow the profile's type; the fields follow its settings case. The editor
    // keeps the two in step, but neither is derived from the other here.
    const auto words = wordsOf(profile.provider);
    config.providerType = std::string(words.providerType);
    config.userAgent = std::string(words.userAgent);
    if (const auto* ssl = profile.config.sslVPN()) {
        config.host = ssl->host;
        config.port = ssl->port;
        config.username = ssl->username;
        config.password = ssl->password;
        config.group = ssl->group;
        config.totpSecret = ssl->totpSecret;
        config.clientCertP12 = ssl->clientCertP12;
        config.clientCertPassword = ssl->clientCertPassword;
    } else {
        config.port = 443;
        config.wgConf = profile.config.wireguard()->confText;
    }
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
