#pragma once

// Records the tunnel machinery passes between its pieces: the connection request for an engine or
// the packet-tunnel extension, the routing regime, what the gateway assigned, the applied-routes
// report, the sign-on request, the one-time-code prompt and the status a user sees.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

struct VPNProfile;

enum class PartialTunnelMode {
    full,
    partialAuto,
    partialManual,
};

std::string_view rawValue(PartialTunnelMode mode);
// Exact, case-sensitive match of a raw value.
std::optional<PartialTunnelMode> partialTunnelModeFromRawValue(std::string_view raw);

// One connection request for one profile (one upstream of the shared tunnel).
struct SharedTunnelConfig {
    std::string profileID;
    std::string providerType = "anyconnect";
    std::string host;
    int64_t port = 443;
    std::string username;
    std::string password;
    std::string group;
    std::string totpSecret;
    std::string userAgent = "AnyConnect";
    std::string wgConf;
    std::string clientCertP12;
    std::string clientCertPassword;
    PartialTunnelMode partialMode = PartialTunnelMode::full;
    std::string manualRoutes;
    bool dtlsEnabled = true;

    bool operator==(const SharedTunnelConfig&) const = default;
};

// A profile's request as its settings give it: the words of its provider type and the fields of
// its settings case (an SSL-VPN gateway's, or the WireGuard text on port 443). Routing is full and
// DTLS on; a caller with its own rule for those sets them after.
SharedTunnelConfig sharedTunnelConfig(const VPNProfile& profile);

// The routing regime a profile asks for and the route list that goes with it.
struct PartialRouting {
    PartialTunnelMode mode = PartialTunnelMode::full;
    std::string manualRoutes;

    bool operator==(const PartialRouting&) const = default;
};

// full when partial tunnelling is off; otherwise partialAuto for a blank route text and
// partialManual with the trimmed text.
PartialRouting partialRouting(bool partialEnabled, std::string_view splitRoutes);
// The same rule over the profile's settings, whichever configuration case it holds.
PartialRouting partialRouting(const VPNProfile& profile);

// What the packet-tunnel extension actually applied for one connection.
struct AppliedRoutesReport {
    enum class Source {
        full,
        server,
        auto_,  // raw value "auto"
        manual,
    };

    Source source = Source::full;
    std::vector<std::string> routes;
    std::string explanation;
    bool warning = false;
    std::optional<std::string> routeConflictWarning;
    std::string assignedIP;
    std::vector<std::string> dnsSuffixes;
    std::vector<std::string> ipv6Routes;
    std::vector<std::string> resolvedHostRoutes;
    std::vector<std::string> dnsLearnedRoutes;

    bool operator==(const AppliedRoutesReport&) const = default;

    static std::optional<Source> sourceFromRawValue(std::string_view raw);
};

std::string_view rawValue(AppliedRoutesReport::Source source);

// What a browser window needs to run a gateway's single sign-on.
struct SSOLoginRequest {
    std::string loginURL;
    std::string finalURL;
    std::string tokenCookieName;
    std::string errorCookieName;
    std::string tokenFieldName = "sso-token";

    bool operator==(const SSOLoginRequest&) const = default;
};

// A pending one-time-code prompt.
struct MFAChallenge {
    std::string prompt;
};

// The addressing a gateway assigned to a tunnel. Engines set every field.
struct TunnelNetworkConfig {
    std::string ipAddress;
    std::string netmask;
    std::string gateway;
    std::vector<std::string> dnsServers;
    std::vector<std::string> searchDomains;
    int64_t mtu = 0;
    std::vector<std::string> splitIncludes;
    std::vector<std::string> splitExcludes;
    std::string ipv6Address;
    int64_t ipv6PrefixLength = 0;
    std::vector<std::string> ipv6SplitIncludes;
};

// The status of one profile's connection as the user sees it.
class ConnectionStatus {
public:
    enum class Case { failed, disconnected, connecting, connected, disconnecting, reconnecting };

    static ConnectionStatus failed(std::string message) { return {Case::failed, std::move(message)}; }
    static ConnectionStatus disconnected() { return {Case::disconnected, {}}; }
    static ConnectionStatus connecting() { return {Case::connecting, {}}; }
    static ConnectionStatus connected() { return {Case::connected, {}}; }
    static ConnectionStatus disconnecting() { return {Case::disconnecting, {}}; }
    static ConnectionStatus reconnecting() { return {Case::reconnecting, {}}; }

    Case kind() const { return case_; }
    // The message of failed; empty for the other cases.
    const std::string& message() const { return message_; }
    std::string displayText() const;

    bool operator==(const ConnectionStatus&) const = default;

private:
    ConnectionStatus(Case c, std::string message) : case_(c), message_(std::move(message)) {}

    Case case_;
    std::string message_;
};

// Byte counters of one connection and when counting started.
struct TransferStats {
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    std::chrono::system_clock::time_point startTime;

    bool operator==(const TransferStats&) const = default;
};

// Strict JSON forms (see model/strict_json.hpp): every member required, except that a record's
// routeConflictWarning may be missing or null and is not written when it has none.
void to_json(nlohmann::json& j, PartialTunnelMode mode);
void from_json(const nlohmann::json& j, PartialTunnelMode& mode);
void to_json(nlohmann::json& j, AppliedRoutesReport::Source source);
void from_json(const nlohmann::json& j, AppliedRoutesReport::Source& source);
void to_json(nlohmann::json& j, const SharedTunnelConfig& config);
void from_json(const nlohmann::json& j, SharedTunnelConfig& config);
void to_json(nlohmann::json& j, const AppliedRoutesReport& report);
void from_json(const nlohmann::json& j, AppliedRoutesReport& report);
void to_json(nlohmann::json& j, const SSOLoginRequest& request);
void from_json(const nlohmann::json& j, SSOLoginRequest& request);

}  // namespace tirko
