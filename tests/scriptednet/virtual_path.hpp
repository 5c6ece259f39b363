#pragma once

// One UserspaceTCPConnection sending to a plain TCP receiver over a path on virtual time, for
// uploads whose timing depends on round trips and losses no quicker than real ones. Every packet
// arrives a fixed one-way delay after it left; while the path is dark, everything on it in either
// direction is lost. The receiver keeps what comes ahead of a hole, acknowledges every segment at
// once (with SACK blocks when it permits them) and offers a window that never limits the sender.
// No test framework here: the benchmarks drive it too.

#include "scriptednet/tcp_packet.hpp"
#include "scriptednet/userspace_tcp_connection.hpp"
#include "kit/core/virtual_timers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tirko::testing {

struct PathOptions {
    std::chrono::milliseconds oneWay{25};
    bool sack = true;
    // The receiver's MSS option; none leaves it out of its SYN-ACK.
    std::optional<uint16_t> mss = 1460;
    uint32_t senderISN = 1000;
};

class VirtualPath {
public:
    static constexpr uint32_t senderAddress = 0xC6123202;    // 198.18.50.2
    static constexpr uint32_t receiverAddress = 0xC6123201;  // 198.18.50.1
    static constexpr uint16_t senderPort = 49152;
    static constexpr uint16_t receiverPort = 7007;
    static constexpr uint32_t receiverISN = 70000;
    // 65535 << 6: 4 MiB.
    static constexpr uint8_t receiverShift = 6;

    VirtualPath(VirtualTimers& timers, PathOptions options)
        : timers_(timers),
          options_(options),
          toReceiver_(timers.makeTimer()),
          toSender_(timers.makeTimer()),
          delegate_(std::make_shared<Delegate>(*this)) {
        connection = std::make_shared<UserspaceTCPConnection>(senderAddress, senderPort, receiverAddress, receiverPort,
                                                              delegate_, timers,
                                                              [isn = options.senderISN] { return isn; });
    }
    VirtualPath(const VirtualPath&) = delete;
    VirtualPath& operator=(const VirtualPath&) = delete;

    // Called on every segment the sender puts on the path, before the path takes it.
    std::function<void(const TCPSegment&)> onSent;

    // Connects and, once established, sends `data` and closes.
    void upload(Bytes data) {
        data_ = std::move(data);
        connection->connect();
    }

    // The path goes dark for `length` when the first data segment reaching `offset` of the upload
    // is put on it (that one is lost too): everything on it in either direction is lost till then.
    void darkenOnceSent(uint64_t offset, std::chrono::milliseconds length) { outage_ = {offset, length}; }
    // When the path went dark.
    std::optional<std::chrono::milliseconds> darkenedAt() const { return darkenedAt_; }
    bool dark() const { return now() < darkUntil_; }

    std::chrono::milliseconds now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(timers_.now());
    }

    // The receiver's stream so far, in order.
    const Bytes& received() const { return received_; }
    // When the last byte of the upload reached the receiver.
    std::optional<std::chrono::milliseconds> completedAt() const { return completedAt_; }
    bool receivedFin() const { return finReceived_; }
    // The segments with payload the sender put on the path.
    size_t dataSegmentsSent() const { return dataSegmentsSent_; }

    std::shared_ptr<UserspaceTCPConnection> connection;

private:
    struct InFlight {
        std::chrono::milliseconds arrival;
        TCPSegment segment;
    };

    class Delegate : public UserspaceTCPDelegate {
    public:
        explicit Delegate(VirtualPath& path) : path_(path) {}
        void send(Bytes packet) override {
            auto ip = parseIPv4Packet(packet);
            auto body = ip ? ipv4Payload(packet, *ip) : std::nullopt;
            auto segment = body ? TCPSegment::parse(*body) : std::nullopt;
            if (segment) path_.carry(std::move(*segment), true);
        }
        void didEstablish(UserspaceTCPConnection& c) override {
            c.send(path_.data_);
            c.close();
        }
        void didReceive(UserspaceTCPConnection& c, std::span<const uint8_t> bytes) override {
            c.consumed(bytes.size());
        }
        void didClose(UserspaceTCPConnection&, const std::optional<TCPError>&) override {}

    private:
        VirtualPath& path_;
    };

    void carry(TCPSegment segment, bool toReceiver) {
        if (toReceiver) {
            if (onSent) onSent(segment);
            if (!segment.payload.empty()) ++dataSegmentsSent_;
            if (outage_ && !segment.payload.empty() &&
                offsetOf(segment.sequenceNumber) + segment.payload.size() >= outage_->first) {
                darkenedAt_ = now();
                darkUntil_ = now() + outage_->second;
                outage_.reset();
            }
        }
        if (dark()) return;
        auto& queue = toReceiver ? forward_ : backward_;
        queue.push_back({now() + options_.oneWay, std::move(segment)});
        if (queue.size() == 1) arm(toReceiver);
    }

    void arm(bool toReceiver) {
        auto& queue = toReceiver ? forward_ : backward_;
        auto& timer = toReceiver ? toReceiver_ : toSender_;
        if (queue.empty()) return;
        timer->start(queue.front().arrival - now(), [this, toReceiver] { arrive(toReceiver); });
    }

    void arrive(bool toReceiver) {
        auto& queue = toReceiver ? forward_ : backward_;
        while (!queue.empty() && queue.front().arrival <= now()) {
            TCPSegment segment = std::move(queue.front().segment);
            queue.pop_front();
            if (dark()) continue;
            if (toReceiver)
                receive(segment);
            else
                connection->handle(segment);
        }
        arm(toReceiver);
    }

    // Offsets count from the sender's first byte of data.
    uint64_t offsetOf(uint32_t sequence) const { return static_cast<uint32_t>(sequence - (options_.senderISN + 1)); }

    void receive(const TCPSegment& segment) {
        if (segment.flags.contains(TCPFlags::SYN)) {
            TCPSegment answer = reply(TCPFlags::SYN | TCPFlags::ACK, receiverISN);
            answer.ackNumber = segment.sequenceNumber + 1;
            answer.window = 65535;
            answer.mss = options_.mss;
            answer.sackPermitted = options_.sack && segment.sackPermitted;
            if (segment.windowScale) answer.windowScale = receiverShift;
            carry(std::move(answer), false);
            return;
        }
        const bool fin = segment.flags.contains(TCPFlags::FIN);
        if (segment.flags.contains(TCPFlags::RST) || (segment.payload.empty() && !fin)) return;
        const uint64_t at = offsetOf(segment.sequenceNumber);
        if (!segment.payload.empty()) {
            latest_ = at;
            // What is new of bytes that start at `from`, at or before the end of the stream.
            auto append = [this](uint64_t from, const Bytes& bytes) {
                const size_t skip = received_.size() - from;
                if (skip < bytes.size())
                    received_.insert(received_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
            };
            if (at <= received_.size()) {
                append(at, segment.payload);
            } else {
                auto& piece = ahead_[at];
                if (piece.size() < segment.payload.size()) piece = segment.payload;
            }
            // What waited behind the hole follows.
            while (!ahead_.empty() && ahead_.begin()->first <= received_.size()) {
                auto node = ahead_.extract(ahead_.begin());
                append(node.key(), node.mapped());
            }
            if (!completedAt_ && received_.size() >= data_.size()) completedAt_ = now();
        }
        if (fin && at + segment.payload.size() == received_.size()) finReceived_ = true;
        TCPSegment ack = reply(TCPFlags::ACK, receiverISN + 1);
        if (options_.sack) ack.sackBlocks = blocks();
        carry(std::move(ack), false);
    }

    TCPSegment reply(TCPFlags flags, uint32_t sequence) const {
        TCPSegment s;
        s.sourcePort = receiverPort;
        s.destinationPort = senderPort;
        s.sequenceNumber = sequence;
        s.ackNumber = options_.senderISN + 1 + static_cast<uint32_t>(received_.size()) + (finReceived_ ? 1 : 0);
        s.flags = flags;
        s.window = 65535;
        return s;
    }

    // What waits ahead of holes: the block holding the latest segment first (RFC 2018).
    std::vector<SACKBlock> blocks() const {
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        for (const auto& [offset, piece] : ahead_) {
            if (!ranges.empty() && ranges.back().second >= offset)
                ranges.back().second = std::max(ranges.back().second, offset + piece.size());
            else
                ranges.emplace_back(offset, offset + piece.size());
        }
        auto sequence = [this](uint64_t offset) { return options_.senderISN + 1 + static_cast<uint32_t>(offset); };
        std::vector<SACKBlock> result;
        auto latest = std::find_if(ranges.begin(), ranges.end(),
                                   [this](const auto& r) { return r.first <= latest_ && latest_ < r.second; });
        if (latest != ranges.end()) result.push_back({sequence(latest->first), sequence(latest->second)});
        for (auto r = ranges.begin(); r != ranges.end() && result.size() < maxSACKBlocks; ++r)
            if (r != latest) result.push_back({sequence(r->first), sequence(r->second)});
        return result;
    }

    VirtualTimers& timers_;
    PathOptions options_;
    std::unique_ptr<OneShotTimer> toReceiver_;
    std::unique_ptr<OneShotTimer> toSender_;
    std::deque<InFlight> forward_;
    std::deque<InFlight> backward_;
    std::optional<std::pair<uint64_t, std::chrono::milliseconds>> outage_;
    std::optional<std::chrono::milliseconds> darkenedAt_;
    std::chrono::milliseconds darkUntil_{0};
    Bytes data_;
    Bytes received_;
    std::map<uint64_t, Bytes> ahead_;
    uint64_t latest_ = 0;
    bool finReceived_ = false;
    std::optional<std::chrono::milliseconds> completedAt_;
    size_t dataSegmentsSent_ = 0;
    std::shared_ptr<Delegate> delegate_;
};

}  // namespace tirko::testing
