#pragma once

// IPv4 packets carrying one TCP segment: the checksums, the parsers and the builder the userspace
// stack uses for everything it puts on or takes off the tunnel. Stateless; IPv4 addresses are
// 32-bit numbers with the dotted quad's first octet in the most significant byte.

#include "support/bytes.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tirko {

// The flags byte of a TCP header. Parsing keeps the whole byte, so bits without a name survive.
struct TCPFlags {
    uint8_t rawValue = 0;

    static const TCPFlags FIN;
    static const TCPFlags SYN;
    static const TCPFlags RST;
    static const TCPFlags PSH;
    static const TCPFlags ACK;

    // True when every bit of `other` is set here.
    constexpr bool contains(TCPFlags other) const { return (rawValue & other.rawValue) == other.rawValue; }
    friend constexpr TCPFlags operator|(TCPFlags a, TCPFlags b) {
        return TCPFlags{static_cast<uint8_t>(a.rawValue | b.rawValue)};
    }
    bool operator==(const TCPFlags&) const = default;
};

inline constexpr TCPFlags TCPFlags::FIN{0x01};
inline constexpr TCPFlags TCPFlags::SYN{0x02};
inline constexpr TCPFlags TCPFlags::RST{0x04};
inline constexpr TCPFlags TCPFlags::PSH{0x08};
inline constexpr TCPFlags TCPFlags::ACK{0x10};

// One block of a selective acknowledgement (RFC 2018): the peer holds [left, right).
struct SACKBlock {
    uint32_t left = 0;
    uint32_t right = 0;
    bool operator==(const SACKBlock&) const = default;
};

// Without timestamps four blocks fit the 40 bytes of options.
constexpr size_t maxSACKBlocks = 4;

struct TCPSegment {
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    uint32_t sequenceNumber = 0;
    uint32_t ackNumber = 0;
    uint8_t dataOffset = 5;  // header length in 32-bit words
    TCPFlags flags;
    uint16_t window = 0;
    uint16_t checksum = 0;  // as received (the router drops a segment whose checksum is wrong)
    uint16_t urgentPointer = 0;
    Bytes payload;
    std::optional<uint16_t> mss;
    bool sackPermitted = false;
    // A SACK option whose length is not a whole number of blocks is ignored.
    std::vector<SACKBlock> sackBlocks;
    // The window scale option's shift (RFC 7323), as read.
    std::optional<uint8_t> windowScale;

    // The segment in `bytes` (an IPv4 payload); absent when its header or options are malformed.
    static std::optional<TCPSegment> parse(std::span<const uint8_t> bytes);

    bool operator==(const TCPSegment&) const = default;
};

struct IPv4Header {
    uint8_t version = 4;
    uint8_t headerLength = 5;  // in 32-bit words
    uint8_t typeOfService = 0;
    uint16_t totalLength = 0;
    uint16_t identification = 0;
    uint16_t flagsAndFragmentOffset = 0;
    uint8_t ttl = 0;
    uint8_t protocol = 0;
    uint16_t headerChecksum = 0;  // as received (the router drops a packet whose checksum is wrong)
    uint32_t source = 0;
    uint32_t destination = 0;

    bool operator==(const IPv4Header&) const = default;
};

constexpr uint8_t ipProtocolTCP = 6;
// Largest TCP segment (header and payload) that fits one IPv4 packet.
constexpr size_t maxTCPSegmentLength = 65515;

// RFC 1071 checksum; an odd last byte counts as the high half of a final word.
uint16_t internetChecksum(std::span<const uint8_t> bytes);

// Checksum of a whole segment (its checksum field zero, or as sent to verify it) under the
// pseudo-header of the two addresses.
uint16_t tcpChecksum(uint32_t source, uint32_t destination, std::span<const uint8_t> segment, uint16_t segmentLength);

// The IPv4 header of `packet`; absent when it is short, not version 4 or its header length is bad.
// The total length is not compared with the packet's size.
std::optional<IPv4Header> parseIPv4Packet(std::span<const uint8_t> packet);

// What a packet carries after its header, up to its total length, so that link padding behind the
// packet never counts as payload. Absent when the total length is shorter than the header or
// longer than the bytes at hand.
std::optional<std::span<const uint8_t>> ipv4Payload(std::span<const uint8_t> packet, const IPv4Header& header);

// One IPv4 packet (don't-fragment, TTL 64) with one TCP segment; the MSS, SACK-permitted and window
// scale options are written only with SYN, at most maxSACKBlocks SACK blocks on any segment. Throws
// std::length_error when the segment would pass maxTCPSegmentLength.
Bytes buildTCPPacket(uint32_t source, uint32_t destination, uint16_t sourcePort, uint16_t destinationPort,
                     uint32_t sequenceNumber, uint32_t ackNumber, TCPFlags flags, uint16_t window,
                     std::span<const uint8_t> payload, std::optional<uint16_t> mss, uint16_t identification,
                     bool sackPermitted = false, std::span<const SACKBlock> sackBlocks = {},
                     std::optional<uint8_t> windowScale = std::nullopt);

}  // namespace tirko
