#pragma once

// One client-side TCP connection that lives in the application and travels as raw IPv4 packets
// through a tunnel engine. Sans-I/O: its owner feeds it parsed segments and takes finished packets
// from the delegate; time comes from a TimerSource and the initial sequence number from a random
// source, so the whole state machine runs on virtual time in tests. Every call, the timers'
// callbacks included, happens on the owner's one serial context.
//
// Deliberately small: active open only, no time-wait dwell, no timestamps. The retransmission
// timer follows RFC 6298 (a smoothed round trip from segments never resent, doubled per expiry)
// and gives up only after giveUpAfter without progress, resetting the peer. Segments that arrive
// ahead of a hole wait (up to the advertised window) until it is filled, and our acknowledgements
// tell a peer that permits it which ones wait (SACK, RFC 2018); three duplicate
// acknowledgements resend our front segment at once (the first two each send a new segment, RFC
// 3042), and after that each partial acknowledgement resends the next hole at once (RFC 6582).
// Resends the peer's SACK blocks show overtaken by later data go again. In-order data is
// acknowledged every second segment or after a short delay (RFC 5681), past the first ones and
// anything out of order, which are acknowledged at once.
//
// What the owner was handed and has not yet passed on (consumed()) counts against a bounded
// receive queue, and the window we advertise is that queue's free space: a slow reader behind the
// owner holds the peer back instead of growing the queue. Our SYN offers the window scale (RFC
// 7323) that lets the window reach the queue's limit; a peer whose SYN-ACK takes it up hears
// scaled windows, and its own are scaled by the shift it offered.
//
// What we send in flight stays within the peer's window and a congestion window (RFC 5681, with
// RFC 6582's recovery): ten segments to start, slow start up to a threshold and one segment per
// window's worth of acknowledgements past it; three duplicates halve it, a time-out leaves one
// segment. A tunnel drops what it cannot carry like any path, and a sender that does not back off
// loses more than it sends. A peer that sends SACK blocks shows every hole of a window at once: in
// that recovery each hole below its highest block goes once while what is still in the network (the
// pipe, RFC 6675) is below the window, then new data; a hole counts as lost once three segments'
// worth of blocks lie above it. After a time-out all that was out is lost: it goes again the same
// way, the window growing in slow start meanwhile.
//
// The other way, the owner keeps what it queues for sending within a bound (sendRoom()): once its
// sends have filled that, it waits to hear that the peer's acknowledgements made room again.
//
// Any host of the tunnel's inner network can send us segments in the remote's name, so one counts
// only where the remote's own would fall (RFC 5961): a reset at exactly the next number we expect
// (before the handshake, one that acknowledges our SYN), and data, FIN or acknowledgement from a
// segment whose acknowledgement lies between the largest window the peer offered behind our front
// and what we sent. A reset elsewhere in our window and a segment acknowledging outside that are
// answered with where we stand, at most once per challengeAckInterval; the rest is dropped.

#include "scriptednet/tcp_packet.hpp"
#include "runtime/timer_source.hpp"
#include "support/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tirko {

// closing: both FINs are out and the peer's has arrived, ours (or data before it) is not yet
// acknowledged; the peer's end of stream has been reported and we keep resending until it is.
enum class TCPState { closed, synSent, established, finWait1, finWait2, closing, closeWait, lastAck, timeWait };

// The case's own name ("closed", "synSent", ...).
std::string_view toString(TCPState state);

class TCPError : public Error {
public:
    enum class Kind { rstReceived, retransmitsExhausted };

    static TCPError rstReceived() { return TCPError(Kind::rstReceived, "Peer reset the connection"); }
    static TCPError retransmitsExhausted() {
        return TCPError(Kind::retransmitsExhausted, "Too many retransmits, giving up");
    }

    Kind kind() const { return kind_; }

private:
    TCPError(Kind kind, const char* text) : Error(text), kind_(kind) {}
    Kind kind_;
};

class UserspaceTCPConnection;

// The connection's owner. Calls come synchronously from inside the connection's operations.
class UserspaceTCPDelegate {
public:
    virtual ~UserspaceTCPDelegate() = default;
    // Put one finished IPv4 packet on the wire; must not block.
    virtual void send(Bytes packet) = 0;
    virtual void didEstablish(UserspaceTCPConnection& connection) = 0;
    // In-order payload; an empty buffer is the end of the peer's stream. The bytes count against
    // the connection's receive queue until the owner reports them consumed.
    virtual void didReceive(UserspaceTCPConnection& connection, std::span<const uint8_t> bytes) = 0;
    // Reported exactly once; no error is a clean close.
    virtual void didClose(UserspaceTCPConnection& connection, const std::optional<TCPError>& error) = 0;
    // The owner's sends had left no send room; acknowledgements have now freed a quarter of the
    // send queue's limit.
    virtual void didMakeSendRoom(UserspaceTCPConnection& connection) { (void)connection; }
    // An acknowledgement has taken the last of what was queued, and our FIN when it was sent; the
    // send queue is empty. A connection that closes on it reports didClose instead.
    virtual void didAcknowledgeAll(UserspaceTCPConnection& connection) { (void)connection; }
    // The connection's acknowledgement of a second in-order segment is due. A delegate that is
    // handing over a burst of packets that arrived together may answer true, and then calls the
    // connection's burstEnded() once the burst is through: the burst is acknowledged once, as a
    // receiver that coalesces what arrives together does.
    virtual bool holdAcknowledgement(UserspaceTCPConnection& connection) {
        (void)connection;
        return false;
    }
};

// Time constants; the defaults are the production values, only tests shrink them.
struct UserspaceTCPTiming {
    // The retransmission timeout before any round trip was measured (RFC 6298).
    std::chrono::milliseconds initialRto{1000};
    // The least the timeout allows above the smoothed round trip. The kernel's TCP floors the same
    // term at 200 ms (its TCP_RTO_MIN), which covers a peer that delays its ACK (Linux: at most
    // 200 ms); a floor on the whole timeout instead would fire early on a slow tunnel.
    std::chrono::milliseconds minRttVariance{200};
    // With a round trip measured and the flight unanswered for twice that (at least lossProbeFloor),
    // the front goes once early: a lost last ACK of a window, or a lost resend, costs a few round
    // trips instead of a timeout (the kernel's tail loss probe, RFC 8985, waits as long). With one
    // segment out the peer may hold its ACK back, so the wait grows by that delay.
    std::chrono::milliseconds lossProbeFloor{10};
    std::chrono::milliseconds peerAckDelay{200};
    // Back-off doubles the timeout per expiry up to this (RFC 6298 allows 60 s and more).
    std::chrono::milliseconds maxRto{60000};
    // Without progress for this long the connection resets the peer and gives up (RFC 1122's R2:
    // at least 100 s). A run's own limit ends it earlier.
    std::chrono::milliseconds giveUpAfter{100000};
    // Zero-window probes start one timeout after the window closed and double up to this.
    std::chrono::milliseconds persistCeiling{30000};
    // An in-order segment past the connection's first ones waits this long for a second one to
    // share its acknowledgement (the kernel's least delay; RFC 1122 allows up to 500 ms).
    std::chrono::milliseconds delayedAck{40};
};

// A uniformly random 32-bit number from the system's random source.
uint32_t randomInitialSequenceNumber();

class UserspaceTCPConnection : public std::enable_shared_from_this<UserspaceTCPConnection> {
public:
    // The MSS our SYN offers, and the most payload any segment we send carries.
    static constexpr uint16_t mss = 1380;
    // The peer's MSS when its SYN-ACK carries no option (RFC 9293). A smaller option than the least
    // counts as the least: no peer makes us send a packet for every few bytes.
    static constexpr uint16_t defaultPeerMSS = 536;
    static constexpr uint16_t leastPeerMSS = 88;
    // The largest window field; below it, the receive queue's free space (scaled, once the peer
    // took up our window scale).
    static constexpr uint16_t advertisedWindow = 65535;
    // RFC 7323's largest shift.
    static constexpr uint8_t maxWindowShift = 14;
    // The congestion window at the start, in segments (RFC 6928).
    static constexpr size_t initialSegments = 10;
    // Segments acknowledged one by one at the start, while the peer's window grows from its first.
    static constexpr int quickAcks = 16;
    static constexpr size_t defaultReceiveQueueLimit = size_t{1} << 20;
    static constexpr size_t defaultSendQueueLimit = size_t{1} << 20;
    // The least time between two answers to resets inside the window and to acknowledgements of
    // what we never sent, on one connection.
    static constexpr std::chrono::milliseconds challengeAckInterval{500};

    // The timer source must outlive the connection. Own the connection through a shared_ptr: a
    // delegate may drop it from inside a callback, and the connection keeps itself alive until the
    // call that made the callback returns.
    UserspaceTCPConnection(uint32_t localIP, uint16_t localPort, uint32_t remoteIP, uint16_t remotePort,
                           std::weak_ptr<UserspaceTCPDelegate> delegate, TimerSource& timers,
                           std::function<uint32_t()> initialSequenceNumber = randomInitialSequenceNumber,
                           UserspaceTCPTiming timing = {},
                           size_t receiveQueueLimit = defaultReceiveQueueLimit,
                           size_t sendQueueLimit = defaultSendQueueLimit);
    UserspaceTCPConnection(const UserspaceTCPConnection&) = delete;
    UserspaceTCPConnection& operator=(const UserspaceTCPConnection&) = delete;

    // Active open; acts once, in closed.
    void connect();
    // Queues bytes in established and closeWait; drops them silently in every other state. The
    // queue takes more than sendRoom() too; keeping to it is the owner's part.
    void send(std::span<const uint8_t> bytes);
    // Graceful close of our direction; the FIN follows the last queued byte.
    void close();
    // A segment addressed to this connection. Never throws on any segment.
    void handle(const TCPSegment& segment);
    // Closes at once without sending anything and reports didClose with `error`; nothing in closed.
    void abort(std::optional<TCPError> error);
    // The owner has passed on (or dropped) `bytes` of what it was handed. When that opens the
    // window by a useful amount, the peer hears of it at once.
    void consumed(size_t bytes);
    // The burst the delegate held our acknowledgement for is through: it goes now, unless a segment
    // we sent meanwhile carried it.
    void burstEnded();

    uint32_t localIP() const { return localIP_; }
    uint16_t localPort() const { return localPort_; }
    uint32_t remoteIP() const { return remoteIP_; }
    uint16_t remotePort() const { return remotePort_; }
    TCPState state() const { return state_; }
    uint32_t sndUna() const { return sndUna_; }
    uint32_t sndNxt() const { return sndNxt_; }
    uint32_t sndIss() const { return sndIss_; }
    uint32_t sndWnd() const { return sndWnd_; }
    uint32_t rcvNxt() const { return rcvNxt_; }
    uint32_t rcvIrs() const { return rcvIrs_; }
    // The bytes queued and not yet acknowledged, the first at sndUna.
    std::span<const uint8_t> sendBuffer() const { return std::span(sendBuffer_).subspan(sendHead_); }
    bool finQueued() const { return finQueued_; }
    bool finSent() const { return finSent_; }
    // Expiries of the retransmission timer since the last progress.
    int retransmitCount() const { return retransmitCount_; }
    // The retransmission timeout the timer is armed with next, back-off included.
    std::chrono::milliseconds retransmissionTimeout() const;
    // The smoothed round trip; none before the first sample.
    std::optional<std::chrono::microseconds> smoothedRoundTrip() const { return srtt_; }
    // The congestion window in bytes.
    size_t congestionWindow() const { return congestionWindow_; }
    // The most payload one segment we send carries: the peer's MSS, at most mss.
    uint16_t segmentSize() const { return segmentSize_; }
    // Bytes received ahead of a hole, waiting for it to be filled.
    size_t outOfOrderBytes() const;
    // The peer's SYN-ACK permitted selective acknowledgements.
    bool sackPermitted() const { return sackPermitted_; }
    // Bytes handed to the owner and not yet consumed.
    size_t receiveQueued() const { return receiveQueued_; }
    // The window in bytes our next segment advertises: the receive queue's free space, at most
    // advertisedWindow scaled, in whole steps of the scale; never short of what was offered before.
    uint32_t receiveWindow() const;
    // What the send queue's limit leaves for more sends: the limit less the bytes not yet acknowledged.
    size_t sendRoom() const;

private:
    size_t inFlight() const;
    void flush();
    void armRetransmitTimer();
    void retransmitTimerFired();
    // A round trip measured on a segment never resent (Karn): the estimator and the timeout.
    void sampleRoundTrip(std::chrono::microseconds sample);
    void giveUp();
    void sentNew();
    void updatePersistTimer();
    void persistTimerFired();
    void cancelTimers();
    // Returns where the resent bytes end (sndUna when only the FIN went again).
    uint32_t resendFront();
    // The sender's share of an acknowledgement of `acked` new bytes with `flight` out before it.
    void openCongestionWindow(size_t acked, size_t flight);
    // A loss was seen: the threshold becomes half of what is out, less what went past the window.
    void halveThreshold(size_t beyondWindow = 0);
    void sendLimitedTransmit();
    // Takes the blocks of an acknowledgement into sacked_, and drops what sndUna has passed.
    void updateScoreboard(std::span<const SACKBlock> blocks);
    // Below this, what no block covers is lost (RFC 6675's IsLost: at least three segments' worth
    // of blocks above it, or after a time-out all that was out then); sndUna when nothing is.
    // Reordering alone leaves fewer above a hole.
    uint32_t lossBoundary() const;
    // Bytes in [from, to) that no SACK block covers.
    size_t unsackedBetween(uint32_t from, uint32_t to) const;
    // In a recovery by the pipe, what is still in the network: what no block covers and is not
    // lost, and once more what of it went again.
    size_t pipe() const;
    // In a recovery by the pipe: resends lost holes while it allows.
    void resendHoles();
    // RFC 9293's test of the segment's sequence number against the window we offered.
    bool acceptable(const TCPSegment& segment) const;
    // Takes the segment's payload and FIN: in order at once (with whatever waited behind it),
    // ahead of a hole into the queue. False when the connection closed inside a report.
    bool receive(const TCPSegment& segment);
    bool deliver(std::span<const uint8_t> bytes);
    void keepOutOfOrder(uint64_t offset, std::span<const uint8_t> bytes);
    // What waits ahead of holes, as SACK blocks: the one with the latest segment first.
    std::vector<SACKBlock> sackBlocks() const;
    void emit(TCPFlags flags, uint32_t sequence, std::span<const uint8_t> payload = {}, bool withMSS = false);
    void emitAck() { emit(TCPFlags::ACK, sndNxt_); }
    // emitAck() for a segment that may be forged, within challengeAckInterval.
    void sendChallengeAck();
    // Acknowledges in-order data now, or with the next segment or the delayed-ACK timer.
    void acknowledgeInOrder();
    // The acknowledgement that waited, unless a segment we sent carried it meanwhile.
    void emitPendingAck();

    const uint32_t localIP_;
    const uint16_t localPort_;
    const uint32_t remoteIP_;
    const uint16_t remotePort_;
    std::weak_ptr<UserspaceTCPDelegate> delegate_;
    std::function<uint32_t()> initialSequenceNumber_;
    UserspaceTCPTiming timing_;

    TCPState state_ = TCPState::closed;
    bool opened_ = false;
    uint32_t sndUna_ = 0;
    uint32_t sndNxt_ = 0;
    uint32_t sndIss_ = 0;
    uint32_t sndWnd_ = 65535;
    // The largest window the peer offered (RFC 5961's MAX.SND.WND).
    uint32_t maxSndWnd_ = 0;
    std::optional<std::chrono::microseconds> lastChallengeAck_;
    uint16_t segmentSize_ = mss;
    // The sequence and acknowledgement numbers of the segment sndWnd_ came from.
    uint32_t sndWl1_ = 0;
    uint32_t sndWl2_ = 0;
    uint32_t rcvNxt_ = 0;
    uint32_t rcvIrs_ = 0;
    // Acknowledged bytes stay in front of sendHead_ until it passes the middle, so that each ACK
    // does not move the whole backlog.
    Bytes sendBuffer_;
    size_t sendHead_ = 0;
    bool finQueued_ = false;
    bool finSent_ = false;
    TimerSource& clock_;
    int retransmitCount_ = 0;
    // RFC 6298's estimator; srtt_ stays empty until the first sample.
    std::optional<std::chrono::microseconds> srtt_;
    std::chrono::microseconds rttvar_{0};
    // The timeout computed from the estimator, and the back-off doublings since.
    std::chrono::microseconds rto_;
    int backoffs_ = 0;
    // The congestion window and slow-start threshold, in bytes; acknowledged bytes counted toward
    // the next segment of growth past the threshold. In fast recovery the window is inflated by the
    // duplicates that came in.
    size_t congestionWindow_ = initialSegments * size_t{mss};
    size_t slowStartThreshold_ = SIZE_MAX;
    size_t ackedInAvoidance_ = 0;
    bool fastRecovery_ = false;
    // What the peer's SACK blocks say it holds above sndUna, as sorted, disjoint [left, right)
    // ranges; in a recovery that uses them, holes below highResent_ have gone again (it starts at
    // sndUna when the recovery does).
    std::vector<SACKBlock> sacked_;
    // A recovery that resends holes while the pipe allows (RFC 6675): after three duplicates with
    // blocks, and after a time-out with or without.
    bool pipeRecovery_ = false;
    // In a recovery after a time-out all that was out then (below recoverPoint_) is lost, except
    // what blocks since show arrived, and the window grows in slow start meanwhile.
    bool timeoutRecovery_ = false;
    uint32_t highResent_ = 0;
    // The one segment being timed: the sequence number that acknowledges it and when it left.
    // Anything resent drops it, so no sample ever comes from a resent segment.
    std::optional<std::pair<uint32_t, std::chrono::microseconds>> timed_;
    bool synResent_ = false;
    // The timer is armed for the loss probe, not for a timeout; the probe went since the last progress.
    bool probeArmed_ = false;
    bool probed_ = false;
    // When the connection last made progress: its front data first left, or the peer
    // acknowledged new data (or answered with a closed window). giveUpAfter counts from here.
    std::chrono::microseconds progressAt_{0};
    int duplicateAcks_ = 0;
    // Sent on the duplicates before the third, past the congestion window.
    size_t limitedSent_ = 0;
    // sndNxt when three duplicate acknowledgements or a time-out resent the front; until it is
    // acknowledged the recovery goes on, each partial acknowledgement resending the new front at
    // once (or the holes, as the pipe allows).
    std::optional<uint32_t> recoverPoint_;
    // sndNxt when a segment last went again (the front, or a hole in a recovery by the pipe): what
    // the peer holds from here on left after every resend.
    uint32_t resentAt_ = 0;
    // The peer's stream counted from its first byte: rcvNxt is at rcvOffset_. Segments ahead of a
    // hole wait here by offset, never overlapping and never past the advertised window.
    uint64_t rcvOffset_ = 0;
    std::map<uint64_t, Bytes> outOfOrder_;
    std::optional<uint64_t> outOfOrderFin_;
    // Where the latest segment kept ahead of a hole starts.
    uint64_t latestOutOfOrder_ = 0;
    bool sackPermitted_ = false;
    // The shift our SYN offers: the least that lets the window field cover the receive queue.
    const uint8_t offeredShift_;
    // Both SYNs carried the window scale: our windows go out shifted by offeredShift_, the peer's
    // come in shifted by sendShift_.
    bool windowScaled_ = false;
    uint8_t sendShift_ = 0;
    std::unique_ptr<OneShotTimer> retransmitTimer_;
    std::unique_ptr<OneShotTimer> persistTimer_;
    // In-order data since our last segment, waiting for a second segment or the timer to be
    // acknowledged; every segment we send carries the acknowledgement.
    std::unique_ptr<OneShotTimer> ackTimer_;
    bool ackPending_ = false;
    // The delegate holds the due acknowledgement until the end of its burst.
    bool ackHeld_ = false;
    int quickAcksLeft_ = quickAcks;
    std::chrono::milliseconds persistInterval_;
    const size_t receiveQueueLimit_;
    size_t receiveQueued_ = 0;
    // The right edge of the window of the last segment we sent (from the handshake on): the peer
    // may send up to it, so it never moves back.
    uint32_t rcvEdge_ = 0;
    // Inside a report of payload: the acknowledgement that follows it carries any window change.
    bool delivering_ = false;
    const size_t sendQueueLimit_;
    // A send left no room; the owner hears when acknowledgements make some.
    bool sendQueueFull_ = false;
};

}  // namespace tirko
