/*
 * Tests the TCP/IPv4 packet code against hand-written bytes: the internet checksum, packets from
 * buildTCPPacket byte for byte on the wire, and TCPSegment::parse, parseIPv4Packet and ipv4Payload
 * on good and malformed input. Small helpers build a TCP header from a data offset nibble, option
 * bytes and a payload, or cut a buffer short, so each case differs from one common header in a
 * single place. Built packets are also parsed back, which shows that building and parsing agree on
 * every field, including the MSS, SACK and window scale options.
 */
#include "scriptednet/tcp_packet.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tirko {
namespace {

constexpr uint32_t ourIP = 0xC6123202;   // 198.18.50.2
constexpr uint32_t peerIP = 0xC6123201;  // 198.18.50.1

// Dereferences the parsed result without a check, so every literal handed to it must be
// well-formed hex.
Bytes hex(std::string_view text) { return *bytes::fromHex(text); }

// A TCP header with the given data offset nibble and options, then the payload.
Bytes tcpHeader(uint8_t dataOffset, std::string_view optionsHex, std::string_view payload = "") {
    // Source port 0xC000, destination port 0x3039 (12345), sequence 100, ack 200: the values
    // SegmentOptionsAndHeaders expects on every case that parses.
    Bytes b = hex("c0003039" "00000064" "000000c8");
    // The offset is not checked against the option bytes, so cases can claim more or fewer header
    // words than they supply.
    b.push_back(static_cast<uint8_t>(dataOffset << 4));
    // Flags byte 0x18, then window 0xFFFF, checksum 0x1234 (never valid, parse does not verify it)
    // and urgent pointer 0.
    b.push_back(0x18);
    b.insert(b.end(), {0xff, 0xff, 0x12, 0x34, 0x00, 0x00});
    auto options = hex(optionsHex);
    b.insert(b.end(), options.begin(), options.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Only ever used to shorten a buffer, as in the 19-byte cases.
Bytes truncated(Bytes b, size_t length) {
    b.resize(length);
    return b;
}

TEST(TCPPacket, InternetChecksum) {
    struct Case {
        std::string_view input;
        uint16_t checksum;
    } cases[] = {
        {"616263", 0x3B9D},    // "abc": the odd byte is the high half of a last word
        {"", 0xFFFF},
        {"01", 0xFEFF},
        {"0001f203f4f5f6f7", 0x220D},  // RFC 1071's example sum 0xddf2
        {"ffffffff0001", 0xFFFE},      // carries fold back in
    };
    for (const auto& c : cases) EXPECT_EQ(internetChecksum(hex(c.input)), c.checksum) << c.input;

    // Long buffers are summed in wide words: every length and start, and sums that carry many
    // times over, agree with the sum taken one big-endian word at a time.
    auto wordByWord = [](std::span<const uint8_t> b) {
        uint64_t sum = 0;
        // A trailing odd byte is padded with a zero low half, the same rule the "abc" case pins
        // down.
        for (size_t i = 0; i < b.size(); i += 2) sum += static_cast<uint32_t>(b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0));
        while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
        return static_cast<uint16_t>(~sum);
    };
    // All-0xFF bytes force a carry on nearly every word; the counting pattern gives varied words.
    Bytes ones(1500, 0xFF), counting(1500);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i * 37 + 11);
    for (const Bytes* buffer : {&ones, &counting})
        for (size_t start = 0; start < 9; ++start)
            for (size_t length = 0; start + length <= buffer->size(); length += length < 40 ? 1 : 97) {
                auto part = std::span(*buffer).subspan(start, length);
                ASSERT_EQ(internetChecksum(part), wordByWord(part)) << "start " << start << ", length " << length;
            }
}

// Hex of the bytes in [from, to), letting the checks skip the computed checksum fields.
std::string hexRange(const Bytes& b, size_t from, size_t to) { return bytes::toHex(b.data() + from, to - from); }

// The IPv4 header's checksum and the TCP checksum both verify to zero over what was built.
void expectValidChecksums(const Bytes& packet) {
    // A correct checksum summed together with its own field complements to zero; the IPv4 header
    // is taken as exactly 20 bytes.
    EXPECT_EQ(internetChecksum(std::span(packet).first(20)), 0);
    auto segment = std::span(packet).subspan(20);
    // The pseudo-header uses ourIP to peerIP, so this only fits packets built in that direction.
    EXPECT_EQ(tcpChecksum(ourIP, peerIP, segment, static_cast<uint16_t>(segment.size())), 0);
}

TEST(TCPPacket, BuiltPacketsOnTheWire) {
    // The last argument lands in the IPv4 identification field: 0 here gives 0000 in the header,
    // 0x1234 below gives 1234.
    auto syn = buildTCPPacket(ourIP, peerIP, 49152, 80, 0xFFFFFC17, 0, TCPFlags::SYN, 65535, {}, 1380, 0);
    // 20 IPv4 bytes + 20 TCP bytes + 4 for the MSS option.
    ASSERT_EQ(syn.size(), 44u);
    // Version 4 with a 5-word header, total length 0x2c (44), id 0, DF set (0x4000), TTL 64,
    // protocol 6; the header checksum in bytes 10 and 11 is left to expectValidChecksums.
    EXPECT_EQ(hexRange(syn, 0, 10), "4500002c000040004006");
    EXPECT_EQ(hexRange(syn, 12, 20), "c6123202c6123201");
    // Ports 49152 and 80, sequence 0xFFFFFC17, ack 0, data offset 6, SYN alone, window 0xFFFF.
    EXPECT_EQ(hexRange(syn, 20, 36), "c0000050fffffc17000000006002ffff");
    // Urgent pointer 0, then MSS kind 2, length 4, value 0x0564 (1380).
    EXPECT_EQ(hexRange(syn, 38, 44), "000002040564");
    expectValidChecksums(syn);

    // Without SYN the MSS is not written, whatever the caller passes.
    Bytes payload(1380, 0x5A);
    auto data = buildTCPPacket(ourIP, peerIP, 49152, 80, 7, 9, TCPFlags::PSH | TCPFlags::ACK, 65535, payload, 1380, 0x1234);
    ASSERT_EQ(data.size(), 40u + 1380);
    // Total length 0x058c is 1420, the 40 header bytes plus the 1380-byte payload.
    EXPECT_EQ(hexRange(data, 0, 10), "4500058c12344000" "4006");
    // Data offset 5: no options, although an MSS was passed.
    EXPECT_EQ(data[32], 0x50);
    EXPECT_EQ(data[33], 0x18);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), data.begin() + 40));
    expectValidChecksums(data);

    // Odd payload lengths still verify.
    auto odd = buildTCPPacket(ourIP, peerIP, 1, 2, 3, 4, TCPFlags::FIN | TCPFlags::ACK, 0, bytes::fromString("abc"), {}, 0);
    EXPECT_EQ(odd.size(), 43u);
    expectValidChecksums(odd);
}

// SACK-permitted only with SYN, behind the MSS; SACK blocks on any segment, at most four; each
// option aligned by NOPs in front.
TEST(TCPPacket, SackOptionsOnTheWireAndBack) {
    auto syn = buildTCPPacket(ourIP, peerIP, 49152, 80, 1, 0, TCPFlags::SYN, 65535, {}, 1380, 0, true);
    ASSERT_EQ(syn.size(), 48u);
    EXPECT_EQ(syn[32], 0x70);
    // MSS first, then two NOPs so that SACK-permitted (kind 4, length 2) ends on a word boundary;
    // data offset 7 covers 28 header bytes.
    EXPECT_EQ(hexRange(syn, 40, 48), "0204056401010402");
    expectValidChecksums(syn);

    auto ack = buildTCPPacket(ourIP, peerIP, 49152, 80, 1, 2, TCPFlags::ACK, 65535, {}, {}, 0, true);
    EXPECT_EQ(ack.size(), 40u) << "SACK-permitted without SYN";

    const SACKBlock blocks[] = {{100, 200}, {300, 400}, {500, 600}, {700, 800}, {900, 1000}};
    auto withBlocks = buildTCPPacket(ourIP, peerIP, 49152, 80, 1, 2, TCPFlags::ACK, 65535, {}, {}, 0, false,
                                     std::span(blocks).first(2));
    ASSERT_EQ(withBlocks.size(), 60u);
    // Data offset 10: two NOPs, then kind 5 with length 0x12 (18 = 2 + 2 blocks of 8 bytes).
    EXPECT_EQ(withBlocks[32], 0xA0);
    EXPECT_EQ(hexRange(withBlocks, 40, 60), "01010512" "00000064000000c8" "0000012c00000190");
    expectValidChecksums(withBlocks);
    auto segment = TCPSegment::parse(std::span(withBlocks).subspan(20));
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->sackBlocks, std::vector<SACKBlock>(blocks, blocks + 2));
    EXPECT_FALSE(segment->sackPermitted);

    // Five blocks are passed; only the first four are written and read back.
    auto full = buildTCPPacket(ourIP, peerIP, 49152, 80, 1, 2, TCPFlags::ACK, 65535, bytes::fromString("x"), {}, 0,
                               false, blocks);
    segment = TCPSegment::parse(std::span(full).subspan(20));
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->sackBlocks, std::vector<SACKBlock>(blocks, blocks + 4));
    EXPECT_EQ(bytes::toString(segment->payload), "x");

    struct Case {
        const char* what;
        Bytes input;
        bool sackPermitted;
        std::vector<SACKBlock> blocks;
    } cases[] = {
        {"SACK-permitted", tcpHeader(6, "04020000"), true, {}},
        {"SACK-permitted of the wrong length", tcpHeader(6, "04030000"), false, {}},
        {"one block", tcpHeader(8, "0101050a000000010000000f"), false, {{1, 15}}},
        {"a block cut short is ignored", tcpHeader(7, "0506000000010000"), false, {}},
    };
    for (const auto& c : cases) {
        auto parsed = TCPSegment::parse(c.input);
        ASSERT_TRUE(parsed) << c.what;
        EXPECT_EQ(parsed->sackPermitted, c.sackPermitted) << c.what;
        EXPECT_EQ(parsed->sackBlocks, c.blocks) << c.what;
    }
}

// The window scale option rides only on a SYN, behind the MSS and SACK-permitted, aligned by one
// NOP in front; a shift above 14 is kept as read (the connection limits it).
TEST(TCPPacket, WindowScaleOnTheWireAndBack) {
    auto syn = buildTCPPacket(ourIP, peerIP, 49152, 80, 1, 0, TCPFlags::SYN, 65535, {}, 1380, 0, true, {}, 5);
    ASSERT_EQ(syn.size(), 52u);
    EXPECT_EQ(syn[32], 0x80);
    // After the MSS and SACK-permitted: a NOP, then kind 3, length 3, shift 5, giving 32 header
    // bytes and data offset 8.
    EXPECT_EQ(hexRange(syn, 40, 52), "020405640101040201030305");
    expectValidChecksums(syn);
    auto segment = TCPSegment::parse(std::span(syn).subspan(20));
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->windowScale, std::optional<uint8_t>(5));
    EXPECT_EQ(segment->mss, std::optional<uint16_t>(1380));
    EXPECT_TRUE(segment->sackPermitted);

    // The argument after the empty SACK blocks is the shift, dropped here because SYN is not set.
    auto ack = buildTCPPacket(ourIP, peerIP, 49152, 80, 1, 2, TCPFlags::ACK, 65535, {}, {}, 0, false, {}, 5);
    EXPECT_EQ(ack.size(), 40u) << "window scale without SYN";

    struct Case {
        const char* what;
        Bytes input;
        std::optional<uint8_t> shift;
    } cases[] = {
        {"shift 0", tcpHeader(6, "01030300"), 0},
        {"shift 14", tcpHeader(6, "0103030e"), 14},
        {"shift 15 kept as read", tcpHeader(6, "0103030f"), 15},
        {"no option", tcpHeader(5, ""), std::nullopt},
        {"window scale of the wrong length", tcpHeader(6, "03040700"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = TCPSegment::parse(c.input);
        ASSERT_TRUE(parsed) << c.what;
        EXPECT_EQ(parsed->windowScale, c.shift) << c.what;
    }
}

TEST(TCPPacket, BuiltPacketParsesBackToItsFields) {
    // Sequence and ack straddle the 32-bit sign bit, so a signed slip would show up.
    auto packet = buildTCPPacket(ourIP, peerIP, 49153, 443, 0x80000000, 0x7FFFFFFF, TCPFlags::SYN | TCPFlags::ACK,
                                 1000, bytes::fromString("hello"), 1460, 0);
    auto ip = parseIPv4Packet(packet);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->headerLength, 5);
    EXPECT_EQ(ip->totalLength, packet.size());
    // DF set with no fragment offset, as built for every packet.
    EXPECT_EQ(ip->flagsAndFragmentOffset, 0x4000);
    EXPECT_EQ(ip->ttl, 64);
    EXPECT_EQ(ip->protocol, ipProtocolTCP);
    EXPECT_EQ(ip->source, ourIP);
    EXPECT_EQ(ip->destination, peerIP);
    auto body = ipv4Payload(packet, *ip);
    ASSERT_TRUE(body);
    auto segment = TCPSegment::parse(*body);
    ASSERT_TRUE(segment);
    // Data offset 6 because SYN carries the 4-byte MSS option.
    TCPSegment expected{.sourcePort = 49153,
                        .destinationPort = 443,
                        .sequenceNumber = 0x80000000,
                        .ackNumber = 0x7FFFFFFF,
                        .dataOffset = 6,
                        .flags = TCPFlags::SYN | TCPFlags::ACK,
                        .window = 1000,
                        .checksum = static_cast<uint16_t>(packet[36] << 8 | packet[37]),
                        .urgentPointer = 0,
                        .payload = bytes::fromString("hello"),
                        .mss = 1460,
                        .sackPermitted = false,
                        .sackBlocks = {},
                        .windowScale = std::nullopt};
    EXPECT_EQ(*segment, expected);
}

TEST(TCPPacket, OversizedSegmentIsACallerError) {
    // maxTCPSegmentLength - 20 bytes of payload plus a 20-byte TCP header plus 20 IPv4 bytes make
    // 65535, so one payload byte more must throw.
    Bytes fits(maxTCPSegmentLength - 20), tooLong(maxTCPSegmentLength - 19);
    EXPECT_EQ(buildTCPPacket(ourIP, peerIP, 1, 2, 0, 0, TCPFlags::ACK, 0, fits, {}, 0).size(), 65535u);
    EXPECT_THROW(buildTCPPacket(ourIP, peerIP, 1, 2, 0, 0, TCPFlags::ACK, 0, tooLong, {}, 0), std::length_error);
    // This payload fits with a bare header, but SYN adds the 4-byte MSS option and pushes the
    // segment over the limit.
    Bytes fitsWithoutOption(maxTCPSegmentLength - 20);
    EXPECT_THROW(buildTCPPacket(ourIP, peerIP, 1, 2, 0, 0, TCPFlags::SYN, 0, fitsWithoutOption, 1380, 0),
                 std::length_error);
}

TEST(TCPPacket, SegmentOptionsAndHeaders) {
    struct Case {
        const char* what;
        Bytes input;
        bool parses;
        std::optional<uint16_t> mss;
        size_t payloadLength;
    } cases[] = {
        {"bare 20-byte header", tcpHeader(5, ""), true, std::nullopt, 0},
        {"payload after the header", tcpHeader(5, "", "data"), true, std::nullopt, 4},
        {"no-ops then MSS then end", tcpHeader(7, "0101020405b40000"), true, 1460, 0},
        {"later MSS wins", tcpHeader(7, "0204010002040578"), true, 1400, 0},
        {"MSS of the wrong length is skipped", tcpHeader(7, "020505b4ff010100"), true, std::nullopt, 0},
        {"unknown option skipped by its length", tcpHeader(7, "0803aa02040564" "00", "xy"), true, 1380, 2},
        {"end of options stops the walk", tcpHeader(6, "00000000"), true, std::nullopt, 0},
        {"end of options before garbage", tcpHeader(6, "0000ff00"), true, std::nullopt, 0},
        {"option length 0", tcpHeader(6, "08000000"), false, std::nullopt, 0},
        {"option length 1", tcpHeader(6, "08010000"), false, std::nullopt, 0},
        {"option past the header", tcpHeader(6, "01020405"), false, std::nullopt, 0},
        {"length byte outside the header", tcpHeader(6, "01010108"), false, std::nullopt, 0},
        {"data offset 4", tcpHeader(4, ""), false, std::nullopt, 0},
        {"data offset beyond the input", tcpHeader(6, ""), false, std::nullopt, 0},
        {"19 bytes", truncated(tcpHeader(5, ""), 19), false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto segment = TCPSegment::parse(c.input);
        ASSERT_EQ(segment.has_value(), c.parses) << c.what;
        if (!segment) continue;
        EXPECT_EQ(segment->mss, c.mss) << c.what;
        EXPECT_EQ(segment->payload.size(), c.payloadLength) << c.what;
        EXPECT_EQ(segment->sourcePort, 0xC000) << c.what;
        EXPECT_EQ(segment->destinationPort, 12345) << c.what;
        EXPECT_EQ(segment->sequenceNumber, 100u) << c.what;
        EXPECT_EQ(segment->ackNumber, 200u) << c.what;
        EXPECT_EQ(segment->window, 0xFFFF) << c.what;
        EXPECT_EQ(segment->checksum, 0x1234) << c.what;
    }
}

TEST(TCPPacket, UnnamedFlagBitsSurviveParsing) {
    auto input = tcpHeader(5, "");
    // Byte 13 is the flags byte; 0xF3 sets every bit but 0x04 and 0x08.
    input[13] = 0xF3;
    auto segment = TCPSegment::parse(input);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->flags.rawValue, 0xF3);
    // contains holds for a set of several flags only when all of them are present.
    EXPECT_TRUE(segment->flags.contains(TCPFlags::SYN | TCPFlags::FIN));
    EXPECT_FALSE(segment->flags.contains(TCPFlags::RST));
}

TEST(TCPPacket, IPv4Headers) {
    auto good = buildTCPPacket(ourIP, peerIP, 1, 2, 0, 0, TCPFlags::ACK, 0, {}, {}, 0);
    // Returns a changed copy of the built packet, leaving `good` as it was for the next case.
    auto with = [&](auto change) {
        Bytes p = good;
        change(p);
        return p;
    };
    struct Case {
        const char* what;
        Bytes packet;
        bool parses;
    } cases[] = {
        {"built packet", good, true},
        {"19 bytes", truncated(good, 19), false},
        {"version 6", with([](Bytes& p) { p[0] = 0x65; }), false},
        {"header length 4", with([](Bytes& p) { p[0] = 0x44; }), false},
        {"header length 6 in 20 bytes", with([](Bytes& p) {
             p.resize(20);
             p[0] = 0x46;
         }),
         false},
        {"total length disagrees with the size", with([](Bytes& p) { p[3] = 0x99; }), true},
        {"header length 15 with room for it", with([](Bytes& p) {
             // 15 words is 60 bytes; resizing the 40-byte packet to 60 pads it with zeros so the
             // header fits.
             p[0] = 0x4F;
             p.resize(60);
         }),
         true},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIPv4Packet(c.packet).has_value(), c.parses) << c.what;
}

TEST(TCPPacket, PayloadIsCutToTheTotalLength) {
    // Built from peer to us, the direction in which the stack receives packets.
    auto packet = buildTCPPacket(peerIP, ourIP, 80, 49152, 1000, 2000, TCPFlags::PSH | TCPFlags::ACK, 512,
                                 bytes::fromString("stream"), {}, 0);
    // Link padding behind the packet must never become stream data.
    Bytes padded = packet;
    padded.insert(padded.end(), 6, 0);
    auto ip = parseIPv4Packet(padded);
    ASSERT_TRUE(ip);
    auto body = ipv4Payload(padded, *ip);
    ASSERT_TRUE(body);
    auto segment = TCPSegment::parse(*body);
    ASSERT_TRUE(segment);
    EXPECT_EQ(bytes::toString(segment->payload), "stream");

    // A total length shorter than the header or longer than the bytes at hand gives nothing.
    for (uint16_t total : {uint16_t{19}, static_cast<uint16_t>(packet.size() + 1)}) {
        Bytes bad = packet;
        bad[2] = static_cast<uint8_t>(total >> 8);
        bad[3] = static_cast<uint8_t>(total);
        auto header = parseIPv4Packet(bad);
        ASSERT_TRUE(header);
        EXPECT_FALSE(ipv4Payload(bad, *header)) << total;
    }

    // Options in the IPv4 header are skipped.
    Bytes withOptions(packet.begin(), packet.begin() + 20);
    // Six header words; the total length low byte grows by 4 while the high byte stays 0, since
    // the 46-byte packet plus 4 still fits in one byte.
    withOptions[0] = 0x46;
    withOptions[3] = static_cast<uint8_t>(packet.size() + 4);
    // Three NOPs and an end of options fill the extra header word.
    withOptions.insert(withOptions.end(), {0x01, 0x01, 0x01, 0x00});
    withOptions.insert(withOptions.end(), packet.begin() + 20, packet.end());
    auto optionsHeader = parseIPv4Packet(withOptions);
    ASSERT_TRUE(optionsHeader);
    auto optionsBody = ipv4Payload(withOptions, *optionsHeader);
    ASSERT_TRUE(optionsBody);
    // Matches the segment read from the padded packet, so the options change neither the TCP
    // fields nor the payload.
    EXPECT_EQ(TCPSegment::parse(*optionsBody), segment);
}

}  // namespace
}  // namespace tirko
