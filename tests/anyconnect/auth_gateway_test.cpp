// Sign-in against the real gateway of the test bed.

#include "anyconnect/auth_client.hpp"
#include "model/tunnel_records.hpp"
#include "kit/core/async_test.hpp"
#include "kit/bed/gateway_bed.hpp"
#include "support/error.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tirko {
namespace {

constexpr const char* ignoredPassword = "not-used-by-certificates";

class GatewaySignIn : public testing::GatewayBedTest {
protected:
    void TearDown() override {
        for (const auto& line : capture.lines())
            for (const auto& secret : secrets)
                EXPECT_EQ(line.text.find(secret), std::string::npos) << "logged a secret: " << line.text;
    }

    SharedTunnelConfig configFor(uint16_t port, const testing::GatewayClientIdentity* identity) {
        SharedTunnelConfig config;
        config.host = bed().host;
        config.port = port;
        config.username = identity ? identity->user : "nobody";
        config.password = ignoredPassword;
        config.userAgent = "AnyConnect Linux_64 4.10.07062";
        if (identity) {
            config.clientCertP12 = identity->pkcs12Base64;
            config.clientCertPassword = identity->passphrase;
        }
        return config;
    }

    // The token, or "error: " and the description.
    std::string signIn(const SharedTunnelConfig& config) {
        std::ifstream file(bed().caFile);
        std::stringstream ca;
        ca << file.rdbuf();
        AuthConnectionOptions options;
        options.additionalTrustedCAs = {ca.str()};
        VPNAuthClient client(config, nullptr, nullptr, std::move(options));
        std::string result;
        try {
            result = testing::runAwait(loop.executor(), client.authenticate());
            secrets.push_back(result);
        } catch (const std::exception& e) {
            result = "error: " + describe(e);
        }
        EXPECT_FALSE(client.conn);
        EXPECT_FALSE(client.reader);
        EXPECT_FALSE(client.connAlive);
        return result;
    }

    bool logged(const std::string& text) const {
        for (const auto& t : capture.texts("com.quenbrook.tirko.PacketTunnel.Auth"))
            if (t == text) return true;
        return false;
    }
    bool loggedPrefix(const std::string& prefix) const {
        for (const auto& t : capture.texts("com.quenbrook.tirko.PacketTunnel.Auth"))
            if (t.starts_with(prefix)) return true;
        return false;
    }

    runtime::EngineLoop loop;
    log::Capture capture;
    std::vector<std::string> secrets{ignoredPassword};
};

// The certificate profile completes the init at once, with the session in the webvpn cookie:
// nothing more is posted, and no second sign-in follows.
TEST_F(GatewaySignIn, CertificateProfileSignsInWithTheInitReply) {
    std::string token = signIn(configFor(bed().port, &bed().client));
    EXPECT_FALSE(token.empty());
    EXPECT_FALSE(token.starts_with("error: ")) << token;
    EXPECT_TRUE(loggedPrefix("XMLPOST init \u2192 200 ("));
    EXPECT_TRUE(loggedPrefix("XMLPOST session token from webvpn cookie (len="));
    EXPECT_FALSE(loggedPrefix("XMLPOST auth-reply"));
    EXPECT_FALSE(loggedPrefix("XML POST auth unavailable"));
}

TEST_F(GatewaySignIn, ConfiguredGroupSelectsItsFormEntry) {
    for (const std::string group : {"Engineering", "Sales"}) {
        SCOPED_TRACE(group);
        auto config = configFor(bed().groupsPort, &bed().twoGroups);
        config.group = group;
        std::size_t from = testing::GatewayBed::logSize();
        std::string token = signIn(config);
        EXPECT_FALSE(token.starts_with("error: ")) << token;
        EXPECT_FALSE(token.empty());
        // The gateway's own account of the session it granted.
        std::istringstream gatewayLog(testing::GatewayBed::log(from));
        bool granted = false;
        for (std::string line; std::getline(gatewayLog, line);)
            granted |= line.find("auth complete") != std::string::npos &&
                       line.find("for user '" + bed().twoGroups.user + "'") != std::string::npos &&
                       line.find("of group: '" + group + "'") != std::string::npos;
        EXPECT_TRUE(granted);
    }
}

// Without the client certificate it wants, the gateway refuses with a bare 401: the certificate
// profile answers the init so ("401 No certificate"), the one that asks for a password too the
// auth-reply. The user reads that the gateway refused without a reason and may want a certificate,
// and no form login follows the refusal.
TEST_F(GatewaySignIn, NoClientCertificateIsARefusalThatPointsAtTheCertificate) {
    for (const auto& [port, refused] : {std::pair{bed().port, "XMLPOST init \u2192 401 (0 B)"},
                                        std::pair{bed().passwordPort, "XMLPOST auth-reply \u2192 401 (0 B)"}}) {
        SCOPED_TRACE(port);
        capture.clear();
        EXPECT_EQ(signIn(configFor(port, nullptr)),
                  "error: Auth failed: The gateway refused the sign-in without giving a reason. It may want a client "
                  "certificate: add one in this connection's settings (Import .p12).");
        EXPECT_TRUE(logged(refused));
        EXPECT_FALSE(loggedPrefix("XML POST auth unavailable"));
        EXPECT_FALSE(loggedPrefix("Auth start"));
    }
}

// A profile whose client certificate stands in for its password, at a gateway that asks for both: the
// error says that a password is wanted, and no empty password is taken for an answer.
TEST_F(GatewaySignIn, APasswordFormForAProfileWithoutPasswordSaysSo) {
    auto config = configFor(bed().passwordPort, &bed().client);
    config.password.clear();
    EXPECT_EQ(signIn(config),
              "error: Auth failed: This VPN asks for a password. Enter it in this connection's settings.");
}

// This gateway asks for the password in a form of its own, after the user name; the one auth-reply
// (user name and password together) gets that form back. The user reads that a further step was
// asked for, and its fields, not that the gateway gave no session.
TEST_F(GatewaySignIn, AFurtherSignInStepIsSaidWithTheFieldsItAsksFor) {
    auto config = configFor(bed().passwordPort, &bed().client);
    config.password = bed().password;
    secrets.push_back(bed().password);
    EXPECT_EQ(signIn(config),
              "error: The gateway asked for a further sign-in step (password) that tirko does not answer.");
    EXPECT_TRUE(loggedPrefix("XMLPOST auth-reply \u2192 200 ("));
}

// The gateway's certificate names its IPv4 address; reached as the IPv4-mapped IPv6 address, the
// name no longer matches.
TEST_F(GatewaySignIn, WrongNameCertificateFailsTheConnect) {
    auto config = configFor(bed().port, &bed().client);
    config.host = "::ffff:" + bed().host;
    std::string result = signIn(config);
    EXPECT_TRUE(result.starts_with("error: Tunnel connect failed: ")) << result;
    EXPECT_NE(result.find("certificate"), std::string::npos) << result;
}

}  // namespace
}  // namespace tirko
