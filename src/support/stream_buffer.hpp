#pragma once

#include "support/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tirko {

// Bytes received off a stream and not handed out yet, for the readers that cut a stream
// into frames: the owner appends what arrives, looks at what is pending and consumes what it hands
// out.
class StreamBuffer {
public:
    // Bytes received, in order.
    void append(std::span<const uint8_t> chunk);

    // Received and not consumed yet.
    std::span<const uint8_t> pending() const { return std::span(buffer_).subspan(start_); }
    size_t size() const { return buffer_.size() - start_; }

    // Hands out the first `count` pending bytes; count is at most size().
    void consume(size_t count) { start_ += count; }

private:
    Bytes buffer_;
    size_t start_ = 0;  // bytes before start_ have been handed out
};

}  // namespace tirko
