// The cookie rule of the sign-in window, as a table.

#include "sso/sso_cookie_decision.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

using Outcome = SSOCookieDecision::Outcome;

// Each row names a case, lists the cookie store in the order it is searched, sets the error cookie
// name for that row, and gives the expected outcome, token and log line. Rows that decide nothing
// expect an empty token and an empty log line. The rows marked stale pass a third cookie member as
// true.
struct Case {
    const char* what;
    std::vector<SSOCookie> cookies;
    std::string errorCookieName;
    Outcome outcome;
    std::string token;
    std::string logLine;
};

// The rows show that empty or stale cookies are skipped rather than ending the search. For
// example, {"tok",""} followed by {"err","denied"} ends as an error, because the empty token is
// passed over and the error cookie after it decides.
TEST(SSOCookieDecision, TheFirstFreshTokenOrErrorCookieInStoreOrderDecides) {
    const Case cases[] = {
        {"no cookies", {}, "err", Outcome::none, "", ""},
        {"other cookies only", {{"session", "x"}, {"idp-remember", "y"}}, "err", Outcome::none, "", ""},
        {"the token", {{"session", "x"}, {"tok", "abc123"}}, "err", Outcome::token, "abc123",
         "captured SSO token cookie 'tok' (len=6)"},
        {"an empty token keeps waiting", {{"tok", ""}}, "err", Outcome::none, "", ""},
        {"an empty token does not hide a later one", {{"tok", ""}, {"err", "denied"}}, "err", Outcome::error, "",
         "SSO error cookie set: denied"},
        {"names match exactly", {{"Tok", "a"}, {"tok2", "b"}, {"err ", "c"}}, "err", Outcome::none, "", ""},
        {"the error cookie", {{"err", "denied"}}, "err", Outcome::error, "", "SSO error cookie set: denied"},
        {"an empty error cookie keeps waiting", {{"err", ""}}, "err", Outcome::none, "", ""},
        {"no error cookie named: nothing is one", {{"err", "denied"}, {"", "x"}}, "", Outcome::none, "", ""},
        {"error first wins", {{"err", "denied"}, {"tok", "abc123"}}, "err", Outcome::error, "",
         "SSO error cookie set: denied"},
        {"token first wins", {{"tok", "abc123"}, {"err", "denied"}}, "err", Outcome::token, "abc123",
         "captured SSO token cookie 'tok' (len=6)"},
        {"a stale token is never taken", {{"tok", "old", true}}, "err", Outcome::none, "", ""},
        {"a stale token does not hide a fresh one", {{"tok", "old", true}, {"tok", "new"}}, "err", Outcome::token,
         "new", "captured SSO token cookie 'tok' (len=3)"},
        {"a stale error cookie does not end the sign-in", {{"err", "denied", true}, {"tok", "abc123"}}, "err",
         Outcome::token, "abc123", "captured SSO token cookie 'tok' (len=6)"},
        {"the value as stored, its length in characters", {{"tok", "a%3D\xC3\xA9"}}, "err", Outcome::token,
         "a%3D\xC3\xA9", "captured SSO token cookie 'tok' (len=5)"},
    };
    SSOLoginRequest request{"https://gw.example/login", "https://gw.example/done", "tok", "", "sso-token"};
    for (const Case& c : cases) {
        // A failing expectation then names the row it came from.
        SCOPED_TRACE(c.what);
        request.errorCookieName = c.errorCookieName;
        // In the last row the value is six bytes but the log says len=5, so the length counts
        // characters rather than bytes, and the %3D escape is kept as stored.
        const SSOCookieDecision decision = decideSSOCookies(c.cookies, request);
        EXPECT_EQ(decision.outcome, c.outcome);
        EXPECT_EQ(decision.token, c.token);
        EXPECT_EQ(decision.logLine, c.logLine);
    }
}

}  // namespace
}  // namespace tirko
