// The sign-in's connection over real TLS on loopback: opening with the test CA and a client
// certificate, reuse across a redirect, failures passed on, and the time limit of the open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "anyconnect/anyconnect_error.hpp"
#include "anyconnect/auth_client.hpp"
#include "kit/core/async_test.hpp"
#include "support/log.hpp"
#include "kit/net/net_namespace.hpp"
#include "kit/net/test_pki.hpp"
#include "kit/net/tls_test_server.hpp"
#include "kit/core/privileged.hpp"

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::runAwait;
using testing::TestPKI;
using testing::TLSTestServer;
using testing::TLSTestSession;

const std::string unreachableText =
    "Tunnel connect failed: Couldn't reach the VPN server \u2014 the network path stayed unavailable. "
    "Is another full-tunnel VPN active?";

std::unique_ptr<VPNAuthClient> clientTo(const std::string& host, int64_t port, double limitSeconds = 20,
                                        std::string p12 = "") {
    SharedTunnelConfig config;
    config.host = host;
    config.port = port;
    config.userAgent = "AnyConnect Linux_64 4.10";
    config.clientCertP12 = std::move(p12);
    config.clientCertPassword = TestPKI::clientPassphrase;
    AuthConnectionOptions options;
    options.additionalTrustedCAs = {TestPKI::shared().ca.certificatePEM};
    options.timing.authConnectLimit = AnyConnectTiming::Seconds(limitSeconds);
    return std::make_unique<VPNAuthClient>(config, nullptr, nullptr, std::move(options));
}

// Answers "/" with a redirect to "/landing" and that with a page, on one kept-alive connection.
asio::awaitable<void> redirectingGateway(TLSTestSession& session) {
    for (;;) {
        std::string request = co_await session.readUntil("\r\n\r\n");
        if (request.empty()) co_return;
        if (request.starts_with("GET / ")) {
            co_await session.write(
                "HTTP/1.1 302 Found\r\nSet-Cookie: tg=1; path=/\r\nLocation: /landing\r\nContent-Length: 0\r\n\r\n");
        } else if (request.starts_with("GET /landing ") && request.find("\r\nCookie: tg=1\r\n") != std::string::npos) {
            co_await session.write("HTTP/1.1 200 OK\r\nSet-Cookie: webvpn=T0K3N\r\nContent-Length: 7\r\n\r\nwelcome");
        } else {
            co_await session.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        }
    }
}

TEST(VPNAuthOpen, SignsInOverTLSWithTheClientCertificate) {
    testing::TLSTestServerOptions serverOptions;
    serverOptions.clientCA = TestPKI::shared().ca.certificatePEM;
    TLSTestServer server(serverOptions, redirectingGateway);
    runtime::EngineLoop loop;
    log::Capture capture;

    auto client = clientTo("127.0.0.1", server.port(), 20, TestPKI::shared().clientP12Modern);
    auto page = runAwait(loop.executor(), client->getFollowingRedirects("/", {}, 5));

    EXPECT_EQ(page.body, "welcome");
    EXPECT_EQ(page.jar, (CookieJar{{"tg", "1"}, {"webvpn", "T0K3N"}}));
    EXPECT_EQ(server.handshakes(), 1) << "the redirect reuses the connection";
    EXPECT_EQ(server.clientCommonNames(), (std::vector<std::string>{"tirko test client"}));
    EXPECT_TRUE(capture.contains("client certificate attached to TLS handshake"));
    EXPECT_TRUE(client->connAlive);
    client->closeConnection();
}

TEST(VPNAuthOpen, FailuresOfTheOpenPassOnUnchanged) {
    testing::TLSTestServerOptions wrongName;
    wrongName.certificate = TestPKI::shared().wrongName;
    TLSTestServer mismatched(wrongName, [](TLSTestSession&) -> asio::awaitable<void> { co_return; });
    testing::SilentTCPListener silent;
    runtime::EngineLoop loop;

    struct {
        const char* name;
        std::string host;
        int64_t port;
        double limit;
        std::string description;
    } cases[] = {
        {"Refused", "127.0.0.1", testing::unusedLoopbackPort(), 20, "Tunnel connect failed: Connection refused"},
        {"NameMismatch", "localhost", mismatched.port(), 20,
         "Tunnel connect failed: TLS handshake failed: certificate verify failed (hostname mismatch)"},
        {"NeverAnswers", "127.0.0.1", silent.port(), 0.3, unreachableText},
    };
    for (const auto& c : cases) {
        auto client = clientTo(c.host, c.port, c.limit);
        try {
            runAwait(loop.executor(), client->ensureConnection());
            ADD_FAILURE() << c.name << ": expected a failure";
        } catch (const AnyConnectError& e) {
            EXPECT_EQ(e.kind(), AnyConnectError::Kind::tunnelConnectFailed) << c.name;
            EXPECT_EQ(e.description(), c.description) << c.name;
        }
        EXPECT_EQ(client->conn, nullptr) << c.name;
        EXPECT_EQ(client->reader, nullptr) << c.name;
        EXPECT_FALSE(client->connAlive) << c.name;
    }
}

// What one sign-in step ends with when no route leads to the gateway (as while another VPN holds
// every route). Runs in a network namespace of its own, holding only a loopback interface, so
// nothing leaves this machine; `skip` tells why it could not.
struct WithoutAPath {
    std::string outcome;
    double seconds = 0;
    std::vector<std::string> authLines;
    std::string skip;
};

WithoutAPath withoutAPath(const std::function<asio::awaitable<void>(VPNAuthClient&)>& step) {
    WithoutAPath result;
    result.skip = testing::inFreshNetworkNamespace([&] {
        testing::setLinkUp("lo", true);
        runtime::EngineLoop loop;
        log::Capture capture;
        auto client = clientTo("198.18.0.1", 443, 0.4);
        const auto start = std::chrono::steady_clock::now();
        try {
            runAwait(loop.executor(), step(*client));
            result.outcome = "ready";
        } catch (const std::exception& e) {
            result.outcome = describe(e);
        }
        result.seconds = testing::secondsSince(start);
        result.authLines = capture.texts("com.quenbrook.tirko.PacketTunnel.Auth");
    });
    return result;
}

// The channel keeps retrying; the sign-in logs that once and gives up at its limit.
TEST(VPNAuthOpen, WaitsForTheNetworkPathUntilItsLimit) {
    auto r = withoutAPath([](VPNAuthClient& client) -> asio::awaitable<void> { co_await client.ensureConnection(); });
    if (!r.skip.empty()) TIRKO_SKIP_WITHOUT_ROOT(r.skip);
    EXPECT_EQ(r.outcome, unreachableText);
    EXPECT_EQ(r.authLines, (std::vector<std::string>{"auth socket waiting, will retry: Network is unreachable"}));
}

// Neither sign-in way gets a connection: the XML exchange gives up at its limit, the form login
// tries once more with its own, and the user sees the form login's failure.
TEST(VPNAuthOpen, SignInWithoutAPathEndsAfterBothLimits) {
    auto r = withoutAPath([](VPNAuthClient& client) -> asio::awaitable<void> { co_await client.authenticate(); });
    if (!r.skip.empty()) TIRKO_SKIP_WITHOUT_ROOT(r.skip);
    EXPECT_EQ(r.outcome, unreachableText);
    EXPECT_GE(r.seconds, 0.75);
    EXPECT_LT(r.seconds, 5.0);
    EXPECT_THAT(r.authLines, ::testing::Contains("XML POST auth unavailable (" + unreachableText + "); using form login"));
}

}  // namespace
}  // namespace tirko
