/*
 * Maps the routing and route-source enums to raw strings and back, builds a profile's connection
 * request and routing regime from its settings, and gives the strict JSON forms of the tunnel
 * records. The readers of raw values try each case through rawValue, so a new enum case needs both
 * a switch entry and a place in the candidate list. Each from_json decodes into a local record and
 * assigns it only at the end, so a decode that throws leaves the target as it was.
 */
#include "model/tunnel_records.hpp"

#include "model/profile.hpp"
#include "model/strict_json.hpp"
#include "support/text.hpp"

namespace tirko {

// The switch names every case; the final return is reached only for a value outside the declared
// enumerators, which then reads as "full".
std::string_view rawValue(PartialTunnelMode mode) {
    switch (mode) {
        case PartialTunnelMode::full: return "full";
        case PartialTunnelMode::partialAuto: return "partialAuto";
        case PartialTunnelMode::partialManual: return "partialManual";
    }
    return "full";
}

// Compares each case's raw value exactly: "partialAuto" gives partialAuto, while "partialauto" or
// "" gives nullopt.
std::optional<PartialTunnelMode> partialTunnelModeFromRawValue(std::string_view raw) {
    for (auto mode : {PartialTunnelMode::full, PartialTunnelMode::partialAuto, PartialTunnelMode::partialManual}) {
        if (rawValue(mode) == raw) return mode;
    }
    return std::nullopt;
}

namespace {

// The user-agent word a provider's request carries; a value outside the enum falls back to
// "AnyConnect", the same as SharedTunnelConfig's default.
std::string_view userAgentOf(ProviderType type) {
    switch (type) {
        case ProviderType::anyConnect: return "AnyConnect";
        case ProviderType::wireguard: return "tirko-WireGuard";
        case ProviderType::globalProtect: return "PAN GlobalProtect";
        case ProviderType::fortinet: return "Open Fortinet Client";
    }
    return "AnyConnect";
}

}  // namespace

// The provider words follow the profile's type; the fields follow its settings case. The editor
// keeps the two in step, but neither is derived from the other here.
SharedTunnelConfig sharedTunnelConfig(const VPNProfile& profile) {
    // Starting from the defaults leaves partialMode full, manualRoutes empty and dtlsEnabled true
    // for the caller to change.
    SharedTunnelConfig config;
    config.profileID = profile.id.text();
    config.providerType = std::string(rawValue(profile.provider));
    config.userAgent = std::string(userAgentOf(profile.provider));
    // The else branch dereferences wireguard() unchecked, so the profile's configuration must hold
    // one of these two cases.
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
        // A WireGuard request carries only its configuration text; host, credentials and
        // certificate stay empty.
        config.port = 443;
        config.wgConf = profile.config.wireguard()->confText;
    }
    return config;
}

PartialRouting partialRouting(bool partialEnabled, std::string_view splitRoutes) {
    if (!partialEnabled) return {};
    auto trimmed = text::trimWhitespaceAndNewlines(splitRoutes);
    if (trimmed.empty()) return {PartialTunnelMode::partialAuto, {}};
    return {PartialTunnelMode::partialManual, std::move(trimmed)};
}

// Has the same precondition as sharedTunnelConfig: the wireguard() branch is taken unchecked when
// the configuration is not SSL-VPN.
PartialRouting partialRouting(const VPNProfile& profile) {
    if (const auto* ssl = profile.config.sslVPN()) return partialRouting(ssl->partialEnabled, ssl->splitRoutes);
    const auto* wg = profile.config.wireguard();
    return partialRouting(wg->partialEnabled, wg->splitRoutes);
}

// auto_ is written as "auto", since auto is a C++ keyword and cannot name the enumerator.
std::string_view rawValue(AppliedRoutesReport::Source source) {
    using Source = AppliedRoutesReport::Source;
    switch (source) {
        case Source::full: return "full";
        case Source::server: return "server";
        case Source::auto_: return "auto";
        case Source::manual: return "manual";
    }
    return "full";
}

// The match is exact and case-sensitive, like the routing-mode reader.
std::optional<AppliedRoutesReport::Source> AppliedRoutesReport::sourceFromRawValue(std::string_view raw) {
    for (auto source : {Source::full, Source::server, Source::auto_, Source::manual}) {
        if (rawValue(source) == raw) return source;
    }
    return std::nullopt;
}

// Only failed carries text. The in-progress states end in a single ellipsis character, U+2026. The
// empty return is reached only for an out-of-range case.
std::string ConnectionStatus::displayText() const {
    switch (case_) {
        case Case::failed: return "Failed: " + message_;
        case Case::disconnected: return "Disconnected";
        case Case::connecting: return "Connecting\u2026";
        case Case::connected: return "Connected";
        case Case::disconnecting: return "Disconnecting\u2026";
        case Case::reconnecting: return "Reconnecting\u2026";
    }
    return {};
}

// --- JSON ----------------------------------------------------------------------------------------

void to_json(nlohmann::json& j, PartialTunnelMode mode) { j = std::string(rawValue(mode)); }

// A non-string or an unknown word throws DecodeError before mode is written.
void from_json(const nlohmann::json& j, PartialTunnelMode& mode) {
    if (!j.is_string()) throw json::DecodeError("routing mode is not a string");
    auto parsed = partialTunnelModeFromRawValue(j.get_ref<const std::string&>());
    if (!parsed) throw json::DecodeError("unknown routing mode");
    mode = *parsed;
}

void to_json(nlohmann::json& j, AppliedRoutesReport::Source source) { j = std::string(rawValue(source)); }

void from_json(const nlohmann::json& j, AppliedRoutesReport::Source& source) {
    if (!j.is_string()) throw json::DecodeError("route source is not a string");
    auto parsed = AppliedRoutesReport::sourceFromRawValue(j.get_ref<const std::string&>());
    if (!parsed) throw json::DecodeError("unknown route source");
    source = *parsed;
}

// Every member is written, empty strings included, because from_json requires each one. The
// credentials go into the JSON as they stand.
void to_json(nlohmann::json& j, const SharedTunnelConfig& c) {
    j = nlohmann::json{
        {"profileID", c.profileID},
        {"providerType", c.providerType},
        {"host", c.host},
        {"port", c.port},
        {"username", c.username},
        {"password", c.password},
        {"group", c.group},
        {"totpSecret", c.totpSecret},
        {"userAgent", c.userAgent},
        {"wgConf", c.wgConf},
        {"clientCertP12", c.clientCertP12},
        {"clientCertPassword", c.clientCertPassword},
        {"partialMode", c.partialMode},
        {"manualRoutes", c.manualRoutes},
        {"dtlsEnabled", c.dtlsEnabled},
    };
}

// If any member's read throws, c keeps its earlier value, because out is moved in only at the end.
void from_json(const nlohmann::json& j, SharedTunnelConfig& c) {
    SharedTunnelConfig out;
    out.profileID = json::requireString(j, "profileID");
    out.providerType = json::requireString(j, "providerType");
    out.host = json::requireString(j, "host");
    out.port = json::requireInt64(j, "port");
    out.username = json::requireString(j, "username");
    out.password = json::requireString(j, "password");
    out.group = json::requireString(j, "group");
    out.totpSecret = json::requireString(j, "totpSecret");
    out.userAgent = json::requireString(j, "userAgent");
    out.wgConf = json::requireString(j, "wgConf");
    out.clientCertP12 = json::requireString(j, "clientCertP12");
    out.clientCertPassword = json::requireString(j, "clientCertPassword");
    // The mode goes through the from_json above, so an unknown mode word fails the whole record.
    from_json(json::requireMember(j, "partialMode"), out.partialMode);
    out.manualRoutes = json::requireString(j, "manualRoutes");
    out.dtlsEnabled = json::requireBool(j, "dtlsEnabled");
    c = std::move(out);
}

// routeConflictWarning is the only optional member: it is left out when absent rather than written
// as null.
void to_json(nlohmann::json& j, const AppliedRoutesReport& r) {
    j = nlohmann::json{
        {"source", r.source},
        {"routes", r.routes},
        {"explanation", r.explanation},
        {"warning", r.warning},
        {"assignedIP", r.assignedIP},
        {"dnsSuffixes", r.dnsSuffixes},
        {"ipv6Routes", r.ipv6Routes},
        {"resolvedHostRoutes", r.resolvedHostRoutes},
        {"dnsLearnedRoutes", r.dnsLearnedRoutes},
    };
    if (r.routeConflictWarning) j["routeConflictWarning"] = *r.routeConflictWarning;
}

void from_json(const nlohmann::json& j, AppliedRoutesReport& r) {
    AppliedRoutesReport out;
    from_json(json::requireMember(j, "source"), out.source);
    out.routes = json::requireStringArray(j, "routes");
    out.explanation = json::requireString(j, "explanation");
    out.warning = json::requireBool(j, "warning");
    // This pairs with the omission in to_json, so a report without a conflict warning reads back
    // equal.
    out.routeConflictWarning = json::optionalString(j, "routeConflictWarning");
    out.assignedIP = json::requireString(j, "assignedIP");
    out.dnsSuffixes = json::requireStringArray(j, "dnsSuffixes");
    out.ipv6Routes = json::requireStringArray(j, "ipv6Routes");
    out.resolvedHostRoutes = json::requireStringArray(j, "resolvedHostRoutes");
    out.dnsLearnedRoutes = json::requireStringArray(j, "dnsLearnedRoutes");
    r = std::move(out);
}

void to_json(nlohmann::json& j, const SSOLoginRequest& s) {
    j = nlohmann::json{
        {"loginURL", s.loginURL},
        {"finalURL", s.finalURL},
        {"tokenCookieName", s.tokenCookieName},
        {"errorCookieName", s.errorCookieName},
        {"tokenFieldName", s.tokenFieldName},
    };
}

// tokenFieldName is required here too: the struct's "sso-token" default does not fill in a missing
// member.
void from_json(const nlohmann::json& j, SSOLoginRequest& s) {
    SSOLoginRequest out;
    out.loginURL = json::requireString(j, "loginURL");
    out.finalURL = json::requireString(j, "finalURL");
    out.tokenCookieName = json::requireString(j, "tokenCookieName");
    out.errorCookieName = json::requireString(j, "errorCookieName");
    out.tokenFieldName = json::requireString(j, "tokenFieldName");
    s = std::move(out);
}

}  // namespace tirko
