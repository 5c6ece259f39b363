/*
 * Builds the sign-in client from a tunnel record and supplies the small helpers its requests
 * share: the one-time code, the gateway's host[:port], absolute URLs, request targets from
 * Location headers, and header lists. Header builders write in a fixed order, and cookies go out
 * as one "Cookie" header in the jar's order, so the same jar always yields the same request bytes.
 * URL parsing here serves only to tell whether a Location points back at this client's host.
 */
#include "anyconnect/auth_client.hpp"

#include "anyconnect/anyconnect_error.hpp"
#include "model/totp.hpp"
#include "model/tunnel_records.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace tirko {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct URLParts {
    std::string_view host;
    std::string_view path;  // as written, without query and fragment
};

// Host and path of an absolute URL with an authority ("scheme://host/path"); absent for anything
// else: relative references, URLs without a host, texts that are no URL.
std::optional<URLParts> parseURLWithHost(std::string_view text) {
    // url::split must find both a scheme and an authority, so a relative reference such as "/auth"
    // or "auth" is refused here.
    auto parts = url::split(text);
    if (!parts || !parts->scheme || !parts->authority) return std::nullopt;
    std::string_view authority = *parts->authority;

    // Userinfo ends at the last '@' and is dropped, so "user@gw" yields host "gw".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view portText;
    // A bracketed IPv6 literal keeps its colons inside the brackets: "[::1]:8443" gives host "::1"
    // and port text "8443"; anything after ']' other than a ':' rejects the URL.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        // Without brackets the last ':' starts the port; with no ':' at all, substr(0, npos) keeps
        // the whole authority as the host.
        size_t portColon = authority.rfind(':');
        host = authority.substr(0, portColon);
        if (portColon != std::string_view::npos) portText = authority.substr(portColon + 1);
    }
    // The port text may be empty ("gw:") but may hold only digits; its value is not used.
    for (char c : portText) {
        if (!isDigit(c)) return std::nullopt;
    }
    // Catches authorities such as ":8443" or "[]" that carry no host.
    if (host.empty()) return std::nullopt;
    return URLParts{host, parts->path};
}

}  // namespace

void storeCookies(CookieJar& jar, const std::vector<std::pair<std::string, std::string>>& cookies) {
    for (const auto& [name, value] : cookies) jar.set(name, value);
}

std::vector<std::string> cookieHeaderItems(const CookieJar& jar) {
    std::vector<std::string> items;
    items.reserve(jar.size());
    for (const auto& [name, value] : jar) items.push_back(name + "=" + value);
    return items;
}

VPNAuthClient::VPNAuthClient(const SharedTunnelConfig& config, SecondaryPasswordProvider secondaryPasswordProvider,
                             SSOTokenProvider ssoTokenProvider, AuthConnectionOptions options)
    : host(config.host),
      port(config.port),
      username(config.username),
      password(config.password),
      group(config.group),
      totpSecret(config.totpSecret),
      userAgent(config.userAgent),
      secondaryPasswordProvider(std::move(secondaryPasswordProvider)),
      ssoTokenProvider(std::move(ssoTokenProvider)),
      clientCertP12(config.clientCertP12),
      clientCertPassword(config.clientCertPassword),
      endpoint_(GatewayEndpoint::of(config, options.additionalTrustedCAs, options.timing.connectRetryInterval)),
      options_(std::move(options)) {}

void VPNAuthClient::refusePasswordFormWithoutPassword(const AuthState& form) const {
    if (password.empty() && !form.authComplete && form.formFieldNames.contains("password"))
        throw AnyConnectError::authFailed("This VPN asks for a password. Enter it in this connection's settings.");
}

asio::awaitable<std::string> VPNAuthClient::otpCode() {
    // A stored secret wins and the provider is not asked; a provider answer of nullopt becomes an
    // empty code.
    if (!totpSecret.empty()) co_return generateTOTP(totpSecret, std::nullopt, 6, 30);
    if (secondaryPasswordProvider) {
        auto asking = secondaryPasswordProvider(std::string(otpPrompt));
        std::optional<std::string> answer = co_await std::move(asking);
        co_return text::trimWhitespaceAndNewlines(answer.value_or(""));
    }
    co_return std::string();
}

std::string VPNAuthClient::hostAndPort() const {
    // Port 443 is left out: host "gw" gives "gw" on 443 and "gw:8443" on 8443, matching the
    // group-access URL written by makeInitRequestBody.
    return port == 443 ? host : host + ":" + std::to_string(port);
}

std::string VPNAuthClient::absoluteURL(std::string_view location) const {
    std::string text = text::trimWhitespaceAndNewlines(location);
    if (text.empty() || text.starts_with("http://") || text.starts_with("https://")) return text;
    return "https://" + hostAndPort() + (text.starts_with('/') ? "" : "/") + text;
}

std::string VPNAuthClient::normalizeLocation(std::string_view location) const {
    // A path-absolute location is already a request target.
    if (location.starts_with('/')) return std::string(location);
    std::optional<URLParts> url = parseURLWithHost(location);
    // A URL whose host differs from this client's host, compared as an exact string, or one that
    // does not parse, is passed on unchanged.
    if (!url || url->host != host) return std::string(location);
    // The path stays percent-encoded: decoded, an escaped space or line break would end up raw
    // in the request line.
    return url->path.empty() ? "/" : std::string(url->path);
}

HeaderList VPNAuthClient::commonHeaders() const {
    return {
        {"User-Agent", userAgent},
        {"Accept", "*/*"},
        {"Accept-Encoding", "identity"},
        {"X-Transcend-Version", "1"},
        {"X-Support-HTTP-Auth", "true"},
    };
}

void VPNAuthClient::appendCookieHeader(HeaderList& headers, const CookieJar& jar) const {
    // An empty jar writes no Cookie header at all rather than an empty one.
    if (jar.empty()) return;
    std::string value;
    // Items are joined with "; ", for example "a=1; b=2".
    for (const std::string& item : cookieHeaderItems(jar)) {
        if (!value.empty()) value += "; ";
        value += item;
    }
    headers.emplace_back("Cookie", std::move(value));
}

HeaderList VPNAuthClient::xmlPostHeaders(size_t bodyLength, const CookieJar& jar) const {
    // X-Pad holds 64 - bodyLength % 64 zero characters, from 1 to 64: a 100-byte body gets 28, a
    // 128-byte body gets 64.
    HeaderList headers{
        {"X-Pad", std::string(64 - bodyLength % 64, '0')},
        {"Content-Type", "application/xml; charset=utf-8"},
        {"Content-Length", std::to_string(bodyLength)},
        {"X-Aggregate-Auth", "1"},
    };
    // The XML-specific headers come first, then the common ones, then the cookie; sendRequest
    // writes Host ahead of all of them.
    for (auto& header : commonHeaders()) headers.push_back(std::move(header));
    appendCookieHeader(headers, jar);
    return headers;
}

}  // namespace tirko
