#pragma once

// Saved connection profiles and their stored JSON form.
//
// The JSON form never carries a secret (password, one-time-code secret, client certificate, its
// pass phrase, WireGuard configuration text); those live in the secret store and are put back
// after loading. Decoding a stored profile is lenient: every key that is missing, of the wrong
// type or unreadable takes its default, so only a non-object fails.

#include "support/uuid.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tirko {

enum class ProviderType { anyConnect, wireguard, globalProtect, fortinet };

// Every case in declaration order.
inline constexpr std::array<ProviderType, 4> allProviderTypes = {
    ProviderType::anyConnect, ProviderType::wireguard, ProviderType::globalProtect, ProviderType::fortinet};

// "anyconnect", "wireguard", "globalprotect", "fortinet"; also the identity of a case.
std::string_view rawValue(ProviderType type);
// Exact, case-sensitive match of a raw value.
std::optional<ProviderType> providerTypeFromRawValue(std::string_view text);

// Settings shared by the AnyConnect, GlobalProtect and Fortinet gateways.
struct SSLVPNFamilyConfig {
    std::string host;
    int64_t port = 443;
    std::string username;
    std::string password;  // secret
    std::string group;     // empty: none
    std::string totpSecret;  // secret; base32, optionally prefixed "base32:"
    std::string splitRoutes;
    std::string tunnelDomains;
    std::string clientCertName;      // last path component of the imported PKCS#12 file
    std::string clientCertP12;       // secret; PKCS#12 as base64 text
    std::string clientCertPassword;  // secret
    bool partialEnabled = true;

    bool operator==(const SSLVPNFamilyConfig&) const = default;
};

struct WireGuardConfig {
    std::string confText;  // secret; holds the private key
    std::string splitRoutes;
    bool partialEnabled = false;

    bool operator==(const WireGuardConfig&) const = default;
};

// The gateway settings: one case per family of gateways. Nothing here ties the case to the
// profile's provider; the editor keeps them in step.
class ProviderConfig {
public:
    enum class Kind { sslVPN, wireguard };

    ProviderConfig() = default;  // sslVPN with default settings
    ProviderConfig(SSLVPNFamilyConfig config) : value_(std::move(config)) {}
    ProviderConfig(WireGuardConfig config) : value_(std::move(config)) {}

    Kind kind() const { return value_.index() == 0 ? Kind::sslVPN : Kind::wireguard; }
    // The payload of that case, or null for the other case.
    SSLVPNFamilyConfig* sslVPN() { return std::get_if<SSLVPNFamilyConfig>(&value_); }
    const SSLVPNFamilyConfig* sslVPN() const { return std::get_if<SSLVPNFamilyConfig>(&value_); }
    WireGuardConfig* wireguard() { return std::get_if<WireGuardConfig>(&value_); }
    const WireGuardConfig* wireguard() const { return std::get_if<WireGuardConfig>(&value_); }

    // Same case and equal payloads, secrets included.
    bool operator==(const ProviderConfig&) const = default;

private:
    std::variant<SSLVPNFamilyConfig, WireGuardConfig> value_;
};

// A command run through a one-shot tunnel.
struct ScriptedCommand {
    UUID id = UUID::random();
    std::string name;
    std::string targetHost;
    int64_t targetPort = 0;
    std::string commandLine;

    bool operator==(const ScriptedCommand&) const = default;
};

// One saved connection. Default construction gives a new profile: fresh random id,
// "New Connection", AnyConnect, default sslVPN settings, no commands.
struct VPNProfile {
    UUID id = UUID::random();
    std::string name = "New Connection";
    ProviderType provider = ProviderType::anyConnect;
    ProviderConfig config;
    std::vector<ScriptedCommand> scriptedCommands;

    // Equal over every field, secrets included.
    bool operator==(const VPNProfile&) const = default;

    // Each returns true when it rewrote a field; a field is written only when its text changes.
    // sslVPN only: tunnelDomains becomes its normalised host names joined with ", ".
    bool normalizeTunnelDomains();
    // Both cases: splitRoutes becomes its normalised route list.
    bool normalizeSplitRoutes();
    // sslVPN only: a pasted server address or URL in host is split into host, port and group.
    bool normalizeServerAddress();
};

// JSON form, found by nlohmann::json through argument-dependent lookup
// (json j = profile; j.get<VPNProfile>()). Decoding failures throw nlohmann::json::exception.
void to_json(nlohmann::json& j, ProviderType type);
void from_json(const nlohmann::json& j, ProviderType& type);
void to_json(nlohmann::json& j, const SSLVPNFamilyConfig& config);
void from_json(const nlohmann::json& j, SSLVPNFamilyConfig& config);
void to_json(nlohmann::json& j, const WireGuardConfig& config);
void from_json(const nlohmann::json& j, WireGuardConfig& config);
void to_json(nlohmann::json& j, const ProviderConfig& config);
void from_json(const nlohmann::json& j, ProviderConfig& config);
void to_json(nlohmann::json& j, const ScriptedCommand& command);
void from_json(const nlohmann::json& j, ScriptedCommand& command);
void to_json(nlohmann::json& j, const VPNProfile& profile);
void from_json(const nlohmann::json& j, VPNProfile& profile);

}  // namespace tirko
