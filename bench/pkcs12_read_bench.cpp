// What reading a client certificate bundle costs at the reader's bounds: the widest key it decodes
// (a DSA key of 10,000 bits, its q and x at 512; an RSA key of 16,384), alone and in the worst bundle it
// accepts (that key with its certificate under a blank pass phrase and a Whirlpool MAC with as many
// iterations as the budget allows: the MAC is derived twice, for both readings of a blank pass
// phrase, and a Whirlpool run costs more than the three SHA-256 runs it is counted as), next to the
// same at the budget under PBKDF2 with SHA-256, a key one bit past the bound (refused unread), and
// bundles as tools write them at their highest counts: 600,000 iterations in every derivation, and
// RC2/3DES with SHA-1 at the budget. The widest keys are also read and then
// used once to sign, as every connect does in its handshake: the real RSA key of 16,384 bits is the
// costliest the reader takes (its primes' checks on reading, its two half-width powers on signing).
// Each bundle is made once, outside the timing.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "benchmark_defaults.hpp"
#include "load_average.hpp"
#include "gateway/client_identity.hpp"
#include "kit/net/test_pki.hpp"
#include "support/bytes.hpp"
#include "support/crypto_providers.hpp"

namespace {

using tirko::ClientIdentityProblem;
using tirko::ClientIdentityRead;
using tirko::testing::KeyBundle;

struct Case {
    std::string name;
    tirko::Bytes bundle;
    std::string passphrase;
    bool accepted;
    bool sign = false;  // the identity's key signs once after the read
};

// One signature over SHA-256, as a handshake makes it. A crafted DSA key (its q is not prime) may
// fail to sign; what it cost is what counts here.
void signOnce(EVP_PKEY* key) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const unsigned char message[] = "the handshake's transcript";
    unsigned char signature[4096];
    size_t length = sizeof signature;
    if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1)
        benchmark::DoNotOptimize(EVP_DigestSign(context.get(), signature, &length, message, sizeof message));
}

tirko::Bytes bundleOf(const std::vector<uint8_t>& key, const KeyBundle& options) {
    return *tirko::bytes::base64Decode(tirko::testing::makePKCS12WithKey(key, options));
}

void readBundle(benchmark::State& state, const Case& c) {
    for (auto _ : state) {
        ClientIdentityRead read = tirko::readClientIdentity(c.bundle, c.passphrase);
        if (read.identity.has_value() != c.accepted)
            throw std::runtime_error(c.name + ": read gave problem " + std::to_string(int(read.problem)));
        if (c.sign) signOnce(read.identity->key.get());
        benchmark::DoNotOptimize(read);
    }
}

}  // namespace

int main(int argc, char** argv) {
    tirko::loadLegacyCryptoProviders();  // Whirlpool
    const auto& ca = tirko::testing::TestPKI::shared().ca;
    const int most = tirko::kMaxDSAKeyBits;
    // Two hashes per iteration in each of the two safes, one for the single-iteration MAC.
    const int iterations = static_cast<int>((tirko::kMaxPKCS12HashRuns - 1) / 4);
    // A Whirlpool run counts as three, and a blank pass phrase derives the MAC twice; the
    // certificates' safe takes two at one iteration.
    const int whirlpoolIterations = static_cast<int>((tirko::kMaxPKCS12HashRuns - 2) / 6);
    const auto whirlpool = [&](const std::vector<uint8_t>& key) {
        return bundleOf(key, {.passphrase = "", .issuer = &ca, .macIterations = whirlpoolIterations,
                              .macDigest = "WHIRLPOOL"});
    };
    // The legacy bundle runs six per iteration: three for its 3DES key, two for its RC2-40
    // certificates, one for its SHA-1 MAC.
    const int legacyIterations = static_cast<int>(tirko::kMaxPKCS12HashRuns / 6);
    const auto& pki = tirko::testing::TestPKI::shared();
    using tirko::testing::PKCS12Encryption;
    const auto toolBundle = [&](PKCS12Encryption encryption, int count) {
        return *tirko::bytes::base64Decode(
            tirko::testing::makePKCS12Base64(pki.client, &pki.ca, "pw", encryption, true, count));
    };
    const int exponent = tirko::kMaxDSAExponentBits;
    const auto widest = tirko::testing::craftedDSAKey(most, exponent, exponent);
    const auto widestRSA = bundleOf(tirko::testing::widestRSAKey(), {.passphrase = "pw", .issuer = &ca, .macIterations = 1});
    static const Case cases[] = {
        {"widest key, one iteration", bundleOf(widest, {.passphrase = "pw", .issuer = &ca, .macIterations = 1}), "pw",
         true},
        {"widest RSA key, one iteration", widestRSA, "pw", true},
        {"widest RSA key, read and sign", widestRSA, "pw", true, true},
        {"widest DSA key, read and sign", bundleOf(widest, {.passphrase = "pw", .issuer = &ca, .macIterations = 1}), "pw",
         true, true},
        {"worst accepted bundle: Whirlpool MAC, blank pass phrase, at the budget", whirlpool(widest), "", true},
        {"worst accepted bundle with the widest RSA key, read and sign", whirlpool(tirko::testing::widestRSAKey()),
         "", true, true},
        {"PBKDF2 with SHA-256 at the budget",
         bundleOf(widest, {.shrouded = true, .passphrase = "pw", .issuer = &ca, .iterations = iterations,
                           .macIterations = 1}),
         "pw", true},
        {"PBKDF2 with SHA-256 at the budget, the widest RSA key, read and sign",
         bundleOf(tirko::testing::widestRSAKey(), {.shrouded = true, .passphrase = "pw", .issuer = &ca,
                                                    .iterations = iterations, .macIterations = 1}),
         "pw", true, true},
        {"600,000 iterations in every derivation", toolBundle(PKCS12Encryption::modern, 600'000), "pw", true},
        {"RC2 and 3DES at the budget", toolBundle(PKCS12Encryption::legacy, legacyIterations), "pw", true},
        {"key one bit past, refused",
         bundleOf(tirko::testing::craftedDSAKey(most + 1, exponent, exponent), {.passphrase = "pw", .macIterations = 1}), "pw",
         false},
    };
    for (const auto& c : cases)
        benchmark::RegisterBenchmark(c.name.c_str(), readBundle, c)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (!tirko::bench::initializeBenchmark(argc, argv, {"--benchmark_min_time=2"})) return 1;
    std::printf("load average at the start: %s\n", tirko::bench::loadAverage().c_str());
    benchmark::RunSpecifiedBenchmarks();
    std::printf("load average at the end: %s\n", tirko::bench::loadAverage().c_str());
    benchmark::Shutdown();
    return 0;
}
