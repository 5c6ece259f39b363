#pragma once

// Which cookie, if any, ends a sign-in: the rule the sign-in window runs on every cookie change and
// navigation step, as a plain function of the cookies and the request.

#include "model/tunnel_records.hpp"

#include <string>
#include <vector>

namespace tirko {

// One cookie of the browser's store, in store order. `stale` marks a cookie that was in the store
// before this window's page started loading: a token left by an earlier sign-in, never this one's.
struct SSOCookie {
    std::string name;
    std::string value;  // exactly as stored, not decoded
    bool stale = false;
};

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

// The first fresh cookie in store order that is the token cookie or the error cookie, with a
// non-empty value, decides. An empty errorCookieName names no cookie. Domain, path and expiry play
// no part.
SSOCookieDecision decideSSOCookies(const std::vector<SSOCookie>& cookies, const SSOLoginRequest& request);

}  // namespace tirko
