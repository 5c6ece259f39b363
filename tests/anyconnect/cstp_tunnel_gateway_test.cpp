// The CSTP tunnel against the real gateway of the test bed (ocserv in a network namespace).

#include "anyconnect/anyconnect_error.hpp"
#include "anyconnect/cstp_tunnel_backend.hpp"
#include "gateway/client_identity.hpp"
#include "model/address.hpp"
#include "kit/core/async_test.hpp"
#include "kit/gateway/engine_conformance.hpp"
#include "kit/bed/gateway_bed.hpp"
#include "kit/bed/gateway_tunnel_kit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

namespace tirko {
namespace {

using testing::GatewayBed;
using testing::GatewayBedParams;
using testing::fileText;
using testing::icmpEchoPacket;
using testing::isICMPEchoReply;
using testing::runAwait;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::shared_ptr<CSTPTunnelBackend> gatewayBackend(const GatewayBedParams& bed, AnyConnectTiming timing = {}) {
    // The product's own sign-in: a certificate profile takes its token from the init reply.
    CSTPTunnelBackend::Options options;
    options.tunnel.additionalTrustedCAs = {fileText(bed.caFile)};
    options.tunnel.timing = timing;
    return std::make_shared<CSTPTunnelBackend>(std::move(options));
}

SharedTunnelConfig gatewayConfig(const GatewayBedParams& bed, bool withCertificate = true) {
    SharedTunnelConfig config;
    config.host = bed.host;
    config.port = bed.port;
    if (withCertificate) {
        config.clientCertP12 = bed.client.pkcs12Base64;
        config.clientCertPassword = bed.client.passphrase;
    }
    return config;
}

class GatewayCSTP : public testing::GatewayBedTest {
protected:
    std::shared_ptr<CSTPTunnelBackend> connected(TunnelNetworkConfig& network, AnyConnectTiming timing = {}) {
        auto backend = gatewayBackend(bed(), timing);
        backends.push_back(backend);
        network = runAwait(loop.executor(), backend->connect(gatewayConfig(bed())));
        return backend;
    }

    // Reads until the echo reply arrives; other packets (the gateway's own traffic) are passed over.
    void expectEchoReply(const std::shared_ptr<CSTPTunnelBackend>& backend, uint32_t to, uint16_t id, uint16_t seq) {
        for (int i = 0; i < 50; ++i) {
            auto packet = runAwait(loop.executor(), backend->readPacket(), std::chrono::seconds(20));
            ASSERT_TRUE(packet);
            if (isICMPEchoReply(*packet, to, id, seq)) return;
        }
        ADD_FAILURE() << "no echo reply";
    }

    // Waits until the gateway log, from `from` on, holds `text`.
    bool logShows(size_t from, std::string_view text) {
        for (int i = 0; i < 100; ++i) {
            if (GatewayBed::log(from).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // "(sent)", or the failure's description.
    std::string write(const std::shared_ptr<CSTPTunnelBackend>& backend, Bytes packet) {
        auto writing = [](std::shared_ptr<CSTPTunnelBackend> backend, Bytes packet) -> asio::awaitable<std::string> {
            try {
                auto sending = backend->writePacket(std::move(packet));
                co_await std::move(sending);
                co_return "(sent)";
            } catch (const std::exception& e) {
                co_return describe(e);
            }
        };
        return runAwait(loop.executor(), writing(backend, std::move(packet)), std::chrono::seconds(20));
    }

    void TearDown() override {
        for (auto& backend : backends) backend->disconnect();
    }

    runtime::EngineLoop loop;
    std::vector<std::shared_ptr<CSTPTunnelBackend>> backends;
};

TEST_F(GatewayCSTP, ConnectReturnsWhatTheGatewayPushes) {
    TunnelNetworkConfig network;
    auto backend = connected(network);
    auto address = parseIPv4(network.ipAddress);
    ASSERT_TRUE(address) << network.ipAddress;
    EXPECT_EQ(*address & 0xFFFFFF00u, *parseIPv4("198.18.1.0"));
    EXPECT_EQ(network.netmask, "255.255.255.0");
    EXPECT_EQ(network.gateway, network.ipAddress);
    EXPECT_THAT(network.dnsServers, ElementsAre("198.18.2.53"));
    EXPECT_THAT(network.searchDomains, ElementsAre("corp.tirko.test"));
    EXPECT_THAT(network.splitIncludes, ElementsAre("198.18.2.0/24"));
    // The gateway offers DTLS; its MTU becomes the tunnel's when smaller.
    auto dtls = backend->inner()->pendingDTLSParams();
    ASSERT_TRUE(dtls);
    EXPECT_EQ(dtls->host, bed().host);
    EXPECT_EQ(dtls->sessionID.size(), 32u);
    EXPECT_EQ(dtls->masterSecret.size(), 48u);
    EXPECT_LE(network.mtu, dtls->mtu);
}

// The sign-in's connection and the tunnel's present the same certificate: a connect reads the
// bundle (its key derivations and its key's checks) once, and the next connect once again.
TEST_F(GatewayCSTP, AConnectReadsItsCertificateOnce) {
    const uint64_t before = clientIdentityReads();
    TunnelNetworkConfig network;
    auto first = connected(network);
    EXPECT_EQ(clientIdentityReads() - before, 1u);
    first->disconnect();
    auto second = connected(network);
    EXPECT_EQ(clientIdentityReads() - before, 2u);
}

TEST_F(GatewayCSTP, EchoComesBackThroughTheTunnel) {
    TunnelNetworkConfig network;
    auto backend = connected(network);
    auto source = *parseIPv4(network.ipAddress);
    auto echo = *parseIPv4(bed().echoAddress);
    for (uint16_t seq = 1; seq <= 3; ++seq) {
        runAwait(loop.executor(), backend->writePacket(icmpEchoPacket(source, echo, 0x7172, seq)));
        expectEchoReply(backend, source, 0x7172, seq);
    }
}

// This gateway never asks for DPD over CSTP (it relies on TCP), so answering is covered by the
// fake gateway; here our own requests, sent often, must leave the session working. The interval
// the gateway announces is held to 50 ms.
TEST_F(GatewayCSTP, FrequentDeadPeerRequestsKeepTheSessionUsable) {
    AnyConnectTiming timing;
    timing.shortestAnnouncedInterval = timing.longestAnnouncedInterval = std::chrono::milliseconds(50);
    TunnelNetworkConfig network;
    auto backend = connected(network, timing);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto source = *parseIPv4(network.ipAddress);
    runAwait(loop.executor(), backend->writePacket(icmpEchoPacket(source, *parseIPv4(bed().echoAddress), 0x7173, 1)));
    expectEchoReply(backend, source, 0x7173, 1);
}

TEST_F(GatewayCSTP, GatewaySideDisconnectEndsReadsAfterQueuedPackets) {
    TunnelNetworkConfig network;
    auto backend = connected(network);
    auto tunnel = backend->inner();
    for (int i = 0; i < 100 && !tunnel->dtlsAlive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(tunnel->dtlsAlive());
    auto source = *parseIPv4(network.ipAddress);
    runAwait(loop.executor(), backend->writePacket(icmpEchoPacket(source, *parseIPv4(bed().echoAddress), 0x7174, 1)));
    // Let the reply arrive and wait in the queue before the gateway ends the session.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    GatewayBed::disconnectUser(bed().client.user);

    bool sawReply = false;
    std::string failure;
    for (int i = 0; i < 50 && failure.empty(); ++i) {
        try {
            auto packet = runAwait(loop.executor(), backend->readPacket(), std::chrono::seconds(20));
            ASSERT_TRUE(packet);
            sawReply = sawReply || isICMPEchoReply(*packet, source, 0x7174, 1);
        } catch (const std::exception& e) {
            failure = describe(e);
        }
    }
    EXPECT_TRUE(sawReply);
    EXPECT_EQ(failure, "Tunnel connect failed: Server disconnected (type 5)");
    // The session is over on every channel: writes fail alike, and DTLS is down.
    EXPECT_EQ(write(backend, icmpEchoPacket(source, *parseIPv4(bed().echoAddress), 0x7174, 2)), failure);
    EXPECT_FALSE(tunnel->dtlsAlive());
}

// The certificate profile is signed in by the init reply alone: one connect is one session on the
// gateway, granted by one authentication.
TEST_F(GatewayCSTP, OneConnectIsOneSession) {
    const std::string& user = bed().client.user;
    auto before = GatewayBed::sessionsOf(user);
    auto mark = GatewayBed::logSize();
    TunnelNetworkConfig network;
    connected(network);

    std::vector<std::string> added;
    for (const auto& id : GatewayBed::sessionsOf(user))
        if (std::find(before.begin(), before.end(), id) == before.end()) added.push_back(id);
    EXPECT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
    std::istringstream gatewayLog(GatewayBed::log(mark));
    int authentications = 0;
    for (std::string line; std::getline(gatewayLog, line);)
        if (line.find("auth complete") != std::string::npos && line.find("for user '" + user + "'") != std::string::npos)
            ++authentications;
    EXPECT_EQ(authentications, 1) << GatewayBed::log(mark);
}

// While the gateway cannot be reached the sign-in waits for its connection; a disconnect() from
// another thread ends the connect then and there, not when the sign-in's own limits run out.
TEST_F(GatewayCSTP, DisconnectDuringSignInEndsTheConnect) {
    const std::string& user = bed().client.user;
    auto before = GatewayBed::sessionsOf(user);
    GatewayBed::dropTCP(true);
    struct Restore {
        ~Restore() {
            try {
                GatewayBed::dropTCP(false);
            } catch (...) {
            }
        }
    } restore;

    auto backend = gatewayBackend(bed());
    backends.push_back(backend);
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto connecting = [](std::shared_ptr<CSTPTunnelBackend> backend, SharedTunnelConfig config,
                         std::shared_ptr<std::promise<std::string>> outcome) -> asio::awaitable<void> {
        try {
            auto opening = backend->connect(std::move(config));
            co_await std::move(opening);
            outcome->set_value("(connected)");
        } catch (const std::exception& e) {
            outcome->set_value(describe(e));
        }
    };
    runtime::Task::spawn(loop.executor(), connecting(backend, gatewayConfig(bed()), outcome));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    backend->disconnect();

    auto result = outcome->get_future();
    // Far below the 20 seconds the sign-in would wait for its connection on its own.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), "Tunnel connect failed: disconnected");
    EXPECT_EQ(backend->inner(), nullptr);
    GatewayBed::dropTCP(false);
    // No session of its own; one an earlier test left may end meanwhile.
    for (const auto& session : GatewayBed::sessionsOf(user))
        EXPECT_NE(std::find(before.begin(), before.end(), session), before.end()) << "a new session " << session;
}

TEST_F(GatewayCSTP, OurDisconnectReachesTheGateway) {
    TunnelNetworkConfig network;
    auto mark = GatewayBed::logSize();
    auto backend = connected(network);
    backend->disconnect();
    EXPECT_TRUE(logShows(mark, "anyconnect client disconnected")) << GatewayBed::log(mark);
    EXPECT_EQ(runAwait(loop.executor(), backend->readPacket()), std::nullopt);
}

}  // namespace

// The engine conformance suite against the real gateway, signing in for real.
struct GatewayCSTPHarness {
    explicit GatewayCSTPHarness(const Executor&) {
        if (auto reason = GatewayBed::unavailableReason())
            skip(*reason);
        else
            bed = GatewayBed::params();
    }
    static void skip(const std::string& reason) { TIRKO_SKIP_WITHOUT_ROOT(reason); }
    testing::EngineAttempt good() { return {gatewayBackend(bed), gatewayConfig(bed)}; }
    // Without its certificate the sign-in is refused.
    testing::EngineAttempt failing() { return {gatewayBackend(bed), gatewayConfig(bed, false)}; }
    std::string notConnectedText() { return "Tunnel connect failed: Not connected"; }

    GatewayBedParams bed;
};

}  // namespace tirko

namespace tirko::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(GatewayCSTP, EngineConformance, ::tirko::GatewayCSTPHarness);
}  // namespace tirko::testing
