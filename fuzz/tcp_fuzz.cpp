// libFuzzer target over the userspace TCP: the IPv4 and TCP parsers on raw bytes, and a connection
// driven by a program read from the input (opens, sends, closes, virtual time, and segments that
// are arbitrary or aimed near the connection's own sequence numbers). Any input must end without a
// crash, an out-of-bounds read or an exception out of the connection, and what the connection
// sends must be well formed. Each side's stream has bytes of its own at each offset (the peer's
// segments carry them whatever their numbers): the owner must get exactly the peer's bytes, in
// order, and every segment sent, first time or again, the owner's bytes at its sequence numbers.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "../tests/kit/core/virtual_timers.hpp"
#include "fuzz_support.hpp"
#include "scriptednet/tcp_packet.hpp"
#include "scriptednet/userspace_tcp_connection.hpp"

namespace {

using namespace tirko;
using fuzz::require;

void readPacket(std::span<const uint8_t> bytes) {
    if (auto ip = parseIPv4Packet(bytes)) {
        require(ip->version == 4 && ip->headerLength >= 5 && bytes.size() >= ip->headerLength * 4u);
        if (auto body = ipv4Payload(bytes, *ip)) {
            require(body->size() + ip->headerLength * 4u == ip->totalLength);
            TCPSegment::parse(*body);
        }
    }
    auto segment = TCPSegment::parse(bytes);
    if (!segment) return;
    require(segment->dataOffset >= 5 && segment->payload.size() + segment->dataOffset * 4u == bytes.size());
    if (segment->payload.size() + 24 > maxTCPSegmentLength) return;
    // Built again from its fields, it parses back to the same fields (options other than MSS aside).
    auto packet = buildTCPPacket(1, 2, segment->sourcePort, segment->destinationPort, segment->sequenceNumber,
                                 segment->ackNumber, segment->flags, segment->window, segment->payload, segment->mss, 0);
    auto again = TCPSegment::parse(std::span(packet).subspan(20));
    require(again && again->sequenceNumber == segment->sequenceNumber && again->ackNumber == segment->ackNumber &&
            again->flags == segment->flags && again->payload == segment->payload);
    require(internetChecksum(std::span(packet).first(20)) == 0);
}

class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool done() const { return bytes_.empty(); }
    uint8_t byte() {
        if (bytes_.empty()) return 0;
        uint8_t b = bytes_[0];
        bytes_ = bytes_.subspan(1);
        return b;
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
    std::span<const uint8_t> take(size_t n) {
        n = std::min(n, bytes_.size());
        auto out = bytes_.first(n);
        bytes_ = bytes_.subspan(n);
        return out;
    }

private:
    std::span<const uint8_t> bytes_;
};

// The byte at `offset` of a stream: a long period, so that a gap or a shift shows.
uint8_t streamByte(uint32_t offset, uint32_t salt) {
    uint32_t x = (offset + salt) * 0x9E3779B1u;
    x ^= x >> 15;
    return static_cast<uint8_t>(x * 0x85EBCA77u >> 24);
}
constexpr uint32_t peerSalt = 0x5EED;
constexpr uint32_t ownerSalt = 0x0BE1;

// The first `length` bytes of the owner's stream from `offset`. The stream is the same for every
// input, so it is made once, as far as any input has reached, and each send copies it: made byte
// by byte under the sanitizers for every send of up to 4 KiB, it took most of the target's time.
std::span<const uint8_t> ownerStream(size_t offset, size_t length) {
    static Bytes stream;
    while (stream.size() < offset + length) stream.push_back(streamByte(static_cast<uint32_t>(stream.size()), ownerSalt));
    return std::span<const uint8_t>(stream).subspan(offset, length);
}

// The peer's bytes in a segment it sends, by their offsets in its stream (its SYN's number counts).
void fillFromPeer(TCPSegment& s, uint32_t peerISN) {
    const bool syn = s.flags.contains(TCPFlags::SYN);
    const uint32_t first = s.sequenceNumber + (syn ? 1 : 0) - (syn ? s.sequenceNumber : peerISN) - 1;
    for (size_t i = 0; i < s.payload.size(); ++i) s.payload[i] = streamByte(first + static_cast<uint32_t>(i), peerSalt);
}

class Checker : public UserspaceTCPDelegate {
public:
    void send(Bytes packet) override {
        auto ip = parseIPv4Packet(packet);
        require(ip && ip->totalLength == packet.size());
        auto segment = TCPSegment::parse(std::span(packet).subspan(20));
        // No segment is larger than the peer's MSS allows (ours before the handshake).
        require(segment && segment->payload.size() <= UserspaceTCPConnection::mss);
        require(connection == nullptr || segment->payload.size() <= connection->segmentSize());
        require(tcpChecksum(ip->source, ip->destination, std::span(packet).subspan(20),
                            static_cast<uint16_t>(packet.size() - 20)) == 0);
        // What it carries is what the owner queued at those numbers, however often it goes.
        if (!segment->payload.empty()) {
            require(connection != nullptr);
            const uint32_t offset = segment->sequenceNumber - connection->sndIss() - 1;
            require(size_t{offset} + segment->payload.size() <= queued.size());
            require(std::equal(segment->payload.begin(), segment->payload.end(), queued.begin() + offset));
        }
    }
    void didEstablish(UserspaceTCPConnection&) override { require(!closed); }
    void didReceive(UserspaceTCPConnection& c, std::span<const uint8_t> bytes) override {
        require(!closed);
        if (bytes.empty()) require(++ends == 1);
        require(ends == 0 || bytes.empty());
        for (uint8_t byte : bytes) require(byte == streamByte(delivered++, peerSalt));
        if (replyOnReceive) {
            queue(c, bytes.first(std::min(bytes.size(), c.sendRoom())));
            if (bytes.empty()) c.close();
        }
    }
    void didClose(UserspaceTCPConnection&, const std::optional<TCPError>&) override {
        require(!closed);
        closed = true;
    }

    // Hands bytes to the connection as an owner does, and keeps them as what it must send.
    void queue(UserspaceTCPConnection& c, std::span<const uint8_t> bytes) {
        // Kept first: the connection sends some of them before send() returns.
        if (c.state() == TCPState::established || c.state() == TCPState::closeWait)
            queued.insert(queued.end(), bytes.begin(), bytes.end());
        c.send(bytes);
    }
    // The next `length` bytes of the owner's own stream.
    std::span<const uint8_t> ownBytes(size_t length) const { return ownerStream(queued.size(), length); }

    UserspaceTCPConnection* connection = nullptr;
    bool replyOnReceive = false;
    bool closed = false;
    int ends = 0;
    uint32_t delivered = 0;
    Bytes queued;
};

void drive(Reader& in) {
    testing::VirtualTimers timers;
    auto checker = std::make_shared<Checker>();
    uint32_t isn = in.u32();
    constexpr size_t sendQueueLimit = UserspaceTCPConnection::defaultSendQueueLimit;
    auto connection = std::make_shared<UserspaceTCPConnection>(1, 49152, 2, 80, checker, timers, [isn] { return isn; },
                                                               UserspaceTCPTiming{},
                                                               UserspaceTCPConnection::defaultReceiveQueueLimit,
                                                               sendQueueLimit);
    checker->connection = connection.get();
    checker->replyOnReceive = in.byte() & 1;
    try {
        while (!in.done()) {
            uint8_t op = in.byte();
            switch (op % 8) {
            case 0: connection->connect(); break;
            case 1: {
                // As an owner does (the forwarder): no more than the room the connection leaves.
                size_t length = std::min<size_t>(in.u16() % 4096, connection->sendRoom());
                checker->queue(*connection, checker->ownBytes(length));
                break;
            }
            case 2: connection->close(); break;
            case 3:
                if (in.byte() == 0xA5) connection->abort(std::nullopt);
                break;
            case 4: timers.advance(std::chrono::milliseconds(in.u16() * 10)); break;
            case 5: {  // a segment from raw bytes
                auto raw = in.take(in.byte());
                if (auto segment = TCPSegment::parse(raw)) {
                    fillFromPeer(*segment, connection->rcvIrs());
                    connection->handle(*segment);
                }
                break;
            }
            default: {  // a segment aimed near the connection's numbers
                TCPSegment s;
                s.sourcePort = 80;
                s.destinationPort = 49152;
                s.flags = TCPFlags{in.byte()};
                s.sequenceNumber = connection->rcvNxt() + static_cast<int8_t>(in.byte());
                s.ackNumber = op & 0x08 ? in.u32() : connection->sndUna() + static_cast<int16_t>(in.u16());
                s.window = in.u16();
                // A SYN-ACK may permit SACK; blocks aimed into what is out drive the sender's recovery.
                s.sackPermitted = op & 0x10;
                if (op & 0x20) {
                    const uint32_t out = connection->sndNxt() - connection->sndUna();
                    for (int n = in.byte() % 4; n > 0; --n) {
                        const uint32_t left = connection->sndUna() + in.u16() % (out + 1);
                        s.sackBlocks.push_back({left, left + in.u16() % (out + 1)});
                    }
                }
                s.payload.resize(in.byte() % 64);
                fillFromPeer(s, connection->rcvIrs());
                connection->handle(s);
                break;
            }
            }
            require(connection->sendBuffer().size() <= sendQueueLimit);
            require(!checker->closed || connection->state() == TCPState::closed);
        }
        timers.advance(std::chrono::seconds(200));
    } catch (...) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> input(data, size);
    readPacket(input);
    Reader program(input);
    drive(program);
    return 0;
}
