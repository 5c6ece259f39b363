// The CSTP tunnel with its DTLS data channel: a fake CSTP gateway offers DTLS on a fake DTLS peer.

#include "anyconnect/cstp_tunnel.hpp"

#include "kit/core/async_test.hpp"
#include "kit/anyconnect/fake_cstp_gateway.hpp"
#include "kit/anyconnect/fake_dtls_peer.hpp"
#include "kit/core/virtual_timers.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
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
                  tlsTypes.push_back(frame.type);
                  if (frame.type == 0) tlsPackets.push_back(std::move(frame.payload));
              }
          }) {
        timing.dtlsReplyWindow = 0.2s;
        // The peer answers the channel's dead-peer requests only where a test says so; on real time a
        // slow machine must not send a test's packets over TLS for want of answers.
        timing.dtlsUnansweredLimit = 600s;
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
        if (!tunnel) return;
        tunnel->disconnect();
        // On virtual time a channel up at the disconnect waits for its last answer until the clock
        // is moved; until then it and the tunnel's connection hold each other.
        if (!virtualTime) return;
        EXPECT_TRUE(waitUntil([&] {
            advance(100ms);
            return disconnectFrameSeen();
        })) << "the tunnel did not end";
    }

    // A new tunnel against the gateway and the peer (a test may connect more than one, in turn).
    void connect() {
        const size_t before = gateway.requests().size();
        CSTPTunnel::Options options;
        options.additionalTrustedCAs = {TestPKI::shared().ca.certificatePEM};
        options.timing = timing;
        options.timers = virtualTime;
        SharedTunnelConfig gatewayConfig;
        gatewayConfig.host = "127.0.0.1";
        gatewayConfig.port = gateway.port();
        tunnel = CSTPTunnel::create(loop.executor(), gatewayConfig, "token", options);
        config = runAwait(loop.executor(), tunnel->connect());
        auto requests = gateway.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const std::string name = "X-DTLS-Master-Secret: ";
        auto at = requests.back().find(name) + name.size();
        peer.setMasterSecret(*bytes::fromHex(requests.back().substr(at, 96)));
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

    // Writes the packet and sees it arrive at the gateway over TLS.
    bool sentOverTLS(const Bytes& packet) {
        const size_t before = tlsSeen().size();
        write(packet);
        return waitUntil([&] { return tlsSeen().size() > before; }) && tlsSeen().back() == packet;
    }

    std::vector<Bytes> tlsSeen() {
        std::lock_guard guard(lock);
        return tlsPackets;
    }

    size_t linesWith(std::string_view fragment) {
        auto texts = capture.texts();
        return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
            return t.find(fragment) != std::string::npos;
        }));
    }

    bool disconnectFrameSeen() {
        std::lock_guard guard(lock);
        return std::count(tlsTypes.begin(), tlsTypes.end(), uint8_t{5}) > 0;
    }

    // Runs `work` on the loop's thread, where the channels and the tunnel use the virtual timers.
    template <class F>
    auto onLoop(F work) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        asio::post(loop.executor(), [&task] { task(); });
        return result.get();
    }

    void advance(std::chrono::milliseconds by) {
        onLoop([&] { virtualTime->advance(by); });
    }

    // Waits until the only armed timer is one `pause` away: the pause before the next start.
    ::testing::AssertionResult pauseArmed(std::chrono::milliseconds pause) {
        std::vector<std::chrono::milliseconds> due;
        const bool armed = waitUntil([&] {
            due = onLoop([&] { return virtualTime->dueIn(); });
            return due == std::vector<std::chrono::milliseconds>{pause};
        });
        if (armed) return ::testing::AssertionSuccess();
        std::string seen;
        for (auto d : due) seen += " " + std::to_string(d.count()) + " ms";
        return ::testing::AssertionFailure() << "expected a pause of " << pause.count() << " ms; armed:" << seen;
    }

    // After the pause the next start comes: a new ClientHello, answered so the channel comes up.
    void startAfter(std::chrono::milliseconds pause) {
        ASSERT_TRUE(pauseArmed(pause));
        advance(pause - 1ms);
        ASSERT_FALSE(peer.receive(100ms)) << "a start before the pause was over";
        advance(1ms);
        bringUpDTLS();
    }

    // The gateway ends the channel, and the tunnel has seen it die.
    void endChannel() {
        const size_t before = linesWith("a new channel in");
        peer.send(peer.seal(Bytes{0x05}));
        ASSERT_TRUE(waitUntil([&] { return linesWith("a new channel in") > before; }));
        EXPECT_FALSE(tunnel->dtlsAlive());
    }

    log::Capture capture;
    AnyConnectTiming timing;
    runtime::EngineLoop loop;
    std::mutex lock;
    std::vector<Bytes> tlsPackets;
    std::vector<uint8_t> tlsTypes;  // of every frame the gateway got
    // The DTLS channels' clock for the tests that set it; asio's steady clock otherwise.
    std::shared_ptr<testing::VirtualTimers> virtualTime;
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

// On virtual time: the pauses, the channels' dead-peer timers and how long the gateway answered
// each. keepalive 20 s and dpd 30 s: a probe every 20 s, death past 60 s of silence, and a channel
// counts as one that worked once the gateway has answered its probes for 90 s. Each pause is read
// from the one timer armed after a death, and the next start comes when it is over.
TEST_F(CSTPTunnelDTLS, AChannelThatGoesSilentSoonCountsAsAFailedStart) {
    timing.dtlsRetryPause = 5s;
    timing.dtlsLongestRetryPause = 60s;
    virtualTime = std::make_shared<testing::VirtualTimers>();
    connect();
    bringUpDTLS();

    // Ended by the gateway as soon as they are up: the pause doubles to its bound.
    for (auto pause : {5s, 10s, 20s, 40s, 60s, 60s}) {
        SCOPED_TRACE(pause.count());
        endChannel();
        startAfter(pause);
        ASSERT_FALSE(HasFatalFailure());
    }

    // Answered for 40 s, then not (a path that drops the flow after its first packets), while the
    // gateway's own requests still come: a failed start too, however long the dead-peer limit
    // kept it.
    for (int tick = 1; tick <= 2; ++tick) {
        advance(20s);
        ASSERT_TRUE(peer.answerProbe(2s)) << "probe " << tick;
    }
    for (int tick = 3; tunnel->dtlsAlive(); ++tick) {
        ASSERT_LE(tick, 12) << "no death of silence";
        if (tick <= 6) peer.send(peer.seal(Bytes{0x03}));
        advance(20s);
        while (peer.receive(50ms)) {
        }
    }
    startAfter(60s);
    ASSERT_FALSE(HasFatalFailure());

    // One the gateway answered for 100 s has worked: back to the shortest pause, and the next
    // failure doubles from there.
    for (int tick = 1; tick <= 5; ++tick) {
        advance(20s);
        ASSERT_TRUE(peer.answerProbe(2s)) << "probe " << tick;
    }
    endChannel();
    startAfter(5s);
    ASSERT_FALSE(HasFatalFailure());
    endChannel();
    startAfter(10s);
    ASSERT_FALSE(HasFatalFailure());
    expectOverDTLS(packetOf(100, 0xE1));
}

// On virtual time. While packets flow, a gateway whose last answer is over a second old is asked
// again; once a request has gone two seconds unanswered (a path that cut the flow), packets go over
// TLS instead of into the void, and back over DTLS with the next answer.
TEST_F(CSTPTunnelDTLS, PacketsGoOverTLSWhileTheGatewayLeavesARequestUnanswered) {
    timing.dtlsUnansweredLimit = 2s;
    virtualTime = std::make_shared<testing::VirtualTimers>();
    connect();
    bringUpDTLS();
    // Whether a dead-peer request came among the datagrams now waiting at the peer.
    auto requestCame = [&] {
        bool asked = false;
        while (auto datagram = peer.receive(200ms))
            if (auto records = peer.open(*datagram))
                for (const auto& record : *records) asked = asked || record == Bytes{0x03};
        return asked;
    };

    expectOverDTLS(packetOf(100, 0xF1));
    EXPECT_FALSE(requestCame()) << "asked although the gateway had just answered";
    advance(1500ms);
    write(packetOf(100, 0xF2));
    EXPECT_TRUE(requestCame()) << "not asked with the last answer 1.5 s old";
    advance(1000ms);
    expectOverDTLS(packetOf(100, 0xF3));  // unanswered for 1 s only
    ASSERT_FALSE(HasFatalFailure());
    advance(1001ms);
    EXPECT_TRUE(sentOverTLS(packetOf(100, 0xF4))) << "sent into a flow unanswered for over 2 s";
    EXPECT_TRUE(sentOverTLS(packetOf(100, 0xF5)));
    EXPECT_TRUE(tunnel->dtlsAlive());
    EXPECT_EQ(linesWith("packets go over TLS until it answers"), 1u);

    // The gateway's own requests and packets do not bring the packets back: only an answer does.
    peer.send(peer.seal(Bytes{0x03}));
    peer.send(peer.seal(bytes::fromString(std::string(1, '\0') + "from the gateway")));
    EXPECT_EQ(bytes::toString(runAwait(loop.executor(), tunnel->inbound().pop(), 5s)), "from the gateway");
    EXPECT_TRUE(sentOverTLS(packetOf(100, 0xF6)));
    peer.send(peer.seal(Bytes{0x04}));
    ASSERT_TRUE(waitUntil([&] {
        write(packetOf(100, 0xF7));
        return linesWith("the gateway answers again") == 1;
    }));
    while (peer.receive(200ms)) {  // the last of those went over DTLS
    }
    expectOverDTLS(packetOf(100, 0xF8));
}

// On virtual time, keepalive 20 s and dpd 30 s: a channel has worked once answered for 90 s. One
// channel that dies young may have met an outage, and the next carries packets at once. After two in
// a row the path cuts flows a while after their handshake: the next channels carry packets over TLS
// until the gateway has answered them for 90 s, and one that lived that long ends the trials.
TEST_F(CSTPTunnelDTLS, AfterChannelsDieYoungInARowTheNextCarryPacketsOnceProven) {
    timing.dtlsRetryPause = 5s;
    virtualTime = std::make_shared<testing::VirtualTimers>();
    connect();
    bringUpDTLS();
    endChannel();
    startAfter(5s);
    ASSERT_FALSE(HasFatalFailure());
    expectOverDTLS(packetOf(100, 0xB1));
    EXPECT_EQ(linesWith("died young"), 0u);

    endChannel();
    startAfter(10s);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(linesWith("2 channels in a row died young"), 1u);
    EXPECT_TRUE(sentOverTLS(packetOf(100, 0xB2)));
    for (int tick = 1; tick <= 4; ++tick) {
        advance(20s);
        ASSERT_TRUE(peer.answerProbe(2s)) << "probe " << tick;
    }
    EXPECT_TRUE(sentOverTLS(packetOf(100, 0xB3))) << "answered for 80 s only";
    advance(20s);
    ASSERT_TRUE(peer.answerProbe(2s));
    // Packets written before the answer has been read still go over TLS.
    ASSERT_TRUE(waitUntil([&] {
        write(packetOf(100, 0xB4));
        while (auto datagram = peer.receiveSkippingProbes(100ms))
            if (auto records = peer.open(*datagram); records && !records->empty() && records->front().size() > 1)
                return true;
        return false;
    })) << "still on TLS after 100 s of answers";
    EXPECT_EQ(linesWith("the gateway has answered the channel for 90 s; packets go over DTLS"), 1u);

    endChannel();
    startAfter(5s);
    ASSERT_FALSE(HasFatalFailure());
    expectOverDTLS(packetOf(100, 0xB5));
    EXPECT_EQ(linesWith("died young"), 1u);
}

// On virtual time, keepalive 20 s and dpd 30 s: a probe every 20 s, death past 60 s without an
// answer. The gateway's own requests and packets, which go on arriving on a path that drops only
// ours, do not keep the channel up.
TEST_F(CSTPTunnelDTLS, OnlyAnswersToItsRequestsKeepAChannelUp) {
    virtualTime = std::make_shared<testing::VirtualTimers>();
    connect();
    bringUpDTLS();
    for (int second = 10; second <= 60; second += 10) {
        SCOPED_TRACE(second);
        peer.send(peer.seal(Bytes{0x03}));
        peer.send(peer.seal(bytes::fromString(std::string(1, '\0') + "still here")));
        EXPECT_EQ(bytes::toString(runAwait(loop.executor(), tunnel->inbound().pop(), 5s)), "still here");
        advance(10s);
        EXPECT_TRUE(tunnel->dtlsAlive());
    }
    advance(20s);
    EXPECT_TRUE(waitUntil([&] { return !tunnel->dtlsAlive(); })) << "up 80 s after the last answer";
    EXPECT_EQ(linesWith("DPD timeout"), 1u);
}

// Each dead channel stays with the tunnel (writers may still hold it), but lets go of its buffers:
// a burst sent just before each death grows a channel's outgoing batch to half a megabyte.
TEST_F(CSTPTunnelDTLS, ChannelsThatDiedKeepAFewKiBEach) {
    timing.dtlsRetryPause = 5s;
    timing.dtlsLongestRetryPause = 5s;
    timing.dtlsYoungDeathsBeforeTrial = std::numeric_limits<int>::max();  // every channel takes its burst
    virtualTime = std::make_shared<testing::VirtualTimers>();
    connect();
    bringUpDTLS();
    constexpr size_t deaths = 8;
    for (size_t death = 1; death <= deaths; ++death) {
        SCOPED_TRACE(death);
        // The loop is held while the packets are queued, so they leave in one batch.
        std::promise<void> release;
        auto held = std::make_shared<std::promise<void>>();
        auto holding = held->get_future();
        asio::post(loop.executor(), [&release, held] {
            held->set_value();
            release.get_future().wait();
        });
        holding.wait();
        for (int i = 0; i < 400; ++i) {
            Bytes packet = packetOf(1300, static_cast<uint8_t>(i));
            ASSERT_TRUE(tunnel->tryWritePacket(packet));
        }
        release.set_value();
        onLoop([] {});  // the batch has gone
        while (peer.receive(50ms)) {
        }
        endChannel();
        startAfter(5s);
        ASSERT_FALSE(HasFatalFailure());
    }
    const size_t held = runAwait(loop.executor(), tunnel->retiredDTLSBytes());
    EXPECT_LE(held, deaths * 4096) << held / deaths << " bytes per dead channel";
    expectOverDTLS(packetOf(100, 0xE2));
}

// The run's end waits for the gateway's answer to a last DTLS dead-peer request, so that it has the
// packets sent before, but never longer than half the disconnect limit (the DISCONNECT frame over TLS
// takes the rest): the user's end of a run stays short on a path that lost the answer. On virtual
// time; the answered case needs none of it.
TEST_F(CSTPTunnelDTLS, TheEndWaitsForTheLastDTLSAnswerAtMostHalfTheDisconnectLimit) {
    struct Case {
        const char* name;
        bool answered;
    };
    timing.disconnectSendLimit = 1s;
    virtualTime = std::make_shared<testing::VirtualTimers>();
    connect();
    for (const Case& c : {Case{"answered", true}, Case{"unanswered", false}}) {
        SCOPED_TRACE(c.name);
        if (!c.answered) {  // a second tunnel, against the same gateway and peer
            {
                std::lock_guard guard(lock);
                tlsTypes.clear();
            }
            connect();
            ASSERT_FALSE(HasFatalFailure());
        }
        bringUpDTLS();
        ASSERT_FALSE(HasFatalFailure());
        tunnel->disconnect();
        auto request = peer.receive(2s);
        ASSERT_TRUE(request) << "no last dead-peer request";
        ASSERT_EQ(peer.open(*request), std::vector<Bytes>{Bytes{0x03}});
        if (c.answered) {
            peer.send(peer.seal(Bytes{0x04}));
            EXPECT_TRUE(waitUntil([&] { return disconnectFrameSeen(); })) << "no DISCONNECT after the answer";
            continue;
        }
        EXPECT_FALSE(waitUntil([&] { return disconnectFrameSeen(); }, 300ms)) << "the end did not wait";
        advance(499ms);
        EXPECT_FALSE(waitUntil([&] { return disconnectFrameSeen(); }, 300ms)) << "the end did not wait";
        advance(1ms);
        EXPECT_TRUE(waitUntil([&] { return disconnectFrameSeen(); })) << "no DISCONNECT half the limit on";
    }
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
