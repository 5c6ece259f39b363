/*
 * Converts JSON objects to and from the socket's frames: encode puts the 4-byte big-endian length
 * of the object's compact text before that text, and Reader::next takes one whole frame off the
 * bytes fed so far, leaving an unfinished one buffered for a later call.
 */
#include "tunnel_provider/tunnel_frames.hpp"

namespace tirko::tunnelframes {

Bytes encode(const nlohmann::json& object, size_t limit) {
    const std::string text = object.dump();
    if (text.size() > limit) throw FrameError("frame of " + std::to_string(text.size()) + " bytes is over the limit");
    Bytes out;
    out.reserve(4 + text.size());
    bytes::appendBE32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::optional<nlohmann::json> Reader::next() {
    const auto pending = buffer_.pending();
    if (pending.size() < 4) return std::nullopt;
    // Bytes 00 00 01 02, for instance, give a body of 258 bytes.
    const size_t n = (size_t{pending[0]} << 24) | (size_t{pending[1]} << 16) | (size_t{pending[2]} << 8) | pending[3];
    // Refused before waiting for the body, so a huge length never makes us buffer it.
    if (n > limit_) throw FrameError("frame length " + std::to_string(n) + " is over the limit");
    if (pending.size() < 4 + n) return std::nullopt;
    const auto body = pending.subspan(4, n);
    auto object = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    // Consumed before the check below, so a bad body is dropped and the next call starts at the
    // frame after it.
    buffer_.consume(4 + n);
    if (object.is_discarded() || !object.is_object()) throw FrameError("frame is not a JSON object");
    return object;
}

}  // namespace tirko::tunnelframes
