#pragma once

// Which fields of a profile are secrets and under which accounts they are kept.

#include "model/profile.hpp"
#include "support/uuid.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tirko {

// One secret field of a profile: its account prefix and the field itself.
struct SecretSlot {
    std::string_view prefix;
    std::string* value;
};

// The secret fields of the profile's kind, the primary one (the password or the WireGuard
// configuration) first.
inline std::vector<SecretSlot> secretSlots(VPNProfile& profile) {
    if (auto* ssl = profile.config.sslVPN()) {
        return {{"pwd-", &ssl->password},
                {"totp-", &ssl->totpSecret},
                {"cert-", &ssl->clientCertP12},
                {"certpw-", &ssl->clientCertPassword}};
    }
    if (auto* wg = profile.config.wireguard()) return {{"wgconf-", &wg->confText}};
    return {};
}

// How a secret is named to the user: "password", "TOTP secret", ...
inline std::string_view secretName(std::string_view prefix) {
    if (prefix == "pwd-") return "password";
    if (prefix == "totp-") return "TOTP secret";
    if (prefix == "cert-") return "client certificate";
    if (prefix == "certpw-") return "certificate password";
    return "WireGuard configuration";
}

inline std::string secretAccount(std::string_view prefix, const UUID& id) { return std::string(prefix) + id.text(); }

// Whether the profile's primary secret holds text.
inline bool hasPrimarySecret(const VPNProfile& profile) {
    if (const auto* ssl = profile.config.sslVPN()) return !ssl->password.empty();
    if (const auto* wg = profile.config.wireguard()) return !wg->confText.empty();
    return false;
}

}  // namespace tirko
