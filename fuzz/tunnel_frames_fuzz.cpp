// Feeds arbitrary bytes to the reader of the packet-tunnel program's frames as its socket's
// stream. Besides crashes and sanitizer reports it checks that the frames and the error do not
// depend on how the stream is cut into chunks, and that every frame read is an object that
// encodes to a frame within the cap.

#include "fuzz_support.hpp"
#include "tunnel_provider/tunnel_frames.hpp"

#include <string>
#include <vector>

using namespace tirko;
using fuzz::require;

namespace {

struct Outcome {
    std::vector<nlohmann::json> frames;
    std::string error;
    bool midFrame = false;
    bool operator==(const Outcome&) const = default;
};

Outcome read(const uint8_t* data, size_t size, size_t piece) {
    Outcome out;
    tunnelframes::Reader reader;
    try {
        for (size_t at = 0; at < size; at += piece) {
            reader.feed(data + at, std::min(piece, size - at));
            while (auto frame = reader.next()) {
                require(frame->is_object());
                out.frames.push_back(std::move(*frame));
            }
        }
    } catch (const tunnelframes::FrameError& e) {
        out.error = e.what();
        return out;
    }
    out.midFrame = reader.midFrame();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 0x40000) return 0;
    const size_t piece = (data[0] % 23) + 1;
    Outcome whole = read(data + 1, size - 1, size);
    Outcome bytes = read(data + 1, size - 1, 1);
    Outcome pieces = read(data + 1, size - 1, piece);
    // Frames are refused by their header or their whole body, so the error does not depend on the
    // cut either.
    require(whole == bytes && whole == pieces);
    // Each frame encodes again (a parsed frame's text is within the cap) and reads back the same.
    for (const auto& frame : whole.frames) {
        Bytes again = tunnelframes::encode(frame);
        tunnelframes::Reader reader;
        reader.feed(again.data(), again.size());
        auto back = reader.next();
        require(back && *back == frame && !reader.midFrame());
    }
    return 0;
}
