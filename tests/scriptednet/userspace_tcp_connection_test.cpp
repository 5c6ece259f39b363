#include "scriptednet/userspace_tcp_connection.hpp"

#include "scriptednet/tcp_peer.hpp"
#include "scriptednet/virtual_path.hpp"
#include "kit/core/virtual_timers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <numeric>
#include <optional>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::RecordingDelegate;
using testing::SentSegment;
using testing::VirtualTimers;

constexpr uint32_t local = 0xC6123202;   // 198.18.50.2
constexpr uint32_t remote = 0xC6123201;  // 198.18.50.1
constexpr uint16_t localPort = 49152;
constexpr uint16_t remotePort = 7007;
constexpr uint32_t peerISN = 5000;

const TCPFlags pshAck = TCPFlags::PSH | TCPFlags::ACK;
const TCPFlags finAck = TCPFlags::FIN | TCPFlags::ACK;
const TCPFlags synAck = TCPFlags::SYN | TCPFlags::ACK;

Bytes counting(size_t length) {
    Bytes b(length);
    for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
}

Bytes slice(const Bytes& b, size_t from, size_t length) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + length));
}

class UserspaceTCP : public ::testing::Test {
protected:
    // Allocated apart from its control block, so that a use after the owner let go is one the
    // address sanitizer sees even while a weak_ptr is left.
    void make(uint32_t isn, size_t receiveQueueLimit = UserspaceTCPConnection::defaultReceiveQueueLimit,
              size_t sendQueueLimit = UserspaceTCPConnection::defaultSendQueueLimit, UserspaceTCPTiming timing = {}) {
        connection = std::shared_ptr<UserspaceTCPConnection>(
            new UserspaceTCPConnection(local, localPort, remote, remotePort, peer, timers, [isn] { return isn; },
                                       timing, receiveQueueLimit, sendQueueLimit));
    }
    void SetUp() override { make(iss); }

    // A segment from the peer to our connection; a SYN offers the MSS of a 1500-byte link.
    TCPSegment segment(TCPFlags flags, uint32_t seq, uint32_t ack, uint16_t window = 65535,
                       std::string_view payload = "") {
        TCPSegment s;
        if (flags.contains(TCPFlags::SYN)) s.mss = 1460;
        s.sourcePort = remotePort;
        s.destinationPort = localPort;
        s.sequenceNumber = seq;
        s.ackNumber = ack;
        s.flags = flags;
        s.window = window;
        s.payload = bytes::fromString(payload);
        return s;
    }
    void feed(TCPFlags flags, uint32_t seq, uint32_t ack, uint16_t window = 65535, std::string_view payload = "") {
        connection->handle(segment(flags, seq, ack, window, payload));
    }

    // connect() and a valid SYN-ACK from the peer's `peerStart`; what was sent is taken.
    void establish(uint16_t window = 65535, uint32_t peerStart = peerISN) {
        connection->connect();
        feed(synAck, peerStart, connection->sndIss() + 1, window);
        ASSERT_EQ(connection->state(), TCPState::established);
        peer->take();
    }

    // As establish(), with the peer's window scaled by 4: 65535 in its field is 1 MiB.
    void establishScaled(bool sackPermitted = false) {
        connection->connect();
        auto answer = segment(synAck, peerISN, iss + 1, 65535);
        answer.windowScale = 4;
        answer.sackPermitted = sackPermitted;
        connection->handle(answer);
        feed(TCPFlags::ACK, peerISN + 1, iss + 1, 65535);
        ASSERT_EQ(connection->sndWnd(), 65535u << 4);
        peer->take();
    }
    // Sent and not yet acknowledged.
    uint32_t flight() const { return connection->sndNxt() - connection->sndUna(); }
    // The first ten segments of a long send acknowledged one by one, each ACK offering `window`:
    // slow start leaves twenty in flight, whatever was sent taken. The bytes acknowledged.
    uint32_t growFlightToTwentySegments(uint16_t window = 65535) {
        uint32_t acked = 0;
        for (int i = 0; i < 10; ++i) {
            acked += 1380;
            feed(TCPFlags::ACK, peerISN + 1, iss + 1 + acked, window);
        }
        peer->take();
        EXPECT_EQ(flight(), 20u * 1380);
        return acked;
    }
    // A fresh connection from `isn` with SACK in use and twenty segments of a long send out: where
    // the flight starts.
    uint32_t sackFlightOfTwenty(uint32_t isn) {
        iss = isn;
        SetUp();
        establishScaled(true);
        connection->send(counting(1 << 20));
        return iss + 1 + growFlightToTwentySegments();
    }
    // The peer's ACK through `through` with `blocks`; what we sent on it.
    std::vector<SentSegment> acknowledgeWithBlocks(uint32_t through, std::vector<SACKBlock> blocks) {
        auto s = segment(TCPFlags::ACK, peerISN + 1, through, 65535);
        s.sackBlocks = std::move(blocks);
        connection->handle(s);
        return peer->take();
    }

    void expectSegment(const SentSegment& s, TCPFlags flags, uint32_t seq, uint32_t ack, const std::string& what) {
        EXPECT_EQ(s.segment.flags, flags) << what;
        EXPECT_EQ(s.segment.sequenceNumber, seq) << what;
        EXPECT_EQ(s.segment.ackNumber, ack) << what;
    }

    // Sequence numbers compare modulo 2^32: SACK recovery is checked from the bottom of the space,
    // past its middle and across the wrap, since a random ISN lands anywhere. The last start puts
    // the wrap inside the flight's twenty-second segment: a recovery that starts below it ends
    // above it.
    static constexpr std::array<uint32_t, 4> sequenceSpaceStarts{1000, 0x90000000, 0xffffff00, 0xffff5631};
    uint32_t iss = 1000;
    VirtualTimers timers;
    std::shared_ptr<RecordingDelegate> peer = std::make_shared<RecordingDelegate>(&timers);
    std::shared_ptr<UserspaceTCPConnection> connection;
};

TEST_F(UserspaceTCP, HandshakeSegments) {
    connection->connect();
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    const auto& syn = sent[0];
    expectSegment(syn, TCPFlags::SYN, iss, 0, "SYN");
    EXPECT_EQ(syn.segment.mss, std::optional<uint16_t>(1380));
    EXPECT_EQ(syn.segment.window, 65535);
    EXPECT_EQ(syn.segment.sourcePort, localPort);
    EXPECT_EQ(syn.segment.destinationPort, remotePort);
    EXPECT_EQ(syn.ip.source, local);
    EXPECT_EQ(syn.ip.destination, remote);
    EXPECT_EQ(syn.ip.identification, 0);
    EXPECT_EQ(connection->state(), TCPState::synSent);
    EXPECT_EQ(connection->sndNxt(), iss + 1);

    connection->handle(segment(synAck, peerISN, iss + 1, 30000, "ignored"));
    sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    expectSegment(sent[0], TCPFlags::ACK, iss + 1, peerISN + 1, "handshake ACK");
    EXPECT_FALSE(sent[0].segment.mss);
    EXPECT_EQ(peer->established, 1);
    EXPECT_TRUE(peer->received.empty());
    EXPECT_EQ(connection->state(), TCPState::established);
    EXPECT_EQ(connection->rcvIrs(), peerISN);
    EXPECT_EQ(connection->sndWnd(), 30000);
}

// No segment we send is larger than the peer's MSS option (RFC 9293: 536 without one), nor than
// our own 1380: a router that clamps the MSS does so for a narrower path that drops larger packets.
// The first flight is ten segments of that size, and resends keep to it too.
TEST_F(UserspaceTCP, SegmentsKeepToThePeersMSS) {
    struct Case {
        const char* what;
        std::optional<uint16_t> peerMSS;
        size_t segment;
    } cases[] = {
        {"no option", std::nullopt, 536},
        {"clamped for a narrower path", 1200, 1200},
        {"larger than ours", 1460, 1380},
        {"ours exactly", 1380, 1380},
        {"absurdly small: a packet per few bytes is refused", 1, 88},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer = std::make_shared<RecordingDelegate>(&timers);
        make(iss);
        connection->connect();
        auto answer = segment(synAck, peerISN, iss + 1, 65535);
        answer.mss = c.peerMSS;
        connection->handle(answer);
        peer->take();
        const Bytes data = counting(20 * 1380);
        connection->send(data);
        auto sent = peer->take();
        ASSERT_EQ(sent.size(), 10u);
        for (size_t i = 0; i < sent.size(); ++i) {
            expectSegment(sent[i], pshAck, iss + 1 + static_cast<uint32_t>(i * c.segment), peerISN + 1, c.what);
            EXPECT_EQ(sent[i].segment.payload.size(), c.segment) << i;
        }
        timers.advance(connection->retransmissionTimeout());
        sent = peer->take();
        ASSERT_FALSE(sent.empty());
        for (const auto& s : sent) expectSegment(s, pshAck, iss + 1, peerISN + 1, "resend");
        for (const auto& s : sent) EXPECT_EQ(s.segment.payload.size(), c.segment) << "resend";
    }
}

// Loss recovery keeps to the peer's MSS too: the new segments that the first duplicates send
// (limited transmit) and the holes that SACK blocks show, which go again a segment at a time.
TEST_F(UserspaceTCP, LossRecoveryKeepsToThePeersMSS) {
    for (std::optional<uint16_t> peerMSS : {std::optional<uint16_t>(1200), std::optional<uint16_t>()}) {
        const uint32_t size = peerMSS.value_or(536);
        SCOPED_TRACE(size);
        peer = std::make_shared<RecordingDelegate>(&timers);
        make(iss);
        connection->connect();
        auto answer = segment(synAck, peerISN, iss + 1, 65535);
        answer.mss = peerMSS;
        answer.sackPermitted = true;
        connection->handle(answer);
        peer->take();
        const Bytes data = counting(40 * size);
        connection->send(data);
        ASSERT_EQ(peer->take().size(), 10u);
        auto at = [&](int n) { return iss + 1 + static_cast<uint32_t>(n) * size; };
        // Of the ten, 0, 4 and 5 are lost; the duplicates tell which of the others the peer holds.
        struct Step {
            const char* what;
            std::vector<SACKBlock> blocks;
            std::vector<int> sent;
        } steps[] = {
            {"first duplicate: a new segment", {{at(1), at(2)}}, {10}},
            {"second duplicate: a new segment", {{at(1), at(3)}}, {11}},
            {"third duplicate: the front again", {{at(1), at(4)}}, {0}},
            {"a hole of two segments", {{at(6), at(10)}, {at(1), at(4)}}, {4, 5}},
        };
        for (const auto& step : steps) {
            auto sent = acknowledgeWithBlocks(at(0), step.blocks);
            ASSERT_EQ(sent.size(), step.sent.size()) << step.what;
            for (size_t k = 0; k < sent.size(); ++k) {
                expectSegment(sent[k], pshAck, at(step.sent[k]), peerISN + 1, step.what);
                EXPECT_EQ(sent[k].segment.payload.size(), size) << step.what;
                EXPECT_EQ(sent[k].segment.payload, slice(data, static_cast<size_t>(step.sent[k]) * size, size))
                    << step.what;
            }
        }
    }
}

TEST_F(UserspaceTCP, UnacceptableAnswerToTheSynResets) {
    struct Case {
        const char* what;
        TCPFlags flags;
        uint32_t ack;
    } cases[] = {
        {"SYN-ACK acknowledging the wrong number", synAck, 1000},
        {"SYN-ACK acknowledging one too many", synAck, 1002},
        {"SYN without ACK", TCPFlags::SYN, 1001},
        {"ACK without SYN", TCPFlags::ACK, 1001},
        {"FIN", finAck, 1001},
    };
    for (const auto& c : cases) {
        peer = std::make_shared<RecordingDelegate>(&timers);
        make(iss);
        connection->connect();
        peer->take();
        feed(c.flags, peerISN, c.ack);
        auto sent = peer->take();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        expectSegment(sent[0], TCPFlags::RST | TCPFlags::ACK, iss + 1, 0, c.what);
        EXPECT_EQ(connection->state(), TCPState::closed) << c.what;
        EXPECT_EQ(peer->closes, std::vector<std::string>{"Peer reset the connection"}) << c.what;
        EXPECT_EQ(peer->established, 0) << c.what;
        timers.advance(20s);
        EXPECT_TRUE(peer->take().empty()) << c.what;
    }
}

// A run's first connection gets the same ports (and often the same inner address) as the last
// run's, which the server may still hold; its answer to our SYN is an ACK of that old connection.
TEST_F(UserspaceTCP, StaleConnectionAnsweringTheSynIsResetAndTheSynRepeated) {
    connection->connect();
    peer->take();
    feed(TCPFlags::ACK, 90000, 77777);
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].segment.flags, TCPFlags::RST);
    EXPECT_EQ(sent[0].segment.sequenceNumber, 77777u);
    EXPECT_EQ(connection->state(), TCPState::synSent);
    EXPECT_TRUE(peer->closes.empty());
    timers.advance(1s);
    sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    expectSegment(sent[0], TCPFlags::SYN, iss, 0, "the SYN again");
    feed(synAck, peerISN, iss + 1);
    EXPECT_EQ(connection->state(), TCPState::established);
    EXPECT_EQ(peer->established, 1);
}

// A reset counts only where the peer's own connection would put it (RFC 9293, RFC 5961): in every
// synchronized state, exactly at the next number we expect. Elsewhere in the window we offer it is
// answered with where we stand (a peer whose data we missed then resets again at that number), and
// outside it is dropped unanswered: otherwise any host of the inner network that knows the remote
// resets our connections blind, a few thousand packets per port. From several of the peer's
// starting numbers, the wrap included.
TEST_F(UserspaceTCP, AResetCountsOnlyAtTheNextNumberWeExpect) {
    // Closed before connect(): nothing happens.
    feed(TCPFlags::RST, 0, 0);
    EXPECT_TRUE(peer->closes.empty());
    EXPECT_TRUE(peer->take().empty());

    enum class Outcome { aborts, answered, dropped };
    struct State {
        TCPState state;
        std::function<void(uint32_t next)> reach;  // from established, the peer's "hello" taken
        uint32_t peerFin;                           // 1 once the peer's FIN is taken
    };
    const State states[] = {
        {TCPState::established, [](uint32_t) {}, 0},
        {TCPState::finWait1, [&](uint32_t) {
             connection->send(counting(10));
             connection->close();
         }, 0},
        {TCPState::finWait2, [&](uint32_t next) {
             connection->close();
             feed(TCPFlags::ACK, next, iss + 2);
         }, 0},
        {TCPState::closing, [&](uint32_t next) {
             connection->close();
             feed(finAck, next, iss + 1);
         }, 1},
        {TCPState::closeWait, [&](uint32_t next) { feed(finAck, next, iss + 1); }, 1},
        {TCPState::lastAck, [&](uint32_t next) {
             feed(finAck, next, iss + 1);
             connection->close();
         }, 1},
    };
    // The window we offer is the field's most: the peer's five bytes are far from filling the queue.
    const uint32_t window = 65535;
    struct Case {
        const char* what;
        int64_t offset;  // from the next number we expect
        TCPFlags flags;
        Outcome outcome;
    } cases[] = {
        {"at the next number", 0, TCPFlags::RST, Outcome::aborts},
        {"at the next number, its acknowledgement of nothing we sent", 0, TCPFlags::RST | TCPFlags::ACK,
         Outcome::aborts},
        {"one past the next number", 1, TCPFlags::RST, Outcome::answered},
        {"at the last number of our window", window - 1, TCPFlags::RST | TCPFlags::ACK, Outcome::answered},
        {"at our window's right edge", window, TCPFlags::RST, Outcome::dropped},
        {"one behind: a byte we took", -1, TCPFlags::RST, Outcome::dropped},
        {"far ahead", 0x40000000, TCPFlags::RST, Outcome::dropped},
        {"far behind", -0x40000000, TCPFlags::RST | TCPFlags::ACK, Outcome::dropped},
    };
    for (uint32_t peerStart : {peerISN, 0x90000000u, 0xffffff00u}) {
        for (const auto& s : states) {
            for (const auto& c : cases) {
                SCOPED_TRACE(::testing::Message() << c.what << ", in " << toString(s.state) << ", the peer from "
                                                  << peerStart);
                peer = std::make_shared<RecordingDelegate>(&timers);
                make(iss);
                establish(65535, peerStart);
                feed(pshAck, peerStart + 1, iss + 1, 65535, "hello");
                s.reach(peerStart + 6);
                ASSERT_EQ(connection->state(), s.state);
                const uint32_t next = peerStart + 6 + s.peerFin;
                const uint32_t ourNext = connection->sndNxt();
                peer->take();

                feed(c.flags, next + static_cast<uint32_t>(c.offset), iss + 0x12345, 65535);
                auto sent = peer->take();
                if (c.outcome == Outcome::aborts) {
                    EXPECT_EQ(connection->state(), TCPState::closed);
                    EXPECT_EQ(peer->closes, std::vector<std::string>{"Peer reset the connection"});
                    EXPECT_TRUE(sent.empty());
                    continue;
                }
                EXPECT_EQ(connection->state(), s.state);
                EXPECT_TRUE(peer->closes.empty());
                if (c.outcome == Outcome::answered) {
                    ASSERT_EQ(sent.size(), 1u);
                    expectSegment(sent[0], TCPFlags::ACK, ourNext, next, "the answer");
                } else {
                    EXPECT_TRUE(sent.empty());
                }
                // The peer's own reset still ends it.
                feed(TCPFlags::RST, next, 0);
                EXPECT_EQ(connection->state(), TCPState::closed);
                EXPECT_EQ(peer->closes, std::vector<std::string>{"Peer reset the connection"});
            }
        }
    }

    // Closed for good: more resets, data and a new connect() do nothing.
    const uint32_t next = 0xffffff00u + 6 + 1;
    feed(TCPFlags::RST | TCPFlags::ACK, next, iss + 1);
    feed(pshAck, next, iss + 1, 65535, "late");
    connection->send(counting(10));
    connection->connect();
    timers.advance(20s);
    EXPECT_EQ(peer->closes.size(), 1u);
    EXPECT_TRUE(peer->take().empty());
    EXPECT_EQ(bytes::toString(peer->received), "hello");
}

// Before the handshake a reset is the peer's only when it acknowledges our SYN; any other is
// dropped and the SYN goes again as if nothing came. Whatever its sequence number: we know none yet.
TEST_F(UserspaceTCP, InSynSentOnlyAResetThatAcknowledgesOurSynCounts) {
    for (uint32_t isn : {1000u, 0xffffffffu}) {
        struct Case {
            const char* what;
            TCPFlags flags;
            uint32_t ack;
            bool aborts;
        } cases[] = {
            {"acknowledging our SYN", TCPFlags::RST | TCPFlags::ACK, isn + 1, true},
            {"with no acknowledgement", TCPFlags::RST, isn + 1, false},
            {"acknowledging short of our SYN", TCPFlags::RST | TCPFlags::ACK, isn, false},
            {"acknowledging past our SYN", TCPFlags::RST | TCPFlags::ACK, isn + 2, false},
            {"acknowledging far off", TCPFlags::RST | TCPFlags::ACK, isn + 0x40000000, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << ", our ISN " << isn);
            iss = isn;
            peer = std::make_shared<RecordingDelegate>(&timers);
            make(iss);
            connection->connect();
            peer->take();
            feed(c.flags, 0x7654321, c.ack, 0);
            EXPECT_TRUE(peer->take().empty());
            if (c.aborts) {
                EXPECT_EQ(connection->state(), TCPState::closed);
                EXPECT_EQ(peer->closes, std::vector<std::string>{"Peer reset the connection"});
                timers.advance(20s);
                EXPECT_TRUE(peer->take().empty());
                continue;
            }
            EXPECT_EQ(connection->state(), TCPState::synSent);
            EXPECT_TRUE(peer->closes.empty());
            timers.advance(1s);
            auto sent = peer->take();
            ASSERT_EQ(sent.size(), 1u);
            expectSegment(sent[0], TCPFlags::SYN, iss, 0, "the SYN again");
            feed(synAck, peerISN, iss + 1);
            EXPECT_EQ(connection->state(), TCPState::established);
            EXPECT_EQ(peer->established, 1);
        }
    }
}

// A flood of resets inside the window must not make us a flood of answers: one per connection each
// half second. The peer's own reset, at the next number, still ends the connection at once.
TEST_F(UserspaceTCP, AnswersToResetsInsideTheWindowAreLimited) {
    establish();
    const uint32_t next = peerISN + 1;
    auto flood = [&] {
        for (uint32_t k = 1; k <= 1000; ++k) feed(TCPFlags::RST, next + k * 13, 0);
        return peer->take().size();
    };
    EXPECT_EQ(flood(), 1u);
    timers.advance(100ms);
    EXPECT_EQ(flood(), 0u);
    timers.advance(400ms);
    EXPECT_EQ(flood(), 1u) << "half a second after the first answer";
    // A segment acknowledging what we never sent is answered the same way, and shares the limit.
    feed(pshAck, next, iss + 2, 65535, "forged");
    EXPECT_TRUE(peer->take().empty());
    timers.advance(500ms);
    feed(pshAck, next, iss + 2, 65535, "forged");
    EXPECT_EQ(peer->take().size(), 1u);
    EXPECT_TRUE(peer->received.empty());
    EXPECT_EQ(connection->state(), TCPState::established);

    feed(TCPFlags::RST, next, 0);
    EXPECT_EQ(connection->state(), TCPState::closed);
    EXPECT_EQ(peer->closes, std::vector<std::string>{"Peer reset the connection"});
}

// A segment whose acknowledgement lies past what we sent, or behind every window the peer ever
// offered, comes from no connection of the peer's: answered with where we stand and dropped, its
// payload and FIN unread (RFC 9293, RFC 5961). One without an acknowledgement is dropped unanswered.
// A blind injector then needs both numbers right. A late acknowledgement within reach still
// carries its data, and the genuine segment after a dropped one is taken whole.
TEST_F(UserspaceTCP, ASegmentAcknowledgingWhatWeNeverSentIsAnsweredAndDropped) {
    enum class Outcome { taken, answered, dropped };
    struct Case {
        const char* what;
        TCPFlags flags;
        int64_t ack;  // from what we sent
        Outcome outcome;
    } cases[] = {
        {"one past what we sent", pshAck, 1, Outcome::answered},
        {"far past what we sent", pshAck, 0x40000000, Outcome::answered},
        {"one past, with a FIN", pshAck | TCPFlags::FIN, 1, Outcome::answered},
        {"behind every window the peer offered", pshAck, -0x40000000, Outcome::answered},
        {"with no acknowledgement", TCPFlags::PSH, 0, Outcome::dropped},
        {"with a FIN and no acknowledgement", TCPFlags::PSH | TCPFlags::FIN, 0, Outcome::dropped},
        {"acknowledging all we sent", pshAck, 0, Outcome::taken},
        {"acknowledging a window's worth behind the front", pshAck, -65535, Outcome::taken},
    };
    // With data in flight, and with everything taken, our FIN included.
    for (bool inFlight : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << (inFlight ? ", data in flight" : ", in finWait2"));
            peer = std::make_shared<RecordingDelegate>(&timers);
            make(iss);
            establish();
            // 100 KB taken over, so that the front is well past our ISN.
            for (int i = 0; i < 10; ++i) {
                connection->send(counting(10000));
                feed(TCPFlags::ACK, peerISN + 1, connection->sndNxt());
            }
            const uint32_t front = connection->sndUna();
            ASSERT_EQ(front, iss + 1 + 100000);
            if (inFlight) {
                connection->send(counting(1000));
            } else {
                connection->close();
                feed(TCPFlags::ACK, peerISN + 1, front + 1);
            }
            const TCPState state = inFlight ? TCPState::established : TCPState::finWait2;
            ASSERT_EQ(connection->state(), state);
            const uint32_t sentTo = connection->sndNxt();
            peer->take();
            peer->received.clear();

            feed(c.flags, peerISN + 1, sentTo + static_cast<uint32_t>(c.ack), 65535, "payload");
            auto sent = peer->take();
            if (c.outcome == Outcome::taken) {
                EXPECT_EQ(bytes::toString(peer->received), "payload");
                EXPECT_EQ(connection->rcvNxt(), peerISN + 1 + 7);
                continue;
            }
            EXPECT_TRUE(peer->received.empty());
            EXPECT_EQ(peer->endsOfStream, 0);
            EXPECT_EQ(connection->rcvNxt(), peerISN + 1);
            EXPECT_EQ(connection->sndUna(), inFlight ? front : front + 1);
            EXPECT_EQ(connection->state(), state);
            EXPECT_TRUE(peer->closes.empty());
            if (c.outcome == Outcome::answered) {
                ASSERT_EQ(sent.size(), 1u);
                expectSegment(sent[0], TCPFlags::ACK, sentTo, peerISN + 1, "the answer");
                EXPECT_TRUE(sent[0].segment.payload.empty());
            } else {
                EXPECT_TRUE(sent.empty());
            }
            feed(pshAck, peerISN + 1, sentTo, 65535, "payload");
            EXPECT_EQ(bytes::toString(peer->received), "payload");
        }
    }
}

TEST_F(UserspaceTCP, PeerWindowLimitsWhatIsInFlight) {
    establish(2000);
    auto data = counting(5000);
    connection->send(data);
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 2u);
    expectSegment(sent[0], pshAck, iss + 1, peerISN + 1, "first chunk");
    EXPECT_EQ(sent[0].segment.payload, slice(data, 0, 1380));
    expectSegment(sent[1], pshAck, iss + 1 + 1380, peerISN + 1, "second chunk");
    EXPECT_EQ(sent[1].segment.payload, slice(data, 1380, 620));
    connection->send({});
    connection->close();  // the FIN waits behind the unsent bytes
    EXPECT_TRUE(peer->take().empty());

    // A partial acknowledgement opens only what it frees.
    feed(TCPFlags::ACK, peerISN + 1, iss + 1 + 1380, 2000);
    sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    expectSegment(sent[0], pshAck, iss + 1 + 2000, peerISN + 1, "after the partial ACK");
    EXPECT_EQ(sent[0].segment.payload, slice(data, 2000, 1380));

    feed(TCPFlags::ACK, peerISN + 1, iss + 1 + 3380, 65535);
    sent = peer->take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].segment.payload, slice(data, 3380, 1380));
    EXPECT_EQ(sent[1].segment.payload, slice(data, 4760, 240));
    // The FIN follows right behind the last data, without waiting for acknowledgements.
    expectSegment(sent[2], finAck, iss + 1 + 5000, peerISN + 1, "FIN behind the data");
    EXPECT_EQ(connection->state(), TCPState::finWait1);
}

TEST_F(UserspaceTCP, PayloadWithFinThenOurCloseFromCloseWait) {
    establish();
    std::string hundred(100, 'x');
    feed(finAck | TCPFlags::PSH, peerISN + 1, iss + 1, 65535, hundred);
    EXPECT_EQ(bytes::toString(peer->received), hundred);
    EXPECT_EQ(peer->endsOfStream, 1);
    EXPECT_EQ(connection->rcvNxt(), peerISN + 1 + 101);
    EXPECT_EQ(connection->state(), TCPState::closeWait);
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 2u);
    expectSegment(sent[0], TCPFlags::ACK, iss + 1, peerISN + 101, "ACK of the payload");
    expectSegment(sent[1], TCPFlags::ACK, iss + 1, peerISN + 102, "ACK of the FIN");

    // Our direction is still open.
    connection->send(bytes::fromString("bye"));
    connection->close();
    sent = peer->take();
    ASSERT_EQ(sent.size(), 2u);
    expectSegment(sent[0], pshAck, iss + 1, peerISN + 102, "data in closeWait");
    EXPECT_EQ(sent[0].text(), "bye");
    expectSegment(sent[1], finAck, iss + 4, peerISN + 102, "FIN in closeWait");
    EXPECT_EQ(connection->state(), TCPState::lastAck);
    connection->send(bytes::fromString("dropped"));
    EXPECT_TRUE(peer->take().empty());

    feed(TCPFlags::ACK, peerISN + 102, iss + 4, 65535);  // the data only
    EXPECT_EQ(connection->state(), TCPState::lastAck);
    feed(TCPFlags::ACK, peerISN + 102, iss + 5, 65535);
    EXPECT_EQ(connection->state(), TCPState::closed);
    EXPECT_EQ(peer->closes, std::vector<std::string>{""});
    timers.advance(20s);
    EXPECT_TRUE(peer->take().empty());
}

// An owner that answers the end of the peer's stream at once, from inside the report, must meet
// closeWait: its reply and FIN then wait for their acknowledgement like any others.
TEST_F(UserspaceTCP, ReplyToTheEndOfStreamFromInsideTheReport) {
    establish();
    std::vector<TCPState> seen;
    peer->onReceive = [&seen](UserspaceTCPConnection& c) {
        seen.push_back(c.state());
        c.send(bytes::fromString("reply"));
        c.close();
    };
    feed(finAck, peerISN + 1, iss + 1);
    EXPECT_EQ(seen, std::vector<TCPState>{TCPState::closeWait});
    EXPECT_EQ(connection->state(), TCPState::lastAck);
    EXPECT_TRUE(peer->closes.empty());
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 3u);
    expectSegment(sent[0], TCPFlags::ACK, iss + 1, peerISN + 2, "ACK of the FIN");
    expectSegment(sent[1], pshAck, iss + 1, peerISN + 2, "reply");
    expectSegment(sent[2], finAck, iss + 6, peerISN + 2, "our FIN");

    timers.advance(connection->retransmissionTimeout());
    EXPECT_EQ(peer->take().size(), 1u);  // the reply again: nothing was given up
    feed(TCPFlags::ACK, peerISN + 2, iss + 7);
    EXPECT_EQ(peer->closes, std::vector<std::string>{""});
}

// Segments ahead of a hole wait, within the window we advertise, and go on in order once the hole
// is filled; every early or old one is answered with an ACK for what we have.
TEST_F(UserspaceTCP, SegmentsAheadOfAHoleWaitUntilItIsFilled) {
    establish();
    const uint32_t base = peerISN + 1;
    struct Case {
        const char* what;
        uint32_t seq;
        std::string_view payload;
        TCPFlags flags;
        size_t waiting;  // bytes waiting afterwards
    } early[] = {
        {"ahead of the hole", base + 4, "bbbb", pshAck, 4},
        {"further ahead, with the FIN", base + 12, "dddd", finAck | TCPFlags::PSH, 8},
        {"the same again", base + 4, "bbbb", pshAck, 8},
        {"overlapping two that wait", base + 6, "bbccccdd", pshAck, 12},
        {"behind what we have", base - 3, "old", pshAck, 12},
        {"past the window", base + 65535, "far", pshAck, 12},
    };
    for (const auto& c : early) {
        feed(c.flags, c.seq, iss + 1, 65535, c.payload);
        auto sent = peer->take();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        expectSegment(sent[0], TCPFlags::ACK, iss + 1, base, c.what);
        EXPECT_EQ(connection->outOfOrderBytes(), c.waiting) << c.what;
        EXPECT_TRUE(peer->received.empty()) << c.what;
        EXPECT_EQ(peer->endsOfStream, 0) << c.what;
    }

    // The hole filled: everything follows in order, the FIN with it, under one ACK for the data.
    feed(pshAck, base, iss + 1, 65535, "aaaa");
    EXPECT_EQ(bytes::toString(peer->received), "aaaabbbbccccdddd");
    EXPECT_EQ(peer->endsOfStream, 1);
    EXPECT_EQ(connection->state(), TCPState::closeWait);
    EXPECT_EQ(connection->rcvNxt(), base + 17);
    EXPECT_EQ(connection->outOfOrderBytes(), 0u);
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 2u);
    expectSegment(sent[0], TCPFlags::ACK, iss + 1, base + 16, "ACK of the data");
    expectSegment(sent[1], TCPFlags::ACK, iss + 1, base + 17, "ACK of the FIN");
}

// Our SYN offers selective acknowledgement; when the peer's SYN-ACK takes it up, every ACK while
// segments wait ahead of a hole says which (at most four blocks, the one holding the segment that
// made the ACK first), so the peer resends only the holes. Segments with payload carry none.
TEST_F(UserspaceTCP, SegmentsAheadOfAHoleAreReportedInSackBlocks) {
    connection->connect();
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].segment.sackPermitted);
    auto synAckSegment = segment(synAck, peerISN, iss + 1);
    synAckSegment.sackPermitted = true;
    connection->handle(synAckSegment);
    ASSERT_TRUE(connection->sackPermitted());
    EXPECT_TRUE(peer->take()[0].segment.sackBlocks.empty());

    const uint32_t base = peerISN + 1;
    struct Case {
        const char* what;
        uint32_t seq;
        std::string_view payload;
        std::vector<SACKBlock> blocks;
    } steps[] = {
        {"ahead of the hole", base + 10, "bbbb", {{base + 10, base + 14}}},
        {"further ahead", base + 20, "dd", {{base + 20, base + 22}, {base + 10, base + 14}}},
        {"joining the first", base + 14, "cc", {{base + 10, base + 16}, {base + 20, base + 22}}},
        {"a third", base + 30, "ee", {{base + 30, base + 32}, {base + 10, base + 16}, {base + 20, base + 22}}},
        {"a fourth", base + 40, "ff",
         {{base + 40, base + 42}, {base + 10, base + 16}, {base + 20, base + 22}, {base + 30, base + 32}}},
        {"a fifth: the highest but the latest is left out", base + 50, "gg",
         {{base + 50, base + 52}, {base + 10, base + 16}, {base + 20, base + 22}, {base + 30, base + 32}}},
        {"a repeat of one that waits", base + 20, "dd",
         {{base + 20, base + 22}, {base + 10, base + 16}, {base + 30, base + 32}, {base + 40, base + 42}}},
        {"the first hole filled", base, "aaaaaaaaaa",
         {{base + 20, base + 22}, {base + 30, base + 32}, {base + 40, base + 42}, {base + 50, base + 52}}},
    };
    for (const auto& c : steps) {
        feed(pshAck, c.seq, iss + 1, 65535, c.payload);
        sent = peer->take();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].segment.sackBlocks, c.blocks) << c.what;
    }
    EXPECT_EQ(connection->rcvNxt(), base + 16);

    connection->send(counting(10));
    sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].segment.sackBlocks.empty()) << "on a segment with payload";

    // Every hole filled: no blocks.
    feed(pshAck, base + 16, iss + 1, 65535, "dddd");
    feed(pshAck, base + 22, iss + 1, 65535, "eeeeeeee");
    feed(pshAck, base + 32, iss + 1, 65535, "ffffffff");
    feed(pshAck, base + 42, iss + 1, 65535, "gggggggg");
    sent = peer->take();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(sent.back().segment.sackBlocks.empty());
    expectSegment(sent.back(), TCPFlags::ACK, iss + 11, base + 52, "the last ACK");

    // A peer that did not permit it hears no blocks.
    make(iss);
    establish();
    EXPECT_FALSE(connection->sackPermitted());
    feed(pshAck, base + 10, iss + 1, 65535, "bbbb");
    sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].segment.sackBlocks.empty());
}

// A resend that starts before what we have (the peer cut its segments differently) gives only its
// new bytes.
TEST_F(UserspaceTCP, OverlappingResendGivesOnlyItsNewBytes) {
    establish();
    feed(pshAck, peerISN + 1, iss + 1, 65535, "first");
    feed(pshAck, peerISN + 4, iss + 1, 65535, "stsecond");
    EXPECT_EQ(bytes::toString(peer->received), "firstsecond");
    EXPECT_EQ(connection->rcvNxt(), peerISN + 12);
}

// A FIN rides on data that passes the window we advertise: what lies past the window is not
// taken, and the FIN, behind it, is not either. The stream ends only once the rest has come.
TEST_F(UserspaceTCP, AFinBehindDataCutAtOurWindowDoesNotEndTheStream) {
    struct Case {
        const char* what;
        uint32_t hole;  // bytes missing before the segment
    } cases[] = {{"in order", 0}, {"ahead of a hole", 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer = std::make_shared<RecordingDelegate>(&timers);
        peer->consumeAtOnce = false;
        make(iss, 4096);
        establish();
        const std::string stream(5000 + c.hole, 'x');
        feed(finAck | TCPFlags::PSH, peerISN + 1 + c.hole, iss + 1, 65535, std::string_view(stream).substr(c.hole));
        if (c.hole > 0) feed(pshAck, peerISN + 1, iss + 1, 65535, std::string_view(stream).substr(0, c.hole));
        EXPECT_EQ(peer->received.size(), 4096u);
        EXPECT_EQ(peer->endsOfStream, 0);
        EXPECT_EQ(connection->state(), TCPState::established);
        EXPECT_EQ(connection->rcvNxt(), peerISN + 1 + 4096);
        connection->consumed(4096);
        feed(finAck | TCPFlags::PSH, peerISN + 1 + 4096, iss + 1, 65535, std::string_view(stream).substr(4096));
        EXPECT_EQ(bytes::toString(peer->received), stream);
        EXPECT_EQ(peer->endsOfStream, 1);
        EXPECT_EQ(connection->state(), TCPState::closeWait);
    }
}

TEST_F(UserspaceTCP, CloseBeforeTheHandshakeSendsOneFinAfterIt) {
    connection->connect();
    connection->close();
    connection->close();
    EXPECT_EQ(peer->take().size(), 1u);  // the SYN only
    feed(synAck, peerISN, iss + 1);
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 2u);
    expectSegment(sent[0], TCPFlags::ACK, iss + 1, peerISN + 1, "handshake ACK");
    expectSegment(sent[1], finAck, iss + 1, peerISN + 1, "FIN");
    EXPECT_EQ(connection->state(), TCPState::finWait1);
    connection->close();
    EXPECT_TRUE(peer->take().empty());

    feed(TCPFlags::ACK, peerISN + 1, iss + 2);
    EXPECT_EQ(connection->state(), TCPState::finWait2);
    feed(pshAck, peerISN + 1, iss + 2, 65535, "tail");
    feed(finAck, peerISN + 5, iss + 2);
    EXPECT_EQ(bytes::toString(peer->received), "tail");
    EXPECT_EQ(peer->endsOfStream, 1);
    EXPECT_EQ(connection->state(), TCPState::closed);
    EXPECT_EQ(peer->closes, std::vector<std::string>{""});
    sent = peer->take();
    ASSERT_EQ(sent.size(), 2u);
    expectSegment(sent[1], TCPFlags::ACK, iss + 2, peerISN + 6, "ACK of the peer's FIN");
}

// The peer's FIN can overtake the acknowledgement of what we sent before our own FIN: the end of
// its stream is reported at once, but the close is clean only once all of ours is acknowledged,
// and what stays unacknowledged is resent until then or until the connection gives up.
TEST_F(UserspaceTCP, PeersFinBeforeOursIsAcknowledgedWaitsForEverythingWeSent) {
    struct Case {
        const char* what;
        uint32_t ackWithTheFin;                                // what the peer's FIN acknowledges
        std::vector<std::pair<TCPFlags, uint32_t>> resends;    // flags and sequence of each resend, a second apart
        std::vector<uint32_t> laterAcks;                       // acknowledgements after the resends
        std::string close;
    } cases[] = {
        {"data and FIN unacknowledged", iss + 1, {{pshAck, iss + 1}}, {iss + 101, iss + 102}, ""},
        {"only our FIN unacknowledged", iss + 101, {{finAck, iss + 101}}, {iss + 102}, ""},
        {"nothing ever acknowledged", iss + 1, {}, {}, "Too many retransmits, giving up"},
    };
    for (const auto& c : cases) {
        peer = std::make_shared<RecordingDelegate>(&timers);
        make(iss);
        establish();
        auto data = counting(100);
        connection->send(data);
        connection->close();
        ASSERT_EQ(peer->take().size(), 2u) << c.what;

        feed(finAck, peerISN + 1, c.ackWithTheFin);
        EXPECT_EQ(peer->endsOfStream, 1) << c.what;
        EXPECT_EQ(connection->state(), TCPState::closing) << c.what;
        EXPECT_TRUE(peer->closes.empty()) << c.what;
        auto sent = peer->take();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        expectSegment(sent[0], TCPFlags::ACK, iss + 102, peerISN + 2, std::string(c.what) + ": ACK of the FIN");

        for (const auto& [flags, seq] : c.resends) {
            timers.advance(connection->retransmissionTimeout());
            sent = peer->take();
            ASSERT_EQ(sent.size(), 1u) << c.what;
            expectSegment(sent[0], flags, seq, peerISN + 2, std::string(c.what) + ": resend");
            if (flags == pshAck) {
                EXPECT_EQ(sent[0].segment.payload, data) << c.what;
            }
        }
        // The peer repeats its FIN meanwhile: answered, not reported again.
        feed(finAck, peerISN + 1, c.ackWithTheFin);
        EXPECT_EQ(peer->endsOfStream, 1) << c.what;
        for (uint32_t ack : c.laterAcks) {
            EXPECT_TRUE(peer->closes.empty()) << c.what;
            feed(TCPFlags::ACK, peerISN + 2, ack);
        }
        timers.advance(120s);
        EXPECT_EQ(peer->closes, std::vector<std::string>{c.close}) << c.what;
        EXPECT_EQ(connection->state(), TCPState::closed) << c.what;
        EXPECT_TRUE(timers.idle()) << c.what;
    }
}

// Before any round trip is known the SYN waits 1 s, doubling per expiry; 100 s after the first
// SYN the connection gives up and tells the peer, which may hold a half-open connection.
TEST_F(UserspaceTCP, SilentPeerSeesSynsBackOffThenAResetAtTheGiveUp) {
    connection->connect();
    timers.advance(300s);
    auto sent = peer->take();
    std::vector<std::chrono::milliseconds> expected{0s, 1s, 3s, 7s, 15s, 31s, 63s};
    ASSERT_EQ(sent.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sent[i].at, expected[i]) << i;
        expectSegment(sent[i], TCPFlags::SYN, iss, 0, "SYN " + std::to_string(i));
        EXPECT_EQ(sent[i].segment.mss, std::optional<uint16_t>(1380));
    }
    EXPECT_EQ(sent.back().at, 100s);
    expectSegment(sent.back(), TCPFlags::RST, iss + 1, 0, "reset at the give-up");
    EXPECT_EQ(peer->closes, std::vector<std::string>{"Too many retransmits, giving up"});
    EXPECT_EQ(peer->closedAt, 100s);
    EXPECT_TRUE(timers.idle());
}

// RFC 6298 on the fake clock: the handshake and a never-resent segment give samples, the timeout is
// the smoothed round trip plus the larger of four variances and the 200 ms floor, each expiry
// doubles it, and the connection resets the peer once 100 s passed without progress.
TEST_F(UserspaceTCP, TimeoutFollowsTheMeasuredRoundTripAndBacksOffUntilTheGiveUp) {
    connection->connect();
    EXPECT_EQ(connection->retransmissionTimeout(), 1s);
    timers.advance(100ms);
    feed(synAck, peerISN, iss + 1);
    peer->take();
    EXPECT_EQ(connection->smoothedRoundTrip(), std::optional<std::chrono::microseconds>(100ms));
    EXPECT_EQ(connection->retransmissionTimeout(), 300ms);  // 100 + max(200, 4 × 50)

    connection->send(counting(3000));
    peer->take();
    timers.advance(40ms);
    feed(TCPFlags::ACK, peerISN + 1, iss + 3001);
    // Error 60: variance 52.5, smoothed 92.5, timeout 92.5 + 210.
    EXPECT_EQ(connection->smoothedRoundTrip(), std::optional<std::chrono::microseconds>(92500us));
    EXPECT_EQ(connection->retransmissionTimeout(), 303ms);

    auto data = counting(1000);
    connection->send(data);  // at 140 ms; nothing comes back from here
    peer->take();
    timers.advance(200s);
    auto sent = peer->take();
    // 303, 605, 1210, ... after each other.
    std::vector<std::chrono::milliseconds> expected{443ms,   1048ms,  2258ms,  4678ms,
                                                    9518ms,  19198ms, 38558ms, 77278ms};
    ASSERT_EQ(sent.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sent[i].at, expected[i]) << i;
        expectSegment(sent[i], pshAck, iss + 3001, peerISN + 1, "resend " + std::to_string(i));
        EXPECT_EQ(sent[i].segment.payload, data);
    }
    EXPECT_EQ(sent.back().at, 100140ms);
    expectSegment(sent.back(), TCPFlags::RST | TCPFlags::ACK, iss + 4001, peerISN + 1, "reset at the give-up");
    EXPECT_EQ(peer->closes, std::vector<std::string>{"Too many retransmits, giving up"});
    EXPECT_EQ(peer->closedAt, 100140ms);
    EXPECT_TRUE(timers.idle());
}

// The back-off stops doubling at the ceiling; only a longer give-up shows it.
TEST_F(UserspaceTCP, BackOffStopsAtItsCeiling) {
    UserspaceTCPTiming timing;
    timing.giveUpAfter = 300s;
    make(iss, UserspaceTCPConnection::defaultReceiveQueueLimit, UserspaceTCPConnection::defaultSendQueueLimit,
         timing);
    establish();  // a round trip of 0: 200 ms
    connection->send(counting(10));
    peer->take();
    timers.advance(400s);
    auto sent = peer->take();
    std::vector<std::chrono::milliseconds> gaps;
    std::chrono::milliseconds last{0};
    for (const auto& s : sent) {
        gaps.push_back(s.at - last);
        last = s.at;
    }
    std::vector<std::chrono::milliseconds> expected{200ms,   400ms,   800ms, 1600ms, 3200ms, 6400ms, 12800ms,
                                                    25600ms, 51200ms, 60s,   60s,    60s,    17800ms};
    EXPECT_EQ(gaps, expected);
    EXPECT_EQ(sent.back().segment.flags, TCPFlags::RST | TCPFlags::ACK);
    EXPECT_EQ(peer->closedAt, 300s);
}

// Once a round trip is known, a flight unanswered for twice that sends its front once early (the
// last ACK of a window, or a resend, may be what was lost): not a timeout, so nothing backs off and
// the timeout proper follows. A lone segment first waits for the peer's delayed ACK too.
TEST_F(UserspaceTCP, UnansweredFlightGetsOneLossProbeBeforeTheTimeout) {
    struct Case {
        const char* what;
        size_t bytes;
        bool answered;  // the peer acknowledges everything on the probe
        std::vector<std::chrono::milliseconds> resends;  // after the send
    } cases[] = {
        {"a window whose last ACK was lost", 3 * 1380, true, {40ms}},
        {"a window the peer never answers", 3 * 1380, false, {40ms, 260ms, 700ms}},
        {"one segment: the delayed ACK is waited for", 100, false, {220ms, 660ms}},
    };
    for (const auto& c : cases) {
        peer = std::make_shared<RecordingDelegate>(&timers);
        make(iss);
        connection->connect();
        timers.advance(20ms);
        feed(synAck, peerISN, iss + 1);  // 20 ms: the timeout is 220 ms
        peer->take();
        ASSERT_EQ(connection->retransmissionTimeout(), 220ms) << c.what;
        auto data = counting(c.bytes);
        connection->send(data);
        peer->take();
        const auto sentAt = timers.now();
        std::vector<std::chrono::milliseconds> resends;
        for (int step = 0; step < 100 && resends.size() < c.resends.size(); ++step) {
            timers.advance(10ms);
            for (const auto& s : peer->take()) {
                expectSegment(s, pshAck, iss + 1, peerISN + 1, c.what);
                EXPECT_EQ(s.segment.payload, slice(data, 0, std::min<size_t>(c.bytes, 1380))) << c.what;
                resends.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(timers.now() - sentAt));
                if (c.answered) feed(TCPFlags::ACK, peerISN + 1, iss + 1 + static_cast<uint32_t>(c.bytes));
            }
            if (resends.size() == 1) {
                EXPECT_EQ(connection->retransmitCount(), c.bytes > 1380 ? 0 : 1) << c.what;
            }
        }
        EXPECT_EQ(resends, c.resends) << c.what;
        if (c.answered) {
            EXPECT_TRUE(timers.idle()) << c.what;
            EXPECT_EQ(connection->retransmissionTimeout(), 220ms) << c.what << ": no back-off";
        }
    }
}

// An outage of many timeouts is ridden out: the resend after it is answered and the stream goes
// on. Acknowledgements of resent data give no sample (Karn), so the timeout stays backed
// off until a segment that went once is acknowledged; progress restarts the give-up clock.
TEST_F(UserspaceTCP, FiftySecondsWithoutAnswerAreRiddenOut) {
    establish();
    auto data = counting(3 * 1380);
    connection->send(data);
    ASSERT_EQ(peer->take().size(), 3u);
    timers.advance(50s);
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 8u);  // the loss probe at 10 ms, then 0.21, 0.61, 1.41, ... 25.41 s
    EXPECT_EQ(sent[0].at, 10ms);
    EXPECT_EQ(sent[1].at, 210ms);
    for (const auto& s : sent) expectSegment(s, pshAck, iss + 1, peerISN + 1, "front resend");
    EXPECT_TRUE(peer->closes.empty());
    EXPECT_EQ(connection->retransmissionTimeout(), 25600ms);

    timers.advance(1010ms);  // the resend at 51.01 s is the one that arrives
    ASSERT_EQ(peer->take().size(), 1u);
    EXPECT_TRUE(peer->closes.empty()) << "gave up while the peer could still answer";
    feed(TCPFlags::ACK, peerISN + 1, iss + 1 + 3 * 1380);
    EXPECT_EQ(connection->retransmitCount(), 0);
    EXPECT_EQ(connection->smoothedRoundTrip(), std::optional<std::chrono::microseconds>(0us)) << "a sample from a resend";
    EXPECT_EQ(connection->retransmissionTimeout(), 51200ms);

    // New data goes once; its acknowledgement is a sample and ends the back-off.
    connection->send(counting(100));
    peer->take();
    timers.advance(30ms);
    feed(TCPFlags::ACK, peerISN + 1, iss + 1 + 3 * 1380 + 100);
    EXPECT_EQ(connection->smoothedRoundTrip(), std::optional<std::chrono::microseconds>(3750us));
    EXPECT_EQ(connection->retransmissionTimeout(), 204ms);  // 3.75 + max(200, 4 × 7.5)
    EXPECT_TRUE(peer->closes.empty());
    EXPECT_EQ(connection->state(), TCPState::established);
}

// Three duplicate ACKs resend the front segment at once; until what was out then is acknowledged,
// each partial ACK resends the new front at once too. Anything else is not a duplicate.
TEST_F(UserspaceTCP, ThreeDuplicateAcksResendTheFrontAtOnce) {
    establish();
    auto data = counting(5 * 1380);
    connection->send(data);
    ASSERT_EQ(peer->take().size(), 5u);
    // Anything else between duplicates starts the count again.
    struct NotDuplicate {
        const char* what;
        TCPFlags flags;
        uint16_t window;
        std::string_view payload;
    } others[] = {
        {"carries data", pshAck, 65535, "x"},
        {"moves the window", TCPFlags::ACK, 60000, ""},
        {"closes the window", TCPFlags::ACK, 0, ""},
    };
    uint32_t peerSeq = peerISN + 1;
    for (const auto& c : others) {
        feed(TCPFlags::ACK, peerSeq, iss + 1);
        feed(TCPFlags::ACK, peerSeq, iss + 1);
        feed(c.flags, peerSeq, iss + 1, c.window, c.payload);
        peerSeq += static_cast<uint32_t>(c.payload.size());
        if (c.window != 65535) feed(TCPFlags::ACK, peerSeq, iss + 1);  // the window back
        for (const auto& s : peer->take()) {
            EXPECT_TRUE(s.segment.payload.empty()) << c.what << ": nothing resent";
        }
    }

    for (int i = 0; i < 2; ++i) feed(TCPFlags::ACK, peerSeq, iss + 1);
    EXPECT_TRUE(peer->take().empty());
    feed(TCPFlags::ACK, peerSeq, iss + 1);
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    expectSegment(sent[0], pshAck, iss + 1, peerSeq, "front resent at the third duplicate");
    EXPECT_EQ(sent[0].segment.payload, slice(data, 0, 1380));
    feed(TCPFlags::ACK, peerSeq, iss + 1);
    EXPECT_TRUE(peer->take().empty()) << "once for a hole";

    // The peer had the second segment, not the third: that one goes at once.
    feed(TCPFlags::ACK, peerSeq, iss + 1 + 2760);
    sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    expectSegment(sent[0], pshAck, iss + 1 + 2760, peerSeq, "new front after the partial ACK");
    EXPECT_EQ(sent[0].segment.payload, slice(data, 2760, 1380));
    feed(TCPFlags::ACK, peerSeq, iss + 1 + 5 * 1380);
    EXPECT_TRUE(peer->take().empty());
    EXPECT_EQ(connection->retransmitCount(), 0);
    EXPECT_TRUE(timers.idle());
}

// A small flight that loses a segment has few behind it to bring three duplicates back. The first
// two each send one new segment past the congestion window while the peer's window has room
// (limited transmit, RFC 3042): their duplicates make the third, where otherwise the loss probe or
// the timer would resend. What they sent is no part of the flight that the threshold halves.
TEST_F(UserspaceTCP, DuplicatesShortOfTheThirdSendNewSegmentsPastTheWindow) {
    struct Case {
        const char* what;
        uint16_t peerWindow;
        size_t newSegments;
    } cases[] = {
        {"room in the peer's window", 65535, 2},
        {"the peer's window is full", 10 * 1380, 0},
    };
    for (const auto& c : cases) {
        peer = std::make_shared<RecordingDelegate>(&timers);
        make(iss);
        establish(c.peerWindow);
        const Bytes data = counting(20 * 1380);
        connection->send(data);
        ASSERT_EQ(peer->take().size(), 10u) << c.what;
        for (int i = 1; i <= 2; ++i) {
            feed(TCPFlags::ACK, peerISN + 1, iss + 1, c.peerWindow);
            auto sent = peer->take();
            if (c.newSegments == 0) {
                EXPECT_TRUE(sent.empty()) << c.what;
                continue;
            }
            ASSERT_EQ(sent.size(), 1u) << c.what << ", duplicate " << i;
            const uint32_t offset = (9u + static_cast<uint32_t>(i)) * 1380;
            expectSegment(sent[0], pshAck, iss + 1 + offset, peerISN + 1, std::string(c.what) + ": new segment");
            EXPECT_EQ(sent[0].segment.payload, slice(data, offset, 1380)) << c.what;
        }
        feed(TCPFlags::ACK, peerISN + 1, iss + 1, c.peerWindow);
        auto sent = peer->take();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        expectSegment(sent[0], pshAck, iss + 1, peerISN + 1, std::string(c.what) + ": front resent at the third");
        // Half the ten of the flight, inflated by the three duplicates.
        EXPECT_EQ(connection->congestionWindow(), 8u * 1380) << c.what;
        EXPECT_EQ(flight(), (10u + c.newSegments) * 1380) << c.what;
    }
}

// After a time-out everything that was out is taken for lost and goes again from the front in
// slow start (RFC 5681, RFC 6582): each acknowledgement lets the window grow and the next segments
// go at once, not one a round trip or on the timer, and what the receiver kept is not sent again
// once its acknowledgement passes it. Once all that was out is acknowledged, recovery is over.
TEST_F(UserspaceTCP, AfterATimeOutTheFlightGoesAgainInSlowStart) {
    struct Case {
        const char* what;
        std::vector<int> acks;  // the segments acknowledged after each round trip
        std::vector<std::vector<int>> resends;  // the segments resent at once on each of those
    } cases[] = {
        {"the receiver kept nothing", {1, 3, 7, 10}, {{1, 2}, {3, 4, 5, 6}, {7, 8, 9}, {}}},
        {"the receiver kept all past the third", {1, 10}, {{1, 2}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer = std::make_shared<RecordingDelegate>(&timers);
        make(iss);
        establish();
        auto data = counting(10 * 1380);
        connection->send(data);
        ASSERT_EQ(peer->take().size(), 10u);
        timers.advance(10ms);  // the loss probe goes unanswered too
        ASSERT_EQ(peer->take().size(), 1u);
        timers.advance(connection->retransmissionTimeout());
        auto sent = peer->take();
        ASSERT_EQ(sent.size(), 1u);
        expectSegment(sent[0], pshAck, iss + 1, peerISN + 1, "resend at the time-out");
        const auto start = timers.now();
        for (size_t i = 0; i < c.acks.size(); ++i) {
            timers.advance(10ms);
            feed(TCPFlags::ACK, peerISN + 1, iss + 1 + static_cast<uint32_t>(c.acks[i]) * 1380);
            sent = peer->take();
            ASSERT_EQ(sent.size(), c.resends[i].size()) << "ack " << i;
            for (size_t k = 0; k < sent.size(); ++k) {
                const uint32_t offset = static_cast<uint32_t>(c.resends[i][k]) * 1380;
                expectSegment(sent[k], pshAck, iss + 1 + offset, peerISN + 1, "resend");
                EXPECT_EQ(sent[k].segment.payload, slice(data, offset, 1380));
            }
        }
        EXPECT_EQ(timers.now() - start, std::chrono::milliseconds(10 * c.acks.size()));
        EXPECT_TRUE(timers.idle());
        EXPECT_TRUE(peer->closes.empty());

        // Recovery is over: three duplicates of a later loss resend its front again.
        connection->send(counting(3 * 1380));
        peer->take();
        for (int i = 0; i < 3; ++i) feed(TCPFlags::ACK, peerISN + 1, iss + 1 + 10 * 1380);
        sent = peer->take();
        ASSERT_EQ(sent.size(), 1u);
        expectSegment(sent[0], pshAck, iss + 1 + 10 * 1380, peerISN + 1, "fast retransmit");
    }
}

// A peer that keeps answering with a closed window is full, not gone: resending into that window,
// data or FIN, never gives up however long it lasts. Once it falls silent, the 100 s run.
TEST_F(UserspaceTCP, ResendsIntoAZeroWindowThatIsAnsweredNeverGiveUp) {
    struct Case {
        const char* what;
        uint32_t acked;  // what the zero-window answers acknowledge
        TCPFlags resent;
    } cases[] = {
        {"data in flight", iss + 1, pshAck},
        {"only the FIN in flight", iss + 101, finAck},
    };
    for (const auto& c : cases) {
        peer = std::make_shared<RecordingDelegate>(&timers);
        make(iss);
        establish();
        connection->send(counting(100));
        connection->close();
        peer->take();
        feed(TCPFlags::ACK, peerISN + 1, c.acked, 0);
        const auto start = timers.now();
        int resends = 0;
        while (timers.now() - start < 400s) {
            timers.advance(connection->retransmissionTimeout());
            auto sent = peer->take();
            ASSERT_EQ(sent.size(), 1u) << c.what;
            EXPECT_EQ(sent[0].segment.flags, c.resent) << c.what;
            ++resends;
            feed(TCPFlags::ACK, peerISN + 1, c.acked, 0);
        }
        EXPECT_GE(resends, 9) << c.what;
        EXPECT_TRUE(peer->closes.empty()) << c.what;
        EXPECT_EQ(connection->state(), TCPState::finWait1) << c.what;

        // Silent from here: the connection gives up 100 s after the last answer.
        const auto lastAnswer = timers.now();
        timers.advance(99s);
        EXPECT_TRUE(peer->closes.empty()) << c.what;
        timers.advance(1s);
        EXPECT_EQ(peer->closes, std::vector<std::string>{"Too many retransmits, giving up"}) << c.what;
        EXPECT_EQ(peer->closedAt, std::chrono::duration_cast<std::chrono::milliseconds>(lastAnswer) + 100s) << c.what;
    }
}

// A peer that closed its window and then vanished: the probes of its window go on while it answers
// them, however long, and the connection gives up, resetting it, 100 s after the last answer.
TEST_F(UserspaceTCP, ProbingAClosedWindowGivesUpWhenTheAnswersStop) {
    establish(0);
    connection->send(counting(5000));
    ASSERT_TRUE(peer->take().empty());
    const auto start = timers.now();
    int probes = 0;
    std::chrono::microseconds lastAnswer{};
    while (timers.now() - start < 300s) {
        timers.advance(1s);
        for (const auto& s : peer->take()) {
            expectSegment(s, TCPFlags::ACK, iss, peerISN + 1, "probe");
            ++probes;
            feed(TCPFlags::ACK, peerISN + 1, iss + 1, 0);
            lastAnswer = timers.now();
        }
    }
    EXPECT_GE(probes, 12);
    EXPECT_TRUE(peer->closes.empty());

    // Silent from here.
    timers.advance(std::chrono::duration_cast<std::chrono::milliseconds>(lastAnswer - timers.now()) + 99s);
    EXPECT_TRUE(peer->closes.empty());
    timers.advance(1s);
    auto sent = peer->take();
    ASSERT_FALSE(sent.empty());
    expectSegment(sent.back(), TCPFlags::RST | TCPFlags::ACK, iss + 1, peerISN + 1, "reset at the give-up");
    EXPECT_EQ(peer->closes, std::vector<std::string>{"Too many retransmits, giving up"});
    EXPECT_EQ(peer->closedAt, std::chrono::duration_cast<std::chrono::milliseconds>(lastAnswer) + 100s);
    EXPECT_TRUE(timers.idle());
}

// Karn: what went again gives no round-trip sample, and so neither does the front that three
// duplicates resent. Its acknowledgement, measured from the first transmission, would count the
// loss into the round trip and stretch the timeout after every fast retransmit.
TEST_F(UserspaceTCP, AFastRetransmitGivesNoRoundTripSample) {
    connection->connect();
    timers.advance(100ms);
    feed(synAck, peerISN, iss + 1);
    ASSERT_EQ(connection->smoothedRoundTrip(), std::optional<std::chrono::microseconds>(100ms));
    peer->take();
    connection->send(counting(5 * 1380));
    ASSERT_EQ(peer->take().size(), 5u);
    timers.advance(100ms);
    for (int i = 0; i < 3; ++i) feed(TCPFlags::ACK, peerISN + 1, iss + 1);
    auto sent = peer->take();
    ASSERT_FALSE(sent.empty());
    expectSegment(sent.back(), pshAck, iss + 1, peerISN + 1, "front resent at the third duplicate");
    timers.advance(100ms);
    feed(TCPFlags::ACK, peerISN + 1, iss + 1 + 5 * 1380);
    EXPECT_EQ(connection->smoothedRoundTrip(), std::optional<std::chrono::microseconds>(100ms));
    EXPECT_EQ(connection->retransmissionTimeout(), 300ms);
}

// Karn on the handshake: after the SYN went again, the SYN-ACK may answer either, so it gives no
// sample and data starts from a cautious 3 s (RFC 6298); the first segment that went once gives the
// first sample.
TEST_F(UserspaceTCP, AResentSynGivesNoRoundTripSample) {
    connection->connect();
    timers.advance(1s);
    ASSERT_EQ(peer->take().size(), 2u);
    timers.advance(100ms);
    feed(synAck, peerISN, iss + 1);
    ASSERT_EQ(connection->state(), TCPState::established);
    EXPECT_EQ(connection->smoothedRoundTrip(), std::nullopt);
    EXPECT_EQ(connection->retransmissionTimeout(), 3s);
    peer->take();
    connection->send(counting(100));
    timers.advance(100ms);
    feed(TCPFlags::ACK, peerISN + 1, iss + 101);
    EXPECT_EQ(connection->smoothedRoundTrip(), std::optional<std::chrono::microseconds>(100ms));
    EXPECT_EQ(connection->retransmissionTimeout(), 300ms);
}

// What the peer sends while our data goes unacknowledged is no answer to it: the same
// acknowledgement again, an older one, one of data never sent, or data of its own. The connection
// gives up 100 s after its last progress however many of them come. (An answer with a closed
// window is progress: the peer is full, not gone.)
TEST_F(UserspaceTCP, OnlyProgressPutsOffTheGiveUp) {
    struct Case {
        const char* what;
        uint32_t ack;  // past our first byte
        std::string_view payload;
    } cases[] = {
        {"the same acknowledgement again", 1380, ""},
        {"an older acknowledgement", 0, ""},
        {"an acknowledgement of data never sent", 4 * 1380, ""},
        {"data of the peer's own", 1380, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer = std::make_shared<RecordingDelegate>(&timers);
        make(iss);
        establish();
        connection->send(counting(3 * 1380));
        timers.advance(100ms);
        feed(TCPFlags::ACK, peerISN + 1, iss + 1 + 1380);
        const auto lastProgress = std::chrono::duration_cast<std::chrono::milliseconds>(timers.now());
        uint32_t peerNext = peerISN + 1;
        for (int i = 0; i < 150 && peer->closes.empty(); ++i) {
            timers.advance(1s);
            feed(c.payload.empty() ? TCPFlags::ACK : pshAck, peerNext, iss + 1 + c.ack, 65535, c.payload);
            peerNext += static_cast<uint32_t>(c.payload.size());
        }
        EXPECT_EQ(peer->closes, std::vector<std::string>{"Too many retransmits, giving up"});
        EXPECT_EQ(peer->closedAt, lastProgress + 100s);
    }
}

// The peer's window is taken only from acknowledgements no older than the one it was last taken
// from (RFC 9293's SND.WL1 and SND.WL2). A datagram tunnel reorders: a late acknowledgement with
// the larger window of its time would move the right edge past what the peer offers now. Numbers
// compare modulo 2^32, and the marks start at the handshake: from several starts on each side, the
// upper half of the space, and the peer's stream across the wrap.
TEST_F(UserspaceTCP, ALateAcknowledgementLeavesTheWindowAlone) {
    struct Start {
        uint32_t ours;
        uint32_t peers;
    } starts[] = {{1000, peerISN}, {0x90000000, 0xa0000000}, {0xffffe000, 0xffffffa0}, {0x7fffff00, 0xffffff38}};
    for (const auto& start : starts) {
        SCOPED_TRACE(::testing::Message() << "ours from " << start.ours << ", the peer's from " << start.peers);
        iss = start.ours;
        peer = std::make_shared<RecordingDelegate>(&timers);
        make(iss);
        const uint32_t next = start.peers + 1;
        // The peer's reader stands still: each acknowledgement narrows the window, its right edge
        // stays 8000 bytes past our first byte.
        establish(8000, start.peers);
        connection->send(counting(20000));
        peer->take();
        ASSERT_EQ(flight(), 8000u);
        feed(TCPFlags::ACK, next, iss + 1 + 2760, 8000 - 2760);
        EXPECT_TRUE(peer->take().empty());
        auto sentData = [&] {
            size_t bytes = 0;
            for (const auto& s : peer->take()) bytes += s.segment.payload.size();
            return bytes;
        };
        // An older acknowledgement, with the wider window of its time.
        feed(TCPFlags::ACK, next, iss + 1 + 1380, 8000 - 1380);
        EXPECT_EQ(sentData(), 0u);
        EXPECT_EQ(connection->sndWnd(), 8000u - 2760);
        // An acknowledgement of data never sent, with a window wider still: no window of the peer's.
        feed(TCPFlags::ACK, next, iss + 1 + 8000 + 1380, 65535);
        EXPECT_EQ(sentData(), 0u);
        EXPECT_EQ(connection->sndWnd(), 8000u - 2760);
        // The same acknowledgement on two segments of the peer's data that come in the wrong order:
        // the window of the earlier one, which arrives last, is older.
        feed(pshAck, next + 100, iss + 1 + 2760, 8000 - 2760, std::string(100, 'b'));
        feed(pshAck, next, iss + 1 + 2760, 8000 - 2760 + 1380, std::string(100, 'a'));
        EXPECT_EQ(peer->received.size(), 200u);
        EXPECT_EQ(sentData(), 0u);
        EXPECT_EQ(connection->sndWnd(), 8000u - 2760);
        // The reader takes 4000 bytes: the window opens by as much.
        feed(TCPFlags::ACK, next + 200, iss + 1 + 2760, 8000 - 2760 + 4000);
        EXPECT_EQ(sentData(), 4000u);
    }
}

// A segment outside the window we offered (damaged, stale or forged) is answered with where we
// stand and dropped before its acknowledgement is read (RFC 9293). Taken, one far ahead makes every
// genuine window update after it look old, and an upload into a window that reopens stalls until
// the give-up; one far behind acknowledges data the peer never had. From several of the peer's
// starting numbers, the upper half of the space and the wrap included.
TEST_F(UserspaceTCP, ASegmentOutsideOurWindowIsAnsweredAndOtherwiseIgnored) {
    struct Case {
        const char* what;
        int64_t offset;  // from the next byte we expect
    } cases[] = {
        {"far ahead", 0x40000000},
        {"at our window's right edge", 65535},
        {"far behind", -0x40000000},
    };
    for (uint32_t peerStart : {peerISN, 0x90000000u, 0xffffff00u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << ", the peer from " << peerStart);
            peer = std::make_shared<RecordingDelegate>(&timers);
            make(iss);
            establish(8000, peerStart);
            connection->send(counting(20000));
            peer->take();
            ASSERT_EQ(flight(), 8000u);
            const uint32_t next = peerStart + 1;
            auto sentBytes = [&] {
                size_t bytes = 0;
                for (const auto& s : peer->take()) bytes += s.segment.payload.size();
                return bytes;
            };
            // It acknowledges the whole flight and offers a wide window.
            feed(TCPFlags::ACK, next + static_cast<uint32_t>(c.offset), iss + 1 + 8000, 65535);
            auto sent = peer->take();
            ASSERT_FALSE(sent.empty());
            expectSegment(sent[0], TCPFlags::ACK, iss + 1 + 8000, next, "the answer");
            EXPECT_EQ(sent.size(), 1u);
            EXPECT_EQ(connection->sndUna(), iss + 1);
            EXPECT_EQ(connection->sndWnd(), 8000u);
            // The peer takes the flight while its reader stands still; then the reader takes it all.
            feed(TCPFlags::ACK, next, iss + 1 + 8000, 0);
            EXPECT_EQ(sentBytes(), 0u);
            feed(TCPFlags::ACK, next, iss + 1 + 8000, 8000);
            EXPECT_EQ(sentBytes(), 8000u) << "the reopened window is filled";
            feed(TCPFlags::ACK, next, iss + 1 + 16000, 8000);
            EXPECT_EQ(sentBytes(), 4000u);
            feed(TCPFlags::ACK, next, iss + 1 + 20000, 8000);
            EXPECT_TRUE(connection->sendBuffer().empty());
            EXPECT_TRUE(peer->closes.empty());
        }
    }
}

TEST_F(UserspaceTCP, SequenceNumbersWrap) {
    iss = 0xFFFFFFF5;  // sndUna is 2^32 - 10 once the SYN is acknowledged
    make(iss);
    connection->connect();
    feed(synAck, 0xFFFFFFFB, 0xFFFFFFF6);
    ASSERT_EQ(connection->state(), TCPState::established);
    EXPECT_EQ(connection->sndUna(), 0xFFFFFFF6u);
    peer->take();

    auto data = counting(20);
    connection->send(data);
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    expectSegment(sent[0], pshAck, 0xFFFFFFF6, 0xFFFFFFFC, "data across the wrap");
    // An old acknowledgement from just before the wrap changes nothing.
    feed(TCPFlags::ACK, 0xFFFFFFFC, 0xFFFFFFF0);
    EXPECT_EQ(connection->sendBuffer().size(), 20u);
    feed(TCPFlags::ACK, 0xFFFFFFFC, 10);
    EXPECT_TRUE(connection->sendBuffer().empty());
    EXPECT_EQ(connection->sndUna(), 10u);
    EXPECT_EQ(connection->sndNxt(), 10u);
    timers.advance(5s);
    EXPECT_TRUE(peer->take().empty());

    // The receiving side wraps too.
    feed(pshAck, 0xFFFFFFFC, 10, 65535, "0123456789");
    EXPECT_EQ(bytes::toString(peer->received), "0123456789");
    EXPECT_EQ(connection->rcvNxt(), 6u);
}

// Our handshake ACK can be lost on a datagram tunnel; the peer then repeats its SYN-ACK and must
// hear from us, or a protocol where the server speaks first waits forever.
TEST_F(UserspaceTCP, RepeatedSynAckIsAnsweredWithAnAck) {
    establish();
    for (uint32_t seq : {peerISN, peerISN + 77}) {
        feed(synAck, seq, iss + 1, 65535, "not data");
        auto sent = peer->take();
        ASSERT_EQ(sent.size(), 1u);
        expectSegment(sent[0], TCPFlags::ACK, iss + 1, peerISN + 1, "answer to a SYN-ACK");
        EXPECT_EQ(connection->state(), TCPState::established);
        EXPECT_TRUE(peer->received.empty());
        EXPECT_EQ(peer->established, 1);
    }
}

TEST_F(UserspaceTCP, RepeatedFinIsAnsweredWithAnAck) {
    establish();
    feed(finAck, peerISN + 1, iss + 1);
    ASSERT_EQ(connection->state(), TCPState::closeWait);
    peer->take();
    feed(finAck, peerISN + 1, iss + 1);
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    expectSegment(sent[0], TCPFlags::ACK, iss + 1, peerISN + 2, "answer in closeWait");

    // Nothing follows the end of the stream, not even at the next sequence number.
    feed(pshAck, peerISN + 2, iss + 1, 65535, "after the end");
    feed(finAck, peerISN + 2, iss + 1);
    sent = peer->take();
    ASSERT_EQ(sent.size(), 2u);
    expectSegment(sent[1], TCPFlags::ACK, iss + 1, peerISN + 2, "answer to a second FIN");
    EXPECT_TRUE(peer->received.empty());
    EXPECT_EQ(peer->endsOfStream, 1);

    connection->close();
    peer->take();
    ASSERT_EQ(connection->state(), TCPState::lastAck);
    feed(finAck, peerISN + 1, iss + 1);
    sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    expectSegment(sent[0], TCPFlags::ACK, iss + 2, peerISN + 2, "answer in lastAck");
    EXPECT_EQ(peer->endsOfStream, 1);
    EXPECT_EQ(connection->state(), TCPState::lastAck);
}

// With the FIN in flight the in-flight count is one past the buffer; the resend must stop at the
// buffer's end.
TEST_F(UserspaceTCP, ResendWithTheFinInFlightCarriesOnlyBufferedBytes) {
    establish();
    auto data = counting(100);
    connection->send(data);
    connection->close();
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].segment.flags, finAck);

    timers.advance(connection->retransmissionTimeout());
    sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    expectSegment(sent[0], pshAck, iss + 1, peerISN + 1, "resend of the data");
    EXPECT_EQ(sent[0].segment.payload, data);

    // The data, not the FIN: after the time-out that is a partial acknowledgement, and the FIN
    // goes again at once; then on the timer.
    feed(TCPFlags::ACK, peerISN + 1, iss + 101);
    EXPECT_EQ(connection->state(), TCPState::finWait1);
    for (const char* what : {"resend of the FIN at once", "resend of the FIN on the timer"}) {
        sent = peer->take();
        ASSERT_EQ(sent.size(), 1u) << what;
        expectSegment(sent[0], finAck, iss + 101, peerISN + 1, what);
        EXPECT_TRUE(sent[0].segment.payload.empty()) << what;
        timers.advance(connection->retransmissionTimeout());
    }
    peer->take();

    feed(TCPFlags::ACK, peerISN + 1, iss + 102);
    EXPECT_EQ(connection->state(), TCPState::finWait2);
    timers.advance(20s);
    EXPECT_TRUE(peer->take().empty());
    EXPECT_TRUE(peer->closes.empty());
}

// A lost window update must not stall a connection that waits with a zero window.
TEST_F(UserspaceTCP, ZeroWindowIsProbedWithBackOff) {
    establish(0);
    auto data = counting(5000);
    connection->send(data);
    EXPECT_TRUE(peer->take().empty());

    // From one retransmission timeout (a round trip of 0 gives the 200 ms floor), doubling to 30 s.
    timers.advance(64s);
    auto sent = peer->take();
    std::vector<std::chrono::milliseconds> expected{200ms, 600ms, 1400ms, 3s, 6200ms, 12600ms, 25400ms, 51s};
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].at, expected[i]) << i;
        expectSegment(sent[i], TCPFlags::ACK, iss, peerISN + 1, "probe " + std::to_string(i));
        EXPECT_TRUE(sent[i].segment.payload.empty());
    }
    EXPECT_EQ(connection->state(), TCPState::established);  // probing is not retransmitting

    // The answer to a probe carries the open window, and the data goes.
    feed(TCPFlags::ACK, peerISN + 1, iss + 1, 3000);
    sent = peer->take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].segment.payload, slice(data, 0, 1380));
    EXPECT_EQ(sent[2].segment.payload, slice(data, 2760, 240));

    // Closing again after everything sent was acknowledged: probing starts over at one timeout.
    feed(TCPFlags::ACK, peerISN + 1, iss + 1 + 3000, 0);
    EXPECT_TRUE(peer->take().empty());
    timers.advance(200ms);
    sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    expectSegment(sent[0], TCPFlags::ACK, iss + 3000, peerISN + 1, "probe after the second close");
    feed(TCPFlags::ACK, peerISN + 1, iss + 1 + 3000, 65535);
    EXPECT_EQ(peer->take().size(), 2u);
    feed(TCPFlags::ACK, peerISN + 1, iss + 1 + 5000, 65535);
    EXPECT_TRUE(timers.idle());
}

// What the owner has not consumed fills the receive queue, and the window we advertise is what is
// left of it: it closes when the queue is full, and opens again, with a window update of its own,
// once the owner has passed on enough (two segments, and twice what the peer sees). The window's
// right edge never moves back.
TEST_F(UserspaceTCP, TheWindowIsTheReceiveQueuesFreeSpace) {
    make(iss, 8000);
    peer->consumeAtOnce = false;
    establish();
    const Bytes data = counting(9000);
    uint32_t sent = 0;  // of the peer's stream
    auto deliver = [&](size_t length) {
        connection->handle([&] {
            auto s = segment(pshAck, peerISN + 1 + sent, iss + 1);
            s.payload = slice(data, sent, length);
            return s;
        }());
        sent += static_cast<uint32_t>(length);
    };
    uint64_t rightEdge = 0;
    // The one segment sent since the last call: an ACK for `acknowledged` of the peer's stream with `window`.
    auto expectAck = [&](uint32_t acknowledged, uint16_t window, const std::string& what) {
        auto got = peer->take();
        ASSERT_EQ(got.size(), 1u) << what;
        expectSegment(got[0], TCPFlags::ACK, iss + 1, peerISN + 1 + acknowledged, what);
        EXPECT_EQ(got[0].segment.window, window) << what;
        const uint64_t edge = uint64_t{acknowledged} + got[0].segment.window;
        EXPECT_GE(edge, rightEdge) << what << ": the right edge moved back";
        rightEdge = edge;
    };

    deliver(3000);
    expectAck(3000, 5000, "a first part, not consumed");
    EXPECT_EQ(connection->receiveQueued(), 3000u);
    deliver(5000);
    expectAck(8000, 0, "the queue is full");
    sent = 8000;
    deliver(100);
    expectAck(8000, 0, "a segment past the closed window is not taken");
    EXPECT_EQ(peer->received, slice(data, 0, 8000));
    sent = 8000;
    feed(TCPFlags::ACK, peerISN + 1 + 8000 - 1, iss + 1);
    expectAck(8000, 0, "the peer's zero-window probe");
    feed(TCPFlags::ACK, peerISN + 1 + 8000, iss + 1);
    EXPECT_TRUE(peer->take().empty()) << "a plain ACK in sequence gets no answer";

    struct Step {
        size_t consumed;
        int updatedWindow;  // -1: no update
    } steps[] = {
        {1000, -1},    // less than two segments more: no update (silly window)
        {2000, 3000},  // three thousand free
        {1000, -1},
        {3000, 7000},
        {1000, -1},    // the whole window again, but the peer already sees 7000 of it
        {5000, -1},    // more than was queued: nothing to open
    };
    for (const auto& step : steps) {
        connection->consumed(step.consumed);
        const std::string what = "after consuming " + std::to_string(step.consumed);
        if (step.updatedWindow < 0)
            EXPECT_TRUE(peer->take().empty()) << what;
        else
            expectAck(8000, static_cast<uint16_t>(step.updatedWindow), what);
    }
    EXPECT_EQ(connection->receiveQueued(), 0u);

    // The rest goes through the open window; after the peer's FIN nothing asks for more.
    deliver(1000);
    expectAck(9000, 7000, "the rest");
    feed(finAck, peerISN + 1 + 9000, iss + 1);
    peer->take();
    ASSERT_EQ(connection->state(), TCPState::closeWait);
    connection->consumed(1000);
    EXPECT_TRUE(peer->take().empty()) << "no window update after the peer's FIN";
}

// On a download the owner passes each piece on soon after it came, and the window is whole again
// each time. The peer still sees nearly all of it from our last acknowledgement, so a window update
// would tell it nothing: it is sent only once the window has at least doubled from what the peer
// sees. Sending one each time doubled the packets the gateway had to take on our way.
TEST_F(UserspaceTCP, AReaderThatKeepsUpSendsNoWindowUpdates) {
    peer->consumeAtOnce = false;
    establishScaled();
    const Bytes data = counting(40 * 1380);
    size_t updates = 0;
    for (uint32_t at = 0; at < data.size(); at += 1380) {
        auto s = segment(pshAck, peerISN + 1 + at, iss + 1);
        s.payload = slice(data, at, 1380);
        connection->handle(s);
        peer->take();
        connection->consumed(1380);
        updates += peer->take().size();
    }
    EXPECT_EQ(peer->received, data);
    EXPECT_EQ(updates, 0u);
    // A queue passed on only after it filled past half: the window the peer sees has doubled.
    make(iss, 8000);
    peer->consumeAtOnce = false;
    establish();
    auto s = segment(pshAck, peerISN + 1, iss + 1);
    s.payload = counting(6000);
    connection->handle(s);
    ASSERT_EQ(peer->take().at(0).segment.window, 2000);
    connection->consumed(6000);
    auto update = peer->take();
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].segment.window, 8000);
}

// Window scaling (RFC 7323) holds only when both SYNs carry the option: our SYN offers the shift
// that lets the window reach the receive queue's limit (1 MiB: 5), its own window unscaled; the
// peer's SYN-ACK window is never scaled, its later windows are by its shift (at most 14), and ours
// by our shift from the handshake ACK on.
TEST_F(UserspaceTCP, WindowScaleHoldsOnlyWhenBothSynsCarryIt) {
    connection->connect();
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].segment.windowScale, std::optional<uint8_t>(5));
    EXPECT_EQ(sent[0].segment.window, 65535);

    struct Case {
        const char* what;
        std::optional<uint8_t> peerShift;
        uint32_t peerWindow;           // after the handshake, in bytes
        uint16_t ourHandshakeWindow;   // the field of our handshake ACK
        uint16_t ourWindowAfter1000;   // the field after 1000 bytes received and not consumed
    } cases[] = {
        {"no option in the SYN-ACK", std::nullopt, 1000, 65535, 65535},
        {"shift 7", 7, 1000 << 7, (1 << 20) >> 5, ((1 << 20) - 1000 + 31) >> 5},
        {"shift 0", 0, 1000, (1 << 20) >> 5, ((1 << 20) - 1000 + 31) >> 5},
        {"shift 15 counts as 14", 15, 1000 << 14, (1 << 20) >> 5, ((1 << 20) - 1000 + 31) >> 5},
    };
    for (const auto& c : cases) {
        peer = std::make_shared<RecordingDelegate>(&timers);
        peer->consumeAtOnce = false;
        make(iss);
        connection->connect();
        peer->take();
        auto answer = segment(synAck, peerISN, iss + 1, 1000);
        answer.windowScale = c.peerShift;
        connection->handle(answer);
        EXPECT_EQ(connection->sndWnd(), 1000u) << c.what << ": the SYN-ACK's window";
        sent = peer->take();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_FALSE(sent[0].segment.windowScale) << c.what;
        EXPECT_EQ(sent[0].segment.window, c.ourHandshakeWindow) << c.what;

        feed(TCPFlags::ACK, peerISN + 1, iss + 1, 1000);
        EXPECT_EQ(connection->sndWnd(), c.peerWindow) << c.what;
        feed(pshAck, peerISN + 1, iss + 1, 1000, std::string(1000, 'x'));
        sent = peer->take();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].segment.window, c.ourWindowAfter1000) << c.what;
        EXPECT_EQ(connection->receiveWindow(), uint32_t{c.ourWindowAfter1000} << (c.peerShift ? 5 : 0)) << c.what;
    }
}

// Slow start (RFC 5681, counting acknowledged bytes up to two segments an acknowledgement as RFC
// 3465 allows) from ten segments (RFC 6928): the flight doubles each round trip whether the peer
// acknowledges every segment or every other one, and a peer's scaled window beyond 64 KiB is filled
// once the congestion window has passed it.
TEST_F(UserspaceTCP, CongestionWindowStartsAtTenSegmentsAndDoublesEachRoundTrip) {
    establishScaled();
    connection->send(counting(1 << 20));
    EXPECT_EQ(peer->take().size(), 10u);
    struct Round {
        const char* what;
        uint32_t segmentsPerAck;
        int acks;
        size_t sentPerAck;
        size_t flightAfter;  // segments
    } rounds[] = {
        {"an ACK per segment", 1, 10, 2, 20},
        {"an ACK per two segments", 2, 10, 4, 40},
        {"past 64 KiB", 2, 20, 4, 80},
        // A stretch ACK counts for two segments only.
        {"one ACK for twenty segments", 20, 1, 22, 82},
    };
    uint32_t acked = 0;
    for (const auto& r : rounds) {
        for (int i = 0; i < r.acks; ++i) {
            acked += r.segmentsPerAck * 1380;
            feed(TCPFlags::ACK, peerISN + 1, iss + 1 + acked, 65535);
            EXPECT_EQ(peer->take().size(), r.sentPerAck) << r.what << ", ACK " << i;
        }
        EXPECT_EQ(flight(), r.flightAfter * 1380) << r.what;
    }
}

// Three duplicates halve the window (RFC 5681: half the flight) and resend the front; each further
// duplicate stands for a segment that left the network, so new ones go once the halved window
// passes the flight. The acknowledgement of all that was out ends recovery at the halved window,
// which then grows by a segment per window's worth of acknowledgements (congestion avoidance).
TEST_F(UserspaceTCP, ThreeDuplicatesHalveTheCongestionWindow) {
    establishScaled();
    const Bytes data = counting(1 << 20);
    connection->send(data);
    uint32_t acked = growFlightToTwentySegments();
    ASSERT_EQ(flight(), 20u * 1380);

    auto duplicates = [&](int count) {
        for (int i = 0; i < count; ++i) feed(TCPFlags::ACK, peerISN + 1, iss + 1 + acked, 65535);
        return peer->take();
    };
    // The first two duplicates send a new segment each (limited transmit), the third resends.
    auto sent = duplicates(3);
    ASSERT_EQ(sent.size(), 3u);
    expectSegment(sent[2], pshAck, iss + 1 + acked, peerISN + 1, "front resent");
    const uint32_t recover = connection->sndNxt();
    // Halved to 10 and inflated by the three: 13, then one more per duplicate; the flight is 22.
    EXPECT_TRUE(duplicates(9).empty());
    sent = duplicates(5);
    ASSERT_EQ(sent.size(), 5u);
    expectSegment(sent[0], pshAck, recover, peerISN + 1, "new data once the window passed the flight");
    EXPECT_EQ(sent[0].segment.payload, slice(data, recover - (iss + 1), 1380));

    // Everything that was out when the loss was seen is acknowledged: a window of 10, 5 out.
    acked = recover - (iss + 1);
    feed(TCPFlags::ACK, peerISN + 1, iss + 1 + acked, 65535);
    EXPECT_EQ(peer->take().size(), 5u);
    ASSERT_EQ(flight(), 10u * 1380);
    // Ten segments acknowledged one by one free ten and grow the window by one.
    size_t out = 0;
    for (int i = 0; i < 10; ++i) {
        acked += 1380;
        feed(TCPFlags::ACK, peerISN + 1, iss + 1 + acked, 65535);
        out += peer->take().size();
    }
    EXPECT_EQ(out, 11u);
}

// The congestion window counts bytes, and acknowledgements that are not whole segments leave it at
// no multiple of one: the flight it allowed then ended in a sliver (four segments and 86 bytes, over
// and over, in a capture of an upload at 5 % loss), a packet for a fraction of a segment. While
// acknowledgements are to come, the sliver waits for room for a whole segment; the end of what is
// queued still goes as it is.
TEST_F(UserspaceTCP, TheCongestionWindowNeverCutsASegmentShort) {
    establishScaled();
    connection->send(counting(100000));
    ASSERT_EQ(peer->take().size(), 10u);
    // 700 bytes acknowledged: the window grows by 700 and frees 700, room for 1400 bytes.
    feed(TCPFlags::ACK, peerISN + 1, iss + 1 + 700, 65535);
    auto sent = peer->take();
    ASSERT_EQ(sent.size(), 1u) << "one whole segment, and no sliver of 20 bytes";
    EXPECT_EQ(sent[0].segment.payload.size(), 1380u);
    // All eleven acknowledged: the window grows by two segments to 17260 bytes, twelve whole
    // segments and 700 bytes; those wait.
    feed(TCPFlags::ACK, peerISN + 1, iss + 1 + 11 * 1380, 65535);
    sent = peer->take();
    EXPECT_EQ(sent.size(), 12u);
    for (const auto& s : sent) EXPECT_EQ(s.segment.payload.size(), 1380u);
    EXPECT_EQ(flight(), 12u * 1380);
}

// A receiver whose buffer grows as it reads (the kernel's) may raise its window on the very ACKs that
// report a hole: by the window rule alone they are not duplicates, and the hole waits for the
// timer. With SACK in use, an ACK whose blocks tell of data above the hole is one whatever its window
// (RFC 6675); without SACK, the window rule holds.
TEST_F(UserspaceTCP, DuplicatesWithSackBlocksCountWhenTheWindowMoves) {
    for (bool sack : {true, false}) {
        SetUp();
        establishScaled(sack);
        connection->send(counting(1 << 20));
        const uint32_t acked = growFlightToTwentySegments(60000);
        ASSERT_EQ(flight(), 20u * 1380);
        // The front segment is lost; the next three arrive and each ACK offers a little more window.
        std::vector<SentSegment> sent;
        for (uint16_t i = 1; i <= 3; ++i) {
            auto duplicate = segment(TCPFlags::ACK, peerISN + 1, iss + 1 + acked, static_cast<uint16_t>(60000 + i));
            if (sack) duplicate.sackBlocks = {{iss + 1 + acked + 1380, iss + 1 + acked + 1380 * (i + 1u)}};
            connection->handle(duplicate);
            for (auto& s : peer->take()) sent.push_back(std::move(s));
        }
        if (!sack) {
            EXPECT_TRUE(sent.empty()) << "a moved window is no duplicate without SACK";
            continue;
        }
        ASSERT_EQ(sent.size(), 3u) << "two new segments on the first two (limited transmit)";
        expectSegment(sent[2], pshAck, iss + 1 + acked, peerISN + 1, "front resent on the third");
    }
}

// With selective acknowledgements the sender learns every hole of a window at once (RFC 6675): in
// recovery it resends each hole below the highest block once, whenever what is still in the
// network (the pipe) is below the halved window, before any partial acknowledgement; then new data.
TEST_F(UserspaceTCP, SackBlocksResendEveryHoleOnceInRecovery) {
    for (uint32_t isn : sequenceSpaceStarts) {
        SCOPED_TRACE(isn);
        const uint32_t front = sackFlightOfTwenty(isn);
        auto at = [&](int segment) { return front + static_cast<uint32_t>(segment) * 1380; };
        // Of the twenty out, segments 0, 5 and 10 are lost; the duplicates tell what the peer holds.
        auto duplicate = [&](std::vector<SACKBlock> blocks) { return acknowledgeWithBlocks(front, std::move(blocks)); };
        // The first two send a new segment each (limited transmit), the third resends the front.
        for (int i = 0; i < 2; ++i) {
            auto sent = duplicate({{at(1), at(2 + i)}});
            ASSERT_EQ(sent.size(), 1u);
            expectSegment(sent[0], pshAck, at(20 + i), peerISN + 1, "limited transmit");
        }
        auto sent = duplicate({{at(1), at(4)}});
        ASSERT_EQ(sent.size(), 1u);
        expectSegment(sent[0], pshAck, at(0), peerISN + 1, "front resent at the third duplicate");
        // The window is half of 20; the resend and all past the highest block are still out.
        EXPECT_TRUE(duplicate({{at(6), at(7)}, {at(1), at(5)}}).empty());
        EXPECT_TRUE(duplicate({{at(6), at(10)}, {at(1), at(5)}}).empty());
        // The last of the twenty arrived: holes 5 and 10 are lost, and only the resend and the two new
        // segments are out; the window takes both holes and five new segments.
        sent = duplicate({{at(11), at(20)}, {at(6), at(10)}, {at(1), at(5)}});
        ASSERT_EQ(sent.size(), 7u);
        expectSegment(sent[0], pshAck, at(5), peerISN + 1, "hole 5");
        expectSegment(sent[1], pshAck, at(10), peerISN + 1, "hole 10");
        for (int k = 0; k < 5; ++k) expectSegment(sent[2 + k], pshAck, at(22 + k), peerISN + 1, "new data");
        // Blocks that tell nothing new send nothing again.
        EXPECT_TRUE(duplicate({{at(11), at(20)}, {at(6), at(10)}, {at(1), at(5)}}).empty());
        // The resends arrive: everything out at the loss is acknowledged, and recovery ends at the
        // halved window with five out.
        feed(TCPFlags::ACK, peerISN + 1, at(22), 65535);
        EXPECT_EQ(peer->take().size(), 5u);
        EXPECT_EQ(connection->retransmitCount(), 0);
    }
}

// A hole goes again once it is taken for lost, and then only its resend is in the network: after a
// partial acknowledgement no blocks lie above the next hole, and counting its first transmission as
// well kept a small window full with one segment out, which left a lost resend to the timer.
TEST_F(UserspaceTCP, AResentHoleCountsOnceInThePipe) {
    for (uint32_t isn : sequenceSpaceStarts) {
        SCOPED_TRACE(isn);
        const uint32_t front = sackFlightOfTwenty(isn);
        auto at = [&](int segment) { return front + static_cast<uint32_t>(segment) * 1380; };
        // Segments 0 and 21 (the second of limited transmit) are lost; the third duplicate resends 0.
        for (int i = 2; i <= 4; ++i) acknowledgeWithBlocks(at(0), {{at(1), at(i)}});
        // All the rest arrived: the pipe holds the resend and 21, and the window of ten takes eight.
        auto sent = acknowledgeWithBlocks(at(0), {{at(1), at(21)}});
        ASSERT_EQ(sent.size(), 8u);
        expectSegment(sent[0], pshAck, at(22), peerISN + 1, "new data in recovery");
        // The resend of 0 arrives: 21 goes again at once, and with only its resend and the eight out,
        // one new segment with it.
        sent = acknowledgeWithBlocks(at(21), {});
        ASSERT_EQ(sent.size(), 2u);
        expectSegment(sent[0], pshAck, at(21), peerISN + 1, "next hole resent");
        expectSegment(sent[1], pshAck, at(30), peerISN + 1, "new data beside it");
    }
}

// In recovery, the peer's SACK blocks telling of data we sent after our resend of the front, while
// the front is still missing, mean the resend was lost too: it goes again at once, and once for
// each such resend, rather than on the loss probe or the timer.
TEST_F(UserspaceTCP, ALostResendGoesAgainOnceLaterDataArrives) {
    const uint32_t front = sackFlightOfTwenty(iss);
    // What our segments sent meanwhile were: resends of the front, and where the first segment
    // after the first resend starts.
    size_t resends = 0;
    std::optional<uint32_t> afterResend;
    auto duplicate = [&](uint32_t sackedUpTo) {
        size_t now = 0;
        for (const auto& sent : acknowledgeWithBlocks(front, {{front + 1380, sackedUpTo}})) {
            if (sent.segment.sequenceNumber == front)
                ++now;
            else if (resends + now > 0 && !afterResend)
                afterResend = sent.segment.sequenceNumber;
        }
        resends += now;
        return now;
    };
    // The third duplicate resends the front; the window lets new data follow it.
    for (int i = 0; i < 20 && !afterResend; ++i) duplicate(front + 21 * 1380);
    EXPECT_EQ(resends, 1u);
    ASSERT_TRUE(afterResend);
    EXPECT_EQ(duplicate(*afterResend), 0u) << "blocks that end before it tell nothing of the resend";
    EXPECT_EQ(duplicate(*afterResend + 1380), 1u) << "the segment sent after the resend arrived";
    EXPECT_EQ(duplicate(*afterResend + 1380), 0u) << "once per resend";
}

// A path that drops a run of packets (a full socket buffer on the way) loses the resends of several
// holes together. Data we sent after them arriving while they are still missing shows every one of
// them lost, not only the front: they all go again at once. Each had waited a round trip behind the
// one before it, or for the loss probe once the peer's window was full.
TEST_F(UserspaceTCP, ResendsLostTogetherAllGoAgainOnceLaterDataArrives) {
    for (uint32_t isn : sequenceSpaceStarts) {
        SCOPED_TRACE(isn);
        const uint32_t front = sackFlightOfTwenty(isn);
        auto at = [&](int segment) { return front + static_cast<uint32_t>(segment) * 1380; };
        auto duplicate = [&](std::vector<SACKBlock> blocks) { return acknowledgeWithBlocks(front, std::move(blocks)); };
        // Segments 0, 5 and 10 are lost; the recovery resends all three, then new data 22 to 26.
        duplicate({{at(1), at(2)}});
        duplicate({{at(1), at(3)}});
        duplicate({{at(1), at(4)}});
        ASSERT_EQ(duplicate({{at(11), at(20)}, {at(6), at(10)}, {at(1), at(5)}}).size(), 7u);
        // The three resends are lost as well, and segment 22 arrives.
        auto sent = duplicate({{at(11), at(23)}, {at(6), at(10)}, {at(1), at(5)}});
        ASSERT_GE(sent.size(), 3u);
        expectSegment(sent[0], pshAck, at(0), peerISN + 1, "front again");
        expectSegment(sent[1], pshAck, at(5), peerISN + 1, "hole 5 again");
        expectSegment(sent[2], pshAck, at(10), peerISN + 1, "hole 10 again");
        // Out now: the three resends and 23 to 26; the window of ten takes three new segments.
        EXPECT_EQ(sent.size(), 6u);
        EXPECT_TRUE(duplicate({{at(11), at(23)}, {at(6), at(10)}, {at(1), at(5)}}).empty()) << "once per resend";
    }
}

// After a time-out all that was out is lost but what SACK blocks show arrived (RFC 6675): the
// holes above the highest block go again as the window grows, beside the front, not one at a time
// behind partial acknowledgements. From the starts above, and one whose blocks lie below the wrap and
// the point the recovery ends above it.
TEST_F(UserspaceTCP, AfterATimeOutEveryHoleTheBlocksLeaveGoesAgain) {
    std::vector<uint32_t> starts(sequenceSpaceStarts.begin(), sequenceSpaceStarts.end());
    starts.push_back(0xffff767f);  // the wrap inside the flight's sixteenth segment
    for (uint32_t isn : starts) {
        SCOPED_TRACE(isn);
        const uint32_t front = sackFlightOfTwenty(isn);
        auto at = [&](int segment) { return front + static_cast<uint32_t>(segment) * 1380; };
        timers.advance(10ms);  // the loss probe, then the time-out: both resend the front
        timers.advance(connection->retransmissionTimeout());
        ASSERT_EQ(connection->retransmitCount(), 1);
        ASSERT_EQ(peer->take().size(), 2u);
        // Of the twenty, the peer holds 1 to 4 and 6 to 11; 5 and 12 to 19 are lost.
        struct Step {
            int ack;
            std::vector<SACKBlock> blocks;
            std::vector<int> sent;
        } steps[] = {
            // The window grows from one to three: the new front and the two holes above the block.
            {5, {{at(6), at(12)}}, {5, 12, 13}},
            {14, {}, {14, 15, 16, 17, 18}},
        };
        for (const auto& step : steps) {
            auto sent = acknowledgeWithBlocks(at(step.ack), step.blocks);
            ASSERT_EQ(sent.size(), step.sent.size()) << "acknowledged through " << step.ack;
            for (size_t k = 0; k < sent.size(); ++k)
                expectSegment(sent[k], pshAck, at(step.sent[k]), peerISN + 1, "resend");
        }
    }
}

// A time-out leaves one segment of window (RFC 5681) and half the flight as the threshold: what
// follows grows from there in slow start, and a repeated time-out of the same loss keeps the
// threshold.
TEST_F(UserspaceTCP, TimeOutLeavesOneSegmentOfWindow) {
    establishScaled();
    connection->send(counting(1 << 20));
    ASSERT_EQ(flight(), 10u * 1380);
    timers.advance(connection->retransmissionTimeout());  // the loss probe, then the time-out
    timers.advance(connection->retransmissionTimeout());
    timers.advance(connection->retransmissionTimeout());
    EXPECT_EQ(connection->retransmitCount(), 2);
    peer->take();
    // The receiver had all ten: the window grows from one by two segments (a stretch ACK).
    feed(TCPFlags::ACK, peerISN + 1, iss + 1 + 10 * 1380, 65535);
    EXPECT_EQ(peer->take().size(), 3u);
    uint32_t acked = 10 * 1380;
    // Slow start up to the threshold of five, then one segment a window.
    struct Step {
        uint32_t segments;
        size_t sent;
    } steps[] = {{3, 5}, {5, 6}};
    for (const auto& step : steps) {
        acked += step.segments * 1380;
        feed(TCPFlags::ACK, peerISN + 1, iss + 1 + acked, 65535);
        EXPECT_EQ(peer->take().size(), step.sent) << step.segments;
    }
}

// A 1 MiB upload over a 50 ms round trip loses its whole flight when the path goes dark for 2 s.
// After the time-out only what went again is out: the lost flight goes again in slow start (RFC
// 5681, RFC 6675), a round trip per window rather than per segment. With and without SACK, the
// outage at several points of the upload, and with the lost flight across the sequence wrap.
TEST(UserspaceTCPOnAPath, AFlightLostInAnOutageGoesAgainInSlowStart) {
    const Bytes data = counting(1 << 20);
    for (size_t darkAt : {data.size() / 2, data.size() * 3 / 4, data.size()}) {
        for (bool sack : {true, false}) {
            for (bool acrossTheWrap : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "dark once " << darkAt << " bytes have left, "
                                                  << (sack ? "" : "no ") << "SACK"
                                                  << (acrossTheWrap ? ", across the wrap" : ""));
                VirtualTimers timers;
                // The wrap 64 KiB short of where the path goes dark: inside the flight lost.
                const uint32_t isn = acrossTheWrap ? static_cast<uint32_t>(65536 - darkAt) - 1 : 1000;
                testing::VirtualPath path(timers, {.oneWay = 25ms, .sack = sack, .senderISN = isn});
                path.darkenOnceSent(darkAt, 2s);
                path.upload(data);
                timers.advance(60s);
                ASSERT_TRUE(path.darkenedAt());
                ASSERT_TRUE(path.completedAt());
                EXPECT_LE(*path.completedAt(), 8s);
                EXPECT_TRUE(path.received() == data);
                EXPECT_TRUE(path.receivedFin());
            }
        }
    }
}

// With a scale the window moves in steps of 2^shift. Rounding the free space down would pull the
// right edge back by a few bytes each time a segment is taken, so what was offered stays offered,
// rounded up (the queue may pass its limit by less than a step per segment taken); a segment up to
// that edge is taken whole, and consuming opens the window with an update in scaled units.
TEST_F(UserspaceTCP, ScaledWindowsRightEdgeNeverMovesBack) {
    make(iss, 200000);  // shift 2
    peer->consumeAtOnce = false;
    connection->connect();
    EXPECT_EQ(peer->take().at(0).segment.windowScale, std::optional<uint8_t>(2));
    auto answer = segment(synAck, peerISN, iss + 1, 65535);
    answer.windowScale = 0;
    connection->handle(answer);
    auto got = peer->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].segment.window, 50000);
    uint64_t rightEdge = 200000;
    const Bytes data = counting(210000);
    uint32_t at = 0;
    auto deliver = [&](size_t length, const std::string& what) {
        auto s = segment(pshAck, peerISN + 1 + at, iss + 1);
        s.payload = slice(data, at, length);
        connection->handle(s);
        auto acks = peer->take();
        ASSERT_EQ(acks.size(), 1u) << what;
        const uint64_t edge = connection->rcvNxt() - (peerISN + 1) + (uint64_t{acks[0].segment.window} << 2);
        EXPECT_GE(edge, rightEdge) << what << ": the right edge moved back";
        rightEdge = edge;
    };
    for (size_t length : {1001, 1379, 1, 2, 1380, 7}) {
        deliver(length, std::to_string(length) + " bytes");
        at += static_cast<uint32_t>(length);
    }
    // Up to the edge: the queue ends a little past its limit, and the window is closed.
    const size_t rest = static_cast<size_t>(rightEdge - at);
    EXPECT_LE(rightEdge - 200000, 3u * 6);
    deliver(rest, "the rest of the window");
    at += static_cast<uint32_t>(rest);
    EXPECT_EQ(peer->received, slice(data, 0, at));
    EXPECT_EQ(connection->receiveWindow(), 0u);

    connection->consumed(100000);
    got = peer->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].segment.ackNumber, peerISN + 1 + at);
    EXPECT_EQ(uint32_t{got[0].segment.window} << 2, connection->receiveWindow());
    EXPECT_EQ(connection->receiveWindow(), (100000 - (at - 200000)) / 4 * 4) << "what passed the limit still counts";
}

// Past the first segments of a connection, in-order data is acknowledged every second segment or
// after the delay (RFC 5681): half the acknowledgements on a download. A segment out of order, one
// that fills a hole and a FIN are acknowledged at once, and data we send carries the
// acknowledgement.
TEST_F(UserspaceTCP, InOrderDataIsAcknowledgedEverySecondSegmentPastTheFirst) {
    establish();
    uint32_t seq = peerISN + 1;
    auto data = [&](uint32_t at, char fill = 'x') {
        feed(pshAck, at, connection->sndNxt(), 65535, std::string(100, fill));
        return peer->take();
    };
    auto next = [&] {
        auto sent = data(seq);
        seq += 100;
        return sent;
    };
    for (int i = 0; i < UserspaceTCPConnection::quickAcks; ++i) ASSERT_EQ(next().size(), 1u) << i;
    EXPECT_TRUE(next().empty()) << "the first of a pair waits";
    auto sent = next();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].segment.ackNumber, seq) << "the second acknowledges both";

    EXPECT_TRUE(next().empty());
    timers.advance(39ms);
    EXPECT_TRUE(peer->take().empty());
    timers.advance(1ms);
    sent = peer->take();
    ASSERT_EQ(sent.size(), 1u) << "the delay ran out";
    EXPECT_EQ(sent[0].segment.ackNumber, seq);

    EXPECT_TRUE(next().empty());
    connection->send(counting(10));
    sent = peer->take();
    ASSERT_EQ(sent.size(), 1u) << "our data carries the acknowledgement";
    EXPECT_EQ(sent[0].segment.ackNumber, seq);
    feed(TCPFlags::ACK, seq, connection->sndNxt());
    timers.advance(40ms);
    EXPECT_TRUE(peer->take().empty()) << "nothing was left to acknowledge";

    sent = data(seq + 100, 'y');
    ASSERT_EQ(sent.size(), 1u) << "early: at once";
    EXPECT_EQ(sent[0].segment.ackNumber, seq);
    sent = data(seq);
    ASSERT_EQ(sent.size(), 1u) << "filling the hole: at once";
    EXPECT_EQ(sent[0].segment.ackNumber, seq + 200);
    seq += 200;
    sent = data(seq - 100, 'y');
    ASSERT_EQ(sent.size(), 1u) << "a repeat: at once";
    EXPECT_EQ(sent[0].segment.ackNumber, seq);
    feed(finAck, seq, connection->sndNxt());
    sent = peer->take();
    ASSERT_EQ(sent.size(), 1u) << "the FIN: at once";
    EXPECT_EQ(sent[0].segment.ackNumber, seq + 1);
    EXPECT_TRUE(timers.idle());
}

// An owner that consumes from inside the report opens no window the acknowledgement that follows
// does not already carry: one segment, one ACK.
TEST_F(UserspaceTCP, ConsumingInsideTheReportSendsNoExtraUpdate) {
    make(iss, 4000);
    establish();
    for (uint32_t at = 0; at < 12000; at += 1000) {
        feed(pshAck, peerISN + 1 + at, iss + 1, 65535, std::string(1000, 'x'));
        auto got = peer->take();
        ASSERT_EQ(got.size(), 1u) << at;
        EXPECT_EQ(got[0].segment.window, 4000) << at;
    }
    EXPECT_EQ(peer->received.size(), 12000u);
}

// The send room is the send queue's limit less what is not yet acknowledged. Only an owner whose
// sends filled it hears of room again, once, when a quarter of the limit is free; a reset ends
// the connection without such a report.
TEST_F(UserspaceTCP, SendRoomIsReportedOnceAQuarterIsFreeAfterTheQueueFilled) {
    make(iss, UserspaceTCPConnection::defaultReceiveQueueLimit, 8000);
    establish(2760);
    auto ackMore = [&](uint32_t bytes) { feed(TCPFlags::ACK, peerISN + 1, connection->sndUna() + bytes, 2760); };
    struct Step {
        const char* what;
        std::function<void()> act;
        size_t room;
        int reports;
    } steps[] = {
        {"nothing queued", [] {}, 8000, 0},
        {"a send short of the limit", [&] { connection->send(counting(5000)); }, 3000, 0},
        {"its first segments acknowledged", [&] { ackMore(2760); }, 5760, 0},
        {"a send up to the limit", [&] { connection->send(counting(5760)); }, 0, 0},
        {"less than a quarter freed", [&] { ackMore(1380); }, 1380, 0},
        {"a quarter freed", [&] { ackMore(1380); }, 2760, 1},
        {"more freed after the report", [&] { ackMore(2760); }, 5520, 1},
        {"an owner that sends past the limit", [&] { connection->send(counting(9000)); }, 0, 1},
        {"the excess and a quarter acknowledged", [&] {
             ackMore(2760);
             ackMore(2760);
         }, 2040, 2},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(connection->sendRoom(), step.room) << step.what;
        EXPECT_EQ(peer->sendRoomReports, step.reports) << step.what;
    }
    connection->send(counting(2040));
    ASSERT_EQ(connection->sendRoom(), 0u);
    feed(TCPFlags::RST, peerISN + 1, 0);
    EXPECT_EQ(peer->sendRoomReports, 2) << "a reset is a close, not room";
    EXPECT_EQ(peer->closes, std::vector<std::string>{"Peer reset the connection"});
}

// The owner hears when the peer has taken everything queued (and our FIN once sent), not before.
TEST_F(UserspaceTCP, EverythingAcknowledgedIsReportedWhenTheQueueEmpties) {
    establish();
    auto ack = [&](uint32_t sequence) { feed(TCPFlags::ACK, peerISN + 1, sequence); };
    struct Step {
        const char* what;
        std::function<void()> act;
        int reports;
    } steps[] = {
        {"three segments sent", [&] { connection->send(counting(3000)); }, 0},
        {"the first acknowledged", [&] { ack(iss + 1 + 1380); }, 0},
        {"all acknowledged", [&] { ack(iss + 1 + 3000); }, 1},
        {"the same acknowledgement again", [&] { ack(iss + 1 + 3000); }, 1},
        {"more sent and our FIN after it", [&] {
             connection->send(counting(10));
             connection->close();
         }, 1},
        {"the bytes acknowledged, not the FIN", [&] { ack(iss + 1 + 3010); }, 1},
        {"the FIN acknowledged", [&] { ack(iss + 1 + 3011); }, 2},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(peer->allAcknowledgedReports, step.reports) << step.what;
    }
    EXPECT_EQ(connection->state(), TCPState::finWait2);
}

// Without its delegate a connection still runs its state machine; packets and reports go nowhere.
TEST_F(UserspaceTCP, GoneDelegateIsNotCalled) {
    establish();
    peer.reset();
    connection->send(counting(100));
    feed(pshAck, peerISN + 1, iss + 1, 65535, "data");
    EXPECT_EQ(connection->rcvNxt(), peerISN + 5);
    timers.advance(120s);
    EXPECT_EQ(connection->state(), TCPState::closed);
}

// The owner drops the connection from inside its callbacks (the router removes a closed one from
// its table); the connection must not touch itself afterwards.
TEST_F(UserspaceTCP, OwnerMayDropTheConnectionInsideACallback) {
    std::weak_ptr<UserspaceTCPConnection> watch = connection;
    peer->onClose = [this] { connection.reset(); };
    establish();
    feed(finAck, peerISN + 1, iss + 1);
    connection->send(counting(10));
    connection->close();
    feed(TCPFlags::ACK, peerISN + 2, iss + 12);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(peer->closes, std::vector<std::string>{""});

    make(iss);
    watch = connection;
    peer->onReceive = [this](UserspaceTCPConnection& c) {
        c.abort(std::nullopt);
        connection.reset();
    };
    establish();
    feed(finAck | TCPFlags::PSH, peerISN + 1, iss + 1, 65535, "payload");
    EXPECT_TRUE(watch.expired());

    make(iss);
    watch = connection;
    peer->onReceive = nullptr;
    connection->connect();
    timers.advance(120s);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(peer->closes.back(), "Too many retransmits, giving up");
}

}  // namespace
}  // namespace tirko
