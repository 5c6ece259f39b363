/*
 * Encodes and decodes the handshake messages of the abbreviated DTLS 1.2 handshake, and makes the
 * ClientHello random. build frames a body in the 12-byte header as one unfragmented message. parse
 * reads one message from the front of a buffer and returns its length, so a caller can step
 * through several. clientHelloBody writes the body that build then frames, while helloVerifyCookie
 * and parseServerHello read bodies that parse extracted. The parsers read through readBigEndian
 * and safeSubdata, so an out-of-range read gives no result instead of throwing.
 */
#include "anyconnect/dtls_handshake.hpp"

#include <openssl/rand.h>

#include <chrono>

#include "anyconnect/dtls_record.hpp"

namespace tirko {

namespace DTLSHandshake {

Bytes build(uint8_t type, uint16_t messageSeq, std::span<const uint8_t> body) {
    // 0xFFFFFF is the largest value the 24-bit length fields can hold.
    if (body.size() > 0xFFFFFF) throw DTLSError::malformedRecord();
    const auto length = static_cast<uint32_t>(body.size());
    Bytes message;
    message.reserve(headerLength + body.size());
    message.push_back(type);
    bytes::appendBE24(message, length);
    bytes::appendBE16(message, messageSeq);
    bytes::appendBE24(message, 0);       // fragment offset: always one fragment
    bytes::appendBE24(message, length);  // fragment length
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

std::optional<std::pair<Message, size_t>> parse(std::span<const uint8_t> bytes) {
    // Once 12 bytes are present, the five header reads cannot fail, so their results are
    // dereferenced unchecked; only the body bounds need a check.
    if (bytes.size() < headerLength) return std::nullopt;
    Message message;
    message.type = bytes[0];
    message.length = static_cast<int64_t>(*readBigEndian(bytes, 1, 3));
    message.messageSeq = static_cast<uint16_t>(*readBigEndian(bytes, 4, 2));
    message.fragmentOffset = static_cast<int64_t>(*readBigEndian(bytes, 6, 3));
    message.fragmentLength = static_cast<int64_t>(*readBigEndian(bytes, 9, 3));
    // The body is sized by the fragment length, not the message length, so a fragment yields only
    // its own bytes.
    auto body = safeSubdata(bytes, headerLength, message.fragmentLength);
    if (!body) return std::nullopt;
    message.body = std::move(*body);
    // Example: a header with fragment length 20 gives taken = 32, and raw holds exactly those 32
    // bytes for the transcript.
    const size_t taken = headerLength + static_cast<size_t>(message.fragmentLength);
    message.raw.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(taken));
    return std::make_pair(std::move(message), taken);
}

}  // namespace DTLSHandshake

namespace DTLSMessages {

Bytes clientHelloBody(std::span<const uint8_t> random, std::span<const uint8_t> sessionID,
                      std::span<const uint8_t> cookie, std::span<const DTLSCipherSuite> suites) {
    if (sessionID.size() > 255) throw DTLSError::handshakeFailed("session ID longer than 255 bytes");
    if (cookie.size() > 255) throw DTLSError::handshakeFailed("cookie longer than 255 bytes");
    if (suites.size() > 0x7FFF) throw DTLSError::handshakeFailed("too many cipher suites");
    Bytes body;
    body.reserve(2 + random.size() + 1 + sessionID.size() + 1 + cookie.size() + 2 + 2 * suites.size() + 2);
    // 0xFE 0xFD is the wire encoding of DTLS 1.2.
    body.push_back(0xFE);
    body.push_back(0xFD);
    body.insert(body.end(), random.begin(), random.end());
    body.push_back(static_cast<uint8_t>(sessionID.size()));
    body.insert(body.end(), sessionID.begin(), sessionID.end());
    body.push_back(static_cast<uint8_t>(cookie.size()));
    body.insert(body.end(), cookie.begin(), cookie.end());
    // The suite list length counts bytes, two per suite; the 0x7FFF cap keeps that count within 16
    // bits.
    bytes::appendBE16(body, static_cast<uint16_t>(2 * suites.size()));
    for (auto suite : suites) bytes::appendBE16(body, suite.rawValue());
    body.push_back(0x01);  // one compression method: null
    body.push_back(0x00);
    return body;
}

std::optional<Bytes> helloVerifyCookie(std::span<const uint8_t> body) {
    // The body opens with a 2-byte server version, so the cookie length byte sits at offset 2 and
    // the cookie starts at offset 3.
    auto length = readBigEndian(body, 2, 1);
    if (!length) return std::nullopt;
    return safeSubdata(body, 3, static_cast<int64_t>(*length));
}

std::optional<ServerHello> parseServerHello(std::span<const uint8_t> body) {
    // 35 bytes cover the version (2), the random (32) and the session id length byte, so every
    // read up to offset 34 cannot fail.
    if (body.size() < 35) return std::nullopt;
    ServerHello hello;
    hello.serverVersion = static_cast<uint16_t>(*readBigEndian(body, 0, 2));
    hello.serverRandom = *safeSubdata(body, 2, 32);
    const auto sessionLength = static_cast<int64_t>(body[34]);
    auto sessionID = safeSubdata(body, 35, sessionLength);
    // The suite follows the session id; a body too short for either gives no result.
    auto suite = readBigEndian(body, 35 + sessionLength, 2);
    if (!sessionID || !suite) return std::nullopt;
    hello.sessionID = std::move(*sessionID);
    hello.cipherSuite = static_cast<uint16_t>(*suite);
    return hello;
}

}  // namespace DTLSMessages

Bytes makeClientRandom() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    Bytes random;
    random.reserve(32);
    // Only the low 32 bits of the seconds count are kept, so the value wraps instead of failing.
    bytes::appendBE32(random, static_cast<uint32_t>(static_cast<uint64_t>(seconds)));
    random.resize(32);
    // The first 4 bytes hold the time; the other 28 come from OpenSSL's random source.
    if (RAND_bytes(random.data() + 4, 28) != 1) throw CryptoError("RAND_bytes");
    return random;
}

}  // namespace tirko
