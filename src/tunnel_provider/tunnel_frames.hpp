#pragma once

// Frames between the app and the packet-tunnel program over their Unix socket: a 4-byte big-endian
// length, then that many bytes of one JSON object. Frames are capped at 1 MiB, or at the smaller
// cap a pipe's messages need.

#include "support/bytes.hpp"
#include "support/stream_buffer.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace tirko::tunnelframes {

inline constexpr size_t maxFrame = size_t{1} << 20;

class FrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws FrameError when the object's text exceeds the cap.
Bytes encode(const nlohmann::json& object, size_t limit = maxFrame);

// Collects bytes as they arrive and hands out whole frames.
class Reader {
public:
    Reader() = default;
    explicit Reader(size_t limit) : limit_(limit) {}
    void feed(const uint8_t* data, size_t size) { buffer_.append(std::span(data, size)); }
    // The next whole frame, or none while it is incomplete. Throws FrameError on a length over the
    // cap or a body that is not a JSON object.
    std::optional<nlohmann::json> next();
    // Some bytes of an unfinished frame are waiting.
    bool midFrame() const { return buffer_.size() > 0; }

private:
    // Frames are handed out from the front without moving what follows, so a read of many small
    // frames costs time in proportion to its size.
    StreamBuffer buffer_;
    size_t limit_ = maxFrame;
};

}  // namespace tirko::tunnelframes
