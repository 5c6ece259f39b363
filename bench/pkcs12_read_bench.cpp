// What reading a client certificate bundle costs at the reader's bounds: the widest key it decodes
// (a DSA key of 10,000 bits, its q and x at 512; an RSA key of 16,384), alone and in the worst bundle it
// accepts (that key with its certificate, every key derivation at its bound with a blank pass
// phrase, so the MAC is derived twice), next to a key one bit past the bound (refused unread).
// Each bundle is made once, outside the timing.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "benchmark_defaults.hpp"
#include "gateway/client_identity.hpp"
#include "kit/net/test_pki.hpp"
#include "support/bytes.hpp"

namespace {

using tirko::ClientIdentityProblem;
using tirko::ClientIdentityRead;
using tirko::testing::KeyBundle;

struct Case {
    std::string name;
    tirko::Bytes bundle;
    std::string passphrase;
    bool accepted;
};

tirko::Bytes bundleOf(const std::vector<uint8_t>& key, const KeyBundle& options) {
    return *tirko::bytes::base64Decode(tirko::testing::makePKCS12WithKey(key, options));
}

void readBundle(benchmark::State& state, const Case& c) {
    for (auto _ : state) {
        ClientIdentityRead read = tirko::readClientIdentity(c.bundle, c.passphrase);
        if (read.identity.has_value() != c.accepted)
            throw std::runtime_error(c.name + ": read gave problem " + std::to_string(int(read.problem)));
        benchmark::DoNotOptimize(read);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto& ca = tirko::testing::TestPKI::shared().ca;
    const int most = tirko::kMaxDSAKeyBits;
    const int iterations = static_cast<int>(tirko::kMaxPKCS12Iterations);
    const int exponent = tirko::kMaxDSAExponentBits;
    const auto widest = tirko::testing::craftedDSAKey(most, exponent, exponent);
    static const Case cases[] = {
        {"widest key, one iteration", bundleOf(widest, {.passphrase = "pw", .issuer = &ca, .macIterations = 1}), "pw",
         true},
        {"widest RSA key, one iteration",
         bundleOf(tirko::testing::craftedRSAKey(tirko::kMaxRSAKeyBits),
                  {.passphrase = "pw", .issuer = &ca, .macIterations = 1}),
         "pw", true},
        {"worst accepted bundle",
         bundleOf(widest, {.shrouded = true, .passphrase = "", .issuer = &ca, .iterations = iterations,
                           .macIterations = iterations}),
         "", true},
        {"key one bit past, refused",
         bundleOf(tirko::testing::craftedDSAKey(most + 1, exponent, exponent), {.passphrase = "pw", .macIterations = 1}), "pw",
         false},
    };
    for (const auto& c : cases)
        benchmark::RegisterBenchmark(c.name.c_str(), readBundle, c)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (!tirko::bench::initializeBenchmark(argc, argv, {"--benchmark_min_time=2"})) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
