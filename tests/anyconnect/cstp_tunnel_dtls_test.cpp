// The CSTP tunnel with its DTLS data channel: a fake CSTP gateway offers DTLS on a fake DTLS peer.

#include "anyconnect/cstp_tunnel.hpp"

#include "kit/core/async_test.hpp"
#include "kit/anyconnect/fake_cstp_gateway.hpp"
#include "kit/anyconnect/fake_dtls_peer.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::FakeDTLSPeer;
using testing::cstpReplyHead;
using testing::FakeCSTPGateway;
using testing::GatewayFrame;
using testing::readGatewayFrame;
using testing::runAwait;
using testing::TestPKI;
using testing::TLSTestSession;

constexpr auto dtlsSuite = DTLSCipherSuite::rsaAes256GcmSha384;
const std::string sessionHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

Bytes packetOf(size_t size, uint8_t fill) { return Bytes(size, fill); }

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class CSTPTunnelDTLS : public ::testing::Test {
protected:
    CSTPTunnelDTLS()
        : peer(Bytes(48, 0), *bytes::fromHex(sessionHex), dtlsSuite),
          head(replyHead(peer.port())),
          gateway([this](TLSTestSession& session, std::string) -> asio::awaitable<void> {
              co_await session.write(head);
              for (;;) {
                  auto frame = co_await readGatewayFrame(session);
                  std::lock_guard guard(lock);
                  if (frame.type == 0) tlsPackets.push_back(std::move(frame.payload));
              }
          }) {
        timing.dtlsReplyWindow = 0.2s;
    }

    static std::string replyHead(uint16_t dtlsPort) {
        const std::string port = "X-DTLS-Port: " + std::to_string(dtlsPort);
        const std::string id = "X-DTLS-Session-ID: " + sessionHex;
        return cstpReplyHead("HTTP/1.1 200 CONNECTED",
                             {"X-CSTP-Address: 10.10.0.5", "X-CSTP-Netmask: 255.255.255.0", port, id,
                              "X-DTLS12-CipherSuite: AES256-GCM-SHA384", "X-DTLS-MTU: 1300", "X-DTLS-DPD: 30",
                              "X-DTLS-Keepalive: 20", "X-CSTP-MTU: 1400"});
    }

    void TearDown() override {
        if (tunnel) tunnel->disconnect();
    }

    void connect() {
        CSTPTunnel::Options options;
        options.additionalTrustedCAs = {TestPKI::shared().ca.certificatePEM};
        options.timing = timing;
        SharedTunnelConfig gatewayConfig;
        gatewayConfig.host = "127.0.0.1";
        gatewayConfig.port = gateway.port();
        tunnel = CSTPTunnel::create(loop.executor(), gatewayConfig, "token", options);
        config = runAwait(loop.executor(), tunnel->connect());
        auto requests = gateway.requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string name = "X-DTLS-Master-Secret: ";
        auto at = requests[0].find(name) + name.size();
        peer.setMasterSecret(*bytes::fromHex(requests[0].substr(at, 96)));
    }

    void bringUpDTLS() {
        auto hello = peer.receive(2s);
        ASSERT_TRUE(hello);
        peer.send(peer.serverFlight(*FakeDTLSPeer::parseClientHello(*hello)));
        ASSERT_TRUE(peer.receive(2s));
        ASSERT_TRUE(peer.answerProbe(2s));
        ASSERT_TRUE(waitUntil([&] { return tunnel->dtlsAlive(); }));
    }

    void write(Bytes packet) { runAwait(loop.executor(), tunnel->writePacket(std::move(packet))); }

    // Writes the packet and sees it arrive at the peer in a DTLS record of its own.
    void expectOverDTLS(const Bytes& packet) {
        write(packet);
        auto datagram = peer.receiveSkippingProbes(2s);
        ASSERT_TRUE(datagram);
        Bytes expected = {0x00};
        expected.insert(expected.end(), packet.begin(), packet.end());
        EXPECT_EQ(peer.open(*datagram), std::vector<Bytes>{expected});
    }

    std::vector<Bytes> tlsSeen() {
        std::lock_guard guard(lock);
        return tlsPackets;
    }

    log::Capture capture;
    AnyConnectTiming timing;
    runtime::EngineLoop loop;
    std::mutex lock;
    std::vector<Bytes> tlsPackets;
    FakeDTLSPeer peer;
    std::string head;
    FakeCSTPGateway gateway;
    std::shared_ptr<CSTPTunnel> tunnel;
    TunnelNetworkConfig config;
};

TEST_F(CSTPTunnelDTLS, PacketsThatFitGoOverDTLSTheRestAndEverythingAfterDeathOverTLS) {
    connect();
    EXPECT_EQ(config.mtu, 1300);
    bringUpDTLS();
    EXPECT_TRUE(capture.contains("DTLS data channel up (cipher AES256-GCM-SHA384, mtu 1300)"));

    expectOverDTLS(packetOf(1300, 0xA1));  // exactly the channel's MTU

    write(packetOf(1301, 0xA2));  // one byte too many for DTLS
    ASSERT_TRUE(waitUntil([&] { return tlsSeen().size() == 1; }));
    EXPECT_EQ(tlsSeen()[0], packetOf(1301, 0xA2));

    // Inbound packets from DTLS and TLS meet in one queue.
    peer.send(peer.seal(bytes::fromString(std::string(1, '\0') + "over dtls")));
    EXPECT_EQ(bytes::toString(runAwait(loop.executor(), tunnel->inbound().pop(), 5s)), "over dtls");

    // The gateway ends the channel; the tunnel carries on over TLS.
    peer.send(peer.seal(Bytes{0x05}));
    // The channel counts as dead before its log line is written.
    ASSERT_TRUE(waitUntil(
        [&] { return capture.contains("DTLS data channel down: server sent disconnect — falling back to TLS"); }));
    EXPECT_FALSE(tunnel->dtlsAlive());
    write(packetOf(100, 0xA3));
    ASSERT_TRUE(waitUntil([&] { return tlsSeen().size() == 2; }));
    EXPECT_EQ(tlsSeen()[1], packetOf(100, 0xA3));
    EXPECT_FALSE(peer.receiveSkippingProbes(200ms));
}

TEST_F(CSTPTunnelDTLS, SilentPeerLeavesTheTunnelOnTLS) {
    connect();
    std::vector<Bytes> hellos;
    while (auto hello = peer.receive(2s)) hellos.push_back(*hello);
    ASSERT_EQ(hellos.size(), 4u);
    for (const auto& hello : hellos) EXPECT_TRUE(FakeDTLSPeer::parseClientHello(hello));
    // The bring-up has given up: packets of any size go over TLS, and nothing more is tried.
    ASSERT_TRUE(waitUntil([&] { return !tunnel->dtlsAlive(); }));
    write(packetOf(100, 0xC1));
    write(packetOf(1300, 0xC2));
    ASSERT_TRUE(waitUntil([&] { return tlsSeen().size() == 2; }));
    EXPECT_EQ(tlsSeen()[1], packetOf(1300, 0xC2));
    EXPECT_FALSE(peer.receive(500ms));
    EXPECT_FALSE(capture.contains("DTLS data channel up"));
    EXPECT_TRUE(tunnel->running());
}

// A channel that died is started again after the retry pause, as a new channel from a new port, and
// the packets that fit move back to it.
TEST_F(CSTPTunnelDTLS, AChannelThatDiedIsStartedAgainAfterThePause) {
    timing.dtlsRetryPause = 0.3s;
    connect();
    bringUpDTLS();
    const uint16_t firstPort = peer.clientPort();
    const auto died = std::chrono::steady_clock::now();
    peer.send(peer.seal(Bytes{0x05}));
    ASSERT_TRUE(waitUntil([&] { return capture.contains("DTLS data channel down: server sent disconnect"); }));
    write(packetOf(100, 0xD1));
    ASSERT_TRUE(waitUntil([&] { return tlsSeen().size() == 1; }));

    auto hello = peer.receive(5s);
    ASSERT_TRUE(hello) << "no new start after the channel died";
    EXPECT_GE(testing::secondsSince(died), 0.25) << "no pause before the new start";
    auto parsed = FakeDTLSPeer::parseClientHello(*hello);
    ASSERT_TRUE(parsed);
    EXPECT_NE(peer.clientPort(), firstPort);
    peer.send(peer.serverFlight(*parsed));
    ASSERT_TRUE(peer.receive(2s));
    ASSERT_TRUE(peer.answerProbe(2s));
    ASSERT_TRUE(waitUntil([&] { return tunnel->dtlsAlive(); }));
    expectOverDTLS(packetOf(100, 0xD2));
    EXPECT_EQ(tlsSeen().size(), 1u);
}

// Each failed start waits twice the pause before it, up to the longest. A start is answered at once
// with a suite it did not offer, so the time between two ClientHellos is the pause: the next one
// goes only after the answer to the one before, hence the lower bounds hold however late the
// threads run. The upper bound leaves seconds to spare against a pause that grows without end.
TEST_F(CSTPTunnelDTLS, FailedStartsAreTriedAgainAfterAPauseThatDoublesToItsBound) {
    timing.dtlsRetryPause = 0.25s;
    timing.dtlsLongestRetryPause = 0.5s;
    connect();
    const double pauses[] = {0.25, 0.5, 0.5, 0.5, 0.5};
    FakeDTLSPeer::FlightOptions otherSuite;
    otherSuite.selectSuite = 0x009C;
    const auto origin = std::chrono::steady_clock::now();
    std::vector<double> at;
    for (size_t start = 0; start <= std::size(pauses); ++start) {
        auto hello = peer.receive(10s);
        ASSERT_TRUE(hello) << "no start " << start + 1;
        at.push_back(testing::secondsSince(origin));
        auto parsed = FakeDTLSPeer::parseClientHello(*hello);
        ASSERT_TRUE(parsed);
        peer.send(peer.serverFlight(*parsed, otherSuite));
    }
    for (size_t i = 0; i < std::size(pauses); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(at[i + 1] - at[i], pauses[i] * 0.95);
    }
    EXPECT_LT(at.back() - at[at.size() - 2], 3.0) << "the pause grew past its bound";
    EXPECT_FALSE(tunnel->dtlsAlive());
}

TEST_F(CSTPTunnelDTLS, DisconnectDuringTheHandshakeStopsTheBringUp) {
    connect();
    ASSERT_TRUE(peer.receive(2s));  // the first ClientHello; the peer stays silent
    write(packetOf(60, 0xB1));      // not up yet: over TLS
    ASSERT_TRUE(waitUntil([&] { return tlsSeen().size() == 1; }));
    tunnel->disconnect();
    std::this_thread::sleep_for(100ms);  // a retransmission already on its way may still land
    while (peer.receive(50ms)) {
    }
    EXPECT_FALSE(peer.receive(600ms)) << "the handshake went on after disconnect";
    EXPECT_FALSE(tunnel->dtlsAlive());
    EXPECT_FALSE(capture.contains("DTLS data channel up"));
}

}  // namespace
}  // namespace tirko
