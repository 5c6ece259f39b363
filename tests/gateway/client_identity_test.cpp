#include "gateway/client_identity.hpp"

#include "kit/net/test_pki.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tirko {
namespace {

using testing::KeyBundle;
using testing::makePKCS12WithKey;
using testing::PKCS12Iterations;
using testing::TestPKI;
using testing::withPKCS12Iterations;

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
    const auto rsaOfDERSize = [](size_t size) {
        const size_t bare = testing::craftedRSAKey(2048).size();
        for (size_t attribute = size - bare - 64;; ++attribute) {
            auto key = testing::craftedRSAKey(2048, attribute);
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
        {"RSA at 16,384 bits", testing::craftedRSAKey(kMaxRSAKeyBits), P::noIdentity},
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
    // With a certificate, a key at the bound makes an identity.
    const std::string bundle = makePKCS12WithKey(testing::craftedDSAKey(kMaxDSAKeyBits),
                                                 {.passphrase = "pw", .issuer = &TestPKI::shared().ca, .macIterations = 1});
    EXPECT_EQ(problemOf(bundle, "pw"), std::nullopt);
}

}  // namespace
}  // namespace tirko
