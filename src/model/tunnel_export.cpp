#include "model/tunnel_export.hpp"

#include "model/keychain_helper.hpp"
#include "support/bytes.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

#include <zlib.h>

#include <cmath>
#include <map>
#include <optional>

namespace tirko::TunnelExport {
namespace {

using nlohmann::json;

// Inflation stops as soon as its output passes this bound, so a small compressed payload cannot
// expand without limit; the bytes are then tried as plain JSON instead.
constexpr size_t kMaxPayload = 1 << 20;  // links come from other programs and pasted text

std::string_view errorText(ImportError::Kind kind) {
    switch (kind) {
        case ImportError::Kind::notTirkoURL: return "Not a tirko://import URL.";
        case ImportError::Kind::missingData: return "URL is missing the data= payload.";
        case ImportError::Kind::badBase64: return "data= is not valid base64.";
        case ImportError::Kind::decompressionFailed: return "Could not decompress the payload.";
        case ImportError::Kind::notJSON: return "Payload is not valid JSON.";
        case ImportError::Kind::noURLs: return "No tirko://import URLs found in the input.";
    }
    // Reached only for a kind value outside the listed enumerators.
    return "";
}

// Line ends: LF, VT, FF, CR, U+0085, U+2028, U+2029 — each one ends a line on its own.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0, i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t len = 0;
        // Bytes 0x0A to 0x0D are LF, VT, FF and CR, each a line end of its own, so "a\r\nb" splits
        // into "a", "" and "b".
        if (c >= 0x0A && c <= 0x0D) {
            len = 1;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            // C2 85 is U+0085 in UTF-8, and the bounds check keeps text[i + 1] inside the view.
            len = 2;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // E2 80 A8 and E2 80 A9 are U+2028 and U+2029.
            len = 3;
        }
        if (len) {
            lines.push_back(text.substr(start, i - start));
            i += len;
            start = i;
        } else {
            ++i;
        }
    }
    // The text after the last line end is always pushed, so empty input gives one empty line and a
    // trailing line end gives a final empty line.
    lines.push_back(text.substr(start));
    return lines;
}

std::string_view trimSpacesAndTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The parts of a link that matter here. Absent when the text is not a well-formed URL.
struct ParsedURL {
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::string> query;
};

std::optional<ParsedURL> parseURL(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto parts = url::split(text);
    if (!parts) return std::nullopt;
    ParsedURL parsed;
    if (parts->scheme) parsed.scheme = std::string(*parts->scheme);
    if (parts->query) parsed.query = std::string(*parts->query);
    if (parts->authority) {
        auto authority = *parts->authority;
        // User info ends at the last "@", so "u@x@import" keeps "import".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        // A ":" is taken as the port separator only when the authority holds no "]", so
        // "import:80" becomes "import", while a bracketed authority is left whole.
        if (auto portColon = authority.rfind(':');
            portColon != std::string_view::npos && authority.find(']') == std::string_view::npos)
            authority = authority.substr(0, portColon);
        if (!authority.empty()) parsed.host = url::percentDecode(authority);
    }
    return parsed;
}

std::string inflateRaw(const Bytes& input, bool& ok) {
    ok = false;
    z_stream zs{};
    // Window bits of -15 select raw deflate with no zlib header or checksum, matching deflateRaw.
    if (inflateInit2(&zs, -15) != Z_OK) return {};
    std::string out;
    char buffer[16384];
    zs.next_in = const_cast<Bytes::value_type*>(input.data());
    zs.avail_in = static_cast<uInt>(input.size());
    int rc = Z_OK;
    // Each pass inflates into the 16 KiB buffer and appends what was written. The loop ends on
    // stream end, a zlib error, the size bound, or input that runs out mid-stream.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buffer, sizeof buffer - zs.avail_out);
        if (out.size() > kMaxPayload) {
            rc = Z_MEM_ERROR;
            break;
        }
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // input ended before the stream
    }
    // A stream that ends before the input does is no payload of ours: such bytes are plain JSON.
    ok = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return ok ? out : std::string();
}

Bytes deflateRaw(const std::string& input, bool& ok) {
    ok = false;
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // deflateBound gives the most the output can need, so a single deflate call with Z_FINISH can
    // finish the stream; the buffer is then cut to total_out.
    Bytes out(deflateBound(&zs, static_cast<uLong>(input.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    zs.avail_in = static_cast<uInt>(input.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // When ok is false, exportURL sends the uncompressed JSON instead of this output.
    ok = rc == Z_STREAM_END;
    return out;
}

// Compact, sorted keys, "/" written as "\/". A value that cannot be written (text that is not
// UTF-8) gives "{}".
std::string serialize(const json& object) {
    std::string text;
    try {
        text = object.dump();
    } catch (const json::exception&) {
        return "{}";
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '/') out.push_back('\\');  // "/" occurs only inside strings in JSON text
        out.push_back(c);
    }
    return out;
}

// A missing secret is empty; one the store could not give fails the link.
std::string secretOf(std::string_view prefix, const VPNProfile& profile) {
    // The keychain entry name is the prefix followed by the profile id, for example "pwd-" and
    // then the id text.
    auto read = KeychainHelper::read(std::string(prefix) + profile.id.text());
    if (read.failure) {
        throw SecretsUnreadable("The saved credentials of \u201c" + profile.name + "\u201d could not be read (" +
                                KeychainHelper::describe(*read.failure) +
                                "), so no link was made. Try again once the keyring answers.");
    }
    // An absent value becomes empty, which exportURL treats as no secret and leaves out of the
    // payload.
    return read.value.value_or("");
}

std::string stringValue(const json& object, const char* key) {
    auto it = object.find(key);
    // A missing key or a non-string value reads as empty text, so a wrong type never fails an
    // import.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t portValue(const json& object) {
    auto it = object.find("port");
    // A missing port means 443, the value exportURL leaves out.
    if (it == object.end()) return 443;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        // An unsigned value above INT64_MAX falls back to 443.
        return v <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v) : 443;
    }
    if (it->is_number_float()) {
        double d = it->get<double>();
        // A float counts only when it is whole and within about ±9.2e18, so 8443.0 gives 8443 and
        // 8443.5 gives 443.
        if (std::isfinite(d) && std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
    }
    return 443;
}

bool partialValue(const json& object, const std::string& splitRoutes) {
    auto it = object.find("partialEnabled");
    if (it != object.end()) {
        if (it->is_boolean()) return it->get<bool>();
        if (it->is_number()) {
            double d = it->get<double>();
            if (d == 0) return false;
            if (d == 1) return true;
        }
    }
    return !splitRoutes.empty();
}

}  // namespace

// The error's message is the fixed text for its kind.
ImportError::ImportError(Kind kind) : Error(std::string(errorText(kind))), kind_(kind) {}

std::string stripPrivateKeys(std::string_view confText) {
    std::string out;
    bool first = true;
    for (auto line : splitLines(confText)) {
        auto key = text::asciiLower(trimSpacesAndTabs(line));
        // Keys match case-insensitively after leading spaces and tabs, so "  PrivateKey = …" is
        // dropped. Kept lines are rejoined with "\n" whatever line end they had.
        if (key.starts_with("privatekey") || key.starts_with("presharedkey")) continue;
        if (!first) out.push_back('\n');
        out.append(line);
        first = false;
    }
    return out;
}

std::string exportURL(const VPNProfile& profile, bool includeSecrets) {
    json payload = json::object();
    payload["provider"] = std::string(rawValue(profile.provider));
    const SSLVPNFamilyConfig* ssl = profile.config.sslVPN();
    if (auto* wg = profile.config.wireguard()) {
        if (!wg->splitRoutes.empty()) payload["splitRoutes"] = wg->splitRoutes;
        payload["partialEnabled"] = wg->partialEnabled;
        // An empty confText means the configuration lives in the keychain under "wgconf-", so that
        // read happens even when secrets are left out.
        std::string conf = wg->confText.empty() ? secretOf("wgconf-", profile) : wg->confText;
        if (!includeSecrets) conf = stripPrivateKeys(conf);
        if (!conf.empty()) payload["wgConf"] = conf;
    } else if (ssl) {
        // A port of 443 is omitted because import defaults a missing port to 443.
        if (ssl->port != 443) payload["port"] = ssl->port;
        if (!ssl->group.empty()) payload["group"] = ssl->group;
        if (!ssl->splitRoutes.empty()) payload["splitRoutes"] = ssl->splitRoutes;
        if (!ssl->tunnelDomains.empty()) payload["tunnelDomains"] = ssl->tunnelDomains;
        payload["partialEnabled"] = ssl->partialEnabled;
        // Password and TOTP secret are read only when secrets are asked for, and empty ones are
        // left out.
        if (includeSecrets) {
            if (auto pw = secretOf("pwd-", profile); !pw.empty()) payload["password"] = pw;
            if (auto totp = secretOf("totp-", profile); !totp.empty()) payload["totpSecret"] = totp;
        }
    }

    std::string jsonText = serialize(payload);
    bool compressed = false;
    Bytes packed = deflateRaw(jsonText, compressed);
    // If deflate fails, the link carries base64 of the uncompressed JSON. Import accepts both
    // forms because it tries inflating first.
    std::string data = compressed ? bytes::base64Encode(packed) : bytes::base64Encode(std::string_view(jsonText));

    std::string link = "tirko://import?";
    // Name and host travel as query items ahead of data, and import takes them from these items,
    // not from the payload.
    if (!profile.name.empty()) link += "name=" + url::percentEncode(profile.name) + "&";
    if (ssl && !ssl->host.empty()) link += "host=" + url::percentEncode(ssl->host) + "&";
    link += "data=" + url::percentEncode(data);
    return link;
}

bool linkReadsSecretStore(const VPNProfile& profile, bool includeSecrets) {
    // True for a WireGuard profile when secrets are asked for or its conf text is empty, and for
    // an SSL-family profile only when secrets are asked for; false otherwise.
    if (const auto* wg = profile.config.wireguard()) return includeSecrets || wg->confText.empty();
    return includeSecrets && profile.config.sslVPN();
}

std::string exportURLs(const std::vector<VPNProfile>& profiles, bool includeSecrets) {
    std::string out;
    // Links are joined by "\n" with none after the last. The first SecretsUnreadable stops the
    // whole export.
    for (size_t i = 0; i < profiles.size(); ++i) {
        if (i) out.push_back('\n');
        out += exportURL(profiles[i], includeSecrets);
    }
    return out;
}

ExportedLinks exportLinks(const std::vector<VPNProfile>& profiles, bool includeSecrets) {
    try {
        return {exportURLs(profiles, includeSecrets), std::nullopt};
    } catch (const SecretsUnreadable& e) {
        return {std::string(), std::string(e.what())};
    }
}

VPNProfile parseImportURL(std::string_view urlText) {
    auto url = parseURL(urlText);
    if (!url || url->scheme != "tirko" || !url->host || !text::equalsIgnoringASCIICase(*url->host, "import"))
        throw ImportError(ImportError::Kind::notTirkoURL);

    std::map<std::string, std::string> items;  // first occurrence of a name counts
    std::string_view query = url->query ? std::string_view(*url->query) : std::string_view();
    while (!query.empty()) {
        auto amp = query.find('&');
        auto item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty items from "&&" or a trailing "&" are skipped. An item without "=" keeps its name
        // with an empty value.
        if (item.empty()) continue;
        auto eq = item.find('=');
        // Names are percent-decoded and lower-cased, so "Data" and "%64ata" both match "data".
        auto name = text::asciiLower(url::percentDecode(item.substr(0, eq)));
        auto value = eq == std::string_view::npos ? std::string() : url::percentDecode(item.substr(eq + 1));
        // Escapes that don't decode to UTF-8 give no value: such text would later fail to encode
        // and stop the whole stored profile list from being written.
        if (!text::isValidUTF8(value)) value.clear();
        items.emplace(std::move(name), std::move(value));
    }

    auto data = items.find("data");
    // An empty data value, including one cleared above for bad UTF-8, counts as missing.
    if (data == items.end() || data->second.empty()) throw ImportError(ImportError::Kind::missingData);
    auto decoded = bytes::base64Decode(data->second);
    if (!decoded) throw ImportError(ImportError::Kind::badBase64);

    bool inflated = false;
    std::string jsonText = inflateRaw(*decoded, inflated);
    json payload;
    // When inflation fails, the decoded bytes are parsed as plain JSON, and a failure there reads
    // as decompressionFailed. Inflated text that is not JSON becomes a discarded value and fails
    // the object check below as notJSON.
    if (inflated) {
        payload = json::parse(jsonText, nullptr, false);
    } else {
        payload = json::parse(decoded->begin(), decoded->end(), nullptr, false);
        if (payload.is_discarded()) throw ImportError(ImportError::Kind::decompressionFailed);
    }
    // Valid JSON that is not an object, such as an array, is also notJSON.
    if (!payload.is_object()) throw ImportError(ImportError::Kind::notJSON);

    VPNProfile profile;  // fresh id, no commands
    // An unknown or missing provider becomes anyConnect, so the SSL-family branch handles it.
    profile.provider = providerTypeFromRawValue(stringValue(payload, "provider")).value_or(ProviderType::anyConnect);
    auto nameItem = items.count("name") ? items["name"] : std::string();
    std::string splitRoutes = stringValue(payload, "splitRoutes");
    if (profile.provider == ProviderType::wireguard) {
        WireGuardConfig wg;
        wg.confText = stringValue(payload, "wgConf");
        wg.splitRoutes = splitRoutes;
        wg.partialEnabled = partialValue(payload, splitRoutes);
        profile.config = std::move(wg);
        profile.name = nameItem.empty() ? "WireGuard tunnel" : nameItem;
    } else {
        SSLVPNFamilyConfig ssl;
        // The host comes only from the query item, never from the payload.
        ssl.host = items.count("host") ? items["host"] : std::string();
        ssl.port = portValue(payload);
        ssl.group = stringValue(payload, "group");
        ssl.splitRoutes = splitRoutes;
        ssl.partialEnabled = partialValue(payload, splitRoutes);
        ssl.tunnelDomains = stringValue(payload, "tunnelDomains");
        ssl.password = stringValue(payload, "password");
        ssl.totpSecret = stringValue(payload, "totpSecret");
        // The name falls back to the host item, then to "New Connection".
        profile.name = !nameItem.empty() ? nameItem : !ssl.host.empty() ? ssl.host : "New Connection";
        profile.config = std::move(ssl);
    }
    return profile;
}

std::vector<VPNProfile> importURLs(std::string_view input) {
    std::vector<VPNProfile> profiles;
    for (auto raw : splitLines(input)) {
        auto line = trimSpacesAndTabs(raw);
        if (line.empty()) continue;
        auto url = parseURL(line);
        // Lines that are not tirko-scheme URLs are skipped quietly. A tirko line with another host
        // or a bad payload throws and ends the whole import.
        if (!url || url->scheme != "tirko") continue;
        profiles.push_back(parseImportURL(line));
    }
    if (profiles.empty()) throw ImportError(ImportError::Kind::noURLs);
    return profiles;
}

}  // namespace tirko::TunnelExport
