#pragma once

// The split routes and the partial flag, which both kinds of gateway settings carry.

#include "model/profile.hpp"

#include <optional>
#include <string>

namespace tirko {

inline const std::string& splitRoutesOf(const VPNProfile& profile) {
    if (const auto* ssl = profile.config.sslVPN()) return ssl->splitRoutes;
    return profile.config.wireguard()->splitRoutes;
}

inline bool partialEnabledOf(const VPNProfile& profile) {
    if (const auto* ssl = profile.config.sslVPN()) return ssl->partialEnabled;
    return profile.config.wireguard()->partialEnabled;
}

// Replaces the routes, and the partial flag when given.
inline void setSplitRoutes(VPNProfile& profile, std::string routes, std::optional<bool> partial = std::nullopt) {
    if (auto* ssl = profile.config.sslVPN()) {
        ssl->splitRoutes = std::move(routes);
        if (partial) ssl->partialEnabled = *partial;
    } else if (auto* wg = profile.config.wireguard()) {
        wg->splitRoutes = std::move(routes);
        if (partial) wg->partialEnabled = *partial;
    }
}

}  // namespace tirko
