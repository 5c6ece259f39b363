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

    auto settings = awaitInTest(client.fetchConfig(cookie));
    EXPECT_EQ(settings.ipAddress, "10.0.0.5");
    EXPECT_EQ(settings.gateway, "10.0.0.5");
    EXPECT_EQ(settings.splitIncludes, std::vector<std::string>{"10.1.0.0/16"});
    EXPECT_EQ(settings.splitExcludes, std::vector<std::string>{"10.2.0.0/24"});
    EXPECT_EQ(settings.mtu, 1400);
    auto get = gateway.requests("config");
    ASSERT_EQ(get.size(), 1u);
    EXPECT_NE(get[0].header("Cookie").value_or("").find("SVPNCOOKIE=4f2a9c0d17e5"), std::string::npos);
    EXPECT_EQ(get[0].header("User-Agent"), "Open Fortinet Client");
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
        awaitInTest(client.fetchConfig(cookie));
        ADD_FAILURE() << "no failure";
    } catch (const FortinetError& e) {
        EXPECT_EQ(e.description(), "Fortinet auth failed: fortisslvpn_xml HTTP 403");
    }
}

TEST(FortinetSignIn, URLsThatDoNotForm) {
    SharedTunnelConfig config;
    config.host = "bad host";
    config.port = 443;
    auto plain = clientFor(config);
    EXPECT_EQ(loginFailure(plain), "Fortinet auth failed: Bad URL: https://bad host/remote/logincheck");
    config.port = 8443;
    auto other = clientFor(config);
    EXPECT_EQ(loginFailure(other), "Fortinet auth failed: Bad URL: https://bad host:8443/remote/logincheck");
    try {
        awaitInTest(other.fetchConfig("x"));
        ADD_FAILURE() << "no failure";
    } catch (const FortinetError& e) {
        EXPECT_EQ(e.description(), "Fortinet auth failed: Bad URL");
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
