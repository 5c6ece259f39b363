#include "scriptednet/userspace_tcp_connection.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <random>
#include <utility>

namespace tirko {

namespace {

// Sequence numbers compare modulo 2^32: the difference read as a signed 32-bit number.
int32_t sequenceDistance(uint32_t to, uint32_t from) { return static_cast<int32_t>(to - from); }

uint8_t windowShiftFor(size_t receiveQueueLimit) {
    uint8_t shift = 0;
    while (shift < UserspaceTCPConnection::maxWindowShift &&
           (receiveQueueLimit >> shift) > UserspaceTCPConnection::advertisedWindow)
        ++shift;
    return shift;
}

}  // namespace

std::string_view toString(TCPState state) {
    switch (state) {
    case TCPState::closed: return "closed";
    case TCPState::synSent: return "synSent";
    case TCPState::established: return "established";
    case TCPState::finWait1: return "finWait1";
    case TCPState::finWait2: return "finWait2";
    case TCPState::closing: return "closing";
    case TCPState::closeWait: return "closeWait";
    case TCPState::lastAck: return "lastAck";
    case TCPState::timeWait: return "timeWait";
    }
    return "closed";
}

uint32_t randomInitialSequenceNumber() {
    uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) == 1) return value;
    return std::random_device{}();
}

UserspaceTCPConnection::UserspaceTCPConnection(uint32_t localIP, uint16_t localPort, uint32_t remoteIP,
                                               uint16_t remotePort, std::weak_ptr<UserspaceTCPDelegate> delegate,
                                               TimerSource& timers, std::function<uint32_t()> initialSequenceNumber,
                                               UserspaceTCPTiming timing, size_t receiveQueueLimit,
                                               size_t sendQueueLimit)
    : localIP_(localIP),
      localPort_(localPort),
      remoteIP_(remoteIP),
      remotePort_(remotePort),
      delegate_(std::move(delegate)),
      initialSequenceNumber_(std::move(initialSequenceNumber)),
      timing_(timing),
      clock_(timers),
      rto_(timing.initialRto),
      offeredShift_(windowShiftFor(receiveQueueLimit)),
      retransmitTimer_(timers.makeTimer()),
      persistTimer_(timers.makeTimer()),
      ackTimer_(timers.makeTimer()),
      persistInterval_(timing.initialRto),
      receiveQueueLimit_(receiveQueueLimit),
      sendQueueLimit_(std::max<size_t>(sendQueueLimit, 1)) {}

void UserspaceTCPConnection::connect() {
    if (state_ != TCPState::closed || opened_) return;
    auto keep = weak_from_this().lock();
    opened_ = true;
    sndIss_ = initialSequenceNumber_ ? initialSequenceNumber_() : randomInitialSequenceNumber();
    sndUna_ = sndIss_;
    sndNxt_ = sndIss_ + 1;
    state_ = TCPState::synSent;
    progressAt_ = clock_.now();
    timed_.emplace(sndNxt_, progressAt_);
    emit(TCPFlags::SYN, sndIss_, {}, true);
    armRetransmitTimer();
}

void UserspaceTCPConnection::send(std::span<const uint8_t> bytes) {
    if (state_ != TCPState::established && state_ != TCPState::closeWait) return;
    auto keep = weak_from_this().lock();
    sendBuffer_.insert(sendBuffer_.end(), bytes.begin(), bytes.end());
    if (sendRoom() == 0) sendQueueFull_ = true;
    flush();
}

size_t UserspaceTCPConnection::sendRoom() const {
    return sendQueueLimit_ - std::min(sendBuffer().size(), sendQueueLimit_);
}

void UserspaceTCPConnection::close() {
    if (finQueued_) return;
    auto keep = weak_from_this().lock();
    finQueued_ = true;
    flush();
}

void UserspaceTCPConnection::abort(std::optional<TCPError> error) {
    if (state_ == TCPState::closed) return;
    auto keep = weak_from_this().lock();
    cancelTimers();
    state_ = TCPState::closed;
    if (auto delegate = delegate_.lock()) delegate->didClose(*this, error);
}

// Rounding the free space down to the scale's step would pull the right edge back a little with
// each segment taken; rounding what was offered up instead lets the queue pass its limit by less
// than a step per segment, until the owner consumes.
uint32_t UserspaceTCPConnection::receiveWindow() const {
    const uint8_t shift = windowScaled_ ? offeredShift_ : 0;
    const size_t most = size_t{advertisedWindow} << shift;
    const size_t free = receiveQueueLimit_ - std::min(receiveQueued_, receiveQueueLimit_);
    size_t window = std::min(free, most) >> shift << shift;
    if (state_ != TCPState::synSent) {
        const int32_t offered = sequenceDistance(rcvEdge_, rcvNxt_);
        if (offered > 0 && static_cast<size_t>(offered) > window) {
            const size_t step = size_t{1} << shift;
            window = std::min(most, (static_cast<size_t>(offered) + step - 1) / step * step);
        }
    }
    return static_cast<uint32_t>(window);
}

void UserspaceTCPConnection::consumed(size_t bytes) {
    receiveQueued_ -= std::min(bytes, receiveQueued_);
    if (delivering_) return;
    // Only while the peer may still send; opening by less than two segments would only invite
    // small ones (silly window), unless the window is whole again. An update is worth a packet
    // only once the window has at least doubled from what the peer sees: a reader that keeps up
    // leaves the window whole, and every acknowledgement of data tells the peer so anyway.
    if (state_ != TCPState::established && state_ != TCPState::finWait1 && state_ != TCPState::finWait2) return;
    const uint8_t shift = windowScaled_ ? offeredShift_ : 0;
    const uint32_t window = receiveWindow();
    const auto whole = static_cast<uint32_t>(std::min(receiveQueueLimit_, size_t{advertisedWindow} << shift) >> shift
                                             << shift);
    const int32_t opened = sequenceDistance(rcvNxt_ + window, rcvEdge_);
    const int64_t seen = std::max<int64_t>(sequenceDistance(rcvEdge_, rcvNxt_), 0);
    if (opened > 0 && (opened >= 2 * mss || window == whole) && 2 * seen <= int64_t{window}) {
        auto keep = weak_from_this().lock();
        emitAck();
    }
}

size_t UserspaceTCPConnection::inFlight() const {
    int32_t distance = sequenceDistance(sndNxt_, sndUna_);
    if (distance <= 0) return 0;
    return std::min<size_t>(static_cast<size_t>(distance), sendBuffer().size() + (finSent_ ? 1 : 0));
}

void UserspaceTCPConnection::flush() {
    // Holes go again after our FIN too: a flight lost with the FIN behind it is a whole upload's end.
    if (pipeRecovery_ && state_ != TCPState::closed) resendHoles();
    if (state_ != TCPState::established && state_ != TCPState::closeWait) return;
    auto flight = static_cast<int64_t>(inFlight());
    auto buffered = static_cast<int64_t>(sendBuffer().size());
    int64_t budget = std::min<int64_t>(int64_t{sndWnd_} - flight, buffered - flight);
    // In a recovery by the pipe what counts against the window is the pipe, not all that is out.
    budget = std::min<int64_t>(budget, static_cast<int64_t>(congestionWindow_) -
                                           (pipeRecovery_ ? static_cast<int64_t>(pipe()) : flight));
    while (budget > 0) {
        auto offset = static_cast<size_t>(static_cast<uint32_t>(sndNxt_ - sndUna_));
        auto queued = sendBuffer();
        if (offset >= queued.size()) break;
        size_t chunk = std::min({size_t{segmentSize_}, static_cast<size_t>(budget), queued.size() - offset});
        // Cut short by the congestion window (which counts bytes) rather than by the data or the
        // peer's window, a segment waits for room for a whole one while an acknowledgement is to come.
        if (chunk < segmentSize_ && chunk < queued.size() - offset && congestionWindow_ < sndWnd_ && inFlight() > 0)
            break;
        emit(TCPFlags::PSH | TCPFlags::ACK, sndNxt_, queued.subspan(offset, chunk));
        sndNxt_ += static_cast<uint32_t>(chunk);
        sentNew();
        budget -= static_cast<int64_t>(chunk);
    }
    if (finQueued_ && !finSent_ && inFlight() == sendBuffer().size()) {
        emit(TCPFlags::FIN | TCPFlags::ACK, sndNxt_);
        sndNxt_ += 1;
        finSent_ = true;
        state_ = state_ == TCPState::established ? TCPState::finWait1 : TCPState::lastAck;
        sentNew();
    }
    updatePersistTimer();
}

void UserspaceTCPConnection::handle(const TCPSegment& segment) {
    auto keep = weak_from_this().lock();
    const TCPFlags flags = segment.flags;
    if (state_ == TCPState::closed || state_ == TCPState::timeWait) return;

    if (state_ == TCPState::synSent) {
        // A reset answers our SYN only when it acknowledges it (RFC 9293); any other is dropped
        // and the SYN goes again at its next retransmission.
        if (flags.contains(TCPFlags::RST)) {
            if (flags.contains(TCPFlags::ACK) && segment.ackNumber == sndIss_ + 1) abort(TCPError::rstReceived());
            return;
        }
        // An ACK of something else than our SYN comes from an earlier connection of the same ports
        // that the peer still keeps (its TIME_WAIT, or a close our reset never reached): that one
        // is reset, and our SYN goes again at its next retransmission.
        if (!flags.contains(TCPFlags::SYN) && flags.contains(TCPFlags::ACK) && segment.ackNumber != sndIss_ + 1) {
            emit(TCPFlags::RST, segment.ackNumber);
            return;
        }
        if (!flags.contains(TCPFlags::SYN | TCPFlags::ACK) || segment.ackNumber != sndIss_ + 1) {
            emit(TCPFlags::RST | TCPFlags::ACK, sndNxt_);
            abort(TCPError::rstReceived());
            return;
        }
        rcvIrs_ = segment.sequenceNumber;
        rcvNxt_ = segment.sequenceNumber + 1;
        sndUna_ = segment.ackNumber;
        // The window of a SYN is never scaled.
        sndWnd_ = segment.window;
        maxSndWnd_ = sndWnd_;
        sndWl1_ = segment.sequenceNumber;
        sndWl2_ = segment.ackNumber;
        sackPermitted_ = segment.sackPermitted;
        // No segment may pass the peer's MSS (RFC 9293 3.7.1): a router on the way may have clamped
        // it for a narrower path that drops larger packets.
        segmentSize_ = std::clamp<uint16_t>(segment.mss.value_or(defaultPeerMSS), leastPeerMSS, mss);
        congestionWindow_ = initialSegments * size_t{segmentSize_};
        if (segment.windowScale) {
            windowScaled_ = true;
            sendShift_ = std::min(*segment.windowScale, maxWindowShift);
        }
        rcvEdge_ = rcvNxt_;
        state_ = TCPState::established;
        retransmitTimer_->cancel();
        progressAt_ = clock_.now();
        backoffs_ = 0;
        retransmitCount_ = 0;
        if (timed_) {
            sampleRoundTrip(progressAt_ - timed_->second);
            timed_.reset();
        } else if (synResent_) {
            // A SYN that had to go again leaves no sample; data starts from a cautious 3 s
            // (RFC 6298, 5.7).
            rto_ = std::max<std::chrono::microseconds>(rto_, std::chrono::seconds(3));
        }
        emitAck();
        if (auto delegate = delegate_.lock()) delegate->didEstablish(*this);
        if (state_ == TCPState::closed) return;
        flush();
        return;
    }

    // A reset counts only at exactly the next number we expect (RFC 5961): anyone who knows the
    // remote could hit somewhere in the window blindly. One elsewhere in it is answered with where
    // we stand, which a peer that did reset answers with a reset at that number; one outside it is
    // dropped unanswered. Its acknowledgement says nothing.
    if (flags.contains(TCPFlags::RST)) {
        const int32_t offset = sequenceDistance(segment.sequenceNumber, rcvNxt_);
        if (offset == 0)
            abort(TCPError::rstReceived());
        else if (offset > 0 && static_cast<uint32_t>(offset) < receiveWindow())
            sendChallengeAck();
        return;
    }
    // A SYN in a synchronized state is a repeated SYN-ACK (our handshake ACK was lost) or a stray
    // one; either way the peer learns where we stand, and nothing else in the segment counts.
    if (flags.contains(TCPFlags::SYN)) {
        emitAck();
        return;
    }
    // A segment outside the window we offered is answered with where we stand and the window we have
    // now, and dropped before its acknowledgement is read (RFC 9293 3.10.7.4): that is the peer's
    // probe of our closed window or a keepalive, a repeat of what we have, or a damaged, stale or
    // forged segment, which must not acknowledge what the peer never had, move the send window's
    // marks past every genuine update, or pass for a sign of life.
    if (!acceptable(segment)) {
        emitAck();
        return;
    }
    // Every segment of the peer's acknowledges what we sent since its SYN, and nothing we have not
    // sent yet nor further behind than the largest window it ever offered (RFC 9293, RFC 5961 5.2).
    // Any other is no segment of this connection and is dropped, its payload and FIN unread; one
    // that acknowledges is answered. A blind injector must then guess both numbers.
    if (!flags.contains(TCPFlags::ACK)) return;
    if (sequenceDistance(segment.ackNumber, sndNxt_) > 0 ||
        sequenceDistance(segment.ackNumber, sndUna_ - maxSndWnd_) < 0) {
        sendChallengeAck();
        return;
    }

    bool resend = false;
    bool limitedTransmit = false;
    const uint32_t peerWindow = uint32_t{segment.window} << sendShift_;
    // A peer that answers with a closed window is alive and only full: the timer probes it
    // from here, and giving up counts from here.
    if (segment.window == 0) {
        progressAt_ = clock_.now();
        if (retransmitTimer_->armed()) armRetransmitTimer();
    }
    int32_t acked = sequenceDistance(segment.ackNumber, sndUna_);
    const bool acceptable = acked > 0 && static_cast<size_t>(acked) <= inFlight();
    // The window counts only from an acknowledgement of what we sent that is no older than the
    // one it last came from (RFC 9293's SND.WL1 and SND.WL2): a late one, reordered on the way,
    // carries the right edge of its time, which the peer may have taken back since.
    const bool windowUpdate =
        acked >= 0 && sequenceDistance(sndNxt_, segment.ackNumber) >= 0 &&
        (sequenceDistance(segment.sequenceNumber, sndWl1_) > 0 ||
         (segment.sequenceNumber == sndWl1_ && sequenceDistance(segment.ackNumber, sndWl2_) >= 0));
    // Blocks count from an acknowledgement that is neither old nor ahead of what we sent.
    const bool blocksCount = sackPermitted_ && (acceptable || acked == 0);
    if (blocksCount) updateScoreboard(segment.sackBlocks);
    // Data we sent after our last resend has arrived, and the front still has not: that resend
    // was lost too, and in a recovery by the pipe so was every other resend still missing (a
    // path that drops a run of packets loses them together). They go again now rather than one
    // a round trip or on the loss probe (RFC 8985 finds a lost retransmission the same way).
    const bool resendsLost =
        recoverPoint_ && blocksCount &&
        std::any_of(segment.sackBlocks.begin(), segment.sackBlocks.end(), [this](const SACKBlock& block) {
            return sequenceDistance(block.right, resentAt_) > 0 && sequenceDistance(block.right, sndNxt_) <= 0;
        });
    if (resendsLost && pipeRecovery_) highResent_ = sndUna_;
    if (acceptable) {
        const size_t flightBefore = inFlight();
        progressAt_ = clock_.now();
        probed_ = false;
        if (timed_ && sequenceDistance(segment.ackNumber, timed_->first) >= 0) {
            sampleRoundTrip(progressAt_ - timed_->second);
            timed_.reset();
        }
        sendHead_ += std::min(static_cast<size_t>(acked), sendBuffer().size());
        if (sendHead_ == sendBuffer_.size()) {
            sendBuffer_.clear();
            sendHead_ = 0;
        } else if (sendHead_ * 2 > sendBuffer_.size()) {
            sendBuffer_.erase(sendBuffer_.begin(), sendBuffer_.begin() + static_cast<std::ptrdiff_t>(sendHead_));
            sendHead_ = 0;
        }
        sndUna_ += static_cast<uint32_t>(acked);
        retransmitCount_ = 0;
        duplicateAcks_ = 0;
        limitedSent_ = 0;
        if (!sacked_.empty()) updateScoreboard({});
        const bool partial = recoverPoint_ && sequenceDistance(*recoverPoint_, sndUna_) > 0;
        if (pipeRecovery_ && !timeoutRecovery_ && partial) {
            // The window stays at the threshold; the holes go as the pipe allows (flush).
        } else if (fastRecovery_ && partial) {
            // What was acknowledged left the network; the resend of the next hole takes one
            // segment's place (RFC 6582).
            congestionWindow_ -= std::min(congestionWindow_ - segmentSize_, static_cast<size_t>(acked));
            if (static_cast<size_t>(acked) >= segmentSize_) congestionWindow_ += segmentSize_;
        } else if (fastRecovery_) {
            // Recovery is over: the window deflates to the halved one.
            congestionWindow_ = slowStartThreshold_;
            fastRecovery_ = false;
            pipeRecovery_ = false;
            ackedInAvoidance_ = 0;
        } else {
            openCongestionWindow(static_cast<size_t>(acked), flightBefore);
        }
        if (recoverPoint_) {
            // Short of the point: the next hole is at the new front; resend it without waiting
            // (in a recovery by the pipe, unless it went again already).
            if (partial) {
                resend = !pipeRecovery_ || sequenceDistance(highResent_, sndUna_) <= 0 || resendsLost;
            } else {
                recoverPoint_.reset();
                pipeRecovery_ = false;
                timeoutRecovery_ = false;
            }
        }
        if (sndUna_ == sndNxt_)
            retransmitTimer_->cancel();
        else
            armRetransmitTimer();
    } else if (acked == 0 && segment.payload.empty() && !flags.contains(TCPFlags::FIN) &&
               (peerWindow == sndWnd_ || (sackPermitted_ && !segment.sackBlocks.empty())) &&
               segment.window != 0 && inFlight() > 0) {
        // The peer holds later segments and still misses our front one. Its SACK blocks say so
        // even where its window moved (a receiver's buffer grows as it reads; RFC 6675).
        if (++duplicateAcks_ == 3 && !recoverPoint_) {
            recoverPoint_ = sndNxt_;
            resend = true;
            // What limited transmit sent past the window is no measure of the path.
            halveThreshold(limitedSent_);
            fastRecovery_ = true;
            pipeRecovery_ = !sacked_.empty();
            // Nothing has gone again yet. Compared modulo 2^32, a mark left from an earlier
            // recovery, or the zero it starts at, may lie ahead of sndUna.
            highResent_ = sndUna_;
            // Without blocks, the three duplicates stand for segments that left the network.
            congestionWindow_ = slowStartThreshold_ + (pipeRecovery_ ? 0 : 3 * size_t{segmentSize_});
        } else if (fastRecovery_ && !pipeRecovery_) {
            // Each duplicate is a segment that left the network.
            congestionWindow_ += segmentSize_;
        } else if (!recoverPoint_) {
            limitedTransmit = true;
        }
        if (resendsLost) resend = true;
    } else {
        duplicateAcks_ = 0;
        limitedSent_ = 0;
    }
    if (windowUpdate) {
        sndWnd_ = peerWindow;
        maxSndWnd_ = std::max(maxSndWnd_, sndWnd_);
        sndWl1_ = segment.sequenceNumber;
        sndWl2_ = segment.ackNumber;
    }
    if (limitedTransmit) sendLimitedTransmit();
    if ((state_ == TCPState::lastAck || state_ == TCPState::closing) && sndUna_ == sndNxt_) {
        abort(std::nullopt);
        return;
    }
    if (state_ == TCPState::finWait1 && finSent_ && sndUna_ == sndNxt_) state_ = TCPState::finWait2;
    if (acked > 0 && sndUna_ == sndNxt_ && sendBuffer().empty()) {
        if (auto delegate = delegate_.lock()) delegate->didAcknowledgeAll(*this);
        if (state_ == TCPState::closed) return;
    }
    if (resend) {
        // The holes past the front that went again already are not sent twice.
        const uint32_t resentTo = resendFront();
        if (pipeRecovery_ && sequenceDistance(resentTo, highResent_) > 0) highResent_ = resentTo;
        armRetransmitTimer();
    }

    // After the peer's FIN its stream has ended: nothing more is taken from it, only answered.
    const bool peerFinished =
        state_ == TCPState::closeWait || state_ == TCPState::lastAck || state_ == TCPState::closing;
    if (!segment.payload.empty() || flags.contains(TCPFlags::FIN)) {
        if (peerFinished) {
            emitAck();
        } else if (!receive(segment)) {
            return;
        }
    }
    flush();
    // A quarter at once, so that a full queue does not wake the owner for every acknowledgement.
    if (sendQueueFull_ && sendRoom() >= std::max<size_t>(sendQueueLimit_ / 4, 1)) {
        sendQueueFull_ = false;
        if (auto delegate = delegate_.lock()) delegate->didMakeSendRoom(*this);
    }
}

// Answers to segments that may be forged go at most one per interval, so that a flood of them
// makes no flood of ours (RFC 5961, 7). Per connection: a budget shared by all would let a flood at
// one connection silence the others' answers, and tell an onlooker about them.
void UserspaceTCPConnection::sendChallengeAck() {
    const auto now = clock_.now();
    if (lastChallengeAck_ && now - *lastChallengeAck_ < challengeAckInterval) return;
    lastChallengeAck_ = now;
    emitAck();
}

// Some of it lies in the window (its FIN counts as a byte); at the next number expected it is taken
// even with the window closed, for what its acknowledgement says.
bool UserspaceTCPConnection::acceptable(const TCPSegment& segment) const {
    const int64_t start = sequenceDistance(segment.sequenceNumber, rcvNxt_);
    if (start == 0) return true;
    const int64_t length =
        static_cast<int64_t>(segment.payload.size()) + (segment.flags.contains(TCPFlags::FIN) ? 1 : 0);
    const int64_t window = receiveWindow();
    if (length == 0) return start > 0 && start < window;
    return start < window && start + length > 0;
}

bool UserspaceTCPConnection::receive(const TCPSegment& segment) {
    // What lies past the window we advertise is not taken: the peer sends it again once it opens.
    const int64_t window = receiveWindow();
    const auto payload = std::span<const uint8_t>(segment.payload);
    const int64_t start = sequenceDistance(segment.sequenceNumber, rcvNxt_);
    const int64_t end = start + static_cast<int64_t>(payload.size());
    bool finReached = false;
    // Only a segment that simply continues the stream may wait for its acknowledgement: one that
    // repeats, comes early or fills a hole tells the peer something at once.
    const bool continues = start == 0 && !payload.empty() && static_cast<int64_t>(payload.size()) <= window &&
                           outOfOrder_.empty() && !segment.flags.contains(TCPFlags::FIN);
    if (start <= 0) {
        // In order, or a resend that overlaps what we have: its new part goes on.
        if (end > 0) {
            auto fresh = payload.subspan(static_cast<size_t>(-start)).first(static_cast<size_t>(std::min(end, window)));
            if (!deliver(fresh)) return false;
        }
        finReached = segment.flags.contains(TCPFlags::FIN) &&
                     sequenceDistance(segment.sequenceNumber + static_cast<uint32_t>(payload.size()), rcvNxt_) == 0;
        // What waited behind the hole follows, and a FIN that came with it.
        while (!finReached && !outOfOrder_.empty() && outOfOrder_.begin()->first <= rcvOffset_) {
            auto node = outOfOrder_.extract(outOfOrder_.begin());
            const uint64_t at = node.key();
            const Bytes& piece = node.mapped();
            if (at + piece.size() <= rcvOffset_) continue;
            if (!deliver(std::span(piece).subspan(static_cast<size_t>(rcvOffset_ - at)))) return false;
        }
        if (!finReached && outOfOrderFin_ && *outOfOrderFin_ == rcvOffset_) finReached = true;
    } else if (start < window) {
        // Ahead of a hole: kept until the hole is filled, within the window we advertise.
        keepOutOfOrder(rcvOffset_ + static_cast<uint64_t>(start),
                       payload.first(static_cast<size_t>(std::min(end, window) - start)));
        if (segment.flags.contains(TCPFlags::FIN) && end < window)
            outOfOrderFin_ = rcvOffset_ + static_cast<uint64_t>(end);
    }
    // Every segment with payload is answered; a dropped or early one so with a duplicate ACK.
    if (continues)
        acknowledgeInOrder();
    else if (!payload.empty())
        emitAck();

    if (!finReached) {
        // A FIN again (our ACK of it was lost) or ahead of missing data: say where we are.
        if (segment.flags.contains(TCPFlags::FIN) && payload.empty()) emitAck();
        return true;
    }
    outOfOrder_.clear();
    outOfOrderFin_.reset();
    rcvNxt_ += 1;
    emitAck();
    // The state moves before the end of stream is reported: an owner that answers it at once
    // with send() and close() must meet closeWait. With our FIN still unacknowledged the
    // connection stays (closing) and resends until everything we sent is taken; only then is the
    // close a clean one.
    const bool ourFinAcknowledged = state_ == TCPState::finWait2;
    if (state_ == TCPState::established) state_ = TCPState::closeWait;
    if (state_ == TCPState::finWait1) state_ = TCPState::closing;
    if (auto delegate = delegate_.lock()) delegate->didReceive(*this, {});
    if (state_ == TCPState::closed) return false;
    if (ourFinAcknowledged) {
        abort(std::nullopt);
        return false;
    }
    return true;
}

bool UserspaceTCPConnection::deliver(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return true;
    rcvNxt_ += static_cast<uint32_t>(bytes.size());
    rcvOffset_ += bytes.size();
    receiveQueued_ += bytes.size();
    if (auto delegate = delegate_.lock()) {
        delivering_ = true;
        delegate->didReceive(*this, bytes);
        delivering_ = false;
    }
    return state_ != TCPState::closed;
}

// Keeps only what no waiting segment already covers, so repeats do not grow the queue.
void UserspaceTCPConnection::keepOutOfOrder(uint64_t offset, std::span<const uint8_t> bytes) {
    latestOutOfOrder_ = offset;
    uint64_t position = offset;
    const uint64_t end = offset + bytes.size();
    auto next = outOfOrder_.upper_bound(position);
    if (next != outOfOrder_.begin()) {
        auto before = std::prev(next);
        position = std::max(position, before->first + before->second.size());
    }
    while (position < end) {
        next = outOfOrder_.lower_bound(position);
        const uint64_t stop = next == outOfOrder_.end() ? end : std::min(end, next->first);
        if (stop > position) {
            auto piece = bytes.subspan(static_cast<size_t>(position - offset), static_cast<size_t>(stop - position));
            outOfOrder_.emplace_hint(next, position, Bytes(piece.begin(), piece.end()));
        }
        if (next == outOfOrder_.end()) break;
        position = next->first + next->second.size();
    }
}

std::vector<SACKBlock> UserspaceTCPConnection::sackBlocks() const {
    // Adjacent pieces make one block.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto& [offset, piece] : outOfOrder_) {
        if (!ranges.empty() && ranges.back().second == offset)
            ranges.back().second += piece.size();
        else
            ranges.emplace_back(offset, offset + piece.size());
    }
    auto block = [this](const std::pair<uint64_t, uint64_t>& range) {
        return SACKBlock{rcvNxt_ + static_cast<uint32_t>(range.first - rcvOffset_),
                         rcvNxt_ + static_cast<uint32_t>(range.second - rcvOffset_)};
    };
    // The first block holds the segment that made this acknowledgement (RFC 2018); the others
    // follow from the lowest, which are the peer's next holes.
    std::vector<SACKBlock> blocks;
    auto latest = std::find_if(ranges.begin(), ranges.end(), [this](const auto& range) {
        return range.first <= latestOutOfOrder_ && latestOutOfOrder_ < range.second;
    });
    if (latest != ranges.end()) blocks.push_back(block(*latest));
    for (auto range = ranges.begin(); range != ranges.end() && blocks.size() < maxSACKBlocks; ++range)
        if (range != latest) blocks.push_back(block(*range));
    return blocks;
}

size_t UserspaceTCPConnection::outOfOrderBytes() const {
    size_t total = 0;
    for (const auto& [offset, piece] : outOfOrder_) total += piece.size();
    return total;
}

// New data (or our FIN) has just gone out: the first into an empty flight starts the clocks, and
// one segment at a time is timed for a round-trip sample. A loss probe waits from the last send
// (RFC 8985); the timeout proper keeps counting from the front's.
void UserspaceTCPConnection::sentNew() {
    const auto now = clock_.now();
    if (!retransmitTimer_->armed()) {
        progressAt_ = now;
        armRetransmitTimer();
    } else if (srtt_ && backoffs_ == 0 && !probed_) {
        armRetransmitTimer();
    }
    if (!timed_) timed_.emplace(sndNxt_, now);
}

void UserspaceTCPConnection::sampleRoundTrip(std::chrono::microseconds sample) {
    using std::chrono::microseconds;
    sample = std::max(sample, microseconds(0));
    if (!srtt_) {
        srtt_ = sample;
        rttvar_ = sample / 2;
    } else {
        const microseconds error = *srtt_ > sample ? *srtt_ - sample : sample - *srtt_;
        rttvar_ = (3 * rttvar_ + error) / 4;
        srtt_ = (7 * *srtt_ + sample) / 8;
    }
    rto_ = std::min<microseconds>(*srtt_ + std::max<microseconds>(timing_.minRttVariance, 4 * rttvar_),
                                  timing_.maxRto);
    backoffs_ = 0;
}

std::chrono::milliseconds UserspaceTCPConnection::retransmissionTimeout() const {
    auto timeout = rto_;
    for (int i = 0; i < backoffs_ && timeout < timing_.maxRto; ++i) timeout *= 2;
    return std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::microseconds>(timeout, timing_.maxRto));
}

// The timer never runs past the moment of giving up, so that comes when it is due and not at the
// end of a long back-off.
void UserspaceTCPConnection::armRetransmitTimer() {
    using std::chrono::milliseconds;
    auto timeout = retransmissionTimeout();
    probeArmed_ = false;
    if (srtt_ && backoffs_ == 0 && !probed_ && state_ != TCPState::synSent && inFlight() > 0) {
        auto probe = std::max(std::chrono::ceil<milliseconds>(2 * *srtt_), timing_.lossProbeFloor);
        if (inFlight() <= segmentSize_) probe += timing_.peerAckDelay;
        if (probe < timeout) {
            timeout = probe;
            probeArmed_ = true;
        }
    }
    const auto left = std::chrono::ceil<milliseconds>(timing_.giveUpAfter - (clock_.now() - progressAt_));
    const auto after = std::clamp(left, milliseconds(0), timeout);
    retransmitTimer_->start(after, [this] { retransmitTimerFired(); });
}

void UserspaceTCPConnection::retransmitTimerFired() {
    auto keep = weak_from_this().lock();
    if (state_ == TCPState::closed) return;
    if (sndUna_ == sndNxt_ && state_ != TCPState::synSent && state_ != TCPState::finWait1 &&
        state_ != TCPState::lastAck && state_ != TCPState::closing)
        return;
    if (clock_.now() - progressAt_ >= timing_.giveUpAfter) {
        giveUp();
        return;
    }
    if (probeArmed_) {
        // Not a timeout: nothing backs off, and the timeout proper follows from here.
        probed_ = true;
        resendFront();
        armRetransmitTimer();
        return;
    }
    ++retransmitCount_;
    if (retransmissionTimeout() < timing_.maxRto) ++backoffs_;
    // Karn: nothing that went again may give a sample.
    timed_.reset();
    duplicateAcks_ = 0;
    limitedSent_ = 0;
    if (state_ == TCPState::synSent) {
        synResent_ = true;
        emit(TCPFlags::SYN, sndIss_, {}, true);
    } else {
        // The path lost a whole flight: start again from one segment. The threshold is set by
        // the first expiry of a loss; the later ones find the flight of that one still out.
        if (retransmitCount_ == 1) halveThreshold();
        congestionWindow_ = segmentSize_;
        fastRecovery_ = false;
        ackedInAvoidance_ = 0;
        // The peer may drop what it held (RFC 2018 lets it renege): start from what is acknowledged.
        sacked_.clear();
        const uint32_t resentTo = resendFront();
        // Everything out now is taken for lost (RFC 6582, RFC 6675 5.1): only what goes again from
        // here counts as out, and the flight goes again from the front in slow start as the
        // acknowledgements come, not a segment per round trip. Blocks that come meanwhile spare
        // what they show arrived.
        timeoutRecovery_ = !sendBuffer().empty();
        pipeRecovery_ = timeoutRecovery_;
        if (timeoutRecovery_) {
            recoverPoint_ = sndNxt_;
            highResent_ = resentTo;
        }
    }
    armRetransmitTimer();
}

// The peer may still hold the connection: it hears the end, unless the path is gone too.
void UserspaceTCPConnection::giveUp() {
    if (state_ == TCPState::synSent)
        emit(TCPFlags::RST, sndNxt_);
    else
        emit(TCPFlags::RST | TCPFlags::ACK, sndNxt_);
    abort(TCPError::retransmitsExhausted());
}

void UserspaceTCPConnection::openCongestionWindow(size_t acked, size_t flight) {
    // A window the sender does not fill has shown nothing about the path (RFC 7661).
    if (flight * 2 < congestionWindow_) return;
    if (congestionWindow_ < slowStartThreshold_) {
        congestionWindow_ += std::min(acked, 2 * size_t{segmentSize_});
        return;
    }
    ackedInAvoidance_ += acked;
    if (ackedInAvoidance_ >= congestionWindow_) {
        ackedInAvoidance_ -= congestionWindow_;
        congestionWindow_ += segmentSize_;
    }
}

void UserspaceTCPConnection::halveThreshold(size_t beyondWindow) {
    slowStartThreshold_ = std::max((inFlight() - std::min(beyondWindow, inFlight())) / 2, 2 * size_t{segmentSize_});
}

// A duplicate short of the third: one new segment past the congestion window, within the peer's
// (RFC 3042). A small window loses a segment without three more behind it to answer; these make
// the duplicates that resend it at once, where otherwise the loss probe or the timer would.
void UserspaceTCPConnection::sendLimitedTransmit() {
    if (state_ != TCPState::established && state_ != TCPState::closeWait) return;
    const auto offset = static_cast<size_t>(static_cast<uint32_t>(sndNxt_ - sndUna_));
    const auto queued = sendBuffer();
    if (offset >= queued.size()) return;
    const size_t chunk = std::min(size_t{segmentSize_}, queued.size() - offset);
    if (inFlight() + chunk > sndWnd_) return;
    emit(TCPFlags::PSH | TCPFlags::ACK, sndNxt_, queued.subspan(offset, chunk));
    sndNxt_ += static_cast<uint32_t>(chunk);
    limitedSent_ += chunk;
    sentNew();
}

void UserspaceTCPConnection::updateScoreboard(std::span<const SACKBlock> blocks) {
    for (SACKBlock block : blocks) {
        // Only what lies between sndUna and sndNxt: a block below is a duplicate report (D-SACK).
        if (sequenceDistance(block.left, sndUna_) < 0) block.left = sndUna_;
        if (sequenceDistance(block.right, sndNxt_) > 0) block.right = sndNxt_;
        if (sequenceDistance(block.right, block.left) <= 0) continue;
        auto at = std::find_if(sacked_.begin(), sacked_.end(),
                               [&](const SACKBlock& r) { return sequenceDistance(r.right, block.left) >= 0; });
        while (at != sacked_.end() && sequenceDistance(at->left, block.right) <= 0) {
            if (sequenceDistance(at->left, block.left) < 0) block.left = at->left;
            if (sequenceDistance(at->right, block.right) > 0) block.right = at->right;
            at = sacked_.erase(at);
        }
        sacked_.insert(at, block);
    }
    while (!sacked_.empty() && sequenceDistance(sacked_.front().right, sndUna_) <= 0) sacked_.erase(sacked_.begin());
    if (!sacked_.empty() && sequenceDistance(sacked_.front().left, sndUna_) < 0) sacked_.front().left = sndUna_;
}

uint32_t UserspaceTCPConnection::lossBoundary() const {
    size_t above = 0;
    for (auto range = sacked_.rbegin(); range != sacked_.rend(); ++range) {
        above += static_cast<size_t>(sequenceDistance(range->right, range->left));
        if (above >= 3 * size_t{segmentSize_}) {
            if (timeoutRecovery_ && sequenceDistance(*recoverPoint_, range->left) > 0) return *recoverPoint_;
            return range->left;
        }
    }
    return timeoutRecovery_ ? *recoverPoint_ : sndUna_;
}

size_t UserspaceTCPConnection::unsackedBetween(uint32_t from, uint32_t to) const {
    if (sequenceDistance(to, from) <= 0) return 0;
    auto total = static_cast<size_t>(sequenceDistance(to, from));
    for (const auto& range : sacked_) {
        const uint32_t left = sequenceDistance(range.left, from) > 0 ? range.left : from;
        const uint32_t right = sequenceDistance(range.right, to) < 0 ? range.right : to;
        if (sequenceDistance(right, left) > 0) total -= static_cast<size_t>(sequenceDistance(right, left));
    }
    return total;
}

// A hole goes again only once it is taken for lost: below highResent_ only the resend is out, even
// where the blocks above it no longer make it lost (after a partial acknowledgement). Counting its
// first transmission as well kept a window of two segments full with one segment out.
size_t UserspaceTCPConnection::pipe() const {
    const uint32_t boundary = lossBoundary();
    const uint32_t lost = sequenceDistance(highResent_, boundary) > 0 ? highResent_ : boundary;
    return unsackedBetween(sndUna_, sndNxt_) - unsackedBetween(sndUna_, lost) + unsackedBetween(sndUna_, highResent_);
}

void UserspaceTCPConnection::resendHoles() {
    const uint32_t high = lossBoundary();
    for (;;) {
        if (pipe() >= congestionWindow_) return;
        uint32_t from = sequenceDistance(highResent_, sndUna_) > 0 ? highResent_ : sndUna_;
        // Past any block that covers it.
        for (const auto& range : sacked_)
            if (sequenceDistance(from, range.left) >= 0 && sequenceDistance(from, range.right) < 0) from = range.right;
        if (sequenceDistance(high, from) <= 0) return;
        uint32_t to = high;
        for (const auto& range : sacked_)
            if (sequenceDistance(range.left, from) > 0 && sequenceDistance(range.left, to) < 0) to = range.left;
        const auto offset = static_cast<size_t>(sequenceDistance(from, sndUna_));
        const size_t length = std::min({size_t{segmentSize_}, static_cast<size_t>(sequenceDistance(to, from)),
                                        sendBuffer().size() - std::min(offset, sendBuffer().size())});
        if (length == 0) return;
        // Karn: a resent segment gives no sample.
        timed_.reset();
        emit(TCPFlags::PSH | TCPFlags::ACK, from, sendBuffer().subspan(offset, length));
        highResent_ = from + static_cast<uint32_t>(length);
        resentAt_ = sndNxt_;
    }
}

uint32_t UserspaceTCPConnection::resendFront() {
    // Karn: the acknowledgement of what went again gives no sample, whatever made it go.
    timed_.reset();
    resentAt_ = sndNxt_;
    if (!sendBuffer().empty()) {
        // With the FIN in flight, inFlight counts one past the buffer; the resend carries bytes only.
        size_t length = std::min({inFlight(), size_t{segmentSize_}, sendBuffer().size()});
        emit(TCPFlags::PSH | TCPFlags::ACK, sndUna_, sendBuffer().first(length));
        return sndUna_ + static_cast<uint32_t>(length);
    }
    if (finSent_) emit(TCPFlags::FIN | TCPFlags::ACK, sndNxt_ - 1);
    return sndUna_;
}

// A window update that gets lost would leave a connection with queued bytes and a zero window
// waiting forever: while that holds, probe with a segment the peer must answer with its window.
void UserspaceTCPConnection::updatePersistTimer() {
    bool waitingForWindow = (state_ == TCPState::established || state_ == TCPState::closeWait) && sndWnd_ == 0 &&
                            inFlight() == 0 && !sendBuffer().empty();
    if (!waitingForWindow) {
        persistTimer_->cancel();
        persistInterval_ = std::chrono::ceil<std::chrono::milliseconds>(rto_);
        return;
    }
    // Like the retransmission timer, it never runs past the moment of giving up.
    if (!persistTimer_->armed()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(timing_.giveUpAfter - (clock_.now() - progressAt_));
        persistTimer_->start(std::clamp(left, std::chrono::milliseconds(0), persistInterval_),
                             [this] { persistTimerFired(); });
    }
}

void UserspaceTCPConnection::persistTimerFired() {
    auto keep = weak_from_this().lock();
    if (state_ == TCPState::closed) return;
    // Each answer with the window still closed is progress; a peer that stopped answering is gone
    // (RFC 1122 4.2.2.17 lets a sender give up on it).
    if (clock_.now() - progressAt_ >= timing_.giveUpAfter) {
        giveUp();
        return;
    }
    // One below the next sequence number: outside the peer's window, so it answers with an ACK.
    emit(TCPFlags::ACK, sndNxt_ - 1);
    persistInterval_ = std::min(persistInterval_ * 2, timing_.persistCeiling);
    updatePersistTimer();
}

void UserspaceTCPConnection::acknowledgeInOrder() {
    if (ackHeld_) {
        // The end of the burst acknowledges this one too, even where a segment we sent since took
        // the acknowledgement that was held.
        ackPending_ = true;
        return;
    }
    if (quickAcksLeft_ > 0 || ackPending_) {
        if (quickAcksLeft_ > 0) {
            --quickAcksLeft_;
        } else if (auto delegate = delegate_.lock(); delegate && delegate->holdAcknowledgement(*this)) {
            ackHeld_ = true;
            return;
        }
        emitAck();
        return;
    }
    ackPending_ = true;
    ackTimer_->start(timing_.delayedAck, [this] { emitPendingAck(); });
}

void UserspaceTCPConnection::burstEnded() {
    if (std::exchange(ackHeld_, false)) emitPendingAck();
}

void UserspaceTCPConnection::emitPendingAck() {
    auto keep = weak_from_this().lock();
    if (ackPending_ && state_ != TCPState::closed) emitAck();
}

void UserspaceTCPConnection::cancelTimers() {
    retransmitTimer_->cancel();
    persistTimer_->cancel();
    ackTimer_->cancel();
    ackPending_ = false;
}

void UserspaceTCPConnection::emit(TCPFlags flags, uint32_t sequence, std::span<const uint8_t> payload, bool withMSS) {
    auto delegate = delegate_.lock();
    if (!delegate) return;
    // Whatever we send acknowledges all we have.
    if (ackPending_) {
        ackPending_ = false;
        ackTimer_->cancel();
    }
    const uint32_t window = receiveWindow();
    if (state_ != TCPState::synSent) rcvEdge_ = rcvNxt_ + window;
    const uint8_t shift = windowScaled_ ? offeredShift_ : 0;
    // Blocks ride on segments without payload only: with a full one they would pass the MTU the
    // segment size was chosen for.
    std::vector<SACKBlock> blocks;
    if (sackPermitted_ && payload.empty() && !outOfOrder_.empty() && !flags.contains(TCPFlags::RST))
        blocks = sackBlocks();
    delegate->send(buildTCPPacket(localIP_, remoteIP_, localPort_, remotePort_, sequence, rcvNxt_, flags,
                                  static_cast<uint16_t>(window >> shift),
                                  payload, withMSS ? std::optional<uint16_t>(mss) : std::nullopt, 0, withMSS, blocks,
                                  withMSS ? std::optional<uint8_t>(offeredShift_) : std::nullopt));
}

}  // namespace tirko
