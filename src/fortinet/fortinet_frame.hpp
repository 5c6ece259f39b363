#pragma once

// Fortinet tunnel frames: a 6-byte header (total length = payload length + 6, magic 0x5050,
// payload length; 16 bits each, big-endian) and a payload that carries one PPP frame.

#include "fortinet/fortinet_error.hpp"
#include "support/stream_buffer.hpp"
#include "support/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tirko {

constexpr size_t fortinetHeaderLength = 6;
constexpr uint16_t fortinetMagic = 0x5050;
// The largest payload whose total length still fits 16 bits.
constexpr size_t fortinetMaxPayloadLength = 0xFFFF - fortinetHeaderLength;

// Header and payload in one buffer; absent when the payload is longer than fortinetMaxPayloadLength.
std::optional<Bytes> buildFortinetFrame(std::span<const uint8_t> payload);
// The same for the payload `lead` followed by `rest`, without joining them first.
std::optional<Bytes> buildFortinetFrame(std::span<const uint8_t> lead, std::span<const uint8_t> rest);

// Cuts the received byte stream into frame payloads, however it arrives: a frame split over many
// receives, or several frames in one. Sans I/O: the owner appends what it receives and asks for
// the next payload.
class FortinetFrameReader {
public:
    // How many bytes the gateway's HTTP answer in place of the tunnel is read for, after the head.
    static constexpr size_t rejectionTextBytes = 120;

    // Bytes received from the gateway, in order.
    void append(std::span<const uint8_t> chunk) { buffer_.append(chunk); }

    // The next whole frame's payload, or absent when more bytes are needed. Throws FortinetError:
    // protocolError "Bad Fortinet header ..." for a wrong magic or lengths that do not agree, and
    // tunnelConnectFailed "Server rejected tunnel: ..." once an HTTP answer in place of the frames
    // has been read for rejectionTextBytes past its head (see rejectionAtEnd for a shorter one).
    std::optional<Bytes> next();

    // When the stream ends or fails: the rejection to report if an HTTP head was read (its text
    // then only those 6 bytes), otherwise absent.
    std::optional<FortinetError> rejectionAtEnd() const;

    // Bytes received but not handed out yet.
    size_t bufferedByteCount() const { return buffer_.size(); }

private:
    bool httpHeadPending() const;
    static FortinetError rejection(std::span<const uint8_t> text);

    StreamBuffer buffer_;
};

}  // namespace tirko
