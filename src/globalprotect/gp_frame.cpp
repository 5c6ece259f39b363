/*
 * Builds and reads GlobalProtect tunnel frames. buildGPFrame writes the 16-byte header and then
 * the payload, and gpEthertypeOf picks the ethertype from the packet's IP version. GPFrameReader
 * keeps received bytes in a StreamBuffer. take hands out raw bytes, such as a handshake answer,
 * and next peels off whole frames. Neither consumes anything until everything it needs is
 * buffered.
 */
#include "globalprotect/gp_frame.hpp"

#include "globalprotect/gp_error.hpp"

#include <cstdio>

namespace tirko {

std::optional<Bytes> buildGPFrame(std::span<const uint8_t> payload, uint16_t ethertype, bool carriesPacket) {
    // The length field has 16 bits, so anything over 65535 bytes cannot be described.
    if (payload.size() > gpMaxPayloadLength) return std::nullopt;
    Bytes frame;
    frame.reserve(gpHeaderLength + payload.size());
    bytes::appendBE32(frame, gpMagic);
    bytes::appendBE16(frame, ethertype);
    bytes::appendBE16(frame, static_cast<uint16_t>(payload.size()));
    // The frame type is little-endian; the last four bytes stay zero.
    const uint8_t type[8] = {static_cast<uint8_t>(carriesPacket ? 1 : 0), 0, 0, 0, 0, 0, 0, 0};
    frame.insert(frame.end(), std::begin(type), std::end(type));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

uint16_t gpEthertypeOf(std::span<const uint8_t> packet) {
    // A first byte of 0x45 has 4 in its upper bits and gives IPv4; 0x60 gives IPv6.
    return !packet.empty() && (packet[0] >> 4) == 6 ? gpEthertypeIPv6 : gpEthertypeIPv4;
}

std::optional<Bytes> GPFrameReader::take(size_t n) {
    auto p = buffer_.pending();
    if (p.size() < n) return std::nullopt;
    Bytes out(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    buffer_.consume(n);
    return out;
}

std::optional<GPFrame> GPFrameReader::next() {
    auto p = buffer_.pending();
    if (p.size() < gpHeaderLength) return std::nullopt;
    // The magic is checked as soon as a header is buffered, before the payload arrives. A mismatch
    // throws and leaves the buffer as it was.
    const uint32_t magic = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    if (magic != gpMagic) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%x", magic);
        throw GPError::protocolError(std::string("Bad GP magic 0x") + hex);
    }
    // The length comes from bytes 6 and 7, big-endian. Bytes 05 DC mean 1500, so 1516 bytes must
    // be buffered before the frame is returned.
    const size_t length = (size_t{p[6]} << 8) | p[7];
    if (p.size() < gpHeaderLength + length) return std::nullopt;
    GPFrame frame;
    frame.ethertype = static_cast<uint16_t>((p[4] << 8) | p[5]);
    frame.payload.assign(p.begin() + gpHeaderLength, p.begin() + static_cast<std::ptrdiff_t>(gpHeaderLength + length));
    // A partial frame is never consumed, so the next call parses its header again.
    buffer_.consume(gpHeaderLength + length);
    return frame;
}

}  // namespace tirko
