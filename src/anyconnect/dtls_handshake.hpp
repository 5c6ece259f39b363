#pragma once

// Byte layouts of the abbreviated DTLS 1.2 handshake: the 12-byte handshake header, the ClientHello
// body, and the HelloVerifyRequest and ServerHello bodies. Pure functions; parsers never throw and
// give no result on short or malformed input.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "anyconnect/dtls_crypto.hpp"
#include "support/bytes.hpp"

namespace tirko {

namespace DTLSHandshake {

inline constexpr uint8_t clientHello = 1;
inline constexpr uint8_t serverHello = 2;
inline constexpr uint8_t helloVerifyRequest = 3;
inline constexpr uint8_t finished = 20;

inline constexpr size_t headerLength = 12;

// One handshake message (or fragment of one) as received.
struct Message {
    uint8_t type = 0;
    int64_t length = 0;          // message length from the header
    uint16_t messageSeq = 0;
    int64_t fragmentOffset = 0;
    int64_t fragmentLength = 0;
    Bytes body;                  // the fragmentLength bytes after the header
    Bytes raw;                   // header and body as received; what enters the transcript
};

// Header and body as one unfragmented message. Throws DTLSError::malformedRecord when the body
// does not fit the 24-bit length.
Bytes build(uint8_t type, uint16_t messageSeq, std::span<const uint8_t> body);

// The message at the start of `bytes` and the number of bytes it took (12 + fragment length);
// what follows is left to the caller. Fragments are reported as received, not reassembled.
std::optional<std::pair<Message, size_t>> parse(std::span<const uint8_t> bytes);

}  // namespace DTLSHandshake

namespace DTLSMessages {

struct ServerHello {
    uint16_t serverVersion = 0;
    Bytes serverRandom;   // 32 bytes
    Bytes sessionID;      // 0 to 255 bytes
    uint16_t cipherSuite = 0;  // IANA code as received
};

// The ClientHello body: DTLS 1.2, the random, session id, cookie, the suites in the given order,
// null compression and no extensions. A session id or cookie longer than 255 bytes does not fit
// its length byte and throws DTLSError::handshakeFailed.
Bytes clientHelloBody(std::span<const uint8_t> random, std::span<const uint8_t> sessionID,
                      std::span<const uint8_t> cookie, std::span<const DTLSCipherSuite> suites);

// The cookie of a HelloVerifyRequest body (possibly empty).
std::optional<Bytes> helloVerifyCookie(std::span<const uint8_t> body);

// Version, random, session id and suite of a ServerHello body; what follows the suite is not read.
std::optional<ServerHello> parseServerHello(std::span<const uint8_t> body);

}  // namespace DTLSMessages

// 32 bytes: the current Unix time in seconds (low 32 bits, big-endian), then 28 random bytes.
// Throws CryptoError when the random source fails.
Bytes makeClientRandom();

}  // namespace tirko
