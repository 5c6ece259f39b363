#pragma once

// Key schedule of the DTLS 1.2 data channel: cipher suites, the TLS 1.2 PRF, key expansion,
// Finished verify_data and the transcript hash. The channel only ever resumes a session whose
// master secret the client chose, so no key exchange lives here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace tirko {

// One of the four AES-GCM suites the gateway may name; the raw value is the IANA code.
class DTLSCipherSuite {
public:
    enum Case : uint16_t {
        ecdheRsaAes256GcmSha384 = 0xC030,
        ecdheRsaAes128GcmSha256 = 0xC02F,
        rsaAes256GcmSha384 = 0x009D,
        rsaAes128GcmSha256 = 0x009C,
    };

    constexpr DTLSCipherSuite(Case value) : value_(value) {}  // NOLINT: a case is a suite

    // The four codes map to their suite, every other code to none.
    static constexpr std::optional<DTLSCipherSuite> fromRawValue(uint16_t code) {
        for (auto suite : allCases())
            if (suite.rawValue() == code) return suite;
        return std::nullopt;
    }
    // The suites in declaration order.
    static constexpr std::array<DTLSCipherSuite, 4> allCases() {
        return {ecdheRsaAes256GcmSha384, ecdheRsaAes128GcmSha256, rsaAes256GcmSha384, rsaAes128GcmSha256};
    }

    constexpr uint16_t rawValue() const { return value_; }
    // Comparison and switch go through the case.
    constexpr operator Case() const { return value_; }  // NOLINT

    // The OpenSSL-style name carried in the X-DTLS12-CipherSuite headers and the log.
    std::string_view name() const;
    // AES key length in bytes: 16 or 32.
    size_t keyLength() const;
    // Digest length of the PRF and transcript hash: 32 (SHA-256) or 48 (SHA-384).
    size_t hashLength() const;

private:
    Case value_;
};

// Traffic keys of one resumed session, cut from the key block in this order.
struct DTLSKeys {
    Bytes clientWriteKey;  // 16 or 32 bytes, by suite
    Bytes serverWriteKey;
    Bytes clientWriteIV;   // 4-byte implicit GCM salt
    Bytes serverWriteIV;
};

// Errors of the DTLS code; description() is the text the user sees.
class DTLSError : public Error {
public:
    enum class Code { handshakeFailed, decryptFailed, malformedRecord, finishedMismatch, timeout };

    static DTLSError handshakeFailed(std::string message);
    static DTLSError decryptFailed();
    static DTLSError malformedRecord();
    static DTLSError finishedMismatch();
    static DTLSError timeout();

    Code code() const { return code_; }
    // The payload of handshakeFailed; empty for the other cases.
    const std::string& message() const { return message_; }

private:
    DTLSError(Code code, std::string text, std::string message = {})
        : Error(std::move(text)), code_(code), message_(std::move(message)) {}
    Code code_;
    std::string message_;
};

// A failure reported by OpenSSL; its text names the failing call and OpenSSL's own reason.
class CryptoError : public Error {
public:
    explicit CryptoError(std::string_view operation);
};

// SHA-256 or SHA-384 of the data, by suite.
Bytes transcriptHash(std::span<const uint8_t> data, DTLSCipherSuite suite);

// HMAC of the data under the key with the suite's hash.
Bytes dtlsHMAC(std::span<const uint8_t> key, std::span<const uint8_t> data, DTLSCipherSuite suite);

// TLS 1.2 PRF: P_hash(secret, label + seed) with the suite's hash, cut to `length` bytes.
Bytes dtlsPRF(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed,
              size_t length, DTLSCipherSuite suite);

// Key expansion of a resumed session: PRF(master, "key expansion", server random + client random).
DTLSKeys deriveDTLSKeys(std::span<const uint8_t> masterSecret, std::span<const uint8_t> clientRandom,
                        std::span<const uint8_t> serverRandom, DTLSCipherSuite suite);

// The 12-byte verify_data of a Finished message: PRF(master, label, transcript digest, 12).
Bytes finishedVerifyData(std::span<const uint8_t> masterSecret, std::string_view label,
                         std::span<const uint8_t> transcriptDigest, DTLSCipherSuite suite);

}  // namespace tirko

template <>
struct std::hash<tirko::DTLSCipherSuite> {
    size_t operator()(tirko::DTLSCipherSuite suite) const noexcept {
        return std::hash<uint16_t>{}(suite.rawValue());
    }
};
