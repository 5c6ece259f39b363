#include "tunnel_provider/tunnel_frames.hpp"

namespace tirko::tunnelframes {

Bytes encode(const nlohmann::json& object) {
    const std::string text = object.dump();
    if (text.size() > maxFrame) throw FrameError("frame of " + std::to_string(text.size()) + " bytes is over the limit");
    Bytes out;
    out.reserve(4 + text.size());
    bytes::appendBE32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::optional<nlohmann::json> Reader::next() {
    if (buffer_.size() < 4) return std::nullopt;
    const size_t n = (size_t{buffer_[0]} << 24) | (size_t{buffer_[1]} << 16) | (size_t{buffer_[2]} << 8) | buffer_[3];
    // Refused before waiting for the body, so a huge length never makes us buffer it.
    if (n > maxFrame) throw FrameError("frame length " + std::to_string(n) + " is over the limit");
    if (buffer_.size() < 4 + n) return std::nullopt;
    auto object = nlohmann::json::parse(buffer_.begin() + 4, buffer_.begin() + 4 + static_cast<std::ptrdiff_t>(n),
                                        nullptr, false);
    buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + static_cast<std::ptrdiff_t>(n));
    if (object.is_discarded() || !object.is_object()) throw FrameError("frame is not a JSON object");
    return object;
}

}  // namespace tirko::tunnelframes
