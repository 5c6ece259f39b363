#pragma once

// Which cookie, if any, ends a sign-in: the rule the sign-in window runs on every cookie change and
// navigation step, as a plain function of the cookies and the request.

#include "model/tunnel_records.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tirko {

// One cookie of the browser's store, in store order. `stale` marks a cookie that was in the store
// before this window's page started loading: a token left by an earlier sign-in, never this one's.
struct SSOCookie {
    std::string name;
    std::string value;  // exactly as stored, not decoded
    // As the store names it: "gw.example" for that host alone, ".example" for it and every host
    // under it.
    std::string domain;
    bool stale = false;
};

// The login page's host as cookie domains spell it: lower case, an international name in its ASCII
// form, an IPv6 address without brackets; empty when the URL has no host.
std::string ssoLoginHost(const SSOLoginRequest& request);

// The browser's own rule for which cookies a host gets: a cookie for one host only on that host, a
// cookie for a domain on it and on every host under it. Letter case plays no part.
bool cookieDomainMatches(std::string_view cookieDomain, std::string_view host);

// Whether a cookie is one a sign-in on `host` may take or clear: the request's token or error
// cookie, on a domain the host matches. The store is shared by every sign-in window, so another
// gateway's token, set while both windows are open, must never reach this one.
bool isSignInCookie(const SSOCookie& cookie, const SSOLoginRequest& request, std::string_view host);

struct SSOCookieDecision {
    enum class Outcome {
        none,   // nothing decides yet: keep waiting
        token,  // the gateway's token cookie is set: `token` is its value
        error,  // the gateway's error cookie is set: the sign-in ends without a token
    };
    Outcome outcome = Outcome::none;
    std::string token;
    // The line to log for a decision (empty for none); it carries the token's name and length,
    // never its value.
    std::string logLine;
};

// The first fresh sign-in cookie (isSignInCookie) in store order with a non-empty value decides. An
// empty errorCookieName names no cookie. Path and expiry play no part.
SSOCookieDecision decideSSOCookies(const std::vector<SSOCookie>& cookies, const SSOLoginRequest& request);

}  // namespace tirko
