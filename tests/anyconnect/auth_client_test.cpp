/*
 * Unit checks of VPNAuthClient's helpers that need no connection: each client is built from
 * gatewayConfig with null providers. The checks cover copying the shared tunnel config, the fixed
 * header lists and X-Pad padding, cookie order, making gateway text into absolute URLs, folding
 * same-host redirects to a path, choosing the one-time code, and form URL encoding. The host,
 * user, password and agent that the expectations spell out come from gatewayConfig.
 */
#include "anyconnect/auth_client.hpp"

#include <gtest/gtest.h>

#include "model/totp.hpp"
#include "model/tunnel_records.hpp"
#include "kit/core/async_test.hpp"
#include "kit/anyconnect/sign_in_kit.hpp"

namespace tirko {
namespace {

using testing::awaitInTest;

using testing::gatewayConfig;

// Only port, group, TOTP secret and certificate are set here; the other expected values come from
// gatewayConfig.
TEST(VPNAuthClient, CopiesTheUpstreamRecord) {
    SharedTunnelConfig config = gatewayConfig(8443);
    config.group = "staff";
    config.totpSecret = "base32:JBFHX9CSUMMI2IFV";
    config.clientCertP12 = "MIIB";
    config.clientCertPassword = "pass phrase";
    VPNAuthClient client(config, nullptr, nullptr);

    EXPECT_EQ(client.host, "vpn.example.com");
    EXPECT_EQ(client.port, 8443);
    EXPECT_EQ(client.username, "alice");
    EXPECT_EQ(client.password, "alice-pass");
    EXPECT_EQ(client.group, "staff");
    EXPECT_EQ(client.totpSecret, "base32:JBFHX9CSUMMI2IFV");
    EXPECT_EQ(client.userAgent, "AnyConnect Linux_64 4.10");
    EXPECT_EQ(client.clientCertP12, "MIIB");
    EXPECT_EQ(client.clientCertPassword, "pass phrase");
    // No providers were passed and nothing has connected yet, so both callbacks, the connection,
    // the reader and the liveness flag start empty.
    EXPECT_FALSE(client.secondaryPasswordProvider);
    EXPECT_FALSE(client.ssoTokenProvider);
    EXPECT_EQ(client.conn, nullptr);
    EXPECT_EQ(client.reader, nullptr);
    EXPECT_FALSE(client.connAlive);
}

TEST(VPNAuthClient, CommonHeadersInOrder) {
    VPNAuthClient client(gatewayConfig(), nullptr, nullptr);
    // The whole list is compared, so a reordered, added or missing header fails the check.
    EXPECT_EQ(client.commonHeaders(), (HeaderList{
                                          {"User-Agent", "AnyConnect Linux_64 4.10"},
                                          {"Accept", "*/*"},
                                          {"Accept-Encoding", "identity"},
                                          {"X-Transcend-Version", "1"},
                                          {"X-Support-HTTP-Auth", "true"},
                                      }));
}

TEST(VPNAuthClient, XmlPostHeadersPadTheBodyAndEndWithCookies) {
    VPNAuthClient client(gatewayConfig(), nullptr, nullptr);

    struct {
        size_t length;
        size_t pad;
    } pads[] = {{0, 64}, {1, 63}, {63, 1}, {64, 64}, {65, 63}, {1000, 24}};
    for (auto [length, pad] : pads) {
        HeaderList headers = client.xmlPostHeaders(length, {});
        // An empty jar still gives nine headers: the four XML-post headers plus the five common
        // ones, with no Cookie header at all.
        ASSERT_EQ(headers.size(), 9u);
        EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"X-Pad", std::string(pad, '0')})) << length;
        EXPECT_EQ(headers[2].second, std::to_string(length));
    }

    // Length 10 needs 54 pad bytes. The cookies follow in jar order, joined by "; ", and a value
    // holding '=' is sent as it is.
    HeaderList headers = client.xmlPostHeaders(10, CookieJar{{"webvpncontext", "abc="}, {"webvpn", "tok"}});
    HeaderList expected{
        {"X-Pad", std::string(54, '0')},
        {"Content-Type", "application/xml; charset=utf-8"},
        {"Content-Length", "10"},
        {"X-Aggregate-Auth", "1"},
    };
    for (auto& header : client.commonHeaders()) expected.push_back(header);
    expected.emplace_back("Cookie", "webvpncontext=abc=; webvpn=tok");
    EXPECT_EQ(headers, expected);
}

TEST(VPNAuthClient, CookieHeaderItemsKeepInsertionOrder) {
    CookieJar jar;
    EXPECT_TRUE(cookieHeaderItems(jar).empty());
    jar.set("b", "1");
    EXPECT_EQ(cookieHeaderItems(jar), (std::vector<std::string>{"b=1"}));
    jar.set("a", "\"quoted\"");
    // set on an existing name changes its value but keeps its first position, so b stays ahead of
    // a. A quoted value passes through untouched.
    jar.set("b", "2");  // replaced in place
    EXPECT_EQ(cookieHeaderItems(jar), (std::vector<std::string>{"b=2", "a=\"quoted\""}));
}

TEST(VPNAuthClient, AbsoluteURL) {
    VPNAuthClient standard(gatewayConfig(443), nullptr, nullptr);
    VPNAuthClient custom(gatewayConfig(8443), nullptr, nullptr);
    struct {
        const VPNAuthClient& client;
        std::string text;
        std::string expected;
    } cases[] = {
        {standard, "", ""},
        {standard, " \t\n ", ""},
        {standard, "  https://idp.example.org/start?x=1\n", "https://idp.example.org/start?x=1"},
        {standard, "http://plain.example.org/", "http://plain.example.org/"},
        {standard, "HTTPS://upper.example.org/", "https://vpn.example.com/HTTPS://upper.example.org/"},
        {standard, "+CSCOE+/saml.html", "https://vpn.example.com/+CSCOE+/saml.html"},
        {custom, "+CSCOE+/saml.html", "https://vpn.example.com:8443/+CSCOE+/saml.html"},
        {custom, "/+CSCOE+/saml.html", "https://vpn.example.com:8443/+CSCOE+/saml.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.client.absoluteURL(c.text), c.expected) << c.text;
}

TEST(VPNAuthClient, NormalizeLocation) {
    VPNAuthClient client(gatewayConfig(), nullptr, nullptr);
    struct {
        std::string location;
        // Only an https URL whose host equals the gateway's, compared case for case, becomes a
        // bare path. Query and fragment are dropped, a missing path becomes "/", percent escapes
        // stay escaped, and a port or user part is ignored. Relative paths, scheme-relative URLs,
        // other hosts, mailto, text with a space and an empty host all come back unchanged.
        std::string expected;
    } cases[] = {
        {"/", "/"},
        {"/+webvpn+/index.html?a=1", "/+webvpn+/index.html?a=1"},
        {"//other.example.org/x", "//other.example.org/x"},
        {"https://vpn.example.com/+CSCOE+/logon.html?a=1#top", "/+CSCOE+/logon.html"},
        {"https://vpn.example.com:8443/a/b", "/a/b"},
        {"https://user@vpn.example.com/a", "/a"},
        {"https://vpn.example.com", "/"},
        {"https://vpn.example.com?x=1", "/"},
        {"https://vpn.example.com/a%20b%0D%0Ac", "/a%20b%0D%0Ac"},  // escapes stay escaped
        {"https://VPN.example.com/a", "https://VPN.example.com/a"},  // host compared exactly
        {"https://idp.example.org/sso?x=1", "https://idp.example.org/sso?x=1"},
        {"logon.html", "logon.html"},
        {"mailto:someone@vpn.example.com", "mailto:someone@vpn.example.com"},
        {"https://vpn.example.com/a b", "https://vpn.example.com/a b"},  // no URL
        {"https:///path", "https:///path"},
    };
    for (const auto& c : cases) EXPECT_EQ(client.normalizeLocation(c.location), c.expected) << c.location;
}

TEST(VPNAuthClient, NormalizeLocationWithAddressHosts) {
    SharedTunnelConfig v4 = gatewayConfig();
    v4.host = "198.18.0.2";
    SharedTunnelConfig v6 = gatewayConfig();
    v6.host = "2001:db8::2";
    EXPECT_EQ(VPNAuthClient(v4, nullptr, nullptr).normalizeLocation("https://198.18.0.2:443/x"), "/x");
    // An IPv6 gateway is matched inside the URL's brackets, and a neighbouring address is treated
    // as a different host.
    EXPECT_EQ(VPNAuthClient(v6, nullptr, nullptr).normalizeLocation("https://[2001:db8::2]/x?y"), "/x");
    EXPECT_EQ(VPNAuthClient(v6, nullptr, nullptr).normalizeLocation("https://[2001:db8::3]/x"),
              "https://[2001:db8::3]/x");
}

TEST(VPNAuthClient, OtpCodePrefersTheStoredSecret) {
    struct Case {
        const char* name;
        std::string secret;
        bool withProvider;
        std::optional<std::string> answer;
        // A stored secret always wins, with or without a prefix, and the provider is never asked.
        // Without one, the provider's answer is trimmed, and a missing answer or missing provider
        // yields an empty code.
        std::string expected;  // "TOTP" stands for the secret's current code
        int expectedAsks;
    } cases[] = {
        {"SecretWinsOverProvider", "base32:JBFHX9CSUMMI2IFV", true, "999999", "TOTP", 0},
        {"SecretWithoutProvider", "JBFHX9CSUMMI2IFV", false, std::nullopt, "TOTP", 0},
        {"ProviderAnswerTrimmed", "", true, " \t123456 \n", "123456", 1},
        {"ProviderGivesNothing", "", true, std::nullopt, "", 1},
        {"NeitherGivesEmpty", "", false, std::nullopt, "", 0},
    };
    for (const Case& c : cases) {
        SharedTunnelConfig config = gatewayConfig();
        config.totpSecret = c.secret;
        int asks = 0;
        std::string prompt;
        VPNAuthClient::SecondaryPasswordProvider provider;
        if (c.withProvider) {
            provider = [&](std::string p) -> asio::awaitable<std::optional<std::string>> {
                ++asks;
                prompt = p;
                co_return c.answer;
            };
        }
        VPNAuthClient client(config, provider, nullptr);

        // Codes are taken before and after the call, so crossing a time-step boundary while the
        // call runs still matches one of them.
        std::string before = c.secret.empty() ? "" : generateTOTP(c.secret);
        std::string code = awaitInTest(client.otpCode());
        std::string after = c.secret.empty() ? "" : generateTOTP(c.secret);

        if (c.expected == "TOTP") {
            EXPECT_TRUE(code == before || code == after) << c.name << ": " << code;
            EXPECT_EQ(code.size(), 6u) << c.name;
        } else {
            EXPECT_EQ(code, c.expected) << c.name;
        }
        EXPECT_EQ(asks, c.expectedAsks) << c.name;
        if (asks > 0) {
            // The prompt is only captured when the provider was actually asked.
            EXPECT_EQ(prompt, "Enter your one-time verification code") << c.name;
        }
    }
}

TEST(FormEncoding, EscapesEverythingButUnreservedCharacters) {
    struct {
        FormFields fields;
        std::string expected;
    } cases[] = {
        {{}, ""},
        {{{"username", "alice"}}, "username=alice"},
        {{{"password", "a b&c+d"}}, "password=a%20b%26c%2Bd"},
        {{{"a=b", "c=d"}, {"e", ""}}, "a%3Db=c%3Dd&e="},
        {{{"keep", "AZaz09-._~"}, {"slash", "/?#%"}}, "keep=AZaz09-._~&slash=%2F%3F%23%25"},
        {{{"name", "J\u00F6rg \u20AC"}}, "name=J%C3%B6rg%20%E2%82%AC"},
        {{{"nl", "a\r\nb"}}, "nl=a%0D%0Ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(formURLEncode(makeQueryItems(c.fields)), c.expected) << c.expected;
}

TEST(FormEncoding, MakeQueryItemsKeepsEveryFieldOnce) {
    FormFields fields{{"username", "alice"}, {"password", "x"}, {"group_list", ""}};
    // Setting an existing field replaces its value in place, and a field with an empty value is
    // still emitted.
    fields.set("username", "bob");
    EXPECT_EQ(makeQueryItems(fields),
              (std::vector<QueryItem>{{"username", "bob"}, {"password", "x"}, {"group_list", ""}}));
    EXPECT_TRUE(makeQueryItems({}).empty());
}

}  // namespace
}  // namespace tirko
