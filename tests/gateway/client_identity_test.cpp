#include "gateway/client_identity.hpp"

#include "kit/net/test_pki.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tirko {
namespace {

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

}  // namespace
}  // namespace tirko
