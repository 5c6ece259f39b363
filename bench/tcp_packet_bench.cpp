// What the userspace TCP spends on checksums per packet: the router verifies both checksums of every
// inbound packet, and every packet we send is built with both. A full data segment (1380 bytes of
// payload, 1420 with its headers) next to the same sum taken one big-endian word at a time, the
// plain loop of RFC 1071 (the anchor). CPU time per packet; the repetitions are interleaved and
// the medians shown, as the machine may be shared.

#include <benchmark/benchmark.h>

#include "benchmark_defaults.hpp"
#include "scriptednet/tcp_packet.hpp"


namespace {

using tirko::Bytes;

constexpr uint32_t source = 0xC6120205;       // 198.18.2.5
constexpr uint32_t destination = 0xC6120002;  // 198.18.0.2

Bytes dataPacket() {
    Bytes payload(1380);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 37 + 11);
    return tirko::buildTCPPacket(source, destination, 8080, 49152, 1000, 2000, tirko::TCPFlags::ACK, 65535, payload,
                                 std::nullopt, 0);
}

uint16_t wordByWord(std::span<const uint8_t> bytes) {
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i]) << 8;
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void WordByWordSum(benchmark::State& state) {
    Bytes packet = dataPacket();
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet.data());
        benchmark::DoNotOptimize(wordByWord(std::span(packet).subspan(20)));
    }
}

// The router's check of one inbound packet: the IPv4 header, then the segment under its pseudo-header.
void VerifyInbound(benchmark::State& state) {
    Bytes packet = dataPacket();
    const auto segment = std::span<const uint8_t>(packet).subspan(20);
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet.data());
        bool good = tirko::internetChecksum(std::span(packet).first(20)) == 0 &&
                    tirko::tcpChecksum(source, destination, segment, static_cast<uint16_t>(segment.size())) == 0;
        benchmark::DoNotOptimize(good);
    }
}

void BuildOutbound(benchmark::State& state) {
    Bytes payload(1380, 0x61);
    for (auto _ : state) {
        benchmark::DoNotOptimize(payload.data());
        auto packet = tirko::buildTCPPacket(destination, source, 49152, 8080, 2000, 1000,
                                            tirko::TCPFlags::PSH | tirko::TCPFlags::ACK, 65535, payload,
                                            std::nullopt, 0);
        benchmark::DoNotOptimize(packet.data());
    }
}

BENCHMARK(WordByWordSum);
BENCHMARK(VerifyInbound);
BENCHMARK(BuildOutbound);

}  // namespace

int main(int argc, char** argv) {
    if (!tirko::bench::initializeBenchmark(argc, argv,
                                           {"--benchmark_repetitions=15", "--benchmark_enable_random_interleaving=true",
                                            "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.05"}))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
