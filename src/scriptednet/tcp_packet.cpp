/*
 * Reads and writes IPv4 packets that carry one TCP segment, and computes the IP header and TCP
 * checksums for them. The two parsers return nothing on short or malformed input, and they keep
 * the checksums as received so the caller can verify them. The builder lays out a 20-byte IPv4
 * header and then the TCP header, options and payload. It fills the IP checksum as soon as the
 * header is complete, and the TCP checksum once the whole segment is in place. Both checksums
 * share addWords, and every field is read and written big-endian.
 */
#include "scriptednet/tcp_packet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace tirko {

namespace {

// No bounds check here: each caller has already checked that the span is long enough for the bytes
// it reads.
uint16_t readBE16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

uint32_t readBE32(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void writeBE16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

constexpr size_t ipv4HeaderBytes = 20;
constexpr size_t tcpHeaderBytes = 20;

// The one's-complement sum of `bytes` as big-endian words added to `sum`, not yet folded. An odd
// last byte counts as the high half of a final word. Every inbound segment is summed to verify it,
// so the bulk goes eight bytes at a time in the machine's own order: the folded sum in one order is
// the byte-swapped sum in the other (RFC 1071, 2(B)).
uint64_t addWords(uint64_t sum, std::span<const uint8_t> bytes) {
    // A wrap of the 64-bit sum loses 2^64, which is 1 modulo 0xFFFF, so each wrap is added back as
    // one through carries.
    uint64_t wide = 0, carries = 0;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        wide += word;
        carries += wide < word;
    }
    // Folding keeps the value modulo 0xFFFF; for example, wide 0x0000000100000002 folds to 1 + 2 =
    // 3.
    uint64_t folded = (wide & 0xFFFFFFFF) + (wide >> 32) + carries;
    while (folded > 0xFFFF) folded = (folded & 0xFFFF) + (folded >> 16);
    const auto native = static_cast<uint16_t>(folded);
    // On a little-endian machine the words were read byte-swapped, so the folded sum is swapped
    // back; for example, bytes 12 34 read as 0x3412 and end up as 0x1234.
    sum += std::endian::native == std::endian::little ? static_cast<uint16_t>(native << 8 | native >> 8) : native;
    // The 0 to 7 bytes left after the eight-byte loop are added as big-endian pairs.
    for (; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i]) << 8;
    return sum;
}

uint16_t foldAndInvert(uint64_t sum) {
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

uint16_t internetChecksum(std::span<const uint8_t> bytes) { return foldAndInvert(addWords(0, bytes)); }

// The pseudo-header is twelve bytes, so its words and the segment's line up as if they were one
// buffer.
uint16_t tcpChecksum(uint32_t source, uint32_t destination, std::span<const uint8_t> segment, uint16_t segmentLength) {
    // The pseudo-header is added as the 16-bit halves of each address, the protocol byte and the
    // segment length; for example, source 0x0A000001 adds 0x0A00 and 0x0001.
    uint64_t sum = uint64_t{source >> 16} + (source & 0xFFFF) + (destination >> 16) + (destination & 0xFFFF) +
                   ipProtocolTCP + segmentLength;
    return foldAndInvert(addWords(sum, segment));
}

std::optional<IPv4Header> parseIPv4Packet(std::span<const uint8_t> packet) {
    if (packet.size() < ipv4HeaderBytes) return std::nullopt;
    IPv4Header h;
    h.version = packet[0] >> 4;
    h.headerLength = packet[0] & 0x0F;
    // A header length below five words would be shorter than the fixed 20 bytes.
    if (h.version != 4 || h.headerLength < 5) return std::nullopt;
    // Any IPv4 options inside this length are kept in the packet but never parsed.
    if (packet.size() < size_t{h.headerLength} * 4) return std::nullopt;
    h.typeOfService = packet[1];
    h.totalLength = readBE16(packet, 2);
    h.identification = readBE16(packet, 4);
    h.flagsAndFragmentOffset = readBE16(packet, 6);
    h.ttl = packet[8];
    h.protocol = packet[9];
    h.headerChecksum = readBE16(packet, 10);
    h.source = readBE32(packet, 12);
    h.destination = readBE32(packet, 16);
    return h;
}

std::optional<std::span<const uint8_t>> ipv4Payload(std::span<const uint8_t> packet, const IPv4Header& header) {
    size_t headerBytes = size_t{header.headerLength} * 4;
    size_t total = header.totalLength;
    if (total < headerBytes || total > packet.size()) return std::nullopt;
    // With totalLength 40 and headerLength 5, the payload is bytes 20 to 39, and anything behind
    // byte 39 is dropped.
    return packet.subspan(headerBytes, total - headerBytes);
}

std::optional<TCPSegment> TCPSegment::parse(std::span<const uint8_t> bytes) {
    if (bytes.size() < tcpHeaderBytes) return std::nullopt;
    TCPSegment s;
    s.dataOffset = bytes[12] >> 4;
    size_t headerLength = size_t{s.dataOffset} * 4;
    // dataOffset counts 32-bit words; for example, 8 means a 32-byte header holding 12 bytes of
    // options.
    if (s.dataOffset < 5 || bytes.size() < headerLength) return std::nullopt;
    s.sourcePort = readBE16(bytes, 0);
    s.destinationPort = readBE16(bytes, 2);
    s.sequenceNumber = readBE32(bytes, 4);
    s.ackNumber = readBE32(bytes, 8);
    s.flags = TCPFlags{bytes[13]};
    s.window = readBE16(bytes, 14);
    s.checksum = readBE16(bytes, 16);
    s.urgentPointer = readBE16(bytes, 18);

    size_t at = tcpHeaderBytes;
    // Kind 0 ends the list and kind 1 is a one-byte NOP; every other option is a kind byte, a
    // length byte and its data.
    while (at < headerLength) {
        uint8_t kind = bytes[at];
        if (kind == 0) break;
        if (kind == 1) {
            ++at;
            continue;
        }
        if (at + 1 >= headerLength) return std::nullopt;
        size_t length = bytes[at + 1];
        // A length under 2 would never advance `at`, and one running past the header would read
        // into the payload; either makes the segment malformed.
        if (length < 2 || at + length > headerLength) return std::nullopt;
        // A known option with an unexpected length is skipped, not rejected.
        if (kind == 2 && length == 4) s.mss = readBE16(bytes, at + 2);
        if (kind == 3 && length == 3) s.windowScale = bytes[at + 2];
        if (kind == 4 && length == 2) s.sackPermitted = true;
        // A length of 18 gives two blocks of 8 bytes each.
        if (kind == 5 && length > 2 && (length - 2) % 8 == 0) {
            for (size_t block = at + 2; block < at + length; block += 8)
                s.sackBlocks.push_back(SACKBlock{readBE32(bytes, block), readBE32(bytes, block + 4)});
        }
        at += length;
    }
    // Everything after the header is payload; ipv4Payload has already cut off padding beyond the
    // total length.
    s.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(headerLength), bytes.end());
    return s;
}

Bytes buildTCPPacket(uint32_t source, uint32_t destination, uint16_t sourcePort, uint16_t destinationPort,
                     uint32_t sequenceNumber, uint32_t ackNumber, TCPFlags flags, uint16_t window,
                     std::span<const uint8_t> payload, std::optional<uint16_t> mss, uint16_t identification,
                     bool sackPermitted, std::span<const SACKBlock> sackBlocks,
                     std::optional<uint8_t> windowScale) {
    // Each option is padded with NOPs in front to a multiple of four bytes.
    Bytes options;
    const bool syn = flags.contains(TCPFlags::SYN);
    if (mss && syn) {
        options.insert(options.end(), {0x02, 0x04});
        bytes::appendBE16(options, *mss);
    }
    // Two NOPs pad the 2-byte option to four bytes.
    if (sackPermitted && syn) options.insert(options.end(), {0x01, 0x01, 0x04, 0x02});
    if (windowScale && syn) options.insert(options.end(), {0x01, 0x03, 0x03, *windowScale});
    sackBlocks = sackBlocks.first(std::min(sackBlocks.size(), maxSACKBlocks));
    if (!sackBlocks.empty()) {
        // Two NOPs, the kind and length bytes, then 8 bytes per block; with four blocks this is 36
        // bytes.
        options.insert(options.end(), {0x01, 0x01, 0x05, static_cast<uint8_t>(2 + 8 * sackBlocks.size())});
        for (const auto& block : sackBlocks) {
            bytes::appendBE32(options, block.left);
            bytes::appendBE32(options, block.right);
        }
    }
    size_t headerLength = tcpHeaderBytes + options.size();
    // The header is at most 60 bytes, so this subtraction cannot underflow.
    if (payload.size() > maxTCPSegmentLength - headerLength)
        throw std::length_error("TCP segment longer than an IPv4 packet can carry");
    auto segmentLength = static_cast<uint16_t>(headerLength + payload.size());

    Bytes packet;
    packet.reserve(ipv4HeaderBytes + segmentLength);
    // Version 4 in the high nibble and a header length of five words.
    packet.push_back(0x45);
    packet.push_back(0);
    bytes::appendBE16(packet, static_cast<uint16_t>(ipv4HeaderBytes + segmentLength));
    bytes::appendBE16(packet, identification);
    // The don't-fragment bit, with fragment offset 0 in the low bits and the next byte.
    packet.push_back(0x40);  // don't fragment
    packet.push_back(0);
    // TTL 64.
    packet.push_back(64);
    packet.push_back(ipProtocolTCP);
    bytes::appendBE16(packet, 0);  // header checksum
    bytes::appendBE32(packet, source);
    bytes::appendBE32(packet, destination);
    // At this point the packet holds only the 20 header bytes, so this sums exactly the IP header.
    writeBE16(packet, 10, internetChecksum(packet));

    bytes::appendBE16(packet, sourcePort);
    bytes::appendBE16(packet, destinationPort);
    bytes::appendBE32(packet, sequenceNumber);
    bytes::appendBE32(packet, ackNumber);
    // The header length in words goes in the high nibble; for example, 24 bytes gives 6, written
    // as 0x60.
    packet.push_back(static_cast<uint8_t>(headerLength / 4 << 4));
    packet.push_back(flags.rawValue);
    bytes::appendBE16(packet, window);
    bytes::appendBE16(packet, 0);  // checksum
    bytes::appendBE16(packet, 0);  // urgent pointer
    packet.insert(packet.end(), options.begin(), options.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    auto segment = std::span<const uint8_t>(packet).subspan(ipv4HeaderBytes);
    // The TCP checksum sits at offset 16 of the segment, and it was summed while that field was
    // still zero.
    writeBE16(packet, ipv4HeaderBytes + 16, tcpChecksum(source, destination, segment, segmentLength));
    return packet;
}

}  // namespace tirko
