/*
 * Tests DTLS handshake framing: the 12-byte message header that `DTLSHandshake::build` writes and
 * `parse` reads back, the ClientHello bodies built by `DTLSMessages`, the cookie taken from a
 * HelloVerifyRequest, and the fields read from a ServerHello. The parsers return an empty optional
 * on short or inconsistent input. The builders throw `DTLSError` instead of cutting a field. The
 * last test checks that `makeClientRandom` starts each random with the current Unix time in
 * seconds.
 */
#include "anyconnect/dtls_handshake.hpp"

#include "kit/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tirko {
namespace {

using testing::concat;
using testing::counting;

// The 72 bytes are the 12-byte header plus the 60-byte body. The expected hex shows length and
// fragment length both set to 60 (0x3c), with offset 0 for an unfragmented message.
TEST(DTLSHandshakeMessage, BuildAndParse) {
    const Bytes body = counting(60, 0);
    Bytes message = DTLSHandshake::build(DTLSHandshake::clientHello, 0, body);
    ASSERT_EQ(message.size(), 72u);
    EXPECT_EQ(bytes::toHex(Bytes(message.begin(), message.begin() + 12)), "0100003c000000000000003c");
    EXPECT_EQ(bytes::toHex(DTLSHandshake::build(DTLSHandshake::finished, 0x0102, Bytes(12, 0xEE))),
              "1400000c010200000000000c" "eeeeeeeeeeeeeeeeeeeeeeee");

    // A message followed by another: the first comes back with the bytes it took.
    Bytes second = DTLSHandshake::build(DTLSHandshake::finished, 2, Bytes(12, 0x55));
    // Two messages are joined so the test can show that parse stops after the first. The second
    // element of the result is the count of bytes the first message used.
    auto parsed = DTLSHandshake::parse(concat({message, second}));
    ASSERT_TRUE(parsed);
    // A byte count of 72 rather than 84 shows that parse stops at the first message's end, so a
    // caller can step through the buffer.
    const auto& [first, taken] = *parsed;
    EXPECT_EQ(taken, 72u);
    EXPECT_EQ(first.type, DTLSHandshake::clientHello);
    EXPECT_EQ(first.length, 60);
    EXPECT_EQ(first.messageSeq, 0);
    EXPECT_EQ(first.fragmentOffset, 0);
    EXPECT_EQ(first.fragmentLength, 60);
    EXPECT_EQ(first.body, body);
    EXPECT_EQ(first.raw, message);

    // A fragment is reported as received, not reassembled or compared with the length.
    Bytes fragment = bytes::fromHex("02000100" "0007" "000010" "000003" "abcdef" "99").value();
    auto piece = DTLSHandshake::parse(fragment);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->first.length, 256);
    EXPECT_EQ(piece->first.messageSeq, 7);
    EXPECT_EQ(piece->first.fragmentOffset, 16);
    EXPECT_EQ(piece->first.fragmentLength, 3);
    EXPECT_EQ(bytes::toHex(piece->first.body), "abcdef");
    EXPECT_EQ(piece->second, 15u);
    EXPECT_EQ(piece->first.raw.size(), 15u);

    // Each case must give an empty result: fewer than 12 header bytes, a body one byte short of
    // its fragment length, or a fragment length near 16 MiB with only one byte behind it.
    struct Case {
        const char* what;
        Bytes bytes;
    } rejected[] = {
        {"empty", {}},
        {"11 bytes", Bytes(message.begin(), message.begin() + 11)},
        {"fragment length claims more than follows", Bytes(message.begin(), message.end() - 1)},
        {"fragment length at the 24-bit maximum", bytes::fromHex("0100000000000000" "00ffffff" "00").value()},
    };
    for (const auto& c : rejected) EXPECT_FALSE(DTLSHandshake::parse(c.bytes)) << c.what;
}

// The 74-byte first hello adds up as 2 version + 32 random + 1 + 32 session id + 1 empty cookie
// length + 2 suite-list length + 2 suite + 2 compression bytes.
TEST(DTLSHandshakeMessage, ClientHelloBodies) {
    const Bytes random = counting(32, 0xA0);
    const Bytes session = counting(32, 0x10);
    const DTLSCipherSuite offer[] = {DTLSCipherSuite::rsaAes128GcmSha256};
    Bytes firstHello = DTLSMessages::clientHelloBody(random, session, {}, offer);
    ASSERT_EQ(firstHello.size(), 74u);
    EXPECT_EQ(bytes::toHex(Bytes(firstHello.begin(), firstHello.begin() + 2)), "fefd");
    EXPECT_EQ(Bytes(firstHello.begin() + 2, firstHello.begin() + 34), random);
    EXPECT_EQ(firstHello[34], 32);
    EXPECT_EQ(Bytes(firstHello.begin() + 35, firstHello.begin() + 67), session);
    // The final 7 bytes are cookie length 0, suite-list length 2, the single suite, then one
    // compression method with value 0.
    EXPECT_EQ(bytes::toHex(Bytes(firstHello.end() - 7, firstHello.end())), "00000200" "9c0100");

    // With a cookie only the cookie field changes.
    const Bytes cookie = {0xC0, 0x0C, 0x1E};
    Bytes secondHello = DTLSMessages::clientHelloBody(random, session, cookie, offer);
    Bytes expected = firstHello;
    // The cookie length byte sits at index 67, right after the 32-byte session id. Setting it to 3
    // and inserting the cookie after it should reproduce the second hello exactly.
    expected[67] = 3;
    expected.insert(expected.begin() + 68, cookie.begin(), cookie.end());
    EXPECT_EQ(secondHello, expected);

    // The suites go out in the order given, each high byte first.
    const DTLSCipherSuite two[] = {DTLSCipherSuite::ecdheRsaAes256GcmSha384, DTLSCipherSuite::rsaAes256GcmSha384};
    Bytes both = DTLSMessages::clientHelloBody(random, {}, {}, two);
    // With an empty session id the bytes from index 34 on are two zero length bytes, a 4-byte
    // suite list, and the same compression trailer.
    EXPECT_EQ(bytes::toHex(Bytes(both.begin() + 34, both.end())), "00" "00" "0004" "c030009d" "0100");

    // Identifiers that do not fit their length byte are refused, not cut.
    EXPECT_NO_THROW(DTLSMessages::clientHelloBody(random, Bytes(255, 1), Bytes(255, 2), offer));
    for (auto [sid, ck] : {std::pair{size_t{256}, size_t{0}}, std::pair{size_t{16}, size_t{256}}}) {
        try {
            DTLSMessages::clientHelloBody(random, Bytes(sid, 1), Bytes(ck, 2), offer);
            ADD_FAILURE() << "built with " << sid << "-byte session id, " << ck << "-byte cookie";
        } catch (const DTLSError& e) {
            EXPECT_EQ(e.code(), DTLSError::Code::handshakeFailed);
        }
    }
}

// The body is a 2-byte version, a length byte and that many cookie bytes. A zero length gives an
// empty cookie, not a missing one; a length past the end, or no length byte, gives nothing.
TEST(DTLSHandshakeMessage, HelloVerifyCookies) {
    struct Case {
        const char* body;
        std::optional<const char*> cookie;
    } cases[] = {
        {"feff04a1b2c3d4", "a1b2c3d4"},
        {"feff05a1b2", std::nullopt},
        {"feff00", ""},
        {"feff02a1b2ffff", "a1b2"},  // trailing bytes are not read
        {"feff", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto cookie = DTLSMessages::helloVerifyCookie(bytes::fromHex(c.body).value());
        ASSERT_EQ(cookie.has_value(), c.cookie.has_value()) << c.body;
        if (cookie) {
            EXPECT_EQ(bytes::toHex(*cookie), *c.cookie) << c.body;
        }
    }
}

// The full body is 70 bytes: 2 + 32 + 1 + 32 + 2 for the suite + 1 compression byte.
TEST(DTLSHandshakeMessage, ServerHelloBodies) {
    // version, random, session id length 32, session id, suite, null compression
    Bytes body = concat({{0xFE, 0xFD}, counting(32, 0x40), {32}, counting(32, 0x90), {0x00, 0x9C}, {0x00}});
    ASSERT_EQ(body.size(), 70u);
    auto hello = DTLSMessages::parseServerHello(body);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->serverVersion, 0xFEFD);
    EXPECT_EQ(hello->serverRandom, counting(32, 0x40));
    EXPECT_EQ(hello->sessionID, counting(32, 0x90));
    EXPECT_EQ(hello->cipherSuite, 0x009C);

    // At 37 bytes, with no session id and no compression byte, the hello is still accepted. The
    // suite is the last field parse requires.
    Bytes noSession = concat({{0xFE, 0xFD}, counting(32, 0), {0}, {0xC0, 0x30}});
    auto bare = DTLSMessages::parseServerHello(noSession);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->sessionID.empty());
    EXPECT_EQ(bare->cipherSuite, 0xC030);

    // These bodies must be rejected: a session id length that runs past the end, a body of exactly
    // version plus random, a suite cut to one byte or left out, and a length of 255.
    struct Case {
        const char* what;
        Bytes body;
    } rejected[] = {
        {"session id length overruns the body", [&] { Bytes b = body; b[34] = 40; return b; }()},
        {"34 bytes", Bytes(body.begin(), body.begin() + 34)},
        {"suite cut to one byte", Bytes(body.begin(), body.begin() + 68)},
        {"no suite", Bytes(body.begin(), body.begin() + 67)},
        {"length 255 with a short body", [&] { Bytes b = body; b[34] = 255; return b; }()},
    };
    for (const auto& c : rejected) EXPECT_FALSE(DTLSMessages::parseServerHello(c.body)) << c.what;
}

TEST(DTLSHandshakeMessage, ClientRandomStartsWithTheTime) {
    auto seconds = [] {
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    // Reads the first four bytes of a random as a big-endian second count, for comparison with the
    // clock.
    auto timeOf = [](const Bytes& r) { return uint32_t{r[0]} << 24 | uint32_t{r[1]} << 16 | uint32_t{r[2]} << 8 | r[3]; };
    // Retry when a second boundary falls between the two randoms.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint32_t before = seconds();
        Bytes a = makeClientRandom();
        Bytes b = makeClientRandom();
        const uint32_t after = seconds();
        ASSERT_EQ(a.size(), 32u);
        ASSERT_EQ(b.size(), 32u);
        EXPECT_GE(timeOf(a), before);
        EXPECT_LE(timeOf(b), after);
        EXPECT_NE(Bytes(a.begin() + 4, a.end()), Bytes(b.begin() + 4, b.end()));
        // If the clock ticked between the two readings, equal times cannot be demanded, so the
        // test tries again. It gives up after five attempts.
        if (before != after) continue;
        EXPECT_EQ(timeOf(a), timeOf(b));
        return;
    }
    ADD_FAILURE() << "clock kept crossing second boundaries";
}

}  // namespace
}  // namespace tirko
