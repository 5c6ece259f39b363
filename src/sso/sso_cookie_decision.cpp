/*
 * Decides a sign-in from the browser's cookies: the first fresh, non-empty cookie named as the
 * request's token or error cookie wins, with a log line that gives the token's length only.
 */
#include "sso/sso_cookie_decision.hpp"

#include <fmt/format.h>

namespace tirko {

namespace {

// Characters, not bytes: UTF-8 continuation bytes don't start one.
size_t characterCount(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

}  // namespace

SSOCookieDecision decideSSOCookies(const std::vector<SSOCookie>& cookies, const SSOLoginRequest& request) {
    for (const SSOCookie& cookie : cookies) {
        if (cookie.stale || cookie.value.empty())
            continue;
        // The token name is checked first, so a cookie that matches both names yields a token.
        if (cookie.name == request.tokenCookieName) {
            return {SSOCookieDecision::Outcome::token, cookie.value,
                    fmt::format("captured SSO token cookie '{}' (len={})", cookie.name, characterCount(cookie.value))};
        }
        if (!request.errorCookieName.empty() && cookie.name == request.errorCookieName) {
            return {SSOCookieDecision::Outcome::error, {}, fmt::format("SSO error cookie set: {}", cookie.value)};
        }
    }
    // No deciding cookie: the outcome is none, with an empty token and log line.
    return {};
}

}  // namespace tirko
