#include "gateway/client_identity.hpp"

#include "kit/net/test_pki.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace tirko {
namespace {

using testing::KeyBundle;
using testing::makePKCS12WithKey;
using testing::PKCS12Iterations;
using testing::TestPKI;
using testing::withPKCS12Iterations;

// What signing once with the key takes, in CPU seconds of this thread (the TLS handshake signs on
// the engine's thread, at every connect). A key that cannot sign at all takes what its try took.
double signingSeconds(EVP_PKEY* key) {
    const auto cpu = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    };
    const double start = cpu();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const bool digested = EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 && EVP_PKEY_get_id(key) != EVP_PKEY_ED448;
    const unsigned char message[] = "the handshake's transcript";
    unsigned char signature[8192];
    size_t length = sizeof signature;
    if (EVP_DigestSignInit(context.get(), nullptr, digested ? EVP_sha256() : nullptr, nullptr, key) == 1)
        EVP_DigestSign(context.get(), signature, &length, message, sizeof message);
    return cpu() - start;
}
// No key the reader takes may cost a connect more than a second's signing; this test allows three,
// so a loaded machine does not fail it (the bench has the figures).
constexpr double kSigningLimit = 3.0;

std::optional<ClientIdentityProblem> problemOf(const std::string& base64, std::string_view passphrase) {
    const auto der = bytes::base64Decode(base64);
    if (!der) return ClientIdentityProblem::unreadable;
    const ClientIdentityRead read = readClientIdentity(*der, passphrase);
    if (read.identity) return std::nullopt;
    return read.problem;
}

// A bundle says how often each of its key derivations repeats its hash, up to 2^31-1 times: some
// twenty minutes of work per derivation. A read may run so many hashes in all, counted by what each
// derivation runs per iteration: PBKDF2's HMAC two per block of key (the modern bundle's certificates
// and key, AES-256 with SHA-256: two), the PKCS#12 scheme one per block of key and of IV (3DES with
// SHA-1: three; RC2-40: two), the MAC one, a SHA-512 one counting twice. Bundles past the budget are
// refused before anything is derived. (A rewritten count no longer decrypts what it guards, so these
// bundles can only be refused; those that are read are below and in the TLS tests.)
TEST(ClientIdentity, WorkPastTheBudgetIsRefusedBeforeAnyDerivation) {
    const auto& pki = TestPKI::shared();
    const std::string pass = TestPKI::clientPassphrase;
    const auto modern = [&](PKCS12Iterations counts) { return withPKCS12Iterations(pki.clientP12Modern, pass, counts); };
    const auto legacy = [&](PKCS12Iterations counts) { return withPKCS12Iterations(pki.clientP12Legacy, pass, counts); };
    constexpr int64_t budget = kMaxPKCS12HashRuns;
    constexpr int64_t modernSafes = 2 * 2 * 2048;  // its certificates and key, at 2,048 iterations
    constexpr int64_t most = 2147483647;
    using P = ClientIdentityProblem;
    const struct {
        const char* name;
        std::string bundle;
        std::optional<P> problem;
    } cases[] = {
        {"MAC one past what the safes leave", modern({.mac = budget - modernSafes + 1}), P::excessiveIterations},
        {"key at half the budget", modern({.key = budget / 2}), P::excessiveIterations},
        {"SHA-512 MAC at half the budget", modern({.mac = budget / 2, .macDigest = "SHA512"}), P::excessiveIterations},
        {"3DES key at a third of the budget", legacy({.key = budget / 3}), P::excessiveIterations},
        {"three encrypted safes that fit alone: too much together",
         modern({.certificates = budget / 6, .extraEncryptedSafes = 2}), P::excessiveIterations},
        {"MAC at 2^31-1", modern({.mac = most}), P::excessiveIterations},
        {"certificates at 2^31-1", modern({.certificates = most}), P::excessiveIterations},
        {"key at 2^31-1", modern({.key = most}), P::excessiveIterations},
        {"legacy certificates at 2^31-1", legacy({.certificates = most}), P::excessiveIterations},
        {"legacy key at 2^31-1", legacy({.key = most}), P::excessiveIterations},
        {"the largest 64-bit count", modern({.key = INT64_MAX}), P::excessiveIterations},
        // Within the budget the MAC is derived; it was made with another count, so it no longer matches.
        {"MAC at what the safes leave", modern({.mac = budget - modernSafes}), P::wrongPassphrase},
    };
    for (const auto& c : cases) EXPECT_EQ(problemOf(c.bundle, pass), c.problem) << c.name;
}

// Bundles as tools write them open, up to 600,000 iterations in every key derivation (the MAC, the
// certificates, the key) under a pass phrase. Under a blank one the MAC is derived twice (both
// readings of an empty password are tried), which takes the same bundle past what a read may cost:
// it is refused before anything is derived.
TEST(ClientIdentity, BundlesAsToolsWriteThemOpenWithinWhatAReadMayCost) {
    const auto& pki = TestPKI::shared();
    using testing::makePKCS12Base64;
    using testing::PKCS12Encryption;
    using P = ClientIdentityProblem;
    const struct {
        const char* name;
        std::string passphrase;
        PKCS12Encryption encryption;
        int iterations;
        std::optional<P> problem;
    } cases[] = {
        {"OpenSSL's defaults", "pw", PKCS12Encryption::modern, 2048, std::nullopt},
        {"a blank pass phrase", "", PKCS12Encryption::modern, 2048, std::nullopt},
        {"RC2 and 3DES, as older tools write", "pw", PKCS12Encryption::legacy, 2048, std::nullopt},
        {"600,000 per derivation", "pw", PKCS12Encryption::modern, 600'000, std::nullopt},
        {"600,000 per derivation, blank pass phrase", "", PKCS12Encryption::modern, 600'000, P::excessiveIterations},
    };
    for (const auto& c : cases) {
        const std::string bundle = makePKCS12Base64(pki.client, &pki.ca, c.passphrase, c.encryption, true, c.iterations);
        EXPECT_EQ(problemOf(bundle, c.passphrase), c.problem) << c.name;
    }
}

// Decoding a key computes with it (a DSA key's public half is g^x mod p, cubic in p's width), at every
// connect. Keys wider than any in use are refused before they are decoded, in a plain key bag and in
// a shrouded one alike; those at the bounds are read. The crafted keys' numbers are not prime:
// decoding does not check, and they cost the decoder what real ones of that width would.
TEST(ClientIdentity, KeysWiderThanAnyInUseAreRefused) {
    using P = ClientIdentityProblem;
    // An RSA key whose attribute makes its DER exactly `size` bytes long.
    const auto rsa = testing::shapedRSAKey({});
    const auto rsaOfDERSize = [&](size_t size) {
        for (size_t attribute = size - rsa.size() - 64;; ++attribute) {
            auto key = testing::withAttribute(rsa, attribute);
            if (key.size() >= size) return key;
        }
    };
    const size_t most = kMaxKeyDERBytes;
    const auto atTheBound = rsaOfDERSize(most), pastTheBound = rsaOfDERSize(most + 1);
    ASSERT_EQ(atTheBound.size(), most);
    ASSERT_EQ(pastTheBound.size(), most + 1);
    const struct {
        const char* name;
        std::vector<uint8_t> key;
        P problem;  // there is no certificate: a key that is read gives noIdentity
    } cases[] = {
        {"DSA at the bounds", testing::craftedDSAKey(kMaxDSAKeyBits, kMaxDSAExponentBits, kMaxDSAExponentBits),
         P::noIdentity},
        {"DSA one bit past", testing::craftedDSAKey(kMaxDSAKeyBits + 1), P::unusableKey},
        {"DSA q one bit past", testing::craftedDSAKey(2048, kMaxDSAExponentBits + 1), P::unusableKey},
        {"DSA x one bit past", testing::craftedDSAKey(2048, 256, kMaxDSAExponentBits + 1), P::unusableKey},
        {"RSA at 16,384 bits", testing::widestRSAKey(), P::noIdentity},
        {"RSA one bit past", testing::craftedRSAKey(kMaxRSAKeyBits + 1), P::unusableKey},
        {"DER at the bound", atTheBound, P::noIdentity},
        {"DER one byte past", pastTheBound, P::unusableKey},
        {"curve's numbers in the algorithm", testing::explicitCurveKey(true), P::unusableKey},
        {"curve's numbers in the key", testing::explicitCurveKey(false), P::unusableKey},
        {"Diffie-Hellman, which signs nothing", testing::craftedDHKey(2048), P::unusableKey},
    };
    for (const auto& c : cases) {
        for (const bool shrouded : {false, true}) {
            const std::string bundle = makePKCS12WithKey(c.key, {.shrouded = shrouded, .passphrase = "pw", .macIterations = 1});
            EXPECT_EQ(problemOf(bundle, "pw"), c.problem) << c.name << (shrouded ? ", shrouded" : ", plain");
        }
    }
    // With a certificate, a key at the bounds makes an identity, which signs without a cost to notice.
    for (const auto& [name, key] : {std::pair{"DSA", testing::craftedDSAKey(kMaxDSAKeyBits, kMaxDSAExponentBits,
                                                                               kMaxDSAExponentBits)},
                                    std::pair{"RSA", testing::widestRSAKey()}}) {
        const std::string bundle =
            makePKCS12WithKey(key, {.passphrase = "pw", .issuer = &TestPKI::shared().ca, .macIterations = 1});
        const ClientIdentityRead read = readClientIdentity(*bytes::base64Decode(bundle), "pw");
        ASSERT_TRUE(read.identity) << name;
        EXPECT_LT(signingSeconds(read.identity->key.get()), kSigningLimit) << name;
    }
}

// An RSA key signs by its two primes, each a modular power as wide as the prime, and checks the
// result against n and e; a result that fails the check is made again with d against n, a power as
// wide as n. What a key costs at every connect is in its numbers, so they are held to those of a
// real key: two primes (a multi-prime key hides more in its otherPrimeInfos), of about half n's width
// each (no wider than 9/16 of it), whose product is n; a public exponent of at most 256 bits; d, the
// CRT exponents and the coefficient agreeing with them; and primes that are prime, else every
// signature would fall back to d. Each key signs once here when the reader takes it.
TEST(ClientIdentity, RSAKeysAreHeldToTheNumbersOfARealOne) {
    using S = testing::RSAKeyShape;
    using R = testing::RSARelation;
    const auto shaped = [](S shape) { return testing::shapedRSAKey(shape); };
    const int exponent = kMaxRSAExponentBits;
    const struct {
        const char* name;
        std::vector<uint8_t> key;
        bool accepted;
    } cases[] = {
        {"two primes of 1,024 bits, e 65537", shaped({}), true},
        {"the widest, a real key of 16,384 bits", testing::widestRSAKey(), true},
        {"e at its bound", shaped({.exponentBits = exponent}), true},
        {"e one bit past", shaped({.exponentBits = exponent + 1}), false},
        {"primes of 9/16 and 7/16 of n", shaped({.primeBits = 1152, .otherPrimeBits = 896}), true},
        {"one prime a bit wider", shaped({.primeBits = 1153, .otherPrimeBits = 895}), false},
        {"a third prime far wider than n, in otherPrimeInfos", shaped({.extraPrimeBits = 40'000}), false},
        {"a third prime of an ordinary width", shaped({.extraPrimeBits = 1024}), false},
        {"numbers that agree, from primes that are not prime", shaped({.primes = false}), false},
        {"numbers that do not agree", testing::craftedRSAKey(2048), false},
        // One relation broken in each, every other one holding: each rule refuses its key alone.
        {"n not p*q", shaped({.breaks = R::productIsN}), false},
        {"dp not the inverse of e mod p-1", shaped({.breaks = R::inverseModP1}), false},
        {"dq not the inverse of e mod q-1", shaped({.breaks = R::inverseModQ1}), false},
        {"qinv not the inverse of q mod p", shaped({.breaks = R::coefficientInverse}), false},
        {"qinv past p", shaped({.breaks = R::coefficientBelowP}), false},
        {"d mod p-1 not dp", shaped({.breaks = R::dAgreesWithDp}), false},
        {"d mod q-1 not dq", shaped({.breaks = R::dAgreesWithDq}), false},
        {"d past n", shaped({.breaks = R::dBelowN}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bundle =
            makePKCS12WithKey(c.key, {.passphrase = "pw", .issuer = &TestPKI::shared().ca, .macIterations = 1});
        const ClientIdentityRead read = readClientIdentity(*bytes::base64Decode(bundle), "pw");
        if (read.identity) {
            EXPECT_LT(signingSeconds(read.identity->key.get()), kSigningLimit);
        }
        EXPECT_EQ(read.identity.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(read.problem, ClientIdentityProblem::unusableKey);
        }
    }
}

}  // namespace
}  // namespace tirko
