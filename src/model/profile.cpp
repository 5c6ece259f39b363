/*
 * Converts profiles to and from nlohmann::json and tidies their free-text fields. Decoding goes
 * through small lookup helpers that turn a missing or mistyped key into an empty optional. The
 * decode functions build each struct from those helpers, using defaults where a key gives nothing.
 * The from_json overloads wrap the decoders and throw only when a decoder gives nothing, which for
 * the nested types means a non-object value. Encoding writes the non-secret fields only, under the
 * keys the decoders read back. The normalize methods rewrite a field only when its normalised text
 * differs and report whether they did.
 */
#include "model/profile.hpp"

#include "model/address.hpp"
#include "support/text.hpp"

#include <limits>

namespace tirko {
namespace {

using Json = nlohmann::json;

// Throws a type_error built with id 302 that carries the offending value, so callers can catch it
// as nlohmann::json::exception.
[[noreturn]] void fail(const Json& j, const std::string& what) { throw Json::type_error::create(302, what, &j); }

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    // Returns null when the key is absent. The pointer refers into object, so it stays valid only
    // while object is alive and unchanged.
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringAt(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<int64_t> integerAt(const Json& object, const char* key) {
    const Json* value = member(object, key);
    // Only integer JSON numbers count, so 443.0 and "443" give none.
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    // An unsigned value above the int64_t maximum, such as 9223372036854775808, gives none instead
    // of wrapping to a negative number.
    if (value->is_number_unsigned() && value->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    return value->get<int64_t>();
}

std::optional<bool> boolAt(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<UUID> uuidAt(const Json& object, const char* key) {
    auto text = stringAt(object, key);
    // A string that UUID::parse rejects gives none, the same as a missing key.
    return text ? UUID::parse(*text) : std::nullopt;
}

// Each key on its own; secrets stay empty.
std::optional<SSLVPNFamilyConfig> decodeSSLVPN(const Json* j) {
    if (j == nullptr || !j->is_object()) return std::nullopt;
    SSLVPNFamilyConfig config;
    config.host = stringAt(*j, "host").value_or("");
    // A port that is missing, not an integer or too large decodes as 443, the same default a new
    // profile has.
    config.port = integerAt(*j, "port").value_or(443);
    config.username = stringAt(*j, "username").value_or("");
    config.group = stringAt(*j, "group").value_or("");
    config.splitRoutes = stringAt(*j, "splitRoutes").value_or("");
    config.tunnelDomains = stringAt(*j, "tunnelDomains").value_or("");
    config.clientCertName = stringAt(*j, "clientCertName").value_or("");
    // Older files had no flag: a profile with routes was a partial one.
    config.partialEnabled = boolAt(*j, "partialEnabled").value_or(!config.splitRoutes.empty());
    return config;
}

std::optional<WireGuardConfig> decodeWireGuard(const Json* j) {
    if (j == nullptr || !j->is_object()) return std::nullopt;
    WireGuardConfig config;
    config.splitRoutes = stringAt(*j, "splitRoutes").value_or("");
    config.partialEnabled = boolAt(*j, "partialEnabled").value_or(!config.splitRoutes.empty());
    return config;
}

std::optional<ProviderConfig> decodeProviderConfig(const Json* j) {
    if (j == nullptr || !j->is_object()) return std::nullopt;
    // Files written before the kind existed keep the settings under "openConnect".
    std::string kind = stringAt(*j, "kind").value_or("openConnect");
    // Every kind except "wireguard" is an SSL-VPN family config. "openConnect" reads the
    // openConnect key, and any other value, including the "sslVPN" that to_json writes, reads the
    // sslVPN key. A missing or non-object payload makes the whole config none.
    if (kind == "wireguard") {
        if (auto config = decodeWireGuard(member(*j, "wireguard"))) return ProviderConfig(std::move(*config));
        return std::nullopt;
    }
    if (auto config = decodeSSLVPN(member(*j, kind == "openConnect" ? "openConnect" : "sslVPN")))
        return ProviderConfig(std::move(*config));
    return std::nullopt;
}

std::optional<ScriptedCommand> decodeCommand(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto id = uuidAt(j, "id");
    auto name = stringAt(j, "name");
    auto targetHost = stringAt(j, "targetHost");
    auto targetPort = integerAt(j, "targetPort");
    auto commandLine = stringAt(j, "commandLine");
    // All five keys are required with the right types. A bad or missing id rejects the command
    // instead of giving it a fresh id, and targetPort accepts any int64_t.
    if (!id || !name || !targetHost || !targetPort || !commandLine) return std::nullopt;
    return ScriptedCommand{*id, std::move(*name), std::move(*targetHost), *targetPort, std::move(*commandLine)};
}

// All or nothing: one unreadable command drops the whole list.
std::vector<ScriptedCommand> decodeCommands(const Json* j) {
    std::vector<ScriptedCommand> commands;
    if (j == nullptr || !j->is_array()) return commands;
    for (const Json& element : *j) {
        auto command = decodeCommand(element);
        if (!command) return {};
        commands.push_back(std::move(*command));
    }
    return commands;
}

// Reports whether the text differed, so the normalisers return true only on a real change.
bool assignIfChanged(std::string& field, std::string value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}

}  // namespace

std::string_view rawValue(ProviderType type) {
    switch (type) {
        case ProviderType::anyConnect: return "anyconnect";
        case ProviderType::wireguard: return "wireguard";
        case ProviderType::globalProtect: return "globalprotect";
        case ProviderType::fortinet: return "fortinet";
    }
    // Reached only for values outside the four enumerators, which map to "anyconnect".
    return "anyconnect";
}

std::optional<ProviderType> providerTypeFromRawValue(std::string_view text) {
    // A linear scan over the four cases. Each rawValue is distinct, so at most one case matches.
    for (ProviderType type : allProviderTypes)
        if (rawValue(type) == text) return type;
    return std::nullopt;
}

// --- normalising ------------------------------------------------------------------------------

bool VPNProfile::normalizeTunnelDomains() {
    SSLVPNFamilyConfig* ssl = config.sslVPN();
    if (ssl == nullptr) return false;
    std::string joined;
    // If normalizeDomainList yields a and b, tunnelDomains becomes "a, b"; an empty list gives an
    // empty string.
    for (const std::string& name : normalizeDomainList(ssl->tunnelDomains)) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return assignIfChanged(ssl->tunnelDomains, std::move(joined));
}

bool VPNProfile::normalizeSplitRoutes() {
    if (SSLVPNFamilyConfig* ssl = config.sslVPN()) return assignIfChanged(ssl->splitRoutes, normalizeRouteList(ssl->splitRoutes));
    // The config always holds one of its two cases, so when it is not sslVPN this pointer is
    // non-null.
    WireGuardConfig* wg = config.wireguard();
    return assignIfChanged(wg->splitRoutes, normalizeRouteList(wg->splitRoutes));
}

bool VPNProfile::normalizeServerAddress() {
    SSLVPNFamilyConfig* ssl = config.sslVPN();
    if (ssl == nullptr) return false;
    ServerAddress address = parseServerAddress(ssl->host);
    // The host field always takes the parsed host. The port is replaced only when the address
    // carried a port that differs from the stored one.
    bool changed = assignIfChanged(ssl->host, std::move(address.host));
    if (address.port && *address.port != ssl->port) {
        ssl->port = *address.port;
        changed = true;
    }
    // A group typed by the user wins: the address path fills group only when group is blank or
    // only white space.
    if (text::trimWhitespaceAndNewlines(ssl->group).empty() && !address.path.empty())
        changed = assignIfChanged(ssl->group, std::move(address.path)) || changed;
    return changed;
}

// --- JSON -------------------------------------------------------------------------------------

void to_json(Json& j, ProviderType type) { j = std::string(rawValue(type)); }

// This is strict, unlike VPNProfile decoding: a non-string or unknown value throws instead of
// falling back to AnyConnect.
void from_json(const Json& j, ProviderType& type) {
    if (!j.is_string()) fail(j, "provider type must be a string");
    auto decoded = providerTypeFromRawValue(j.get_ref<const std::string&>());
    if (!decoded) fail(j, "unknown provider type");
    type = *decoded;
}

void to_json(Json& j, const SSLVPNFamilyConfig& config) {
    // Only the non-secret fields are written, and decodeSSLVPN reads exactly these keys back.
    j = Json{{"host", config.host},
             {"port", config.port},
             {"username", config.username},
             {"group", config.group},
             {"splitRoutes", config.splitRoutes},
             {"tunnelDomains", config.tunnelDomains},
             {"partialEnabled", config.partialEnabled},
             {"clientCertName", config.clientCertName}};
}

void from_json(const Json& j, SSLVPNFamilyConfig& config) {
    auto decoded = decodeSSLVPN(&j);
    if (!decoded) fail(j, "gateway settings must be an object");
    config = std::move(*decoded);
}

void to_json(Json& j, const WireGuardConfig& config) {
    j = Json{{"splitRoutes", config.splitRoutes}, {"partialEnabled", config.partialEnabled}};
}

void from_json(const Json& j, WireGuardConfig& config) {
    auto decoded = decodeWireGuard(&j);
    if (!decoded) fail(j, "WireGuard settings must be an object");
    config = std::move(*decoded);
}

void to_json(Json& j, const ProviderConfig& config) {
    // The SSL-VPN case is always written with kind "sslVPN" and never "openConnect", and
    // decodeProviderConfig reads it from the sslVPN key. sslVPN() is non-null in the else branch
    // because the config is not wireguard.
    if (const WireGuardConfig* wg = config.wireguard())
        j = Json{{"kind", "wireguard"}, {"wireguard", *wg}};
    else
        j = Json{{"kind", "sslVPN"}, {"sslVPN", *config.sslVPN()}};
}

void from_json(const Json& j, ProviderConfig& config) {
    auto decoded = decodeProviderConfig(&j);
    if (!decoded) fail(j, "provider config must be an object with its settings");
    config = std::move(*decoded);
}

void to_json(Json& j, const ScriptedCommand& command) {
    j = Json{{"id", command.id.text()},
             {"name", command.name},
             {"targetHost", command.targetHost},
             {"targetPort", command.targetPort},
             {"commandLine", command.commandLine}};
}

void from_json(const Json& j, ScriptedCommand& command) {
    auto decoded = decodeCommand(j);
    if (!decoded) fail(j, "command needs id, name, targetHost, targetPort and commandLine");
    command = std::move(*decoded);
}

void to_json(Json& j, const VPNProfile& profile) {
    // Starting from an explicit array makes a profile with no commands write "scriptedCommands" as
    // [].
    Json commands = Json::array();
    for (const ScriptedCommand& command : profile.scriptedCommands) commands.push_back(command);
    j = Json{{"id", profile.id.text()},
             {"name", profile.name},
             {"provider", profile.provider},
             {"config", profile.config},
             {"scriptedCommands", std::move(commands)}};
}

// Never throws for an object, because each key is used only when it is readable. A missing id
// keeps the fresh random id of the default profile, and an unknown provider string becomes
// AnyConnect.
void from_json(const Json& j, VPNProfile& profile) {
    if (!j.is_object()) fail(j, "profile must be an object");
    VPNProfile decoded;  // the new-profile values are the defaults of every key
    if (auto id = uuidAt(j, "id")) decoded.id = *id;
    if (auto name = stringAt(j, "name")) decoded.name = std::move(*name);
    if (auto provider = stringAt(j, "provider"))
        decoded.provider = providerTypeFromRawValue(*provider).value_or(ProviderType::anyConnect);
    // An unreadable config keeps the default sslVPN settings even when provider says wireguard;
    // nothing here brings the two into line.
    if (auto config = decodeProviderConfig(member(j, "config"))) decoded.config = std::move(*config);
    // Assigned unconditionally, so a missing or non-array key yields an empty list.
    decoded.scriptedCommands = decodeCommands(member(j, "scriptedCommands"));
    // The profile is built in a local and moved in at the end, so profile is replaced as a whole.
    profile = std::move(decoded);
}

}  // namespace tirko
