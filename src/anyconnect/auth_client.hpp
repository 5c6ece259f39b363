#pragma once

// The AnyConnect sign-in client. One instance serves one sign-in and is used by one task at a
// time; no lock guards its fields. Its operations are spread over several files:
//   auth_client.cpp      construction, otpCode, URL and header builders
//   auth_connection.cpp  opening, reusing and closing the sign-in connection
//   auth_requests.cpp    writing requests, following redirects, posting forms
// The sign-in flows add their own files.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anyconnect/auth_connection.hpp"
#include "anyconnect/auth_xml.hpp"
#include "gateway/gateway_endpoint.hpp"
#include "gateway/form_encoding.hpp"
#include "gateway/http_reader.hpp"
#include "model/tunnel_records.hpp"
#include "support/bytes.hpp"
#include "support/ordered_string_map.hpp"

namespace tirko {

// Cookies of one sign-in flow: name to value, in the order they were first set, so requests
// are deterministic. A later value replaces an earlier one of the same name.
using CookieJar = OrderedStringMap;

// Request headers in the order they are written.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "name=value" for every jar entry, in the jar's order, without quoting or encoding.
std::vector<std::string> cookieHeaderItems(const CookieJar& jar);

// Sets every (name, value) a response brought, in order.
void storeCookies(CookieJar& jar, const std::vector<std::pair<std::string, std::string>>& cookies);

class VPNAuthClient {
public:
    using SecondaryPasswordProvider = std::function<asio::awaitable<std::optional<std::string>>(std::string prompt)>;
    using SSOTokenProvider = std::function<asio::awaitable<std::optional<std::string>>(SSOLoginRequest request)>;
    using Connection = std::shared_ptr<AuthConnection>;

    // What a request returns; the response's keepAlive becomes connAlive instead.
    struct RequestResult {
        int64_t status = 0;
        std::vector<std::pair<std::string, std::string>> cookies;
        std::optional<std::string> location;
        std::string body;
    };

    // A page fetched or posted, with the jar as it stands after the response's cookies.
    struct PageResult {
        std::string body;
        CookieJar jar;
        int64_t status = 0;
    };

    struct EnsuredConnection {
        Connection conn;
        bool fresh = false;  // opened by this call rather than reused
    };

    // The prompt handed to secondaryPasswordProvider.
    static constexpr std::string_view otpPrompt = "Enter your one-time verification code";

    // Built from the upstream's record; absent providers stay absent (empty functions).
    VPNAuthClient(const SharedTunnelConfig& config, SecondaryPasswordProvider secondaryPasswordProvider,
                  SSOTokenProvider ssoTokenProvider, AuthConnectionOptions options = {});
    VPNAuthClient(const VPNAuthClient&) = delete;
    VPNAuthClient& operator=(const VPNAuthClient&) = delete;

    // Fixed at construction.
    const std::string host;
    const int64_t port;
    const std::string username;
    const std::string password;
    const std::string group;
    const std::string totpSecret;
    const std::string userAgent;
    const SecondaryPasswordProvider secondaryPasswordProvider;
    const SSOTokenProvider ssoTokenProvider;
    const std::string clientCertP12;
    const std::string clientCertPassword;

    // Throws authFailed saying that the gateway asks for a password when `form` has a password field
    // and the profile has none (a client certificate stood in for it): an empty password is not sent,
    // and a form asked again is not taken for a missing token.
    void refusePasswordFormWithoutPassword(const AuthState& form) const;

    // The one-time code for a "secondary_password" field: generated from the stored secret when
    // there is one, else asked of the provider (trimmed), else empty. Never logged.
    asio::awaitable<std::string> otpCode();

    // The sign-in: the aggregate-auth XML exchange, and the form login when that exchange is
    // unavailable. Returns the session token; no connection outlives the call.
    asio::awaitable<std::string> authenticate();
    // The HTML form login (start page, then a form POST).
    asio::awaitable<std::string> formLogin();
    // The aggregate-auth XML exchange (init, then auth-reply; single sign-on when asked for).
    asio::awaitable<std::string> aggregateAuth();
    // Single sign-on after an init reply that names a start address: the token from
    // ssoTokenProvider goes back in one auth-reply on `path`.
    asio::awaitable<std::string> ssoLogin(const AuthState& state, const std::string& initReply,
                                          const std::string& path, CookieJar jar);

    // A location made absolute against the gateway ("https://host[:port]/..."); empty stays empty.
    std::string absoluteURL(std::string_view text) const;
    // Headers of an aggregate-auth XML POST with a body of bodyLength bytes.
    HeaderList xmlPostHeaders(size_t bodyLength, const CookieJar& jar) const;

    // Opens a gateway connection and waits for it to be ready, at most authConnectTimeout.
    asio::awaitable<Connection> openAuthConnection();

    // GET that follows 301/302/303 while redirects are left; a GET that fails on a reused
    // connection is sent once more on a new one.
    asio::awaitable<PageResult> getFollowingRedirects(std::string path, CookieJar jar, int redirectsLeft);
    // Form POST; never repeated. A Location in the answer is not followed.
    asio::awaitable<PageResult> postForm(std::string path, FormFields fields, CookieJar jar);

    // A Location header turned into a request target: the path when it points at our host.
    std::string normalizeLocation(std::string_view location) const;
    // User-Agent, Accept, Accept-Encoding, X-Transcend-Version, X-Support-HTTP-Auth.
    HeaderList commonHeaders() const;

    // The open connection while it may carry another request, else a new one.
    asio::awaitable<EnsuredConnection> ensureConnection();
    // Cancels the connection, if any, and forgets it and its reader.
    void closeConnection();

    // Writes one request (head and body in one send) and reads its response. Arguments are taken
    // by value: the request may be awaited after the caller's temporaries are gone.
    asio::awaitable<RequestResult> sendRequest(Connection conn, std::string method, std::string path,
                                               HeaderList headers, std::optional<Bytes> body);

    // Connection state: set by ensureConnection and sendRequest, cleared by closeConnection.
    Connection conn;
    std::unique_ptr<HTTPReader> reader;
    bool connAlive = false;

private:
    // The value of the Host header, and of host[:port] in URLs.
    std::string hostAndPort() const;
    void appendCookieHeader(HeaderList& headers, const CookieJar& jar) const;

    // Declared before options_: built from the constructor's options before they are moved.
    const GatewayEndpoint endpoint_;
    AuthConnectionOptions options_;
};

}  // namespace tirko
