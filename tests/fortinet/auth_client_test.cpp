// The Fortinet sign-in against the fake gateway on loopback TLS.

#include "fortinet/auth_client.hpp"
#include "fortinet/fortinet_error.hpp"

#include "kit/core/async_test.hpp"
#include "kit/fortinet/fake_fortinet_gateway.hpp"
#include "kit/gateway/scripted_gateway.hpp"
#include "kit/net/test_pki.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

using testing::awaitInTest;
using testing::FakeFortinetGateway;
using testing::FortinetGatewayScript;
using testing::ScriptedGateway;
using testing::ScriptedReply;
using testing::TestPKI;
using Login = FortinetGatewayScript::Login;
using Pairs = std::vector<std::pair<std::string, std::string>>;

FortinetAuthClient clientFor(const SharedTunnelConfig& c, bool trustTestCA = true) {
    FortinetAuthClient::Options options;
    if (trustTestCA) options.http.additionalTrustedCAs = {TestPKI::shared().ca.certificatePEM};
    return FortinetAuthClient(testing::sharedEngine().executor(), c.host, c.port, c.username, c.password, c.group,
                              c.totpSecret, c.userAgent, std::move(options));
}

// The description of the sign-in's failure, "" when it gave a cookie.
std::string loginFailure(FortinetAuthClient& client) {
    try {
        awaitInTest(client.login());
        return "";
    } catch (const std::exception& e) {
        return describe(e);
    }
}

// The description of the configuration fetch's failure, "" when it gave settings.
std::string configFailure(FortinetAuthClient& client) {
    try {
        awaitInTest(client.fetchConfig());
        return "";
    } catch (const std::exception& e) {
        return describe(e);
    }
}

Pairs sorted(Pairs pairs) {
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

FortinetGatewayScript script(Login login) {
    FortinetGatewayScript s;
    s.login = login;
    return s;
}

TEST(FortinetSignIn, OneStepGivesTheCookieAndTheSettings) {
    FakeFortinetGateway gateway;
    auto client = clientFor(gateway.config());
    const std::string cookie = awaitInTest(client.login());
    EXPECT_EQ(cookie, "4f2a9c0d17e5");

    auto posts = gateway.requests("logincheck");
    ASSERT_EQ(posts.size(), 1u);
    // The password with "+", "&", "=" and a space reaches the gateway intact.
    EXPECT_EQ(sorted(testing::formPairs(posts[0].body)),
              (Pairs{{"ajax", "1"}, {"credential", "p+ss w&rd=1"}, {"just_logged_in", "1"}, {"realm", "staff"},
                     {"username", "alice"}}));
    EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(posts[0].header("User-Agent"), "Open Fortinet Client");

    auto settings = awaitInTest(client.fetchConfig());
    EXPECT_EQ(settings.ipAddress, "10.0.0.5");
    EXPECT_EQ(settings.gateway, "10.0.0.5");
    EXPECT_EQ(settings.splitIncludes, std::vector<std::string>{"10.1.0.0/16"});
    EXPECT_EQ(settings.splitExcludes, std::vector<std::string>{"10.2.0.0/24"});
    EXPECT_EQ(settings.mtu, 1400);
    auto get = gateway.requests("config");
    ASSERT_EQ(get.size(), 1u);
    // From the client's cookie store, once.
    EXPECT_EQ(get[0].header("Cookie"), "SVPNCOOKIE=4f2a9c0d17e5");
    EXPECT_EQ(get[0].header("User-Agent"), "Open Fortinet Client");
}

// The configuration GET redirected to another host: the settings come from there, the session
// cookie does not go along.
TEST(FortinetSignIn, TheSessionCookieStaysWithItsHost) {
    ScriptedGateway elsewhere;
    elsewhere.on("GET", "/remote/fortisslvpn_xml?dual_stack=1", ScriptedReply::page(testing::fortinetConfigXML()));
    elsewhere.serveTLS();
    FortinetGatewayScript redirecting;
    redirecting.configRedirect =
        "https://127.0.0.1:" + std::to_string(elsewhere.port()) + "/remote/fortisslvpn_xml?dual_stack=1";
    FakeFortinetGateway gateway(redirecting);
    auto client = clientFor(gateway.config());
    awaitInTest(client.login());
    EXPECT_EQ(awaitInTest(client.fetchConfig()).ipAddress, "10.0.0.5");

    ASSERT_EQ(gateway.requests("config").size(), 1u);
    EXPECT_EQ(gateway.requests("config")[0].header("Cookie"), "SVPNCOOKIE=4f2a9c0d17e5");
    auto there = elsewhere.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(there[0].raw.find("4f2a9c0d17e5"), std::string::npos);
}

TEST(FortinetSignIn, TwoStepsWithAOneTimeCode) {
    FakeFortinetGateway gateway(script(Login::twoStep));
    auto client = clientFor(gateway.config());
    EXPECT_EQ(awaitInTest(client.login()), "4f2a9c0d17e5");
    auto posts = gateway.requests("logincheck");
    ASSERT_EQ(posts.size(), 2u);
    Pairs second = sorted(testing::formPairs(posts[1].body));
    std::vector<std::string> names;
    for (auto& [name, value] : second) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"code", "grp", "magic", "polid", "portal", "realm", "reqid", "username"}));
}

TEST(FortinetSignIn, FailuresQuoteTheFirstReply) {
    const std::string twoStepReply = "ret=2,reqid=7,polid=1-1-1,grp=g,portal=p,magic=1-ab,tokeninfo=,chal_msg=Token";
    struct Case {
        Login login;
        bool withSecret;
        size_t posts;
        std::string quoted;  // "" for the refusal page, whose first 200 characters are checked
    } cases[] = {
        {Login::refused, true, 1, ""},
        {Login::emptyCookie, false, 1, "ret=1,redir=/remote/index"},
        // A cookie with an empty value is no sign-in; with a secret the reply is not of the ret= form
        // with any of the kept keys, so no second step either.
        {Login::emptyCookie, true, 1, "ret=1,redir=/remote/index"},
        // Without a secret only one POST, whatever the reply asks.
        {Login::twoStep, false, 1, twoStepReply},
    };
    for (const auto& c : cases) {
        FakeFortinetGateway gateway(script(c.login));
        auto config = gateway.config();
        if (!c.withSecret) config.totpSecret.clear();
        auto client = clientFor(config);
        auto text = loginFailure(client);
        EXPECT_EQ(gateway.requests("logincheck").size(), c.posts) << text;
        if (c.quoted.empty()) {
            const std::string prefix = "Fortinet auth failed: No SVPNCOOKIE in response: ";
            ASSERT_TRUE(text.starts_with(prefix)) << text;
            EXPECT_EQ(text.size(), prefix.size() + 200);
            EXPECT_TRUE(text.ends_with("....")) << text;
        } else {
            EXPECT_EQ(text, "Fortinet auth failed: No SVPNCOOKIE in response: " + c.quoted);
        }
    }

    // A page in other scripts is quoted to its 200th character, never cut inside one.
    const char* characters[] = {"a", "\u00e9", "\u20ac", "\U0001F600"};  // one to four bytes each
    std::string page, quoted;
    for (int i = 0; i < 260; ++i) {
        page += characters[i % 4];
        if (i < 200) quoted += characters[i % 4];
    }
    FortinetGatewayScript foreign = script(Login::refused);
    foreign.refusalPage = page;
    FakeFortinetGateway refusing(foreign);
    auto refused = clientFor(refusing.config());
    EXPECT_EQ(loginFailure(refused), "Fortinet auth failed: No SVPNCOOKIE in response: " + quoted);

    // A wrong code: the second step sets no cookie, and the first reply is quoted.
    FakeFortinetGateway gateway(script(Login::twoStep));
    auto config = gateway.config();
    config.totpSecret = "GEZDGNBVGY3TQOJQ";
    auto client = clientFor(config);
    EXPECT_EQ(loginFailure(client), "Fortinet auth failed: No SVPNCOOKIE in response: " + twoStepReply);
    EXPECT_EQ(gateway.requests("logincheck").size(), 2u);
}

TEST(FortinetSignIn, ConfigurationRefused) {
    FortinetGatewayScript s;
    s.configForbidden = true;
    FakeFortinetGateway gateway(s);
    auto client = clientFor(gateway.config());
    const std::string cookie = awaitInTest(client.login());
    try {
        awaitInTest(client.fetchConfig());
        ADD_FAILURE() << "no failure";
    } catch (const FortinetError& e) {
        EXPECT_EQ(e.description(), "Fortinet auth failed: fortisslvpn_xml HTTP 403");
    }
}

TEST(FortinetSignIn, URLsThatDoNotForm) {
    struct Case {
        std::string host;
        int64_t port;
        std::string url;
    } cases[] = {
        {"bad host", 443, "https://bad host/remote/logincheck"},
        {"bad host", 8443, "https://bad host:8443/remote/logincheck"},
        // A port no endpoint can have makes no URL.
        {"localhost", 70000, "https://localhost:70000/remote/logincheck"},
        {"localhost", -1, "https://localhost:-1/remote/logincheck"},
    };
    for (const auto& c : cases) {
        SharedTunnelConfig config;
        config.host = c.host;
        config.port = c.port;
        auto client = clientFor(config);
        EXPECT_EQ(loginFailure(client), "Fortinet auth failed: Bad URL: " + c.url);
        EXPECT_EQ(configFailure(client), "Fortinet auth failed: Bad URL") << c.url;
    }
}

TEST(FortinetSignIn, AnUntrustedGatewaySeesNoPost) {
    testing::TLSTestServerOptions server;
    server.certificate = TestPKI::shared().untrusted;
    FakeFortinetGateway gateway({}, server);
    auto client = clientFor(gateway.config());
    EXPECT_FALSE(loginFailure(client).empty());
    EXPECT_TRUE(gateway.requests().empty());

    // Without the test CA, the system store alone does not know the gateway either.
    FakeFortinetGateway trusted;
    auto plain = clientFor(trusted.config(), false);
    EXPECT_FALSE(loginFailure(plain).empty());
    EXPECT_TRUE(trusted.requests().empty());
}

}  // namespace
}  // namespace tirko
