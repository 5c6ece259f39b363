/*
 * Covers Fortinet framing. `buildFortinetFrame` prepends a 6-byte header of a 16-bit total length,
 * the magic 0x5050 and a 16-bit payload length, and refuses payloads too long for the total.
 * `FortinetFrameReader` buffers appended bytes and hands out whole payloads through `next`,
 * however the stream is split. It throws `FortinetError` on a bad header, and through
 * `rejectionAtEnd` it reports an HTTP answer that came in place of tunnel frames. `readAll` drives
 * a reader in fixed-size pieces and gathers the results.
 */
#include "fortinet/fortinet_frame.hpp"

#include "kit/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace tirko {
namespace {

using testing::hex;

// Feeds `stream` to a reader in pieces of `piece` bytes, collecting every payload, until the
// stream is used up or the reader fails; then the stream ends.
struct Outcome {
    // Payloads in the order they were completed.
    std::vector<Bytes> payloads;
    std::string error;  // the failure's description, "" when none
    // Bytes still buffered when feeding stopped, whether the stream ran out or a header was
    // rejected.
    size_t leftOver = 0;
};

// A thrown `FortinetError` stops feeding early, yet the buffered count is still recorded.
Outcome readAll(const Bytes& stream, size_t piece) {
    FortinetFrameReader reader;
    Outcome out;
    try {
        for (size_t at = 0; at < stream.size(); at += piece) {
            // The last piece is shorter when the stream length is not a multiple of `piece`.
            reader.append(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
            while (auto payload = reader.next()) out.payloads.push_back(std::move(*payload));
        }
        // Consulted only once every piece was fed, as the stream ends.
        if (auto rejection = reader.rejectionAtEnd()) out.error = rejection->description();
    } catch (const FortinetError& e) {
        out.error = e.description();
    }
    out.leftOver = reader.bufferedByteCount();
    return out;
}

TEST(FortinetFrame, OutboundFrames) {
    Bytes packet(100, 0x45);
    Bytes ppp = hex("ff030021");
    ppp.insert(ppp.end(), packet.begin(), packet.end());
    auto frame = buildFortinetFrame(ppp);
    ASSERT_TRUE(frame);
    // The 4 PPP header bytes plus 100 packet bytes make a 104-byte payload (0x0068); with the
    // 6-byte header that is 110 (0x006e).
    ASSERT_EQ(frame->size(), 110u);
    EXPECT_EQ(bytes::toHex(frame->data(), 10), "006e50500068ff030021");
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), frame->begin() + 10));

    EXPECT_EQ(bytes::toHex(*buildFortinetFrame({})), "000650500000");
    // 65529 + 6 = 65535 fills the 16-bit total exactly; one more payload byte would overflow it,
    // so no frame is built.
    auto largest = buildFortinetFrame(Bytes(65529, 0));
    ASSERT_TRUE(largest);
    EXPECT_EQ(bytes::toHex(largest->data(), 6), "ffff5050fff9");
    EXPECT_FALSE(buildFortinetFrame(Bytes(65530, 0)));

    // In two parts: the same frame, and the limit counts both.
    EXPECT_EQ(buildFortinetFrame(hex("ff030021"), packet), frame);
    // The limit applies to the sum: 4 + 65525 = 65529 fits, 4 + 65526 does not.
    EXPECT_TRUE(buildFortinetFrame(hex("ff030021"), Bytes(65525, 0)));
    EXPECT_FALSE(buildFortinetFrame(hex("ff030021"), Bytes(65526, 0)));
}

TEST(FortinetFrame, FramesComeOutWhateverTheChunking) {
    // Three frames: total 10 with payload 01020304, total 6 with an empty payload, and total 7
    // with payload 99; a 4006-byte frame follows.
    Bytes stream = hex("000a505000040102030400065050000000075050000199");
    Bytes big(4000, 0x77);
    Bytes bigFrame = *buildFortinetFrame(big);
    stream.insert(stream.end(), bigFrame.begin(), bigFrame.end());
    // Piece sizes from one byte up to the whole stream split headers and payloads at every kind of
    // offset.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{7}, size_t{4096}, stream.size()}) {
        auto out = readAll(stream, piece);
        EXPECT_EQ(out.error, "") << piece;
        ASSERT_EQ(out.payloads.size(), 4u) << piece;
        EXPECT_EQ(out.payloads[0], hex("01020304"));
        EXPECT_EQ(out.payloads[1], Bytes{});
        EXPECT_EQ(out.payloads[2], hex("99"));
        EXPECT_EQ(out.payloads[3], big);
        EXPECT_EQ(out.leftOver, 0u);
    }
}

TEST(FortinetFrame, PartOfAFrameWaitsForTheRest) {
    FortinetFrameReader reader;
    // A header alone, then part of its payload: `next` gives nothing, and an unfinished frame is
    // no rejection.
    reader.append(hex("000a50500004"));
    EXPECT_FALSE(reader.next());
    reader.append(hex("0102"));
    EXPECT_FALSE(reader.next());
    EXPECT_FALSE(reader.rejectionAtEnd());
    reader.append(hex("0304000650"));
    EXPECT_EQ(reader.next(), hex("01020304"));
    EXPECT_FALSE(reader.next());
    // The trailing 000650 is the start of the next header, kept until more bytes arrive.
    EXPECT_EQ(reader.bufferedByteCount(), 3u);
}

TEST(FortinetFrame, BadHeaders) {
    struct Case {
        std::string stream;
        std::string error;
    } cases[] = {
        {"000a50500005", "Fortinet protocol error: Bad Fortinet header magic=0x5050 total=10 plen=5"},
        {"1234abcd0000", "Fortinet protocol error: Bad Fortinet header magic=0xabcd total=4660 plen=0"},
        // A payload of 65530 or more cannot match its total within 16 bits.
        {"00045050fffa", "Fortinet protocol error: Bad Fortinet header magic=0x5050 total=4 plen=65530"},
        {"ffff5050fffa", "Fortinet protocol error: Bad Fortinet header magic=0x5050 total=65535 plen=65530"},
        {"000650500000000a0050000400", "Fortinet protocol error: Bad Fortinet header magic=0x50 total=10 plen=4"},
    };
    // A header is bad when its magic is not 0x5050 or its total is not the payload length plus 6.
    // For example, total 10 with plen 5 would need 11. In the last case, the error comes after a
    // good empty frame, and magic 0x0050 is printed as 0x50.
    for (const auto& c : cases) {
        // One-byte pieces and whole-stream pieces must produce the same error.
        for (size_t piece : {size_t{1}, size_t{64}}) {
            EXPECT_EQ(readAll(hex(c.stream), piece).error, c.error) << c.stream << " by " << piece;
        }
    }
}

TEST(FortinetFrame, HTTPAnswerInPlaceOfTheTunnel) {
    std::string body(200, 'x');
    std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 200\r\n\r\n" + body;
    // Fed three bytes at a time, the answer is recognised across many appends.
    auto out = readAll(bytes::fromString(answer), 3);
    // The head and the 120 bytes after it: the text's first 126 characters.
    EXPECT_EQ(out.error, "Fortinet tunnel failed: Server rejected tunnel: " + answer.substr(0, 126));

    // Fewer than 120 bytes after the head before the stream ends: only the head.
    auto shortAnswer = readAll(bytes::fromString("HTTP/1.1 403 Forbidden\r\n\r\n"), 4);
    // Only 20 bytes follow the 6-byte head before the stream ends, so just "HTTP/1" is quoted.
    EXPECT_EQ(shortAnswer.error, "Fortinet tunnel failed: Server rejected tunnel: HTTP/1");

    // Bytes that are not UTF-8.
    Bytes binary = bytes::fromString("HTTP/1");
    // 120 bytes of 0xFF follow the head; they are not UTF-8, so the quote becomes `<binary>`.
    binary.resize(126, 0xFF);
    EXPECT_EQ(readAll(binary, 126).error, "Fortinet tunnel failed: Server rejected tunnel: <binary>");
}

}  // namespace
}  // namespace tirko
