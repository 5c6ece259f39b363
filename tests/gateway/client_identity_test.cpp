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
// twenty minutes of work per derivation. Counts past the bound are refused before anything is
// derived. (A rewritten count no longer decrypts what it guards, so these bundles can only be
// refused; bundles that are read are those of the TLS tests.) The first cases end soon even without
// the bound, so that a reader without it shows its failures before it reaches the slow ones.
TEST(ClientIdentity, IterationCountsPastTheBoundAreRefusedBeforeAnyDerivation) {
    const auto& pki = TestPKI::shared();
    const std::string pass = TestPKI::clientPassphrase;
    const auto modern = [&](PKCS12Iterations counts) { return withPKCS12Iterations(pki.clientP12Modern, pass, counts); };
    const auto legacy = [&](PKCS12Iterations counts) { return withPKCS12Iterations(pki.clientP12Legacy, pass, counts); };
    constexpr int64_t bound = kMaxPKCS12Iterations;
    constexpr int64_t most = 2147483647;
    using P = ClientIdentityProblem;
    const struct {
        const char* name;
        std::string bundle;
        std::optional<P> problem;
    } cases[] = {
        {"MAC one past the bound", modern({.mac = bound + 1}), P::excessiveIterations},
        {"five encrypted safes at the bound: too much together",
         modern({.certificates = bound, .extraEncryptedSafes = 4}), P::excessiveIterations},
        {"MAC at 2^31-1", modern({.mac = most}), P::excessiveIterations},
        {"certificates at 2^31-1", modern({.certificates = most}), P::excessiveIterations},
        {"key at 2^31-1", modern({.key = most}), P::excessiveIterations},
        {"legacy certificates at 2^31-1", legacy({.certificates = most}), P::excessiveIterations},
        {"legacy key at 2^31-1", legacy({.key = most}), P::excessiveIterations},
        {"the largest 64-bit count", modern({.key = INT64_MAX}), P::excessiveIterations},
        // At the bound the MAC is derived; it was made with another count, so it no longer matches.
        {"MAC at the bound", modern({.mac = bound}), P::wrongPassphrase},
    };
    for (const auto& c : cases) EXPECT_EQ(problemOf(c.bundle, pass), c.problem) << c.name;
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
