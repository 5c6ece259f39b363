/*
 * Drives HTTPReader::readResponse over a ScriptedByteSource that hands the reader its scripted
 * chunks, an empty chunk standing for a closed stream, and checks what one response yields: the
 * status, the Set-Cookie pairs in arrival order, the last Location, the body and whether the
 * connection stays open. Table-driven cases cover head parsing and the three body framings
 * (Content-Length, chunked, read until close), and failing cases check the exact GatewayError
 * description. Further tests probe the head and body caps, a head arriving byte by byte, several
 * responses served from one buffer, and a source's own exception passing through.
 */
#include "gateway/http_reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "gateway/gateway_error.hpp"
#include "kit/core/async_test.hpp"
#include "kit/core/scripted_byte_source.hpp"

namespace tirko {
namespace {

using testing::awaitInTest;
using testing::ScriptedByteSource;
using Cookies = std::vector<std::pair<std::string, std::string>>;

// One expected outcome of reading a single response; in every case here keepAlive is false exactly
// where the body runs until close or a Connection: close header is sent.
struct ReadCase {
    const char* name;
    std::vector<std::string> chunks;  // an empty chunk ends the stream
    int64_t status;
    Cookies cookies;
    std::optional<std::string> location;
    std::string body;
    bool keepAlive;
    size_t leftOver = 0;  // bytes still buffered for the next response
};

// gtest prints a failing parameter through PrintTo; printing only the name keeps a failure message
// to the case that broke.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class HTTPReaderRead : public ::testing::TestWithParam<ReadCase> {};

// The reader must need every scripted chunk, so a case whose script ends in an empty chunk proves
// the reader went on reading until the close.
TEST_P(HTTPReaderRead, ReadsOneResponse) {
    const ReadCase& c = GetParam();
    ScriptedByteSource script;
    for (const auto& chunk : c.chunks) script.add(chunk);
    HTTPReader reader(script.source());

    HTTPReader::Response response = awaitInTest(reader.readResponse());

    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.cookies, c.cookies);
    EXPECT_EQ(response.location, c.location);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.keepAlive, c.keepAlive);
    // leftOver counts bytes past this response's end that stay buffered for the next read:
    // Content-Length 4 over "abcdef" leaves the 2 bytes "ef".
    EXPECT_EQ(reader.bufferedByteCount(), c.leftOver);
    EXPECT_EQ(script.remaining(), 0u) << "every scripted chunk should have been needed";
}

// The lambda at the end turns each case's name into its gtest parameter name, so names must be
// unique and hold only letters, digits and underscores. Worth tracing: a bare \n or \r inside a
// line becomes a space, so "Location: /next\nX-Injected: 1" is one header whose value is "/next
// X-Injected: 1"; a Content-Length that is negative, carries letters or has a space before its
// colon is not used, and the body runs until close; chunked framing wins over Content-Length; a
// body that is not UTF-8 is read as Latin-1, so byte E9 becomes é.
INSTANTIATE_TEST_SUITE_P(
    Cases, HTTPReaderRead,
    ::testing::Values(
        ReadCase{"NoReasonPhraseReadsUntilClose", {"HTTP/1.1 200\r\n\r\nhello", " world", ""}, 200, {},
                 std::nullopt, "hello world", false},
        ReadCase{"RunsOfSpacesInStatusLine",
                 {"HTTP/1.1   302   Found\r\nLocation: /next?a=B\r\nContent-Length: 0\r\n\r\n"},
                 302, {}, "/next?a=B", "", true},
        ReadCase{"LeadingSpacesBeforeVersion", {"  HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"},
                 204, {}, std::nullopt, "", true},
        ReadCase{"SetCookieForms",
                 {"HTTP/1.1 200 OK\r\n"
                  "Set-Cookie: webvpn=AbCdEf0123xyZ==; path=/; secure\r\n"
                  "set-cookie:  empty= ; HttpOnly\r\n"
                  "Set-Cookie: noequals\r\n"
                  "SET-COOKIE: quoted=\"a=b\"\r\n"
                  "Set-Cookie: webvpn=second\r\n"
                  "Content-Length: 0\r\n\r\n"},
                 200,
                 {{"webvpn", "AbCdEf0123xyZ=="}, {"empty", ""}, {"quoted", "\"a=b\""}, {"webvpn", "second"}},
                 std::nullopt, "", true},
        ReadCase{"LastLocationWinsAndKeepsItsCase",
                 {"HTTP/1.1 302 Found\r\nLOCATION: /First\r\nlocation:\t/Second/Path \r\nContent-Length: 0\r\n\r\n"},
                 302, {}, "/Second/Path", "", true},
        ReadCase{"BareLineBreaksInsideLinesBecomeSpaces",
                 {std::string("HTTP/1.1 302 Found\r\nLocation: /next\nX-Injected: 1\r\nSet-Cookie: a=b\rX-Two: 2\r\n"
                              "Content-Length: 0\r\n\r\n")},
                 302, {{"a", "b X-Two: 2"}}, "/next X-Injected: 1", "", true},
        ReadCase{"NameWithSpaceBeforeColonIsIgnored",
                 {"HTTP/1.1 200 OK\r\nContent-Length : 2\r\nLocation : /x\r\n\r\nabcdef", ""}, 200, {},
                 std::nullopt, "abcdef", false},
        ReadCase{"ContentLengthWithLettersReadsUntilClose",
                 {"HTTP/1.1 200 OK\r\nContent-Length: 3abc\r\n\r\nabcdef", ""}, 200, {}, std::nullopt, "abcdef",
                 false},
        ReadCase{"NegativeContentLengthReadsUntilClose",
                 {"HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabcdef", ""}, 200, {}, std::nullopt, "abcdef",
                 false},
        ReadCase{"LaterContentLengthReplacesEarlier",
                 {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nabcdef"}, 200, {},
                 std::nullopt, "abcd", true, 2},
        ReadCase{"ContentLengthCutShortByClose",
                 {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", std::string(40, 'x'), ""}, 200, {},
                 std::nullopt, std::string(40, 'x'), false},
        ReadCase{"ContentLengthBodyInPieces",
                 {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab", "cd", "efNEXT"}, 200, {}, std::nullopt,
                 "abcdef", true, 4},
        ReadCase{"ConnectionKeepAlive",
                 {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx"}, 200, {},
                 std::nullopt, "x", true},
        ReadCase{"ConnectionCloseUpperCase",
                 {"HTTP/1.1 200 OK\r\nCONNECTION: CLOSE\r\nContent-Length: 1\r\n\r\nx"}, 200, {}, std::nullopt,
                 "x", false},
        ReadCase{"StatusLineOnlyReadsUntilClose", {"HTTP/1.1 404 Not Found\r\n\r\n", "gone", ""}, 404, {},
                 std::nullopt, "gone", false},
        ReadCase{"ChunkedWithExtensionAndTrailer",
                 {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5;name=value\r\nhello\r\n0\r\nX-Trailer: ignored\r\n\r\n"},
                 200, {}, std::nullopt, "hello", true},
        ReadCase{"ChunkedListedAfterGzipAndUpperCase",
                 {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: GZIP, CHUNKED\r\n\r\n", "3\r\nabc\r\n", "A \r\n",
                  "0123456789\r\n0\r\n\r\nleft"},
                 200, {}, std::nullopt, "abc0123456789", true, 4},
        ReadCase{"ChunkedWithConnectionClose",
                 {"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n"},
                 200, {}, std::nullopt, "z", false},
        ReadCase{"ChunkedBeatsContentLength",
                 {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
                 200, {}, std::nullopt, "ok", true},
        ReadCase{"BodyNotUTF8IsReadAsLatin1",
                 {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ncaf\xE9"}, 200, {}, std::nullopt, "caf\u00E9", true},
        ReadCase{"BodyUTF8KeptAsIs",
                 {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ncaf\xC3\xA9"}, 200, {}, std::nullopt, "caf\u00E9",
                 true},
        ReadCase{"KelvinSignFoldsToK",
                 {"HTTP/1.1 200 OK\r\nSet-Coo\u212Aie: a=1\r\nTransfer-Encoding: chun\u212Aed\r\n\r\n0\r\n\r\n"},
                 200, {{"a", "1"}}, std::nullopt, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A response that must fail; description is the full text of GatewayError::description, "Protocol
// error: " prefix included.
struct FailCase {
    const char* name;
    std::vector<std::string> chunks;
    std::string description;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class HTTPReaderFail : public ::testing::TestWithParam<FailCase> {};

// Only GatewayError is caught, so a different exception type escapes and fails the test, and a
// read that succeeds reaches FAIL.
TEST_P(HTTPReaderFail, FailsWithProtocolError) {
    const FailCase& c = GetParam();
    ScriptedByteSource script;
    for (const auto& chunk : c.chunks) script.add(chunk);
    HTTPReader reader(script.source());
    try {
        awaitInTest(reader.readResponse());
        FAIL() << "expected a failure";
    } catch (const GatewayError& e) {
        EXPECT_EQ(e.description(), c.description);
    }
}

// Shared by the chunked failure cases and by SourceFailurePassesThroughUnchanged, which appends
// partial chunk data to it.
const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Heads ended by bare line feeds are never taken as complete: the reader waits for a close or
// until the head outgrows its cap. Chunk size 7FFFFFFFFFFFFFFE is refused as a bad size, while
// 7FFFFFFFFFFFFFFD parses and is then refused by the body cap, so the second failure comes from
// the cap and not from the size parser. A head that is not UTF-8 is reported with an empty status
// line.
INSTANTIATE_TEST_SUITE_P(
    Cases, HTTPReaderFail,
    ::testing::Values(
        FailCase{"VersionOnly", {"HTTP/1.1\r\n\r\n"}, "Protocol error: Bad status line: HTTP/1.1"},
        FailCase{"StatusNotANumber", {"HTTP/1.1 OK\r\n\r\n"}, "Protocol error: Bad status line: HTTP/1.1 OK"},
        FailCase{"HeadNotUTF8", {"HTTP/1.1 200 \xFF\r\n\r\n"}, "Protocol error: Bad status line: "},
        FailCase{"EmptyHead", {"\r\n\r\n"}, "Protocol error: Bad status line: "},
        FailCase{"ClosedBeforeHead", {"HTTP/1.1 200 OK\r\n", ""},
                 "Protocol error: Connection closed before headers complete"},
        FailCase{"LineFeedOnlyHeadThenClose", {"HTTP/1.1 200 OK\nContent-Length: 0\n\n", ""},
                 "Protocol error: Connection closed before headers complete"},
        FailCase{"LineFeedOnlyHeadGrowsTooLarge",
                 {"HTTP/1.1 200 OK\n", std::string(0x10000, 'a'), std::string(0x10000, '\n')},
                 "Protocol error: HTTP headers too large"},
        FailCase{"LettersForChunkSize", {chunkedHead + "zz\r\n"}, "Protocol error: Bad chunk size: 'zz'"},
        FailCase{"EmptyChunkSize", {chunkedHead + " ;x\r\n"}, "Protocol error: Bad chunk size: ' ;x'"},
        FailCase{"NegativeChunkSize", {chunkedHead + "-5\r\n"}, "Protocol error: Bad chunk size: '-5'"},
        FailCase{"ChunkSizeOverflowsWithLineEnd", {chunkedHead + "7FFFFFFFFFFFFFFE\r\n"},
                 "Protocol error: Bad chunk size: '7FFFFFFFFFFFFFFE'"},
        FailCase{"ChunkSizeOverflows", {chunkedHead + "10000000000000000\r\n"},
                 "Protocol error: Bad chunk size: '10000000000000000'"},
        FailCase{"LargestChunkSizeIsOverTheBodyCap", {chunkedHead + "7FFFFFFFFFFFFFFD\r\nabc", ""},
                 "Protocol error: HTTP body too large"},
        FailCase{"ClosedInsideChunkData", {chunkedHead + "5\r\nhel", ""},
                 "Protocol error: Connection closed inside chunk data"},
        FailCase{"ClosedBeforeChunkLineEnd", {chunkedHead + "5\r\nhello\r\n", ""},
                 "Protocol error: Connection closed inside chunked body"},
        FailCase{"ClosedInsideTrailer", {chunkedHead + "0\r\nX-Trailer: 1", ""},
                 "Protocol error: Connection closed inside chunked body"},
        FailCase{"ChunkSizeLineTooLong", {chunkedHead + "1", std::string(0x20000, '0')},
                 "Protocol error: Chunk header too long"}),
    [](const auto& info) { return std::string(info.param.name); });

// The cap is checked on what is buffered once a chunk has arrived, not on where the head ends, so
// bytes that follow the head in the same chunk count against it.
TEST(HTTPReader, HeadSizeLimitCountsBufferedBytesAfterEachChunk) {
    // A head of exactly 0x20000 bytes including its terminator passes; one byte more does not.
    const std::string status = "HTTP/1.1 200 OK\r\nX-Fill: ";
    const std::string tail = "\r\nContent-Length: 0\r\n\r\n";
    // The X-Fill value is sized so the whole head, from the status line through the blank line, is
    // exactly maxHeadBytes: the 25-byte status and header prefix plus the 23-byte tail plus the
    // fill.
    std::string fits = status + std::string(HTTPReader::maxHeadBytes - status.size() - tail.size(), 'f') + tail;
    ASSERT_EQ(fits.size(), HTTPReader::maxHeadBytes);

    ScriptedByteSource ok{fits};
    HTTPReader okReader(ok.source());
    EXPECT_EQ(awaitInTest(okReader.readResponse()).status, 200);

    // The extra "N" lies past the head's terminator, yet arriving in the same single chunk it
    // pushes the buffered count one byte over the cap and the read fails.
    ScriptedByteSource tooLarge{fits + "N"};
    HTTPReader tooLargeReader(tooLarge.source());
    EXPECT_THROW(awaitInTest(tooLargeReader.readResponse()), GatewayError);
}

// Each of the three framings must deliver a body of exactly maxBodyBytes and refuse one byte more,
// whether the excess is announced up front or only shows up as data arrives.
TEST(HTTPReader, BodyCapHoldsForEveryFraming) {
    constexpr size_t cap = HTTPReader::maxBodyBytes;
    const std::string full(cap, 'b');
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are written in lower-case hexadecimal, as the chunked framing expects.
    auto hex = [](size_t n) {
        char text[32];
        std::snprintf(text, sizeof text, "%zx", n);
        return std::string(text);
    };
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        size_t bodySize;  // 0: fails with "HTTP body too large"
    };
    const Case cases[] = {
        {"length at the cap", {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cap) + "\r\n\r\n", full}, cap},
        // Refused from the head alone: nothing of the body has to arrive.
        {"length over the cap", {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cap + 1) + "\r\n\r\n"}, 0},
        {"until close at the cap", {"HTTP/1.1 200 OK\r\n\r\n", full, ""}, cap},
        {"until close over the cap", {"HTTP/1.1 200 OK\r\n\r\n", full, "b", ""}, 0},
        {"chunks adding up to the cap",
         {chunked + hex(cap - 1) + "\r\n", full.substr(1) + "\r\n", "1\r\nb\r\n0\r\n\r\n"}, cap},
        // The second size alone goes over; its data is never waited for.
        {"chunks adding up to more", {chunked + hex(cap - 1) + "\r\n", full.substr(1) + "\r\n", "2\r\n"}, 0},
    };
    // A read either returns a body of the expected size or throws the body-cap error; a throw is
    // accepted only where the case expects a size of 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedByteSource script;
        for (const auto& chunk : c.chunks) script.add(chunk);
        HTTPReader reader(script.source());
        try {
            auto response = awaitInTest(reader.readResponse());
            EXPECT_EQ(response.body.size(), c.bodySize);
        } catch (const GatewayError& e) {
            EXPECT_EQ(c.bodySize, 0u);
            EXPECT_EQ(e.description(), "Protocol error: HTTP body too large");
        }
    }
}

// The source yields one byte per call, so every partial-line state of the head parser is
// exercised; keepAlive holds because Content-Length frames the body and no Connection header is
// sent.
TEST(HTTPReader, HeadArrivingOneByteAtATime) {
    const std::string response =
        "HTTP/1.1 302 Found\r\nSet-Cookie: a=b\r\nLocation: /x\r\nContent-Length: 3\r\n\r\nabc";
    ScriptedByteSource script;
    script.addByteByByte(response);
    HTTPReader reader(script.source());

    auto r = awaitInTest(reader.readResponse());
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.cookies, (Cookies{{"a", "b"}}));
    EXPECT_EQ(r.location, "/x");
    EXPECT_EQ(r.body, "abc");
    EXPECT_TRUE(r.keepAlive);
    // The call count equals the response's length, which shows the reader stopped asking as soon
    // as the third body byte arrived instead of waiting for more.
    EXPECT_EQ(script.calls(), static_cast<int>(response.size()));
}

// The first chunk holds the whole of the first two responses and the start of the third. The
// reader must serve the second from its buffer without calling the source again; only the third's
// missing "rd" needs a second call.
TEST(HTTPReader, ResponsesSharingAChunkAreReadWithoutAnotherSourceCall) {
    ScriptedByteSource script{
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"
        "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nsecond\r\n0\r\n\r\n"
        "HTTP/1.1 202 Accepted\r\nContent-Length: 5\r\n\r\nthi",
        "rd"};
    HTTPReader reader(script.source());

    auto first = awaitInTest(reader.readResponse());
    EXPECT_EQ(first.body, "first");
    EXPECT_EQ(script.calls(), 1);

    auto second = awaitInTest(reader.readResponse());
    EXPECT_EQ(second.status, 201);
    EXPECT_EQ(second.body, "second");
    EXPECT_EQ(script.calls(), 1);

    auto third = awaitInTest(reader.readResponse());
    EXPECT_EQ(third.status, 202);
    EXPECT_EQ(third.body, "third");
    EXPECT_EQ(script.calls(), 2);
    // After the third body nothing is left buffered, because its Content-Length of 5 ends exactly
    // at the last byte supplied.
    EXPECT_EQ(reader.bufferedByteCount(), 0u);
}

// A dedicated exception type shows that the source's failure reaches the caller as thrown, not
// wrapped in a GatewayError. It is thrown before any byte arrives, in the middle of a body read
// until close and in the middle of chunk data.
TEST(HTTPReader, SourceFailurePassesThroughUnchanged) {
    struct LinkDown : std::runtime_error {
        LinkDown() : std::runtime_error("link down") {}
    };
    for (const std::string& before : {std::string(), std::string("HTTP/1.1 200 OK\r\n\r\npartial"),
                                      chunkedHead + "5\r\nab"}) {
        ScriptedByteSource script;
        if (!before.empty()) script.add(before);
        script.addFailure(std::make_exception_ptr(LinkDown()));
        HTTPReader reader(script.source());
        EXPECT_THROW(awaitInTest(reader.readResponse()), LinkDown) << before;
    }
}

}  // namespace
}  // namespace tirko
