#include "support/stream_buffer.hpp"

namespace tirko {

void StreamBuffer::append(std::span<const uint8_t> chunk) {
    // Drop what was handed out before growing, so a long-lived reader keeps one frame's worth.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 65536 && start_ * 2 > buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

}  // namespace tirko
