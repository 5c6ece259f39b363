// The frame codec: what goes on the wire, and how a received stream is cut into frames.

#include "globalprotect/gp_error.hpp"
#include "globalprotect/gp_frame.hpp"

#include "kit/core/test_bytes.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

using testing::hex;

Bytes packet(size_t size, uint8_t first) {
    // Filler bytes are 0x11; only the first byte is set, since it alone decides the ethertype.
    Bytes p(size, 0x11);
    if (size > 0) p[0] = first;
    return p;
}

TEST(GPFrame, WhatGoesOnTheWire) {
    const Bytes ipv4 = packet(60, 0x45);
    auto frame = buildGPFrame(ipv4, gpEthertypeOf(ipv4), true);
    ASSERT_TRUE(frame);
    // The 16-byte header: magic, ethertype 0x0800, length 0x003c, which is the 60-byte packet,
    // then 01 for the true flag and zeros.
    EXPECT_EQ(bytes::toHex(Bytes(frame->begin(), frame->begin() + 16)), "1a2b3c4d0800003c0100000000000000");
    EXPECT_EQ(Bytes(frame->begin() + 16, frame->end()), ipv4);

    const Bytes ipv6 = packet(40, 0x60);
    frame = buildGPFrame(ipv6, gpEthertypeOf(ipv6), true);
    EXPECT_EQ(bytes::toHex(Bytes(frame->begin(), frame->begin() + 16)), "1a2b3c4d86dd00280100000000000000");

    // A keepalive carries no payload, so its length is zero, and with the flag false byte 8 is 00
    // as well.
    EXPECT_EQ(buildGPFrame({}, gpEthertypeKeepalive, false), hex("1a2b3c4d000000000000000000000000"));

    // Only the upper four bits of the first byte decide; an empty packet goes as IPv4.
    EXPECT_EQ(gpEthertypeOf(packet(1, 0x6f)), gpEthertypeIPv6);
    // 0x56 has upper bits 5, not 6, so anything that is not version 6 goes as IPv4.
    EXPECT_EQ(gpEthertypeOf(packet(1, 0x56)), gpEthertypeIPv4);
    EXPECT_EQ(gpEthertypeOf(Bytes{}), gpEthertypeIPv4);

    EXPECT_TRUE(buildGPFrame(Bytes(65535, 0x45), gpEthertypeIPv4, true));
    // The length field has 16 bits: 65535 fits, 65536 yields no frame.
    EXPECT_FALSE(buildGPFrame(Bytes(65536, 0x45), gpEthertypeIPv4, true));
}

TEST(GPFrameReader, FramesHoweverTheStreamIsCut) {
    Bytes stream = hex("1a2b3c4d000000000000000000000000");                     // keepalive
    Bytes withPayload = hex("1a2b3c4d0000000300000000000000000a0b0c");           // ethertype 0, 3 bytes
    Bytes empty = hex("1a2b3c4d080000000100000000000000");                      // IPv4, length 0
    // The receiver ignores bytes 8 to 15.
    Bytes ipv6 = hex("1a2b3c4d86dd0002ffffffffffffffff6001");
    for (const Bytes* part : {&withPayload, &empty, &ipv6}) stream.insert(stream.end(), part->begin(), part->end());

    // Piece sizes split the 69-byte stream inside headers (1, 5), exactly at a header's end (16)
    // and one byte past it (17), besides whole.
    for (size_t piece : {stream.size(), size_t{1}, size_t{5}, size_t{16}, size_t{17}}) {
        GPFrameReader reader;
        std::vector<GPFrame> frames;
        for (size_t at = 0; at < stream.size(); at += piece) {
            reader.append(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
            while (auto frame = reader.next()) frames.push_back(std::move(*frame));
        }
        ASSERT_EQ(frames.size(), 4u) << piece;
        EXPECT_EQ(frames[0].ethertype, 0);
        EXPECT_TRUE(frames[0].payload.empty());
        EXPECT_EQ(frames[1].payload, hex("0a0b0c"));
        EXPECT_EQ(frames[2].ethertype, gpEthertypeIPv4);
        EXPECT_TRUE(frames[2].payload.empty());
        EXPECT_EQ(frames[3].ethertype, gpEthertypeIPv6);
        EXPECT_EQ(frames[3].payload, hex("6001"));
        // After the last frame nothing may stay buffered, whatever the cut.
        EXPECT_EQ(reader.bufferedByteCount(), 0u);
    }
}

TEST(GPFrameReader, TakeLeavesTheRestForTheFrames) {
    GPFrameReader reader;
    Bytes chunk = bytes::fromString("START_TUNNEL");
    Bytes frame = hex("1a2b3c4d080000020100000000000000" "4500");
    chunk.insert(chunk.end(), frame.begin(), frame.end());
    reader.append(Bytes(chunk.begin(), chunk.begin() + 5));
    // Only 5 bytes are buffered, so take returns nothing and consumes nothing; the same call
    // succeeds once the rest arrives.
    EXPECT_EQ(reader.take(12), std::nullopt);
    reader.append(Bytes(chunk.begin() + 5, chunk.end()));
    // take removes just those 12 bytes, so the frame after them is read whole by next.
    EXPECT_EQ(reader.take(12), bytes::fromString("START_TUNNEL"));
    auto next = reader.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->payload, hex("4500"));
}

TEST(GPFrameReader, AnotherMagicIsAProtocolError) {
    struct Case {
        std::string stream;
        std::string error;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", "GlobalProtect protocol error: Bad GP magic 0x48545450"},
        {std::string("\x00\x00\x00\x01", 4) + std::string(12, '\0'), "GlobalProtect protocol error: Bad GP magic 0x1"},
    };
    for (const auto& c : cases) {
        GPFrameReader reader;
        // 15 bytes are one short of a header, so the magic is not checked yet.
        reader.append(bytes::fromString(c.stream.substr(0, 15)));
        EXPECT_EQ(reader.next(), std::nullopt);  // not judged before the header is whole
        reader.append(bytes::fromString(c.stream.substr(15)));
        try {
            // The magic is read big-endian and printed without leading zeros, as the second case's
            // 0x1 shows.
            reader.next();
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const GPError& e) {
            EXPECT_EQ(e.description(), c.error);
            EXPECT_EQ(e.kind(), GPError::Kind::protocolError);
        }
    }
}

}  // namespace
}  // namespace tirko
