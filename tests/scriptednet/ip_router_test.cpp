#include "scriptednet/ip_router.hpp"

#include "runtime/async_queue.hpp"
#include "runtime/timeout.hpp"
#include "scriptednet/tcp_packet.hpp"
#include "scriptednet/tcp_peer.hpp"
#include "kit/core/virtual_timers.hpp"
#include "support/log.hpp"

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// (runtime.hpp, rule 7)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::SentSegment;
using testing::VirtualTimers;

constexpr uint32_t localIP = 0x0A0A0002;   // 10.10.0.2
constexpr uint32_t remoteIP = 0xC0A80105;  // 192.168.1.5
constexpr uint32_t otherIP = 0x0A0A0003;
constexpr uint32_t ourISS = 1000;
constexpr uint32_t peerISS = 70000;

// The tunnel as a queue of inbound results and a list of written packets.
class FakeTransport : public PacketTransport {
public:
    asio::awaitable<std::optional<Bytes>> readPacket() override {
        auto pop = inbound->pop();
        co_return co_await std::move(pop);
    }
    std::optional<Bytes> tryReadPacket() override {
        if (!burstReads) return std::nullopt;
        auto next = inbound->tryPop();
        return next ? *next : std::nullopt;
    }
    asio::awaitable<void> writePacket(Bytes packet) override {
        if (holdWrites) {
            auto wait = suspendOnce<void>([this](std::shared_ptr<ResumeOnce<void>> once) { held.push_back(once); });
            co_await std::move(wait);
        }
        // Like an engine: once closed, nothing more goes out.
        if (closes > 0) throw std::runtime_error("Not connected");
        written.push_back(std::move(packet));
    }
    void close() override { ++closes; }

    // Held writes wait, as behind an engine's full send backlog, until they are let go.
    void letGo() {
        holdWrites = false;
        for (auto& write : std::exchange(held, {})) write->resume();
    }

    std::shared_ptr<runtime::AsyncQueue<std::optional<Bytes>>> inbound =
        std::make_shared<runtime::AsyncQueue<std::optional<Bytes>>>(
            std::make_exception_ptr(std::runtime_error("read cancelled")));
    std::vector<Bytes> written;
    int closes = 0;
    bool holdWrites = false;
    bool burstReads = true;  // what waits is handed over without a wait, as an engine's queue does
    std::vector<std::shared_ptr<ResumeOnce<void>>> held;
};

Bytes peerPacket(uint16_t localPort, uint32_t sequence, uint32_t ack, TCPFlags flags, std::string_view payload = {},
                 uint32_t from = remoteIP, uint32_t to = localIP, uint16_t remotePort = 80) {
    Bytes data = bytes::fromString(payload);
    return buildTCPPacket(from, to, remotePort, localPort, sequence, ack, flags, 65535, data,
                          flags.contains(TCPFlags::SYN) ? std::optional<uint16_t>(1460) : std::nullopt, 7);
}

struct Recorder {
    int established = 0;
    std::string received;
    int endsOfStream = 0;
    std::vector<std::string> closes;  // "" for a clean close
};

class IPRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        IPRouterOptions options;
        options.timers = timers;
        options.initialSequenceNumber = [] { return ourISS; };
        options.firstPort = [] { return IPRouter::firstEphemeralPort; };
        router = IPRouter::create(io.get_executor(), transport, localIP, options);
        router->start();
        drain();
    }
    void TearDown() override {
        onQueue([&] { router->stop(); });
    }

    void drain() {
        io.restart();
        io.poll();
    }
    template <class F>
    void onQueue(F work) {
        asio::post(router->queue(), work);
        drain();
    }
    void deliver(Bytes packet) {
        transport->inbound->push(std::move(packet));
        drain();
    }

    std::shared_ptr<UserspaceTCPConnection> open(Recorder& recorder, uint16_t remotePort = 80) {
        std::shared_ptr<UserspaceTCPConnection> connection;
        onQueue([&] {
            connection = router->openConnection(
                remoteIP, remotePort, [&recorder] { ++recorder.established; },
                [&recorder](std::span<const uint8_t> bytes) {
                    if (bytes.empty())
                        ++recorder.endsOfStream;
                    else
                        recorder.received.append(bytes.begin(), bytes.end());
                },
                [&recorder](const std::optional<Error>& error) {
                    recorder.closes.push_back(error ? error->description() : "");
                });
        });
        return connection;
    }

    // Every packet written since the last call, parsed.
    std::vector<SentSegment> sent() {
        std::vector<SentSegment> result;
        for (const auto& packet : std::exchange(transport->written, {}))
            if (auto parsed = testing::parseSent(packet)) result.push_back(std::move(*parsed));
        return result;
    }

    // Outlive the router: its handlers write into them until it stops.
    std::array<Recorder, 4> recorders;
    asio::io_context io;
    std::shared_ptr<VirtualTimers> timers = std::make_shared<VirtualTimers>();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<IPRouter> router;
};

TEST_F(IPRouterTest, DropsWhatIsNotTCPForItsOwnAddress) {
    Bytes udp = peerPacket(49152, 1, 1, TCPFlags::SYN | TCPFlags::ACK);
    udp[9] = 17;
    Bytes truncatedTCP = peerPacket(49152, 1, 1, TCPFlags::ACK);
    truncatedTCP.resize(30);
    truncatedTCP[2] = 0;
    truncatedTCP[3] = 30;
    struct Case {
        const char* name;
        Bytes packet;
    };
    std::vector<Case> cases = {
        {"another inner address", peerPacket(49152, 1, 1, TCPFlags::SYN | TCPFlags::ACK, {}, remoteIP, otherIP)},
        {"UDP", udp},
        {"garbage", Bytes{0x45, 0x00, 0x01}},
        {"IPv6", Bytes(40, 0x60)},
        {"segment that does not parse", truncatedTCP},
    };
    Recorder& recorder = recorders[0];
    auto connection = open(recorder);
    sent();  // the SYN
    for (const auto& c : cases) {
        deliver(c.packet);
        EXPECT_TRUE(transport->written.empty()) << c.name;
    }
    EXPECT_EQ(recorder.established, 0);
    EXPECT_TRUE(recorder.closes.empty());
    EXPECT_EQ(connection->state(), TCPState::synSent);
}

// Segments that arrived together are one burst: past the connection's first segments, the burst is
// acknowledged once at its end instead of every second segment, as a receiver that coalesces what
// arrives together does; out of order, a segment is still answered at once. A transport that hands
// packets over one read at a time keeps the ACK for every second segment.
TEST_F(IPRouterTest, AcknowledgesABurstOnceAtItsEnd) {
    for (bool bursts : {true, false}) {
        if (!bursts) {
            TearDown();
            transport = std::make_shared<FakeTransport>();
            SetUp();
        }
        transport->burstReads = bursts;
        Recorder& recorder = recorders[bursts ? 0 : 1];
        auto connection = open(recorder);
        const uint16_t port = connection->localPort();
        deliver(peerPacket(port, peerISS, ourISS + 1, TCPFlags::SYN | TCPFlags::ACK));
        ASSERT_EQ(connection->state(), TCPState::established);
        uint32_t next = peerISS + 1;
        auto segment = [&](uint32_t at) {
            return peerPacket(port, at, ourISS + 1, TCPFlags::ACK, std::string(100, 'x'));
        };
        for (int i = 0; i < UserspaceTCPConnection::quickAcks; ++i, next += 100) deliver(segment(next));
        sent();

        for (int i = 0; i < 6; ++i, next += 100) transport->inbound->push(segment(next));
        drain();
        auto acks = sent();
        if (bursts) {
            ASSERT_EQ(acks.size(), 1u);
            EXPECT_EQ(acks[0].segment.ackNumber, next);
        } else {
            ASSERT_EQ(acks.size(), 3u);
            EXPECT_EQ(acks[2].segment.ackNumber, next);
        }
        // A hole in a burst: the segment past it is answered at once with the duplicate.
        transport->inbound->push(segment(next + 100));
        transport->inbound->push(segment(next));
        drain();
        acks = sent();
        ASSERT_GE(acks.size(), 1u) << bursts;
        EXPECT_EQ(acks[0].segment.ackNumber, next) << "the duplicate, before the hole is filled";
        EXPECT_EQ(acks.back().segment.ackNumber, next + 200) << "the filled hole";
        EXPECT_EQ(recorder.received.size(), (UserspaceTCPConnection::quickAcks + 8) * 100u);
    }
}

// A packet damaged on the way is dropped as a lost one: its bytes never reach the stream, it gets
// no answer (not even the reset of a stray), and the same packet intact is taken afterwards. Each
// drop is counted at debug level.
TEST_F(IPRouterTest, DropsPacketsWhoseChecksumIsWrong) {
    log::Capture capture;
    Recorder& recorder = recorders[0];
    auto connection = open(recorder);
    deliver(peerPacket(49152, peerISS, ourISS + 1, TCPFlags::SYN | TCPFlags::ACK));
    ASSERT_EQ(connection->state(), TCPState::established);
    sent();

    const Bytes data = peerPacket(49152, peerISS + 1, ourISS + 1, TCPFlags::ACK | TCPFlags::PSH, "hello");
    const Bytes stray = peerPacket(50000, 5, 6, TCPFlags::SYN | TCPFlags::ACK);
    auto changed = [](Bytes packet, size_t at, uint8_t flip) {
        packet[at] ^= flip;
        return packet;
    };
    struct Case {
        const char* name;
        Bytes packet;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"a payload byte", changed(data, data.size() - 1, 0x20), "TCP"},
        {"the sequence number", changed(data, 27, 0x01), "TCP"},
        {"the TCP checksum itself", changed(data, 36, 0x80), "TCP"},
        {"the time to live", changed(data, 8, 0x01), "IPv4 header"},
        {"a stray's acknowledgement", changed(stray, 31, 0x04), "TCP"},
    };
    for (const auto& c : cases) {
        deliver(c.packet);
        EXPECT_TRUE(transport->written.empty()) << c.name;
        EXPECT_EQ(recorder.received, "") << c.name;
    }
    EXPECT_EQ(connection->rcvNxt(), peerISS + 1);
    auto lines = capture.texts("com.quenbrook.tirko.ScriptedNet.IPRouter");
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(lines[i], "dropped a packet from 192.168.1.5 with a bad " + std::string(cases[i].logged) +
                                " checksum (" + std::to_string(i + 1) + " so far)");

    deliver(data);
    EXPECT_EQ(recorder.received, "hello");
    deliver(stray);
    ASSERT_EQ(sent().size(), 2u) << "the acknowledgement of the data, then the stray's reset";
}

TEST_F(IPRouterTest, AnswersSegmentsOfNoConnectionWithAResetButNotResets) {
    deliver(peerPacket(50000, 12345, 0xDEADBEEF, TCPFlags::SYN | TCPFlags::ACK));
    auto reset = sent();
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].ip.source, localIP);
    EXPECT_EQ(reset[0].ip.destination, remoteIP);
    EXPECT_EQ(reset[0].segment.sourcePort, 50000);
    EXPECT_EQ(reset[0].segment.destinationPort, 80);
    EXPECT_EQ(reset[0].segment.flags, TCPFlags::RST);
    EXPECT_EQ(reset[0].segment.sequenceNumber, 0xDEADBEEFu);
    EXPECT_EQ(reset[0].segment.ackNumber, 0u);
    EXPECT_EQ(reset[0].segment.window, 0);
    EXPECT_TRUE(reset[0].segment.payload.empty());

    deliver(peerPacket(50000, 12345, 0, TCPFlags::RST));
    deliver(peerPacket(50000, 12345, 99, TCPFlags::RST | TCPFlags::ACK));
    EXPECT_TRUE(sent().empty());
}

TEST_F(IPRouterTest, CarriesAConnectionThroughHandshakeDataAndClose) {
    Recorder& recorder = recorders[0];
    auto connection = open(recorder);
    auto syn = sent();
    ASSERT_EQ(syn.size(), 1u);
    EXPECT_EQ(syn[0].ip.source, localIP);
    EXPECT_EQ(syn[0].ip.destination, remoteIP);
    EXPECT_EQ(syn[0].segment.sourcePort, IPRouter::firstEphemeralPort);
    EXPECT_EQ(syn[0].segment.destinationPort, 80);
    EXPECT_EQ(syn[0].segment.flags, TCPFlags::SYN);

    deliver(peerPacket(49152, peerISS, ourISS + 1, TCPFlags::SYN | TCPFlags::ACK));
    EXPECT_EQ(recorder.established, 1);
    EXPECT_EQ(connection->state(), TCPState::established);

    // Link padding behind the packet's total length is not stream data.
    Bytes data = peerPacket(49152, peerISS + 1, ourISS + 1, TCPFlags::ACK | TCPFlags::PSH, "hello");
    data.insert(data.end(), {0, 0, 0});
    deliver(data);
    EXPECT_EQ(recorder.received, "hello");

    deliver(peerPacket(49152, peerISS + 6, ourISS + 1, TCPFlags::FIN | TCPFlags::ACK));
    EXPECT_EQ(recorder.endsOfStream, 1);
    sent();
    router->perform([connection] { connection->close(); });
    EXPECT_TRUE(transport->written.empty()) << "perform runs later, on the queue";
    drain();
    auto fin = sent();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_TRUE(fin[0].segment.flags.contains(TCPFlags::FIN));
    deliver(peerPacket(49152, peerISS + 7, ourISS + 2, TCPFlags::ACK));
    EXPECT_EQ(recorder.closes, std::vector<std::string>{""});
    EXPECT_EQ(router->connectionCount(), 0u);

    // The key is gone: a late segment for it is answered with a reset.
    deliver(peerPacket(49152, peerISS + 7, ourISS + 2, TCPFlags::ACK));
    auto late = sent();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].segment.flags, TCPFlags::RST);
}

TEST_F(IPRouterTest, HandsOutEphemeralPortsUpwardWrappingAndSkippingPortsInUse) {
    Recorder &first = recorders[0], &second = recorders[1], &third = recorders[2];
    auto a = open(first);
    auto b = open(second);
    auto c = open(third);
    EXPECT_EQ(a->localPort(), 49152);
    EXPECT_EQ(b->localPort(), 49153);
    EXPECT_EQ(c->localPort(), 49154);
    // Same remote end on all three: the keys differ only by the local port.
    EXPECT_EQ(router->connectionCount(), 3u);

    onQueue([&] { c->abort(std::nullopt); });
    // Run the counter up to 65535 with connections that end at once.
    for (int port = 49155; port <= 65535; ++port) {
        onQueue([&] {
            auto brief = router->openConnection(remoteIP, 80, {}, {}, {});
            EXPECT_EQ(brief->localPort(), port);
            brief->abort(std::nullopt);
        });
    }
    transport->written.clear();
    Recorder& wrapped = recorders[3];
    auto d = open(wrapped);
    EXPECT_EQ(d->localPort(), 49154) << "49152 and 49153 are still in use";
}

// Each run of a command has a router of its own over a tunnel address the gateway often gives again.
// Were every router's first port the same, a run would reuse the last run's four-tuple while the
// server still holds it in TIME_WAIT, and half the time (by the new initial sequence number) the
// server answers the SYN as the old connection's and the connection waits a second for our resend.
TEST(IPRouterPorts, EachRouterStartsItsPortsAtARandomPlaceInTheRange) {
    std::set<uint16_t> firstPorts;
    for (int run = 0; run < 8; ++run) {
        asio::io_context io;
        IPRouterOptions options;
        options.timers = std::make_shared<VirtualTimers>();
        auto router = IPRouter::create(io.get_executor(), std::make_shared<FakeTransport>(), localIP, options);
        std::shared_ptr<UserspaceTCPConnection> first, second;
        asio::post(router->queue(), [&] {
            first = router->openConnection(remoteIP, 80, {}, {}, {});
            second = router->openConnection(remoteIP, 80, {}, {}, {});
        });
        io.poll();
        ASSERT_TRUE(first && second);
        EXPECT_GE(first->localPort(), IPRouter::firstEphemeralPort);
        EXPECT_EQ(second->localPort(), first->localPort() == 65535 ? IPRouter::firstEphemeralPort : first->localPort() + 1);
        firstPorts.insert(first->localPort());
        asio::post(router->queue(), [&] { router->stop(); });
        io.poll();
    }
    EXPECT_GT(firstPorts.size(), 1u);
}

TEST_F(IPRouterTest, StopResetsEveryConnectionOnceAndClosesTheTransport) {
    Recorder &first = recorders[0], &second = recorders[1];
    auto a = open(first, 80);
    auto b = open(second, 443);
    deliver(peerPacket(a->localPort(), peerISS, ourISS + 1, TCPFlags::SYN | TCPFlags::ACK, {}, remoteIP, localIP, 80));
    sent();

    onQueue([&] { router->stop(); });
    auto resets = sent();
    ASSERT_EQ(resets.size(), 2u);
    for (const auto& reset : resets) {
        EXPECT_EQ(reset.segment.flags, TCPFlags::RST | TCPFlags::ACK);
        EXPECT_EQ(reset.segment.window, 65535);
        EXPECT_EQ(reset.segment.sequenceNumber, ourISS + 1);
        const auto& connection = reset.segment.sourcePort == a->localPort() ? a : b;
        EXPECT_EQ(reset.segment.ackNumber, connection->rcvNxt());
    }
    EXPECT_EQ(first.closes, std::vector<std::string>{"Peer reset the connection"});
    EXPECT_EQ(second.closes, std::vector<std::string>{"Peer reset the connection"});
    EXPECT_EQ(router->connectionCount(), 0u);
    EXPECT_EQ(transport->closes, 1);

    // Nothing left to retransmit, and the read loop is over.
    timers->advance(10s);
    drain();
    deliver(peerPacket(a->localPort(), peerISS + 1, ourISS + 1, TCPFlags::ACK));
    EXPECT_TRUE(sent().empty());

    onQueue([&] { router->stop(); });
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(transport->closes, 2);
}

// The end of a run whose engine's writes wait: every connection is closed as reset at once, and
// the caller hears that the resets are written only once they have left, before it closes the
// transport; with nothing waiting it hears at once.
TEST_F(IPRouterTest, ResettingAllConnectionsTellsWhenTheResetsHaveLeft) {
    Recorder &first = recorders[0], &second = recorders[1];
    auto a = open(first, 80);
    open(second, 443);
    deliver(peerPacket(a->localPort(), peerISS, ourISS + 1, TCPFlags::SYN | TCPFlags::ACK, {}, remoteIP, localIP, 80));
    sent();

    transport->holdWrites = true;
    int written = 0;
    onQueue([&] { router->resetConnections([&] { ++written; }); });
    EXPECT_EQ(first.closes, std::vector<std::string>{"Peer reset the connection"});
    EXPECT_EQ(second.closes, std::vector<std::string>{"Peer reset the connection"});
    EXPECT_EQ(router->connectionCount(), 0u);
    EXPECT_EQ(transport->held.size(), 2u);
    EXPECT_EQ(written, 0);

    transport->letGo();
    drain();
    EXPECT_EQ(written, 1);
    auto resets = sent();
    ASSERT_EQ(resets.size(), 2u);
    for (const auto& reset : resets) EXPECT_EQ(reset.segment.flags, TCPFlags::RST | TCPFlags::ACK);

    onQueue([&] { router->resetConnections([&] { ++written; }); });
    EXPECT_EQ(written, 2);
    onQueue([&] { router->stop(); });
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(transport->closes, 1);
}

TEST_F(IPRouterTest, AReadFailureLogsOnceResetsEveryConnectionAndEndsTheLoop) {
    log::Capture capture;
    Recorder &first = recorders[0], &second = recorders[1];
    open(first, 80);
    open(second, 443);
    sent();

    transport->inbound->close(std::runtime_error("tunnel went away"));
    drain();
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.ScriptedNet.IPRouter"),
              std::vector<std::string>{"transport read failed: tunnel went away"});
    auto resets = sent();
    ASSERT_EQ(resets.size(), 2u);
    for (const auto& reset : resets) EXPECT_EQ(reset.segment.flags, TCPFlags::RST | TCPFlags::ACK);
    EXPECT_EQ(first.closes, std::vector<std::string>{"Peer reset the connection"});
    EXPECT_EQ(second.closes, std::vector<std::string>{"Peer reset the connection"});
    EXPECT_EQ(router->connectionCount(), 0u);

    // The router stays usable for new connections; their packets still go to the transport.
    Recorder& later = recorders[3];
    auto c = open(later);
    EXPECT_EQ(c->localPort(), 49154);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(IPRouterTest, AReadFailureAfterStopLogsNothing) {
    log::Capture capture;
    Recorder& recorder = recorders[0];
    open(recorder);
    onQueue([&] { router->stop(); });
    transport->inbound->close(std::runtime_error("late failure"));
    drain();
    EXPECT_TRUE(capture.texts("com.quenbrook.tirko.ScriptedNet.IPRouter").empty());
}

TEST_F(IPRouterTest, StopFromAnotherThreadWaitsForTheQueue) {
    Recorder& recorder = recorders[0];
    open(recorder);
    sent();
    auto work = asio::make_work_guard(io);
    io.restart();
    std::thread runner([this] { io.run(); });
    router->stop();
    EXPECT_EQ(recorder.closes, std::vector<std::string>{"Peer reset the connection"});
    work.reset();
    transport->inbound->close(std::runtime_error("closed"));
    runner.join();
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(transport->closes, 1);
}

TEST_F(IPRouterTest, KeepsReadingAfterAnEmptyRead) {
    transport->inbound->push(std::nullopt);
    drain();
    deliver(peerPacket(50000, 1, 42, TCPFlags::ACK));
    EXPECT_EQ(sent().size(), 1u);
}

}  // namespace
}  // namespace tirko

#pragma GCC diagnostic pop
