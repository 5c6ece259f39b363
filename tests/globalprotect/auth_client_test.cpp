// The GlobalProtect sign-in against the fake gateway on loopback TLS.

#include "globalprotect/auth_client.hpp"
#include "globalprotect/gp_error.hpp"

#include "kit/core/async_test.hpp"
#include "kit/gateway/framed_tunnel_conformance.hpp"
#include "kit/globalprotect/fake_gp_gateway.hpp"
#include "kit/net/test_pki.hpp"
#include "model/totp.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace tirko {
namespace {

using testing::awaitInTest;
using testing::FakeGPGateway;
using testing::GPGatewayScript;
using testing::gpScript;
using testing::TestPKI;
using testing::framed::failureOf;
using Login = GPGatewayScript::Login;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;

// Builds a client aimed at the config's host and port on the shared test engine; with trustTestCA
// false, no extra CA is added, so only the default trust applies.
GPAuthClient clientFor(const SharedTunnelConfig& c, bool trustTestCA = true) {
    GPAuthClient::Options options;
    if (trustTestCA) options.http.additionalTrustedCAs = {TestPKI::shared().ca.certificatePEM};
    return GPAuthClient(testing::sharedEngine().executor(), c.host, c.port, c.username, c.password, c.totpSecret,
                        c.userAgent, std::move(options));
}

// Returns the field names sorted so the expected lists can be written in any order; a name sent
// twice still appears twice and fails the comparison.
Texts names(const Pairs& pairs) {
    Texts out;
    for (const auto& [name, value] : pairs) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

// Returns the value of the first pair with that name, or "<missing>" so an absent field shows up
// plainly in a failed expectation.
std::string field(const Pairs& pairs, const std::string& name) {
    for (const auto& [n, v] : pairs)
        if (n == name) return v;
    return "<missing>";
}

TEST(GPSignIn, LoginAndConfigurationWithEveryField) {
    FakeGPGateway gateway;
    auto client = clientFor(gateway.config());
    // getConfig below needs this session, so login must complete first.
    GPSession session = awaitInTest(client.login());
    EXPECT_EQ(session.user, "alice@corp");
    EXPECT_EQ(session.authcookie, "7c1e0d5a9b3f4e21");
    EXPECT_EQ(session.portal, "corp-gw");
    EXPECT_EQ(session.domain, "corp");
    EXPECT_EQ(session.preloginCookie, "pre-1");
    EXPECT_EQ(session.portalUserAuthCookie, "empty");

    auto settings = awaitInTest(client.getConfig(session));
    EXPECT_EQ(settings.ipAddress, "10.0.0.5");
    EXPECT_EQ(settings.netmask, "255.255.255.255");
    EXPECT_EQ(settings.gateway, "10.0.0.5");
    EXPECT_EQ(settings.mtu, 1350);
    EXPECT_EQ(settings.dnsServers, (Texts{"10.0.0.53", "10.0.0.54"}));
    EXPECT_EQ(settings.searchDomains, Texts{"corp.example"});
    EXPECT_EQ(settings.splitIncludes, (Texts{"10.1.0.0/16", "10.3.0.0/16"}));
    EXPECT_EQ(settings.splitExcludes, Texts{"10.2.0.0/24"});
    // The fake checked every field of both forms.
    EXPECT_EQ(gateway.faults(), Texts{});

    // Only requests to the login endpoint are returned, so exactly one means the client neither
    // retried nor posted twice.
    auto login = gateway.requests("login");
    ASSERT_EQ(login.size(), 1u);
    const Pairs form = testing::formPairs(login[0].body);
    EXPECT_EQ(names(form), (Texts{"clientVer", "clientos", "computer", "direct", "inputStr", "ipv6-support",
                                  "jnlpReady", "ok", "os-version", "passwd", "portal-prelogonuserauthcookie",
                                  "portal-userauthcookie", "prot", "server", "user"}));
    // The password with "+", "&", "=" and a space reaches the gateway intact, the code right after it.
    const std::string passwd = field(form, "passwd");
    // The configured password is 11 bytes, so the field must be 17 bytes: the password followed
    // directly by a six-digit code, with no separator.
    ASSERT_EQ(passwd.size(), std::string("p+ss w&rd=1").size() + 6);
    EXPECT_TRUE(passwd.starts_with("p+ss w&rd=1")) << passwd;
    const double now = static_cast<double>(std::time(nullptr));
    const std::string code = passwd.substr(passwd.size() - 6);
    // The code may come from the current 30-second step or the one before, so a step boundary
    // between the login and this check does not fail the test.
    EXPECT_TRUE(code == generateTOTP("JBSWY3DPEHPK3PXP", now, 6, 30) ||
                code == generateTOTP("JBSWY3DPEHPK3PXP", now - 30, 6, 30))
        << code;
    EXPECT_EQ(field(form, "computer"), gpComputerName());
    EXPECT_EQ(login[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(login[0].header("User-Agent"), "PAN GlobalProtect");
    EXPECT_EQ(login[0].header("Accept"), "*/*");
    EXPECT_EQ(login[0].header("Host"), "localhost:" + std::to_string(gateway.port()));

    auto getconfig = gateway.requests("getconfig");
    ASSERT_EQ(getconfig.size(), 1u);
    EXPECT_EQ(names(testing::formPairs(getconfig[0].body)),
              (Texts{"app-version", "authcookie", "client-ip", "client-ipv6", "client-version", "clientos",
                     "computer", "domain", "os-version", "portal", "preferred-ip", "preferred-ipv6", "user"}));
    EXPECT_EQ(getconfig[0].header("Accept"), "*/*");
    // The cookie the login reply set goes along with getconfig: one session for both requests.
    EXPECT_EQ(login[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(getconfig[0].header("Cookie"), "SESSID=9d2c41e07ab3");
}

TEST(GPSignIn, WithoutASecretThePasswordAloneAndTheConfiguredUser) {
    // No user name in the sixteenth argument: the configured one goes on to getconfig.
    FakeGPGateway gateway(gpScript([](auto& s) {
        // With no secret, nothing is appended, so passwd is exactly the configured password.
        s.totpSecret = "";
        s.replyUser = "";
    }));
    auto client = clientFor(gateway.config());
    GPSession session = awaitInTest(client.login());
    // The reply named no user, so the session falls back to the configured name, without the
    // domain part the first test's reply carried.
    EXPECT_EQ(session.user, "alice");
    EXPECT_EQ(field(testing::formPairs(gateway.requests("login").at(0).body), "passwd"), "p+ss w&rd=1");
    EXPECT_EQ(awaitInTest(client.getConfig(session)).ipAddress, "10.0.0.5");
    EXPECT_EQ(gateway.faults(), Texts{});
}

TEST(GPSignIn, RefusedLogins) {
    // The page is 300 characters: the 15-character prefix, then letters cycling from the position
    // index, so any cut point gives a distinct, checkable quote.
    std::string page = "Login refused: ";
    while (page.size() < 300) page += static_cast<char>('a' + page.size() % 26);
    // A page in other scripts is quoted to its 200th character, never cut inside one.
    const char* characters[] = {"a", "\u00e9", "\u20ac", "\U0001F600"};  // one to four bytes each
    std::string foreign, foreignQuoted;
    // The 260 characters take 650 bytes; the expected quote is the first 200 characters, 500
    // bytes, so a cut counting 200 bytes would stop after only 80 characters and not match.
    for (int i = 0; i < 260; ++i) {
        foreign += characters[i % 4];
        if (i < 200) foreignQuoted += characters[i % 4];
    }
    struct Case {
        std::string name;
        GPGatewayScript script;
        std::string error;  // "" when the login succeeds
    } cases[] = {
        {"error text", gpScript([](auto& s) { s.login = Login::errorText; }),
         "GlobalProtect auth failed: Invalid username or password"},
        {"cookie in CDATA", gpScript([](auto& s) { s.login = Login::cdataCookie; }),
         "GlobalProtect auth failed: Login XML had no authcookie"},
        {"a page, not XML", gpScript([](auto& s) { s.login = Login::longPage; }),
         "GlobalProtect auth failed: Login XML had no authcookie"},
        {"HTTP 512", gpScript([](auto& s) {
             // The same long page that fails as XML under status 200 is quoted as the error body
             // once the status is 512.
             s.login = Login::longPage;
             s.loginStatus = 512;
         }),
         "GlobalProtect auth failed: POST /ssl-vpn/login.esp HTTP 512: " + page.substr(0, 200)},
        {"HTTP 512, other scripts", gpScript([&](auto& s) {
             s.login = Login::longPage;
             s.loginStatus = 512;
             s.longPageText = foreign;
         }),
         "GlobalProtect auth failed: POST /ssl-vpn/login.esp HTTP 512: " + foreignQuoted},
        {"HTTP 400", gpScript([](auto& s) { s.loginStatus = 400; }), "GlobalProtect auth failed: POST /ssl-vpn/login.esp HTTP 400: ..."},
        {"HTTP 399 is no failure", gpScript([](auto& s) { s.loginStatus = 399; }), ""},
        {"wrong password", gpScript([](auto& s) { s.password = "other"; }),
         "GlobalProtect auth failed: Invalid username or password"},
    };
    for (auto& c : cases) {
        FakeGPGateway gateway(c.script);
        auto config = gateway.config();
        // Every client sends this password; the wrong-password case changes only what the fake
        // expects, so the two differ.
        config.password = "p+ss w&rd=1";
        auto client = clientFor(config);
        // failureOf yields the error description, and an empty text when the login succeeds, which
        // the 399 case expects.
        auto text = failureOf(client.login());
        // A trailing "..." marks a case where only the prefix is pinned, because the body the fake
        // sends for 400 is not spelled out here.
        if (c.error.ends_with("..."))
            EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << text;
        else
            EXPECT_EQ(text, c.error) << c.name;
        // Each refusal costs one login request and stops there: no retry and no configuration
        // request.
        EXPECT_EQ(gateway.requests("login").size(), 1u) << c.name;
        EXPECT_TRUE(gateway.requests("getconfig").empty()) << c.name;
    }
}

// In these cases the login succeeds, and only the configuration request fails.
TEST(GPSignIn, RefusedConfigurations) {
    struct Case {
        std::string name;
        GPGatewayScript script;
        std::string error;
    } cases[] = {
        {"no address", gpScript([](auto& s) {
             // An ip-address holding only a space counts as missing, and is reported as a protocol
             // error, not an auth failure.
             s.configXML = "<response status=\"success\"><netmask>255.255.255.0</netmask><ip-address> </ip-address>"
                           "</response>";
         }),
         "GlobalProtect protocol error: getconfig.esp: missing <ip-address>"},
        {"HTTP 403", gpScript([](auto& s) { s.configStatus = 403; }),
         "GlobalProtect auth failed: POST /ssl-vpn/getconfig.esp HTTP 403: Forbidden"},
    };
    for (auto& c : cases) {
        FakeGPGateway gateway(c.script);
        auto client = clientFor(gateway.config());
        GPSession session = awaitInTest(client.login());
        EXPECT_EQ(failureOf(client.getConfig(session)), c.error) << c.name;
    }
}

TEST(GPSignIn, URLsThatDoNotForm) {
    SharedTunnelConfig config;
    // A space cannot appear in a host, so no URL forms and the login fails before any connection.
    config.host = "bad host";
    // The default port 443 is left out of the quoted URL; any other port is written after the
    // host.
    for (auto [port, url] : std::vector<std::pair<int64_t, std::string>>{
             {443, "https://bad host/ssl-vpn/login.esp"},
             {8443, "https://bad host:8443/ssl-vpn/login.esp"},
         }) {
        config.port = port;
        auto client = clientFor(config);
        EXPECT_EQ(failureOf(client.login()), "GlobalProtect auth failed: Bad URL: " + url);
    }
    // A port no endpoint can have makes no URL.
    config.host = "localhost";
    // 70000 is above 65535, the largest TCP port.
    config.port = 70000;
    auto client = clientFor(config);
    EXPECT_EQ(failureOf(client.login()), "GlobalProtect auth failed: Bad URL: https://localhost:70000/ssl-vpn/login.esp");
}

TEST(GPSignIn, AnUntrustedGatewaySeesNoPost) {
    testing::TLSTestServerOptions server;
    server.certificate = TestPKI::shared().untrusted;
    // The gateway presents a certificate outside the test CA, so the TLS handshake fails before
    // any request is sent.
    FakeGPGateway gateway({}, server);
    auto client = clientFor(gateway.config());
    EXPECT_FALSE(failureOf(client.login()).empty());
    // No request at all was recorded, so the password never left the client.
    EXPECT_TRUE(gateway.requests().empty());

    // Without the test CA, the system store alone does not know the gateway either.
    FakeGPGateway trusted;
    auto plain = clientFor(trusted.config(), false);
    EXPECT_FALSE(failureOf(plain.login()).empty());
    EXPECT_TRUE(trusted.requests().empty());
}

}  // namespace
}  // namespace tirko
