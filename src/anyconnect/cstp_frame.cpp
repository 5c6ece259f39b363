/*
 * Encodes and decodes CSTP frame headers and whole frames. For sending, cstpFrameHeader writes the
 * header and refuses payloads too long for the 16-bit length, and buildCSTPFrame appends the
 * payload. For receiving, parseCSTPHeader checks the magic, and cstpPacketTypeFromByte then maps
 * its raw type byte to a known case.
 */
#include "anyconnect/cstp_frame.hpp"

#include <fmt/format.h>

namespace tirko {

std::optional<CSTPPacketType> cstpPacketTypeFromByte(uint8_t byte) {
    // The cast lets the switch list each known value; any other byte, such as 0x06, falls through
    // to none.
    switch (static_cast<CSTPPacketType>(byte)) {
        case CSTPPacketType::data:
        case CSTPPacketType::dpdRequest:
        case CSTPPacketType::dpdResponse:
        case CSTPPacketType::disconnect:
        case CSTPPacketType::keepalive:
        case CSTPPacketType::compressed:
        case CSTPPacketType::terminate: return static_cast<CSTPPacketType>(byte);
    }
    return std::nullopt;
}

std::optional<std::array<uint8_t, cstpHeaderLength>> cstpFrameHeader(CSTPPacketType type, size_t payloadLength) {
    // A payload longer than 65535 bytes would not fit the two length bytes.
    if (payloadLength > cstpMaxPayloadLength) return std::nullopt;
    // The length is written big-endian: a 1400-byte payload gives 0x05, then 0x78.
    return std::array<uint8_t, cstpHeaderLength>{0x53,
                                                 0x54,
                                                 0x46,
                                                 0x01,
                                                 static_cast<uint8_t>(payloadLength >> 8),
                                                 static_cast<uint8_t>(payloadLength),
                                                 static_cast<uint8_t>(type),
                                                 0x00};
}

std::optional<Bytes> buildCSTPFrame(CSTPPacketType type, std::span<const uint8_t> payload) {
    const auto header = cstpFrameHeader(type, payload.size());
    if (!header) return std::nullopt;
    Bytes frame;
    // Reserving the full size lets both inserts share one allocation.
    frame.reserve(cstpHeaderLength + payload.size());
    frame.insert(frame.end(), header->begin(), header->end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::optional<CSTPHeader> parseCSTPHeader(std::span<const uint8_t, cstpHeaderLength> header) {
    if (header[0] != 0x53 || header[1] != 0x54 || header[2] != 0x46) return std::nullopt;
    // The type comes back raw; cstpPacketTypeFromByte decides whether it names a known case.
    return CSTPHeader{static_cast<uint16_t>(header[4] << 8 | header[5]), header[6]};
}

std::string cstpMagicList(std::span<const uint8_t, cstpHeaderLength> header) {
    // {:x} prints no leading zeros, so 0x05 shows as "5".
    return fmt::format("[\"{:x}\", \"{:x}\", \"{:x}\", \"{:x}\"]", header[0], header[1], header[2], header[3]);
}

}  // namespace tirko
