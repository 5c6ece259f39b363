#include "tunnel_provider/tunnel_frames.hpp"

#include <gtest/gtest.h>

namespace tirko::tunnelframes {
namespace {

Bytes frames(std::initializer_list<nlohmann::json> objects) {
    Bytes all;
    for (const auto& object : objects) {
        Bytes one = encode(object);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

// However the stream is cut, the same frames come out in order, and a cut inside a frame leaves
// the reader waiting in the middle of it.
TEST(TunnelFrames, FramesDoNotDependOnHowTheStreamIsCut) {
    const Bytes stream = frames({{{"status", 3}}, {{"id", 1}, {"data", "e30="}}, nlohmann::json::object()});
    for (size_t piece : {size_t(1), size_t(3), size_t(5), size_t(17), stream.size()}) {
        SCOPED_TRACE(piece);
        Reader reader;
        std::vector<nlohmann::json> read;
        for (size_t at = 0; at < stream.size(); at += piece) {
            const size_t size = std::min(piece, stream.size() - at);
            reader.feed(stream.data() + at, size);
            while (auto frame = reader.next()) read.push_back(std::move(*frame));
            const bool atFrameEnd = at + size == 4 + 12 || at + size == 4 + 12 + 4 + 22 || at + size == stream.size();
            EXPECT_EQ(reader.midFrame(), !atFrameEnd) << at + size;
        }
        EXPECT_EQ(read, (std::vector<nlohmann::json>{
                            {{"status", 3}}, {{"id", 1}, {"data", "e30="}}, nlohmann::json::object()}));
    }
}

// Five and a half million empty objects in one read (32 MiB): moving what follows each frame to
// the front of the buffer took hours for this read, past the test time-out; it must stay about
// linear.
TEST(TunnelFrames, AFloodOfSmallFramesInOneReadIsReadInLinearTime) {
    const Bytes one = encode(nlohmann::json::object());
    const size_t count = (size_t(32) << 20) / one.size();
    Bytes stream;
    stream.reserve(count * one.size() + 4);
    for (size_t i = 0; i < count; ++i) stream.insert(stream.end(), one.begin(), one.end());
    stream.insert(stream.end(), {0, 0, 0, 9});  // the head of one more
    Reader reader;
    reader.feed(stream.data(), stream.size());
    size_t read = 0;
    while (auto frame = reader.next()) read += frame->empty() ? 1 : 0;
    EXPECT_EQ(read, count);
    EXPECT_TRUE(reader.midFrame());
    const Bytes rest = bytes::fromString(R"({"a": 1})");
    reader.feed(rest.data(), rest.size());  // 8 of the 9 bytes
    EXPECT_FALSE(reader.next());
    reader.feed(reinterpret_cast<const uint8_t*>(" "), 1);
    EXPECT_EQ(reader.next(), (nlohmann::json{{"a", 1}}));
    EXPECT_FALSE(reader.midFrame());
}

}  // namespace
}  // namespace tirko::tunnelframes
