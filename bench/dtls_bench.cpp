// Record-layer seal and open of 1400-byte packets next to a bare AES-GCM pass over the same bytes
// with one pre-keyed OpenSSL context (the physical limit). Prints each throughput and the ratios.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>
#include <stdexcept>
#include <string>

#include "anyconnect/dtls_record.hpp"
#include "benchmark_defaults.hpp"

namespace {

using tirko::Bytes;
using tirko::DTLSCipherSuite;

constexpr size_t packetSize = 1400;

Bytes counting(size_t length, uint8_t start) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(start + i);
    return out;
}

tirko::DTLSKeys keysFor(DTLSCipherSuite suite) {
    return tirko::deriveDTLSKeys(counting(48, 1), counting(32, 0x40), counting(32, 0x80), suite);
}

tirko::DTLSKeys mirrored(const tirko::DTLSKeys& k) {
    return {k.serverWriteKey, k.clientWriteKey, k.serverWriteIV, k.clientWriteIV};
}

DTLSCipherSuite suiteOf(const benchmark::State& state) {
    return state.range(0) == 256 ? DTLSCipherSuite::rsaAes256GcmSha384 : DTLSCipherSuite::rsaAes128GcmSha256;
}

// One keyed context, a fresh nonce per packet, 13 bytes of additional data, output into a reused
// buffer: everything a GCM record needs and nothing more.
struct BareGCM {
    BareGCM(DTLSCipherSuite suite, const Bytes& key, bool encrypt) : ctx(EVP_CIPHER_CTX_new()), encrypt(encrypt) {
        const EVP_CIPHER* cipher = suite.keyLength() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
        if (!EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0))
            throw std::runtime_error("key setup");
    }
    ~BareGCM() { EVP_CIPHER_CTX_free(ctx); }

    bool run(const uint8_t nonce[12], const uint8_t aad[13], const uint8_t* in, size_t size, uint8_t* out,
             uint8_t tag[16]) {
        int n = 0;
        if (!EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, -1) ||
            !EVP_CipherUpdate(ctx, nullptr, &n, aad, 13) ||
            !EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(size)))
            return false;
        if (encrypt) return EVP_CipherFinal_ex(ctx, out + size, &n) && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) && EVP_CipherFinal_ex(ctx, out + size, &n) > 0;
    }

    EVP_CIPHER_CTX* ctx;
    bool encrypt;
};

void BareEncrypt(benchmark::State& state) {
    const auto suite = suiteOf(state);
    BareGCM gcm(suite, keysFor(suite).clientWriteKey, true);
    const Bytes packet = counting(packetSize, 0);
    Bytes out(packetSize + 16);
    uint8_t nonce[12] = {0xA0, 0xA1, 0xA2, 0xA3, 0, 1};
    uint8_t aad[13] = {0, 1, 0, 0, 0, 0, 0, 0, 23, 0xFE, 0xFD, packetSize >> 8, packetSize & 0xFF};
    uint8_t tag[16];
    uint64_t seq = 0;
    for (auto _ : state) {
        ++seq;
        nonce[11] = aad[7] = static_cast<uint8_t>(seq);
        nonce[10] = aad[6] = static_cast<uint8_t>(seq >> 8);
        if (!gcm.run(nonce, aad, packet.data(), packet.size(), out.data(), tag)) state.SkipWithError("encrypt");
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}

void Seal(benchmark::State& state) {
    const auto suite = suiteOf(state);
    static tirko::DTLSRecordLayer* shared = nullptr;  // one layer for all threads of a run
    if (state.thread_index() == 0) shared = new tirko::DTLSRecordLayer(suite, keysFor(suite));
    const Bytes packet = counting(packetSize, 0);
    for (auto _ : state) {
        Bytes record = shared->seal(tirko::dtls::applicationData, packet);
        benchmark::DoNotOptimize(record.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
    if (state.thread_index() == 0) {
        delete shared;
        shared = nullptr;
    }
}

void BareDecrypt(benchmark::State& state) {
    const auto suite = suiteOf(state);
    const tirko::DTLSKeys keys = keysFor(suite);
    // A genuine record, so the tag check passes every time.
    tirko::DTLSRecordLayer gateway(suite, mirrored(keys));
    const Bytes sealed = gateway.seal(tirko::dtls::applicationData, counting(packetSize, 0));
    const uint8_t* fragment = sealed.data() + 13;
    uint8_t nonce[12];
    std::copy(keys.serverWriteIV.begin(), keys.serverWriteIV.end(), nonce);
    std::copy(fragment, fragment + 8, nonce + 4);
    uint8_t aad[13];
    std::copy(sealed.data() + 3, sealed.data() + 11, aad);
    aad[8] = 23;
    aad[9] = 0xFE;
    aad[10] = 0xFD;
    aad[11] = packetSize >> 8;
    aad[12] = packetSize & 0xFF;
    uint8_t tag[16];
    std::copy(fragment + 8 + packetSize, fragment + 8 + packetSize + 16, tag);
    BareGCM gcm(suite, keys.serverWriteKey, false);
    Bytes out(packetSize + 16);
    for (auto _ : state) {
        if (!gcm.run(nonce, aad, fragment + 8, packetSize, out.data(), tag)) state.SkipWithError("decrypt");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}

void Open(benchmark::State& state) {
    const auto suite = suiteOf(state);
    const tirko::DTLSKeys keys = keysFor(suite);
    tirko::DTLSRecordLayer gateway(suite, mirrored(keys));
    tirko::DTLSRecordLayer client(suite, keys);
    const auto record =
        tirko::DTLSRecord::parseDatagram(gateway.seal(tirko::dtls::applicationData, counting(packetSize, 0))).at(0);
    for (auto _ : state) {
        Bytes plaintext = client.open(record);
        benchmark::DoNotOptimize(plaintext.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}

// What the receive path does per datagram: walk its records and open each where it lies (the
// datagram is copied back into the receive buffer first, as the kernel would).
void ParseAndOpen(benchmark::State& state) {
    const auto suite = suiteOf(state);
    const tirko::DTLSKeys keys = keysFor(suite);
    tirko::DTLSRecordLayer gateway(suite, mirrored(keys));
    tirko::DTLSRecordLayer client(suite, keys);
    const Bytes datagram = gateway.seal(tirko::dtls::applicationData, counting(packetSize, 0));
    Bytes received(datagram.size());
    for (auto _ : state) {
        std::copy(datagram.begin(), datagram.end(), received.begin());
        tirko::DTLSRecordWalker records(received);
        const auto record = records.next();
        uint8_t lead = 0;
        Bytes rest;
        client.openInPlace(record->header, std::span<uint8_t>(received).subspan(tirko::dtls::recordHeaderLength),
                           lead, rest);
        benchmark::DoNotOptimize(rest.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}

void Suites(benchmark::internal::Benchmark* b) { b->Arg(128)->Arg(256); }

BENCHMARK(BareEncrypt)->Apply(Suites);
BENCHMARK(Seal)->Apply(Suites);
BENCHMARK(BareDecrypt)->Apply(Suites);
BENCHMARK(Open)->Apply(Suites);
BENCHMARK(ParseAndOpen)->Arg(128);
// Several threads sealing through one layer, against as many private bare contexts.
BENCHMARK(BareEncrypt)->Arg(128)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(Seal)->Arg(128)->ThreadRange(2, 8)->UseRealTime();

// Prints the record layer against the bare pass, as bytes per second and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps the best rate of each benchmark over its repetitions: on a shared machine the slower
    // repetitions measure the neighbours. Shows the aggregates when there are repetitions.
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                shown.push_back(run);
                continue;
            }
            if (run.repetitions <= 1) shown.push_back(run);
            auto it = run.counters.find("bytes_per_second");
            if (run.error_occurred || it == run.counters.end()) continue;
            double& rate = rates_[run.run_name.str()];
            rate = std::max(rate, it->second.value);
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }

    void printRatios() const {
        std::printf("\n%-34s %12s %12s %8s\n", "1400-byte packets, best run", "layer MB/s", "bare MB/s", "ratio");
        for (const auto& [name, rate] : rates_) {
            for (auto [layer, bare] : {std::pair{"Seal", "BareEncrypt"}, std::pair{"Open", "BareDecrypt"},
                                       std::pair{"ParseAndOpen", "BareDecrypt"}}) {
                const std::string prefix = std::string(layer) + "/";
                if (name.rfind(prefix, 0) != 0) continue;
                auto match = rates_.find(bare + name.substr(std::string(layer).size()));
                if (match == rates_.end()) continue;
                std::printf("%-34s %12.0f %12.0f %7.1f%%\n", name.c_str(), rate / 1e6, match->second / 1e6,
                            100.0 * rate / match->second);
            }
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    // The machine may be shared: repeat, interleave the repetitions of all benchmarks so that
    // layer and bare runs see the same load, and compare the best of many short runs. Later
    // arguments override these.
    if (!tirko::bench::initializeBenchmark(argc, argv,
                                           {"--benchmark_repetitions=25", "--benchmark_enable_random_interleaving=true",
                                            "--benchmark_min_time=0.05"}))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
