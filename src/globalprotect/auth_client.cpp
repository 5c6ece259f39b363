/*
 * Signs in to a GlobalProtect gateway over HTTPS. login posts the credentials form to login.esp
 * and turns the parsed reply into a GPSession. getConfig posts that session's fields to
 * getconfig.esp and returns the parsed network settings. Both requests go through post, which
 * builds the URL from host_ and port_, form-encodes the fields and awaits the reply on the one
 * session_. The order is login, then getConfig with the session login returned.
 */
#include "globalprotect/auth_client.hpp"

#include "gateway/form_encoding.hpp"
#include "globalprotect/config_parser.hpp"
#include "globalprotect/gp_error.hpp"
#include "globalprotect/login_xml_parser.hpp"
#include "model/totp.hpp"
#include "support/text.hpp"

#include <climits>
#include <optional>

#include <unistd.h>

namespace tirko {

namespace {

// The client fields the gateway reads; it tells clients apart by them.
constexpr const char* osVersion = "Apple Mac OS X 14.0.0";
constexpr const char* clientVersion = "4100";

// Keeps the body only when it is valid UTF-8. Otherwise it gives "", so the error text and the XML
// parsers get nothing from an invalid body.
std::string utf8OrEmpty(std::string body) { return text::isValidUTF8(body) ? std::move(body) : std::string(); }

}  // namespace

std::string gpComputerName() {
    // The buffer is one byte longer than HOST_NAME_MAX and zero-filled, and gethostname is given
    // one byte less than its size, so the last byte always stays a terminator.
    char buffer[HOST_NAME_MAX + 1] = {};
    // A failed call or an empty name both fall back to "Mac".
    if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "Mac";
    return buffer;
}

GPAuthClient::GPAuthClient(const Executor& ex, std::string host, int64_t port, std::string username,
                           std::string password, std::string totpSecret, std::string userAgent, Options options)
    : host_(std::move(host)),
      port_(port),
      username_(std::move(username)),
      password_(std::move(password)),
      totpSecret_(std::move(totpSecret)),
      userAgent_(std::move(userAgent)),
      options_(std::move(options)),
      session_(ex, options_.http) {}

void GPAuthClient::cancel() { session_.cancel(); }

asio::awaitable<std::string> GPAuthClient::post(std::string path, OrderedStringMap form) {
    const std::string url = "https://" + host_ + (port_ == 443 ? std::string() : ":" + std::to_string(port_)) + path;
    // A port no endpoint can have makes no URL either.
    if (port_ < 0 || port_ > 65535 || !isWellFormedURL(url)) throw GPError::authFailed("Bad URL: " + url);
    HTTPSession::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {
        {"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", userAgent_}, {"Accept", "*/*"}};
    // The body lists the fields in the map's insertion order.
    request.body = formURLEncode(makeQueryItems(form));
    auto http = session_.get();
    auto perform = http->perform(std::move(request));  // (runtime.hpp, rule 2)
    // Errors from the HTTP session pass through unchanged; only the status check below turns a
    // reply into a GPError.
    auto response = co_await std::move(perform);
    std::string body = utf8OrEmpty(std::move(response.body));
    // The body is decoded first, so the error quotes at most 200 characters of it, or nothing when
    // it was not UTF-8.
    if (response.status >= 400)
        throw GPError::authFailed("POST " + path + " HTTP " + std::to_string(response.status) + ": " +
                                  text::firstCharacters(body, 200));
    co_return body;
}

asio::awaitable<GPSession> GPAuthClient::login() {
    std::string passwd = password_;
    // With a TOTP secret the one-time code is appended to the password. Password "pw" and code
    // "123456" are sent as "pw123456". The code has six digits on a 30-second step.
    if (!totpSecret_.empty()) {
        std::optional<double> now;
        // With no clock set, now stays absent and is passed on that way.
        if (options_.clock) now = options_.clock();
        passwd += generateTOTP(totpSecret_, now, 6, 30);
    }
    OrderedStringMap form{
        {"prot", "https:"},
        {"server", host_},
        {"inputStr", ""},
        {"jnlpReady", "jnlpReady"},
        {"user", username_},
        {"passwd", std::move(passwd)},
        {"computer", gpComputerName()},
        {"ok", "Login"},
        {"direct", "yes"},
        {"clientVer", clientVersion},
        {"clientos", "Mac"},
        {"os-version", osVersion},
        {"portal-userauthcookie", ""},
        {"portal-prelogonuserauthcookie", ""},
        {"ipv6-support", "no"},
    };
    auto request = post("/ssl-vpn/login.esp", std::move(form));  // (runtime.hpp, rule 2)
    const std::string body = co_await std::move(request);
    GPLoginXMLParsed parsed = GPLoginXMLParser(body).parse();
    // The gateway's error text wins over a cookie it may have sent along.
    if (parsed.errorMessage) throw GPError::authFailed(*parsed.errorMessage);
    if (parsed.authcookie.empty()) throw GPError::authFailed("Login XML had no authcookie");
    GPSession session;
    // An empty user name in the reply falls back to the configured one.
    session.user = parsed.username.empty() ? username_ : parsed.username;
    session.authcookie = std::move(parsed.authcookie);
    session.portal = std::move(parsed.portal);
    session.domain = std::move(parsed.domain);
    session.preloginCookie = std::move(parsed.preloginCookie);
    session.portalUserAuthCookie = std::move(parsed.portalUserAuthCookie);
    co_return session;
}

asio::awaitable<TunnelNetworkConfig> GPAuthClient::getConfig(GPSession session) {
    OrderedStringMap form{
        {"user", session.user},
        {"authcookie", session.authcookie},
        {"portal", session.portal},
        {"domain", session.domain},
        {"computer", gpComputerName()},
        {"os-version", osVersion},
        {"clientos", "Mac"},
        {"preferred-ip", ""},
        {"preferred-ipv6", ""},
        {"app-version", "tirko-1.0"},
        {"client-ip", ""},
        {"client-ipv6", ""},
        {"client-version", clientVersion},
    };
    auto request = post("/ssl-vpn/getconfig.esp", std::move(form));  // (runtime.hpp, rule 2)
    const std::string body = co_await std::move(request);
    TunnelNetworkConfig config = GPConfigParser(body).parse();
    // Only the address is required. The parser supplies the netmask, MTU and gateway when the
    // reply leaves them out.
    if (config.ipAddress.empty()) throw GPError::protocolError("getconfig.esp: missing <ip-address>");
    co_return config;
}

}  // namespace tirko
