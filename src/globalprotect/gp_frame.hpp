#pragma once

// GlobalProtect tunnel frames, in both directions: a 16-byte header (magic 1a 2b 3c 4d, ethertype
// and payload length big-endian, a frame type little-endian: 1 for a packet, 0 for a keepalive,
// then four zero bytes) and the payload, one IP packet or nothing. Receivers use only the magic,
// the ethertype and the length.

#include "support/stream_buffer.hpp"
#include "support/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tirko {

constexpr size_t gpHeaderLength = 16;
constexpr uint32_t gpMagic = 0x1A2B3C4D;
constexpr uint16_t gpEthertypeKeepalive = 0x0000;
constexpr uint16_t gpEthertypeIPv4 = 0x0800;
constexpr uint16_t gpEthertypeIPv6 = 0x86DD;
constexpr size_t gpMaxPayloadLength = 0xFFFF;

// Header and payload in one buffer; absent when the payload is longer than gpMaxPayloadLength.
std::optional<Bytes> buildGPFrame(std::span<const uint8_t> payload, uint16_t ethertype, bool carriesPacket);

// The ethertype a packet travels with: IPv6 when the upper four bits of its first byte are 6,
// IPv4 otherwise (also for an empty packet).
uint16_t gpEthertypeOf(std::span<const uint8_t> packet);

struct GPFrame {
    uint16_t ethertype = 0;
    Bytes payload;
};

// Cuts the received byte stream into frames, however it arrives: a frame split over many
// receives, or several frames in one. Sans I/O: the owner appends what it receives and asks for
// what it needs next.
class GPFrameReader {
public:
    // Bytes received from the gateway, in order.
    void append(std::span<const uint8_t> chunk) { buffer_.append(chunk); }

    // The first `n` bytes not handed out yet, or absent while fewer are buffered.
    std::optional<Bytes> take(size_t n);

    // The next whole frame, or absent while more bytes are needed. A header with another magic
    // throws GPError::protocolError "Bad GP magic 0x..." (the magic in lower-case hexadecimal).
    std::optional<GPFrame> next();

    // Bytes received but not handed out yet.
    size_t bufferedByteCount() const { return buffer_.size(); }

private:
    StreamBuffer buffer_;
};

}  // namespace tirko
