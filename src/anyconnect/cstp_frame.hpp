#pragma once

// CSTP frames: an 8-byte header ("STF", version, 16-bit big-endian length, type, reserved) and a
// payload. The type byte also leads every plaintext on the DTLS data channel.

#include "support/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tirko {

enum class CSTPPacketType : uint8_t {
    data = 0x00,
    dpdRequest = 0x03,
    dpdResponse = 0x04,
    disconnect = 0x05,
    keepalive = 0x07,
    compressed = 0x08,
    terminate = 0x09,
};

// The case a received type byte names; other bytes name none.
std::optional<CSTPPacketType> cstpPacketTypeFromByte(uint8_t byte);

constexpr size_t cstpHeaderLength = 8;
constexpr size_t cstpMaxPayloadLength = 65535;

// The DISCONNECT frame: header only, length 0.
constexpr std::array<uint8_t, cstpHeaderLength> cstpDisconnectFrame = {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x05, 0x00};

// The header of a frame with `payloadLength` bytes; absent when that does not fit the 16-bit length.
std::optional<std::array<uint8_t, cstpHeaderLength>> cstpFrameHeader(CSTPPacketType type, size_t payloadLength);

// Header and payload in one buffer; absent when the payload does not fit the 16-bit length.
std::optional<Bytes> buildCSTPFrame(CSTPPacketType type, std::span<const uint8_t> payload);

// What a received header says. Only the magic is checked; bytes 3 and 7 are not looked at.
struct CSTPHeader {
    uint16_t length = 0;
    uint8_t type = 0;
};

// Absent when the header does not start with "STF".
std::optional<CSTPHeader> parseCSTPHeader(std::span<const uint8_t, cstpHeaderLength> header);

// The first four header bytes as ["48", "54", "54", "50"] (lower-case hex, no leading zeros).
std::string cstpMagicList(std::span<const uint8_t, cstpHeaderLength> header);

}  // namespace tirko
