/*
 * Tests the DTLS cipher suite table, the error values and their texts, and the key-derivation
 * helpers (PRF, transcript hash, HMAC, key block, Finished verify_data). referencePRF computes the
 * TLS 1.2 PRF with OpenSSL's own KDF, so the key schedule test compares deriveDTLSKeys and
 * finishedVerifyData against an implementation that shares no code with them. The PRF test checks
 * fixed vectors, and it checks that the RSA and ECDHE suites with the same hash give the same
 * output.
 */
#include "anyconnect/dtls_crypto.hpp"

#include "kit/core/test_bytes.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <unordered_set>

namespace tirko {
namespace {

using testing::counting;
using testing::hex;

// OpenSSL's own TLS 1.2 PRF, an independent reference for the key block and verify_data.
Bytes referencePRF(const Bytes& secret, std::string_view label, const Bytes& seed, size_t length,
                   DTLSCipherSuite suite) {
    // OpenSSL's TLS1-PRF takes the label and the seed as one seed parameter, so the label is
    // prepended to the seed below.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    Bytes labelAndSeed(label.begin(), label.end());
    labelAndSeed.insert(labelAndSeed.end(), seed.begin(), seed.end());
    // The digest follows from the hash length alone: 48 bytes selects SHA-384, and every other
    // length selects SHA-256, matching the four suites in the table test.
    std::string digest = suite.hashLength() == 48 ? "SHA384" : "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelAndSeed.data(), labelAndSeed.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    // EXPECT rather than ASSERT, because gtest's fatal assertions may only appear in functions
    // returning void; a failed derive is still reported.
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// Row i must equal allCases()[i], so the declaration order of allCases() is checked along with
// each suite's code, name and lengths.
TEST(DTLSCipherSuite, TableOfSuites) {
    struct Case {
        DTLSCipherSuite suite;
        uint16_t code;
        std::string_view name;
        size_t keyLength;
        size_t hashLength;
    } cases[] = {
        {DTLSCipherSuite::ecdheRsaAes256GcmSha384, 0xC030, "ECDHE-RSA-AES256-GCM-SHA384", 32, 48},
        {DTLSCipherSuite::ecdheRsaAes128GcmSha256, 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", 16, 32},
        {DTLSCipherSuite::rsaAes256GcmSha384, 0x009D, "AES256-GCM-SHA384", 32, 48},
        {DTLSCipherSuite::rsaAes128GcmSha256, 0x009C, "AES128-GCM-SHA256", 16, 32},
    };
    auto all = DTLSCipherSuite::allCases();
    ASSERT_EQ(all.size(), std::size(cases));
    for (size_t i = 0; i < all.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(all[i], c.suite) << "declaration order";
        EXPECT_EQ(c.suite.rawValue(), c.code);
        EXPECT_EQ(c.suite.name(), c.name);
        EXPECT_EQ(c.suite.keyLength(), c.keyLength);
        EXPECT_EQ(c.suite.hashLength(), c.hashLength);
        // fromRawValue must map each code back to its own suite.
        EXPECT_EQ(DTLSCipherSuite::fromRawValue(c.code), c.suite);
    }
    EXPECT_EQ(DTLSCipherSuite::fromRawValue(0xC02F), DTLSCipherSuite::ecdheRsaAes128GcmSha256);
    // None of these codes names a suite: 0x002F is outside the table, 0xC031 is the code after
    // 0xC030, and 0x9C00 is 0x009C with its bytes swapped. fromRawValue must reject each of them.
    for (uint16_t other : {0x002F, 0x0000, 0xC031, 0x9C00, 0xFFFF})
        EXPECT_FALSE(DTLSCipherSuite::fromRawValue(other)) << other;

    // Four distinct suites must give four entries, so hashing and equality must tell every suite
    // apart.
    std::unordered_set<DTLSCipherSuite> set(all.begin(), all.end());
    EXPECT_EQ(set.size(), all.size());
}

// handshakeFailed puts its argument after a fixed prefix in description(), while message() returns
// the argument alone; describe() must agree with description() for every code.
TEST(DTLSError, CasesAndTexts) {
    struct Case {
        DTLSError error;
        DTLSError::Code code;
        std::string text;
    } cases[] = {
        {DTLSError::handshakeFailed("no ServerHello"), DTLSError::Code::handshakeFailed,
         "DTLS handshake failed: no ServerHello"},
        {DTLSError::decryptFailed(), DTLSError::Code::decryptFailed, "DTLS record decrypt failed"},
        {DTLSError::malformedRecord(), DTLSError::Code::malformedRecord, "Malformed DTLS record"},
        {DTLSError::finishedMismatch(), DTLSError::Code::finishedMismatch, "DTLS Finished verify_data mismatch"},
        {DTLSError::timeout(), DTLSError::Code::timeout, "DTLS handshake timed out"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_EQ(describe(c.error), c.text);
    }
    EXPECT_EQ(DTLSError::handshakeFailed("closed").message(), "closed");
}

TEST(DTLSPRF, PublishedVectors) {
    // Lengths that are not multiples of the hash length exercise the final cut.
    struct Case {
        DTLSCipherSuite suite;
        const char* secret;
        const char* seed;
        // The lengths leave a partial last block: 100 = 3·32 + 4 for SHA-256, and 148 = 3·48 + 4
        // for SHA-384, so the last hash block is cut to 4 bytes.
        size_t length;
        const char* expected;
    } cases[] = {
        {DTLSCipherSuite::rsaAes128GcmSha256, "9bbe436ba940f017b17652849a71db35", "a0ba9f936cda311827a6f796ffd5198c",
         100,
         "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f7"
         "077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66"},
        {DTLSCipherSuite::rsaAes256GcmSha384, "b80b733d6ceefcdc71566ea48e5567df", "cd665cf6a8447dd6ff8b27555edb7465",
         148,
         "7b0c18e9ced410ed1804f2cfa34a336a1c14dffb4900bb5fd7942107e81c83cde9ca0faa60be9fe34f82b1233c9146a0e534cb40"
         "0fed2700884f9dc236f80edd8bfa961144c9e8d792eca722a7b32fc3d416d473ebc2c5fd4abfdad05d9184259b5bf8cd4d90fa0d"
         "31e2dec479e4f1a26066f2eea9a69236a3e52655c9e9aee691c8f3a26854308d5eaa3be85e0990703d73e56f"},
    };
    for (const auto& c : cases) {
        Bytes out = dtlsPRF(hex(c.secret), "test label", hex(c.seed), c.length, c.suite);
        ASSERT_EQ(out.size(), c.length);
        EXPECT_EQ(bytes::toHex(out), c.expected) << c.suite.name();
        // The ECDHE suite of the same hash uses the same PRF.
        auto twin = c.suite == DTLSCipherSuite::rsaAes128GcmSha256 ? DTLSCipherSuite::ecdheRsaAes128GcmSha256
                                                                    : DTLSCipherSuite::ecdheRsaAes256GcmSha384;
        // The suites differ only in key exchange here, so the PRF output must depend only on the
        // suite's hash.
        EXPECT_EQ(dtlsPRF(hex(c.secret), "test label", hex(c.seed), c.length, twin), out);
    }
}

TEST(DTLSPRF, DigestsAndMACs) {
    const Bytes abc = bytes::fromString("abc");
    const Bytes key = bytes::fromString("Jefe");
    const Bytes data = bytes::fromString("what do ya want for nothing?");
    struct Case {
        DTLSCipherSuite suite;
        const char* sha;
        const char* hmac;
    } cases[] = {
        {DTLSCipherSuite::rsaAes128GcmSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {DTLSCipherSuite::ecdheRsaAes256GcmSha384,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes::toHex(transcriptHash(abc, c.suite)), c.sha) << c.suite.name();
        // transcriptHash is the suite's plain digest of the input, and dtlsHMAC is the HMAC keyed
        // with `key` under that same digest. The table covers one SHA-256 suite and one SHA-384
        // suite.
        EXPECT_EQ(bytes::toHex(dtlsHMAC(key, data, c.suite)), c.hmac) << c.suite.name();
    }
    // An empty key is a key like any other.
    EXPECT_EQ(bytes::toHex(dtlsHMAC({}, abc, DTLSCipherSuite::rsaAes128GcmSha256)),
              "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351");
}

// Fixed inputs of the TLS sizes: a 48-byte master secret and 32-byte randoms, with distinct
// contents so that swapping the randoms changes the seed.
TEST(DTLSKeySchedule, KeyBlockAndFinishedMatchOpenSSL) {
    const Bytes master = counting(48, 0x10);
    const Bytes clientRandom = counting(32, 0x80);
    const Bytes serverRandom = counting(32, 0xC0);
    for (auto suite : DTLSCipherSuite::allCases()) {
        SCOPED_TRACE(std::string(suite.name()));
        const size_t k = suite.keyLength();
        DTLSKeys keys = deriveDTLSKeys(master, clientRandom, serverRandom, suite);
        ASSERT_EQ(keys.clientWriteKey.size(), k);
        ASSERT_EQ(keys.serverWriteKey.size(), k);
        ASSERT_EQ(keys.clientWriteIV.size(), 4u);
        ASSERT_EQ(keys.serverWriteIV.size(), 4u);

        // The key expansion seed is the server random followed by the client random.
        Bytes seed = serverRandom;
        seed.insert(seed.end(), clientRandom.begin(), clientRandom.end());
        // The block holds the client key, the server key, the client IV and the server IV, in that
        // order, with 4-byte IVs. For AES-256 (k = 32) that is 2·32 + 8 = 72 bytes; for AES-128 it
        // is 40.
        Bytes block = referencePRF(master, "key expansion", seed, 2 * k + 8, suite);
        Bytes ours = keys.clientWriteKey;
        for (const Bytes* part : {&keys.serverWriteKey, &keys.clientWriteIV, &keys.serverWriteIV})
            ours.insert(ours.end(), part->begin(), part->end());
        EXPECT_EQ(bytes::toHex(ours), bytes::toHex(block));

        // Swapped randoms give a different key block in every part.
        DTLSKeys swapped = deriveDTLSKeys(master, serverRandom, clientRandom, suite);
        // Exchanging the randoms changes the seed, so each slice of the block must differ, not
        // only the first.
        EXPECT_NE(swapped.clientWriteKey, keys.clientWriteKey);
        EXPECT_NE(swapped.serverWriteKey, keys.serverWriteKey);
        EXPECT_NE(swapped.clientWriteIV, keys.clientWriteIV);
        EXPECT_NE(swapped.serverWriteIV, keys.serverWriteIV);

        // The Finished seed is the transcript digest, and verify_data is always 12 bytes for both
        // labels and every suite.
        const Bytes digest = transcriptHash(bytes::fromString("ClientHello ServerHello"), suite);
        for (std::string_view label : {"server finished", "client finished"}) {
            Bytes verify = finishedVerifyData(master, label, digest, suite);
            EXPECT_EQ(verify.size(), 12u);
            EXPECT_EQ(verify, referencePRF(master, label, digest, 12, suite)) << label;
        }
    }
}

}  // namespace
}  // namespace tirko
