// The DTLS data channel against the real gateway of the test bed.

#include "anyconnect/cstp_tunnel.hpp"
#include "model/address.hpp"
#include "kit/core/async_test.hpp"
#include "kit/bed/gateway_bed.hpp"
#include "kit/bed/gateway_tunnel_kit.hpp"
#include "support/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::GatewayBed;
using testing::fileText;
using testing::runAwait;

// Every packet the tunnel receives, collected by one reader task.
struct Received {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Bytes> packets;
    // Why the tunnel's reads ended, if they have.
    std::optional<std::string> ended;

    bool waitFor(const std::function<bool(const Bytes&)>& match, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] {
            return std::any_of(packets.begin(), packets.end(), match);
        });
    }
};

class GatewayDTLS : public testing::GatewayBedTest {
protected:
    void SetUp() override {
        testing::GatewayBedTest::SetUp();
        if (IsSkipped()) return;
        auto gateway = bed();
        if (port) gateway.port = port(bed());
        auto cookie = runAwait(loop.executor(), testing::bedCertificateSignIn(gateway));
        CSTPTunnel::Options options;
        options.additionalTrustedCAs = {fileText(bed().caFile)};
        options.timing = timing;
        tunnel = CSTPTunnel::create(loop.executor(), testing::bedCertificateConfig(gateway), cookie, options);
        network = runAwait(loop.executor(), tunnel->connect());
        source = *parseIPv4(network.ipAddress);
        echoHost = *parseIPv4(bed().echoAddress);
        asio::co_spawn(
            loop.executor(),
            [](std::shared_ptr<CSTPTunnel> t, std::shared_ptr<Received> into) -> asio::awaitable<void> {
                for (;;) {
                    Bytes packet;
                    try {
                        packet = co_await t->inbound().pop();
                    } catch (const std::exception& e) {
                        std::lock_guard guard(into->lock);
                        into->ended = e.what();
                        co_return;
                    } catch (...) {
                        std::lock_guard guard(into->lock);
                        into->ended = "an unknown error";
                        co_return;
                    }
                    std::lock_guard guard(into->lock);
                    into->packets.push_back(std::move(packet));
                    into->changed.notify_all();
                }
            }(tunnel, received),
            asio::detached);
    }

    void TearDown() override {
        if (droppedUDP) GatewayBed::dropUDP(false);
        if (droppedFinish) GatewayBed::dropDTLSFinish(false);
        if (droppedReplies) GatewayBed::dropDTLSReplies("hello", 0);
        if (tunnel) tunnel->disconnect();
    }

    bool waitForDTLS(std::chrono::seconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!tunnel->dtlsAlive()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Whether a log line holding `text` came within `seconds` from `since`.
    bool logged(const std::string& text, std::chrono::steady_clock::time_point since, double seconds) {
        while (!capture.contains(text) && testing::secondsSince(since) < seconds) std::this_thread::sleep_for(100ms);
        return capture.contains(text);
    }

    // Lifts the loss of UDP: the channel comes up within the retry pause and the four windows of a
    // start, and ten echoes from `sequence` on travel over it.
    void expectEchoesBackOnUDP(uint16_t sequence) {
        GatewayBed::dropUDP(false);
        droppedUDP = false;
        const auto limit =
            std::chrono::duration_cast<std::chrono::seconds>(timing.dtlsRetryPause + 15 * timing.dtlsReplyWindow);
        ASSERT_TRUE(waitForDTLS(limit)) << "the channel did not come up once UDP was back";
        const auto before = testing::namespaceCounters(bed().namespaceName);
        for (uint16_t seq = sequence; seq < sequence + 10; ++seq) ASSERT_TRUE(echo(seq)) << "echo " << seq;
        const auto after = testing::namespaceCounters(bed().namespaceName);
        EXPECT_GE(after.udpInDatagrams - before.udpInDatagrams, 10u);
    }

    // One ICMP echo to the inner echo host, answered within the limit.
    bool echo(uint16_t sequence, std::chrono::milliseconds limit = 5s) {
        runAwait(loop.executor(), tunnel->writePacket(testing::icmpEchoPacket(source, echoHost, 0x7D75, sequence)));
        return received->waitFor(
            [&](const Bytes& p) { return testing::isICMPEchoReply(p, source, 0x7D75, sequence); }, limit);
    }

    log::Capture capture;
    AnyConnectTiming timing;
    // The gateway instance to sign in at and connect to; the certificate profile's when empty.
    std::function<uint16_t(const testing::GatewayBedParams&)> port;
    runtime::EngineLoop loop;
    std::shared_ptr<CSTPTunnel> tunnel;
    std::shared_ptr<Received> received = std::make_shared<Received>();
    TunnelNetworkConfig network;
    uint32_t source = 0;
    uint32_t echoHost = 0;
    bool droppedUDP = false;
    bool droppedFinish = false;
    bool droppedReplies = false;
};

TEST_F(GatewayDTLS, ChannelComesUpAndEchoesTravelOverUDP) {
    ASSERT_TRUE(waitForDTLS()) << "the DTLS channel did not come up";
    auto offer = tunnel->pendingDTLSParams();
    ASSERT_TRUE(offer);
    EXPECT_TRUE(capture.contains("DTLS data channel up (cipher AES256-GCM-SHA384, mtu " + std::to_string(offer->mtu) +
                                 ")"));

    const auto before = testing::namespaceCounters(bed().namespaceName);
    constexpr uint16_t echoes = 20;
    for (uint16_t seq = 1; seq <= echoes; ++seq) ASSERT_TRUE(echo(seq)) << "echo " << seq;
    const auto after = testing::namespaceCounters(bed().namespaceName);
    // Each echo and its reply crossed the gateway's UDP socket; TCP saw little beyond its own probes.
    EXPECT_GE(after.udpInDatagrams - before.udpInDatagrams, echoes);
    EXPECT_LT(after.tcpInSegments - before.tcpInSegments, echoes);
}

TEST_F(GatewayDTLS, DroppedUDPEndsTheChannelWithinTheLimitAndTLSCarriesOn) {
    ASSERT_TRUE(waitForDTLS()) << "the DTLS channel did not come up";
    auto offer = tunnel->pendingDTLSParams();
    ASSERT_TRUE(offer);
    const double interval = DTLSConnection::probeInterval(offer->keepalive, offer->dpd, 5.0);
    const double limit = DTLSConnection::silenceLimit(offer->dpd, interval);
    ASSERT_TRUE(echo(1));

    const size_t logMark = GatewayBed::logSize();
    GatewayBed::dropUDP(true);
    droppedUDP = true;
    const auto dropped = std::chrono::steady_clock::now();
    const std::string prefix = "DTLS data channel down: DPD timeout (silent ";
    std::string line;
    while (line.empty() && testing::secondsSince(dropped) < limit + 2 * interval + 5) {
        for (const auto& text : capture.texts())
            if (text.rfind(prefix, 0) == 0) line = text;
        std::this_thread::sleep_for(100ms);
    }
    if (line.empty()) {
        // Which way it went: the channel still up, or the whole tunnel ended quietly.
        std::string ended;
        {
            std::lock_guard guard(received->lock);
            ended = received->ended.value_or("no");
        }
        const std::string gatewayLog = GatewayBed::log(logMark);
        FAIL() << "no DPD death " << limit + 2 * interval + 5 << " s after UDP was dropped; DTLS alive: "
               << tunnel->dtlsAlive() << "; the tunnel's reads ended: " << ended << "\nthe gateway's log since the drop:\n"
               << gatewayLog.substr(gatewayLog.size() > 4000 ? gatewayLog.size() - 4000 : 0);
    }
    EXPECT_FALSE(tunnel->dtlsAlive());
    const int silent = std::stoi(line.substr(prefix.size()));
    EXPECT_GE(silent, static_cast<int>(limit));
    EXPECT_LE(silent, static_cast<int>(limit + interval) + 1);
    EXPECT_TRUE(line.ends_with("s) — falling back to TLS")) << line;

    // UDP stays dark; the echoes now go over TLS.
    const auto before = testing::namespaceCounters(bed().namespaceName);
    for (uint16_t seq = 2; seq <= 4; ++seq) EXPECT_TRUE(echo(seq)) << "echo " << seq << " over TLS";
    const auto after = testing::namespaceCounters(bed().namespaceName);
    EXPECT_GE(after.tcpInSegments - before.tcpInSegments, 3u);
}

// A channel that died in an outage of UDP is started again once the path is back, as a new channel:
// the echoes, which went over TLS meanwhile, move back to UDP within the retry pause and a start.
TEST_F(GatewayDTLS, AChannelThatDiedInAnOutageComesBackAfterIt) {
    ASSERT_TRUE(waitForDTLS()) << "the DTLS channel did not come up";
    auto offer = tunnel->pendingDTLSParams();
    ASSERT_TRUE(offer);
    const double interval = DTLSConnection::probeInterval(offer->keepalive, offer->dpd, 5.0);
    const double limit = DTLSConnection::silenceLimit(offer->dpd, interval);
    ASSERT_TRUE(echo(1));

    GatewayBed::dropUDP(true);
    droppedUDP = true;
    const auto dropped = std::chrono::steady_clock::now();
    ASSERT_TRUE(logged("DTLS data channel down: DPD timeout", dropped, limit + 2 * interval + 5))
        << "the channel did not die in the outage";
    EXPECT_FALSE(tunnel->dtlsAlive());
    ASSERT_TRUE(echo(2)) << "no echo over TLS";
    while (testing::secondsSince(dropped) < 25) std::this_thread::sleep_for(100ms);
    expectEchoesBackOnUDP(3);
}

// A gateway that announces a dead-peer interval of 1 s gets a probe about every second over TLS and
// over DTLS alike (the shortest interval taken is shrunk for the test; without the announcement the
// TLS side would wait 20 s). Counted by size as they arrive at the gateway.
class GatewayDTLSAtABriskPace : public GatewayDTLS {
protected:
    void SetUp() override {
        timing.shortestAnnouncedInterval = 0.5s;
        timing.dtlsMinProbeInterval = 0.5s;
        port = [](const testing::GatewayBedParams& gateway) { return gateway.briskPort; };
        GatewayDTLS::SetUp();
    }
};

TEST_F(GatewayDTLSAtABriskPace, ProbesFollowTheIntervalTheGatewayAnnounces) {
    ASSERT_TRUE(waitForDTLS()) << "the DTLS channel did not come up";
    ASSERT_EQ(bed().briskDPD, 1);
    const auto before = GatewayBed::briskProbes();
    std::this_thread::sleep_for(8s);
    const auto after = GatewayBed::briskProbes();
    EXPECT_GE(after.tls - before.tls, 4u);
    EXPECT_GE(after.dtls - before.dtls, 4u);
}

// The tunnel comes up while every UDP datagram to and from the gateway is lost, so its first DTLS
// start fails after its four ClientHellos.
class GatewayDTLSAfterLostHandshakes : public GatewayDTLS {
protected:
    void SetUp() override {
        if (!GatewayBed::unavailableReason()) {
            GatewayBed::dropUDP(true);
            droppedUDP = true;
        }
        GatewayDTLS::SetUp();
    }
};

// A failed start is tried again later in the session: once UDP is back the channel comes up within
// the first retry pause and a handshake, and the echoes, which went over TLS meanwhile, move to it.
TEST_F(GatewayDTLSAfterLostHandshakes, AFailedStartIsTriedAgainLater) {
    ASSERT_TRUE(echo(1)) << "no echo over TLS";
    logged("DTLS start failed: ", std::chrono::steady_clock::now(), 30);
    EXPECT_FALSE(tunnel->dtlsAlive());
    ASSERT_TRUE(echo(2)) << "no echo over TLS";
    expectEchoesBackOnUDP(3);
}

// The tunnel comes up while the gateway never gets the client's Finished: the client completes its
// side of each DTLS handshake, the gateway does not.
class GatewayDTLSWithoutTheClientsFinished : public GatewayDTLS {
protected:
    void SetUp() override {
        timing.dtlsRetryPause = 1s;
        timing.dtlsLongestRetryPause = 2s;
        if (!GatewayBed::unavailableReason()) {
            GatewayBed::dropDTLSFinish(true);
            droppedFinish = true;
        }
        GatewayDTLS::SetUp();
    }

    size_t replies(uint16_t sequence) {
        std::lock_guard guard(received->lock);
        return static_cast<size_t>(std::count_if(received->packets.begin(), received->packets.end(), [&](const Bytes& p) {
            return testing::isICMPEchoReply(p, source, 0x7D75, sequence);
        }));
    }
};

// Packets never go into a session the gateway does not have: through two failed starts every echo
// is answered over TLS, once and without a stall. Once the Finished gets through, the next start
// brings the channel up and the echoes move to it.
TEST_F(GatewayDTLSWithoutTheClientsFinished, PacketsStayOnTLSUntilTheGatewayAnswers) {
    const std::string failed = "DTLS start failed: DTLS handshake failed: no answer from the gateway under the new keys";
    auto failures = [&] {
        auto texts = capture.texts();
        return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(failed, 0) == 0; });
    };
    const auto connected = std::chrono::steady_clock::now();
    uint16_t seq = 1;
    for (; failures() < 2; ++seq) {
        ASSERT_LT(testing::secondsSince(connected), 60) << "no second failed start";
        ASSERT_TRUE(echo(seq, 3s)) << "echo " << seq << " stalled while the gateway lacked the Finished";
        EXPECT_FALSE(tunnel->dtlsAlive()) << "echo " << seq;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_FALSE(capture.contains("DTLS data channel up"));

    GatewayBed::dropDTLSFinish(false);
    droppedFinish = false;
    // The most the client's own schedule may take: the start under way may have sent its Finished
    // for the last time just before, so it waits out its last window (8 of the first) and fails;
    // then comes the longest pause, and a start that may need all four of its windows (15 of the
    // first). The rest is room for a loaded machine and a sanitizer build; it decides nothing, as a
    // channel that fails to come up here does not come up at all.
    const auto comeUp = std::chrono::duration_cast<std::chrono::seconds>(
        8 * timing.dtlsReplyWindow + timing.dtlsLongestRetryPause + 15 * timing.dtlsReplyWindow);
    ASSERT_TRUE(waitForDTLS(comeUp + 15s)) << "the channel did not come up once the Finished got through";
    const auto before = testing::namespaceCounters(bed().namespaceName);
    const uint16_t last = seq + 10;
    for (; seq < last; ++seq) ASSERT_TRUE(echo(seq)) << "echo " << seq;
    const auto after = testing::namespaceCounters(bed().namespaceName);
    EXPECT_GE(after.udpInDatagrams - before.udpInDatagrams, 10u);
    std::this_thread::sleep_for(200ms);
    for (uint16_t s = 1; s < last; ++s) EXPECT_EQ(replies(s), 1u) << "echo " << s;
}

}  // namespace
// The gateway's DTLS flight comes as three datagrams (ServerHello, ChangeCipherSpec, Finished), and
// the gateway never sends one again, not even for a repeated ClientHello; it takes a ClientHello
// from a new port only some seconds after the last. Whichever of them is lost, the start itself
// recovers within its windows: no failed start, no retry pause, and the echoes move to the channel.
struct LostReply {
    const char* kind;
};

class GatewayDTLSWithALostReply : public GatewayDTLS, public ::testing::WithParamInterface<LostReply> {
protected:
    void SetUp() override {
        if (!GatewayBed::unavailableReason()) {
            GatewayBed::dropDTLSReplies(GetParam().kind, 1);
            droppedReplies = true;
        }
        GatewayDTLS::SetUp();
    }

    std::string logText() {
        std::string text;
        for (const auto& line : capture.texts()) text += line + "\n";
        return text;
    }
};

TEST_P(GatewayDTLSWithALostReply, TheStartRecoversWithoutAPause) {
    // The four windows of one start: 1, 2, 4 and 8 times the first.
    const auto windows = std::chrono::duration_cast<std::chrono::seconds>(15 * timing.dtlsReplyWindow);
    ASSERT_TRUE(waitForDTLS(windows + 3s)) << "the channel did not come up; the log:\n" << logText();
    EXPECT_FALSE(capture.contains("DTLS start failed: ")) << "the start failed and waited for a retry:\n" << logText();
    const auto before = testing::namespaceCounters(bed().namespaceName);
    for (uint16_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(echo(seq)) << "echo " << seq;
    const auto after = testing::namespaceCounters(bed().namespaceName);
    EXPECT_GE(after.udpInDatagrams - before.udpInDatagrams, 5u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GatewayDTLSWithALostReply,
                         ::testing::Values(LostReply{"hello"}, LostReply{"cipher"}, LostReply{"finished"}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace tirko
