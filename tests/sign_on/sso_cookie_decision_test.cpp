// The cookie rule of the sign-in window, as a table.

#include "sign_on/sso_cookie_decision.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

using Outcome = SSOCookieDecision::Outcome;

// A cookie of the login page's own host.
SSOCookie own(std::string name, std::string value, bool stale = false) {
    // Every cookie from this helper carries the gateway's own host, so rows vary only in name,
    // value and staleness.
    return {std::move(name), std::move(value), "vpn.corp.example", stale};
}

// One row: cookies in store order, the error cookie name to use, and the expected outcome, token
// and log line.
struct Case {
    const char* what;
    std::vector<SSOCookie> cookies;
    std::string errorCookieName;
    Outcome outcome;
    std::string token;
    std::string logLine;
};

TEST(SSOCookieDecision, TheFirstFreshTokenOrErrorCookieOfTheGatewaysDomainInStoreOrderDecides) {
    // Cookies are walked in order, and the first one whose domain matches, which is fresh and
    // non-empty, and whose name equals the token or error name exactly, decides. An empty error
    // name matches nothing, not even an empty-named cookie. The log gives the value's length in
    // characters, so the six-byte value logs len=5.
    const Case cases[] = {
        {"no cookies", {}, "err", Outcome::none, "", ""},
        {"other cookies only", {own("session", "x"), own("idp-remember", "y")}, "err", Outcome::none, "", ""},
        {"the token", {own("session", "x"), own("tok", "abc123")}, "err", Outcome::token, "abc123",
         "captured SSO token cookie 'tok' (len=6)"},
        {"an empty token keeps waiting", {own("tok", "")}, "err", Outcome::none, "", ""},
        {"an empty token does not hide a later one", {own("tok", ""), own("err", "denied")}, "err", Outcome::error, "",
         "SSO error cookie set: denied"},
        {"names match exactly", {own("Tok", "a"), own("tok2", "b"), own("err ", "c")}, "err", Outcome::none, "", ""},
        {"the error cookie", {own("err", "denied")}, "err", Outcome::error, "", "SSO error cookie set: denied"},
        {"an empty error cookie keeps waiting", {own("err", "")}, "err", Outcome::none, "", ""},
        {"no error cookie named: nothing is one", {own("err", "denied"), own("", "x")}, "", Outcome::none, "", ""},
        {"error first wins", {own("err", "denied"), own("tok", "abc123")}, "err", Outcome::error, "",
         "SSO error cookie set: denied"},
        {"token first wins", {own("tok", "abc123"), own("err", "denied")}, "err", Outcome::token, "abc123",
         "captured SSO token cookie 'tok' (len=6)"},
        {"a stale token is never taken", {own("tok", "old", true)}, "err", Outcome::none, "", ""},
        {"a stale token does not hide a fresh one", {own("tok", "old", true), own("tok", "new")}, "err", Outcome::token,
         "new", "captured SSO token cookie 'tok' (len=3)"},
        {"a stale error cookie does not end the sign-in", {own("err", "denied", true), own("tok", "abc123")}, "err",
         Outcome::token, "abc123", "captured SSO token cookie 'tok' (len=6)"},
        {"the value as stored, its length in characters", {own("tok", "a%3D\xC3\xA9")}, "err", Outcome::token,
         "a%3D\xC3\xA9", "captured SSO token cookie 'tok' (len=5)"},
        {"another gateway's token is not taken", {{"tok", "theirs", "localhost"}, own("tok", "mine")}, "err",
         Outcome::token, "mine", "captured SSO token cookie 'tok' (len=4)"},
        {"another gateway's error cookie does not end the sign-in", {{"err", "denied", "other.example"}}, "err",
         Outcome::none, "", ""},
        {"a token for the parent domain is the gateway's too", {{"tok", "abc123", ".corp.example"}}, "err",
         Outcome::token, "abc123", "captured SSO token cookie 'tok' (len=6)"},
        {"a token for a host under the gateway's is not", {{"tok", "abc123", ".sso.vpn.corp.example"}}, "err",
         Outcome::none, "", ""},
    };
    // The login host is given in mixed case with a port, yet a cookie for vpn.corp.example matches
    // it. So does one for the parent .corp.example, while one for .sso.vpn.corp.example does not.
    // The token cookie is tok, and the error name is set per row.
    SSOLoginRequest request{"https://VPN.Corp.example:8443/login", "https://vpn.corp.example/done", "tok", "", "sso-token"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        request.errorCookieName = c.errorCookieName;
        const SSOCookieDecision decision = decideSSOCookies(c.cookies, request);
        EXPECT_EQ(decision.outcome, c.outcome);
        EXPECT_EQ(decision.token, c.token);
        EXPECT_EQ(decision.logLine, c.logLine);
    }
}

// A domain without a leading dot must equal the host, ignoring case. A dot domain matches its own
// name and any host under it, but only at a label boundary, so evilgw.example misses .gw.example.
// A bracketed IPv6 domain matches the bare address. An empty or lone-dot domain, or an empty host,
// never matches.
TEST(SSOCookieDecision, ACookieDomainMatchesItsHostAndADotDomainEveryHostUnderIt) {
    const struct {
        const char* domain;
        const char* host;
        bool matches;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"localhost", "127.0.0.1", false},
        {"gw.example", "GW.Example", true},
        {"gw.example", "sso.gw.example", false},  // a host's own cookie stays on that host
        {".gw.example", "sso.gw.example", true},
        {".gw.example", "gw.example", true},
        {".gw.example", "a.b.gw.example", true},
        {".gw.example", "evilgw.example", false},
        {".sso.gw.example", "gw.example", false},
        {"[::1]", "::1", true},
        {"", "gw.example", false},
        {".", "gw.example", false},
        {"gw.example", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " for " + c.host);
        EXPECT_EQ(cookieDomainMatches(c.domain, c.host), c.matches);
    }
}

// The login URL is reduced to the lowercase host a cookie domain would name: user info, port and
// query are dropped, and IPv6 brackets are removed. An internationalised name comes back in its
// ASCII form, and an unparsable or relative URL gives an empty host.
TEST(SSOCookieDecision, TheLoginHostAsCookieDomainsSpellIt) {
    const struct {
        const char* loginURL;
        const char* host;
    } cases[] = {
        {"https://User@VPN.Example:8443/login?x=1", "vpn.example"},
        {"http://127.0.0.1:8080/login", "127.0.0.1"},
        {"http://[::1]:8080/login", "::1"},
        {"https://b\xc3\xbc" "cher.example/login", "xn--bcher-kva.example"},
        {"http://[bad", ""},
        {"/login", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loginURL);
        // Only the login URL is varied; the remaining request fields do not affect the host.
        EXPECT_EQ(ssoLoginHost({c.loginURL, "", "tok", "", ""}), c.host);
    }
}

}  // namespace
}  // namespace tirko
