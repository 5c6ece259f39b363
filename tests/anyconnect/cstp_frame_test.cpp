/*
 * Checks the fixed 8-byte header that frames each packet on the TLS tunnel. buildCSTPFrame writes
 * it in front of a payload, parseCSTPHeader reads it back, cstpPacketTypeFromByte maps its type
 * byte, and cstpMagicList formats its first bytes for an error text. The cases show a fixed
 * three-byte magic, the payload length big-endian in bytes 4 and 5, the type in byte 6, and the
 * payload from byte 8.
 */
#include "anyconnect/cstp_frame.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

// Hex of at most count leading bytes, so a span shorter than count yields all of its hex without
// reading past the end.
std::string hexOf(std::span<const uint8_t> b, size_t count) {
    return bytes::toHex(b.data(), std::min(count, b.size()));
}

TEST(CSTPFrame, HeadersOnTheWire) {
    struct Case {
        CSTPPacketType type;
        size_t payloadLength;
        std::string header;
    } cases[] = {
        {CSTPPacketType::data, 1400, "5354460105780000"},
        {CSTPPacketType::data, 0, "5354460100000000"},
        {CSTPPacketType::data, 65535, "53544601ffff0000"},
        {CSTPPacketType::dpdRequest, 0, "5354460100000300"},
        {CSTPPacketType::dpdResponse, 0, "5354460100000400"},
        {CSTPPacketType::disconnect, 0, "5354460100000500"},
    };
    // 1400 is 0x0578, which appears as 05 78 in bytes 4 and 5, and 65535 fills both bytes.
    for (const auto& c : cases) {
        Bytes payload(c.payloadLength, 0xAB);
        auto frame = buildCSTPFrame(c.type, payload);
        ASSERT_TRUE(frame) << c.header;
        EXPECT_EQ(hexOf(*frame, 8), c.header);
        ASSERT_EQ(frame->size(), 8 + c.payloadLength);
        // The payload follows the header unchanged.
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame->begin() + 8)) << c.header;
    }
    EXPECT_EQ(bytes::toHex(cstpDisconnectFrame.data(), cstpDisconnectFrame.size()), "5354460100000500");
}

TEST(CSTPFrame, PayloadBeyondSixteenBitsIsRefused) {
    Bytes payload(65536, 0);
    // 65536 no longer fits the 16-bit length field, so building fails instead of writing a wrapped
    // length.
    EXPECT_FALSE(buildCSTPFrame(CSTPPacketType::data, payload));
}

TEST(CSTPFrame, ReadingHeaders) {
    struct Case {
        std::array<uint8_t, 8> header;
        bool accepted;
        uint16_t length;
        uint8_t type;
    } cases[] = {
        {{0x53, 0x54, 0x46, 0x01, 0x05, 0x78, 0x00, 0x00}, true, 1400, 0x00},
        // Bytes 3 and 7 are not looked at.
        {{0x53, 0x54, 0x46, 0x00, 0x00, 0x10, 0x04, 0xFF}, true, 16, 0x04},
        {{0x53, 0x54, 0x46, 0x7F, 0xFF, 0xFF, 0xEE, 0x01}, true, 65535, 0xEE},
        {{0x48, 0x54, 0x54, 0x50, 0x2F, 0x31, 0x2E, 0x31}, false, 0, 0},
        {{0x53, 0x54, 0x47, 0x01, 0x00, 0x00, 0x00, 0x00}, false, 0, 0},
    };
    // A header whose first three bytes differ from the magic is refused, even when only the third
    // byte is off by one bit. Otherwise bytes 4 to 6 come back as length and raw type, even for an
    // unnamed type such as 0xEE.
    for (const auto& c : cases) {
        auto header = parseCSTPHeader(c.header);
        ASSERT_EQ(header.has_value(), c.accepted) << bytes::toHex(c.header.data(), 8);
        if (!header) continue;
        EXPECT_EQ(header->length, c.length);
        EXPECT_EQ(header->type, c.type);
    }
}

TEST(CSTPFrame, TypeBytes) {
    for (int byte = 0; byte < 256; ++byte) {
        auto type = cstpPacketTypeFromByte(static_cast<uint8_t>(byte));
        // Exactly seven byte values are named types, and casting each back shows the enum value
        // equals its wire byte.
        bool named = byte == 0 || byte == 3 || byte == 4 || byte == 5 || byte == 7 || byte == 8 || byte == 9;
        ASSERT_EQ(type.has_value(), named) << byte;
        if (type) {
            EXPECT_EQ(static_cast<int>(*type), byte);
        }
    }
}

TEST(CSTPFrame, MagicListForTheErrorText) {
    std::array<uint8_t, 8> http = {0x48, 0x54, 0x54, 0x50, 0x2F, 0x31, 0x2E, 0x31};
    // Only the first four bytes are listed, each quoted in lowercase hex without leading zeros, so
    // 0x00 shows as "0" and 0x0A as "a".
    EXPECT_EQ(cstpMagicList(http), R"(["48", "54", "54", "50"])");
    std::array<uint8_t, 8> low = {0x00, 0x0A, 0xFF, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(cstpMagicList(low), R"(["0", "a", "ff", "1"])");
}

}  // namespace
}  // namespace tirko
