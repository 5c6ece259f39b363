/*
 * Implements the DTLS 1.2 key schedule on OpenSSL. The suite table maps each of the four codes to
 * its AES key length, and the digest length (and so SHA-256 or SHA-384) follows from that.
 * hmacInto is the single HMAC primitive: dtlsHMAC wraps it directly, and dtlsPRF chains it into
 * P_hash, which deriveDTLSKeys and finishedVerifyData both call with their own labels and seeds.
 * Every OpenSSL failure becomes a CryptoError whose text carries the first queued OpenSSL reason.
 */
#include "anyconnect/dtls_crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace tirko {

namespace {

const EVP_MD* digestOf(DTLSCipherSuite suite) {
    // A 48-byte hash length means a 32-byte-key suite, so SHA-384; every other suite gets SHA-256,
    // matching the digest name hmacInto picks.
    return suite.hashLength() == 48 ? EVP_sha384() : EVP_sha256();
}

std::string openSSLReason() {
    // Takes the oldest queued error, then drops the rest of the queue so a later failure on this
    // thread does not report a stale reason.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown reason";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// HMAC over the concatenation of two parts, written into `out` (room for the suite's digest).
void hmacInto(std::span<const uint8_t> key, std::span<const uint8_t> first,
              std::span<const uint8_t> second, DTLSCipherSuite suite, uint8_t* out) {
    // The fetch and context are freed on every path below, including when the fetch itself fails
    // and ctx stays null, before the throw.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    const char* digestName = suite.hashLength() == 48 ? "SHA384" : "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digestName), 0),
        OSSL_PARAM_construct_end(),
    };
    size_t written = 0;
    // A null key means "keep the current key" to OpenSSL; an empty key is a valid HMAC key.
    static const uint8_t noKeyBytes = 0;
    const uint8_t* keyBytes = key.empty() ? &noKeyBytes : key.data();
    // The chain stops at the first failing step; the length check also rejects a digest shorter
    // than the buffer the caller sized from hashLength.
    bool ok = ctx && EVP_MAC_init(ctx, keyBytes, key.size(), params) &&
              EVP_MAC_update(ctx, first.data(), first.size()) &&
              EVP_MAC_update(ctx, second.data(), second.size()) &&
              EVP_MAC_final(ctx, out, &written, suite.hashLength()) && written == suite.hashLength();
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) throw CryptoError("HMAC");
}

}  // namespace

std::string_view DTLSCipherSuite::name() const {
    switch (value_) {
        case ecdheRsaAes256GcmSha384: return "ECDHE-RSA-AES256-GCM-SHA384";
        case ecdheRsaAes128GcmSha256: return "ECDHE-RSA-AES128-GCM-SHA256";
        case rsaAes256GcmSha384: return "AES256-GCM-SHA384";
        case rsaAes128GcmSha256: return "AES128-GCM-SHA256";
    }
    // Reached only by a value outside the four cases, which gets an empty name.
    return {};
}

size_t DTLSCipherSuite::keyLength() const {
    switch (value_) {
        case ecdheRsaAes256GcmSha384:
        case rsaAes256GcmSha384: return 32;
        case ecdheRsaAes128GcmSha256:
        case rsaAes128GcmSha256: return 16;
    }
    return 0;
}

// Derived from the key length: 32 gives 48 (SHA-384), 16 gives 32 (SHA-256).
size_t DTLSCipherSuite::hashLength() const { return keyLength() == 32 ? 48 : 32; }

DTLSError DTLSError::handshakeFailed(std::string message) {
    // The bare message is kept apart from the prefixed text so message() can return it without the
    // prefix.
    return DTLSError(Code::handshakeFailed, "DTLS handshake failed: " + message, message);
}
DTLSError DTLSError::decryptFailed() { return DTLSError(Code::decryptFailed, "DTLS record decrypt failed"); }
DTLSError DTLSError::malformedRecord() { return DTLSError(Code::malformedRecord, "Malformed DTLS record"); }
DTLSError DTLSError::finishedMismatch() {
    return DTLSError(Code::finishedMismatch, "DTLS Finished verify_data mismatch");
}
DTLSError DTLSError::timeout() { return DTLSError(Code::timeout, "DTLS handshake timed out"); }

CryptoError::CryptoError(std::string_view operation)
    : Error("OpenSSL " + std::string(operation) + " failed: " + openSSLReason()) {}

Bytes transcriptHash(std::span<const uint8_t> data, DTLSCipherSuite suite) {
    Bytes digest(suite.hashLength());
    unsigned int written = 0;
    // A digest length other than the suite's counts as a failure, just like a failed call.
    if (!EVP_Digest(data.data(), data.size(), digest.data(), &written, digestOf(suite), nullptr) ||
        written != digest.size())
        throw CryptoError("digest");
    return digest;
}

Bytes dtlsHMAC(std::span<const uint8_t> key, std::span<const uint8_t> data, DTLSCipherSuite suite) {
    Bytes out(suite.hashLength());
    // An empty second part adds nothing to the MAC, so this is HMAC(key, data).
    hmacInto(key, data, {}, suite, out.data());
    return out;
}

Bytes dtlsPRF(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed,
              size_t length, DTLSCipherSuite suite) {
    // label + seed is built once and reused in every round below.
    Bytes labelAndSeed(label.begin(), label.end());
    labelAndSeed.insert(labelAndSeed.end(), seed.begin(), seed.end());

    const size_t hashLength = suite.hashLength();
    Bytes a(hashLength);
    hmacInto(secret, labelAndSeed, {}, suite, a.data());  // A(1)
    Bytes out;
    // One extra hashLength covers the overshoot of the last block before the trim.
    out.reserve(length + hashLength);
    Bytes block(hashLength);
    // Each round appends HMAC(secret, A(i) + label + seed) and advances A. Example: with SHA-256
    // and length 40, two rounds give 64 bytes, trimmed to 40; a length of 0 runs no round and
    // returns empty.
    while (out.size() < length) {
        hmacInto(secret, a, labelAndSeed, suite, block.data());
        out.insert(out.end(), block.begin(), block.end());
        hmacInto(secret, a, {}, suite, a.data());  // A(i+1); the MAC reads `a` before writing it
    }
    out.resize(length);
    return out;
}

DTLSKeys deriveDTLSKeys(std::span<const uint8_t> masterSecret, std::span<const uint8_t> clientRandom,
                        std::span<const uint8_t> serverRandom, DTLSCipherSuite suite) {
    // The key expansion seed puts the server random first, then the client random.
    Bytes seed(serverRandom.begin(), serverRandom.end());
    seed.insert(seed.end(), clientRandom.begin(), clientRandom.end());
    const size_t keyLength = suite.keyLength();
    constexpr size_t ivLength = 4;
    // Example: an AES-256 suite needs 2·32 + 2·4 = 72 bytes, and an AES-128 suite needs 40.
    Bytes block = dtlsPRF(masterSecret, "key expansion", seed, 2 * keyLength + 2 * ivLength, suite);
    // Each call returns the next count bytes and advances the shared offset, so the four cuts
    // below must keep this order to match the key block layout.
    auto cut = [&block, offset = size_t{0}](size_t count) mutable {
        Bytes part(block.begin() + static_cast<ptrdiff_t>(offset),
                   block.begin() + static_cast<ptrdiff_t>(offset + count));
        offset += count;
        return part;
    };
    DTLSKeys keys;
    keys.clientWriteKey = cut(keyLength);
    keys.serverWriteKey = cut(keyLength);
    keys.clientWriteIV = cut(ivLength);
    keys.serverWriteIV = cut(ivLength);
    return keys;
}

Bytes finishedVerifyData(std::span<const uint8_t> masterSecret, std::string_view label,
                         std::span<const uint8_t> transcriptDigest, DTLSCipherSuite suite) {
    // Always 12 bytes, with the transcript digest as the PRF seed.
    return dtlsPRF(masterSecret, label, transcriptDigest, 12, suite);
}

}  // namespace tirko
