#pragma once

// A delegate that records everything a UserspaceTCPConnection does, for tests that play the peer
// by hand on virtual time. Every packet sent is parsed back and its checksums are checked.

#include "scriptednet/tcp_packet.hpp"
#include "scriptednet/userspace_tcp_connection.hpp"
#include "kit/core/virtual_timers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tirko::testing {

struct SentSegment {
    std::chrono::milliseconds at;
    IPv4Header ip;
    TCPSegment segment;

    std::string text() const { return bytes::toString(segment.payload); }
};

// A packet our side sent, parsed back with both checksums checked; a failure of the test and
// nothing when it does not parse.
inline std::optional<SentSegment> parseSent(const Bytes& packet, std::chrono::milliseconds at = {}) {
    auto ip = parseIPv4Packet(packet);
    EXPECT_TRUE(ip);
    if (!ip) return std::nullopt;
    EXPECT_EQ(internetChecksum(std::span(packet).first(20)), 0);
    auto body = ipv4Payload(packet, *ip);
    EXPECT_TRUE(body);
    if (!body) return std::nullopt;
    EXPECT_EQ(tcpChecksum(ip->source, ip->destination, *body, static_cast<uint16_t>(body->size())), 0);
    auto segment = TCPSegment::parse(*body);
    EXPECT_TRUE(segment);
    if (!segment) return std::nullopt;
    return SentSegment{at, *ip, std::move(*segment)};
}

class RecordingDelegate : public UserspaceTCPDelegate {
public:
    explicit RecordingDelegate(const VirtualTimers* clock = nullptr) : clock_(clock) {}

    void send(Bytes packet) override {
        if (auto parsed = parseSent(packet, now()))
            sent.push_back(std::move(*parsed));
    }
    void didEstablish(UserspaceTCPConnection&) override { ++established; }
    void didReceive(UserspaceTCPConnection& connection, std::span<const uint8_t> bytes) override {
        if (bytes.empty())
            ++endsOfStream;
        else
            received.insert(received.end(), bytes.begin(), bytes.end());
        if (consumeAtOnce) connection.consumed(bytes.size());
        if (onReceive) onReceive(connection);
    }
    void didClose(UserspaceTCPConnection&, const std::optional<TCPError>& error) override {
        closes.push_back(error ? error->description() : "");
        closedAt = now();
        if (onClose) onClose();
    }
    void didMakeSendRoom(UserspaceTCPConnection&) override { ++sendRoomReports; }
    void didAcknowledgeAll(UserspaceTCPConnection&) override { ++allAcknowledgedReports; }

    // What was sent since the last call.
    std::vector<SentSegment> take() { return std::exchange(sent, {}); }

    std::vector<SentSegment> sent;
    int established = 0;
    Bytes received;
    int endsOfStream = 0;
    std::vector<std::string> closes;  // "" for a clean close, else the error's text
    int sendRoomReports = 0;
    int allAcknowledgedReports = 0;
    std::chrono::milliseconds closedAt{-1};
    std::function<void(UserspaceTCPConnection&)> onReceive;
    std::function<void()> onClose;
    // Off: what arrives stays in the connection's receive queue until the test consumes it.
    bool consumeAtOnce = true;

private:
    std::chrono::milliseconds now() const {
        return clock_ ? std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now()) : std::chrono::milliseconds{0};
    }

    const VirtualTimers* clock_;
};

}  // namespace tirko::testing
