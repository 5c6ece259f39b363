/*
 * Logs in to a Fortinet SSL VPN gateway over one HTTP session, then fetches its tunnel network
 * configuration. login posts the credentials to /remote/logincheck and looks for the SVPNCOOKIE
 * the gateway leaves in the session's cookie store. If none appears and a TOTP secret is set, it
 * posts a second logincheck with the first reply's fields plus a six-digit code. fetchConfig
 * depends on that cookie being carried by the same session, and hands the reply to
 * FortinetConfigParser. Bodies that are not valid UTF-8 are treated as empty.
 */
#include "fortinet/auth_client.hpp"

#include "gateway/form_encoding.hpp"
#include "fortinet/config_parser.hpp"
#include "fortinet/fortinet_error.hpp"
#include "fortinet/login_check.hpp"
#include "model/totp.hpp"
#include "support/text.hpp"

namespace tirko {

namespace {

// Invalid UTF-8 becomes "", so the parsers and error text only see valid text.
std::string utf8OrEmpty(std::string body) { return text::isValidUTF8(body) ? std::move(body) : std::string(); }

}  // namespace

FortinetAuthClient::FortinetAuthClient(const Executor& ex, std::string host, int64_t port, std::string username,
                                       std::string password, std::string group, std::string totpSecret,
                                       std::string userAgent, Options options)
    : host_(std::move(host)),
      port_(port),
      username_(std::move(username)),
      password_(std::move(password)),
      group_(std::move(group)),
      totpSecret_(std::move(totpSecret)),
      userAgent_(std::move(userAgent)),
      options_(std::move(options)),
      session_(ex, options_.http) {}

std::string FortinetAuthClient::baseURL() const {
    return "https://" + host_ + (port_ == 443 ? std::string() : ":" + std::to_string(port_));
}

// A port such as 70000 still makes a well-formed string, so the range is checked apart from
// isWellFormedURL.
bool FortinetAuthClient::validPort() const { return port_ >= 0 && port_ <= 65535; }

void FortinetAuthClient::cancel() { session_.cancel(); }

asio::awaitable<std::string> FortinetAuthClient::post(std::string path, OrderedStringMap form) {
    const std::string url = baseURL() + path;
    // A port no endpoint can have makes no URL either.
    if (!validPort() || !isWellFormedURL(url)) throw FortinetError::authFailed("Bad URL: " + url);
    HTTPSession::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", userAgent_}};
    request.body = formURLEncode(makeQueryItems(form));
    auto http = session_.get();
    // The status is not checked here; login judges success only by the cookie.
    auto response = co_await http->perform(std::move(request));
    co_return utf8OrEmpty(std::move(response.body));
}

asio::awaitable<std::optional<std::string>> FortinetAuthClient::svpnCookie() {
    // Cookies are not bound to a port, so the bare host finds the one set through baseURL().
    const std::string url = "https://" + host_ + "/";
    if (!isWellFormedURL(url)) co_return std::nullopt;
    auto http = session_.get();
    for (const auto& cookie : co_await http->cookies(url)) {
        // An empty SVPNCOOKIE value counts as no cookie.
        if (cookie.name == "SVPNCOOKIE" && !cookie.value.empty()) co_return cookie.value;
    }
    co_return std::nullopt;
}

asio::awaitable<std::string> FortinetAuthClient::login() {
    OrderedStringMap first{
        {"username", username_}, {"credential", password_}, {"realm", group_}, {"ajax", "1"}, {"just_logged_in", "1"},
    };
    const std::string firstReply = co_await post("/remote/logincheck", std::move(first));
    // A cookie after the first post means no second factor was asked for.
    if (auto cookie = co_await svpnCookie()) co_return *cookie;

    if (!totpSecret_.empty()) {
        std::optional<double> now;
        // Without an injected clock, now stays empty and generateTOTP is given no time.
        if (options_.clock) now = options_.clock();
        const std::string code = generateTOTP(totpSecret_, now, 6, 30);
        auto fields = parseLoginCheckReply(firstReply);
        // With no fields in the reply or no code, the second step is skipped and login falls
        // through to the failure below.
        if (fields && !code.empty()) {
            OrderedStringMap second;
            // The first reply's fields go first, in order, followed by username, code and realm.
            for (const auto& [name, value] : *fields) second.set(name, value);
            second.set("username", username_);
            second.set("code", code);
            second.set("realm", group_);
            co_await post("/remote/logincheck", std::move(second));
            if (auto cookie = co_await svpnCookie()) co_return *cookie;
        }
    }
    // The error quotes at most 200 characters of the first reply, even when the second step ran.
    throw FortinetError::authFailed("No SVPNCOOKIE in response: " + text::firstCharacters(firstReply, 200));
}

asio::awaitable<TunnelNetworkConfig> FortinetAuthClient::fetchConfig() {
    const std::string url = baseURL() + "/remote/fortisslvpn_xml?dual_stack=1";
    if (!validPort() || !isWellFormedURL(url)) throw FortinetError::authFailed("Bad URL");
    HTTPSession::Request request;
    request.method = "GET";
    request.url = url;
    // No Cookie header of our own: the HTTP library would send it after a redirect to another
    // host as well, where the store's cookie, bound to this host, does not go.
    request.headers = {{"User-Agent", userAgent_}};
    auto http = session_.get();
    auto response = co_await http->perform(std::move(request));
    // Unlike post, a status of 400 or more fails here instead of reaching the parser.
    if (response.status >= 400) throw FortinetError::authFailed("fortisslvpn_xml HTTP " + std::to_string(response.status));
    co_return FortinetConfigParser(utf8OrEmpty(std::move(response.body))).parse();
}

}  // namespace tirko
