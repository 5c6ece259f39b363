// Packets through the real gateway of the test bed with the engine: bursts of 1400-byte ICMP echo
// requests written to the gateway's inner echo host and read back (the kernel answers them; the bed's
// UDP echo service answers from a thread per datagram and drops bursts), once with the tunnel on TLS only and
// once with the DTLS channel up, next to a raw TLS loopback stream of the same bytes in the same run
// (what one TLS connection on this machine can carry at most). The tunnel runs keep a fixed number
// of packets in flight, sending the next burst when the last one has come back. Prints the figures and the ratios.
//
// Needs root (the bed is ocserv in a network namespace). Uses a running bed when
// TIRKO_GATEWAY_BED points at one, else brings one up for the run and takes it down after.
//
//   tirko_dtls_tunnel_bench [packets per run, default 20000] [packets in flight, default 32]

#include "anyconnect/cstp_tunnel.hpp"
#include "gateway/tls_channel.hpp"
#include "model/address.hpp"
#include "kit/core/async_test.hpp"
#include "kit/bed/gateway_bed.hpp"
#include "kit/bed/gateway_tunnel_kit.hpp"
#include "kit/net/tls_test_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace tirko;
using Clock = std::chrono::steady_clock;

constexpr size_t packetSize = 1400;
size_t batch = 32;  // packets in flight at most

struct Figures {
    size_t sent = 0;
    size_t received = 0;
    double seconds = 0;
    double pps() const { return received / seconds; }
    double mbps() const { return received * packetSize * 8 / seconds / 1e6; }
};

void print(const char* name, const Figures& f) {
    std::printf("%-28s %8zu/%-8zu packets  %7.2f s  %10.0f packets/s  %8.1f Mbit/s each way\n", name, f.received,
                f.sent, f.seconds, f.pps(), f.mbps());
}

// Counts the echoes that come back, from one reader task.
struct Counter {
    std::mutex lock;
    std::condition_variable changed;
    size_t count = 0;
    void add(size_t n) {
        std::lock_guard guard(lock);
        count += n;
        changed.notify_all();
    }
    // Waits until `target` or until nothing has arrived for `quiet`.
    size_t waitFor(size_t target, std::chrono::milliseconds quiet) {
        std::unique_lock guard(lock);
        for (;;) {
            const size_t seen = count;
            if (seen >= target) return seen;
            if (!changed.wait_for(guard, quiet, [&] { return count != seen; })) return count;
        }
    }
};

Figures rawTLSStream(runtime::EngineLoop& loop, size_t packets) {
    tirko::testing::TLSTestServer server([](tirko::testing::TLSTestSession& session) -> asio::awaitable<void> {
        for (;;) {
            auto data = co_await session.readSome();
            if (data.empty()) co_return;
            co_await session.write(data);
        }
    });
    auto conn = TLSChannel::create(loop.executor(), "127.0.0.1", server.port(),
                                   TLSParameters({tirko::testing::TestPKI::shared().ca.certificatePEM}));
    tirko::testing::runAwait(loop.executor(), awaitReady(conn, {}));
    auto counter = std::make_shared<Counter>();
    asio::co_spawn(
        loop.executor(),
        [](std::shared_ptr<TLSChannel> c, std::shared_ptr<Counter> counted) -> asio::awaitable<void> {
            size_t bytes = 0;
            for (;;) {
                Bytes chunk;
                try {
                    chunk = co_await recvChunk(c);
                } catch (...) {
                    co_return;
                }
                if (chunk.empty()) co_return;
                bytes += chunk.size();
                if (bytes >= packetSize) {
                    counted->add(bytes / packetSize);
                    bytes %= packetSize;
                }
            }
        }(conn, counter),
        asio::detached);

    // The limit: the whole stream written back to back while the echo flows back, no lockstep.
    Figures f;
    const Bytes packet(packetSize, 0x5A);
    const auto start = Clock::now();
    asio::co_spawn(
        loop.executor(),
        [](std::shared_ptr<TLSChannel> c, Bytes p, size_t n) -> asio::awaitable<void> {
            for (size_t i = 0; i < n; ++i) co_await sendData(c, p);
        }(conn, packet, packets),
        asio::detached);
    f.sent = packets;
    f.received = counter->waitFor(packets, 2000ms);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    conn->cancel();
    return f;
}

Figures throughTunnel(runtime::EngineLoop& loop, const tirko::testing::GatewayBedParams& bed, bool dtls, size_t packets) {
    auto cookie = tirko::testing::runAwait(loop.executor(), tirko::testing::bedCertificateSignIn(bed));
    CSTPTunnel::Options options;
    options.additionalTrustedCAs = {tirko::testing::fileText(bed.caFile)};
    SharedTunnelConfig gateway;
    gateway.host = bed.host;
    gateway.port = bed.port;
    gateway.clientCertP12 = bed.client.pkcs12Base64;
    gateway.clientCertPassword = bed.client.passphrase;
    gateway.dtlsEnabled = dtls;
    auto tunnel = CSTPTunnel::create(loop.executor(), gateway, cookie, options);
    auto network = tirko::testing::runAwait(loop.executor(), tunnel->connect());
    if (dtls) {
        const auto until = Clock::now() + 10s;
        while (!tunnel->dtlsAlive() && Clock::now() < until) std::this_thread::sleep_for(10ms);
        if (!tunnel->dtlsAlive()) throw std::runtime_error("the DTLS channel did not come up");
    }
    const uint32_t source = *parseIPv4(network.ipAddress);
    const uint32_t echo = *parseIPv4(bed.echoAddress);
    auto counter = std::make_shared<Counter>();
    asio::co_spawn(
        loop.executor(),
        [](std::shared_ptr<CSTPTunnel> t, std::shared_ptr<Counter> counted, uint32_t to) -> asio::awaitable<void> {
            for (;;) {
                Bytes packet;
                try {
                    packet = co_await t->inbound().pop();
                } catch (...) {
                    co_return;
                }
                if (packet.size() == packetSize && packet[9] == 1 && packet[20] == 0 &&
                    (uint32_t(packet[16]) << 24 | uint32_t(packet[17]) << 16 | uint32_t(packet[18]) << 8 |
                     packet[19]) == to)
                    counted->add(1);
            }
        }(tunnel, counter, source),
        asio::detached);

    Figures f;
    const auto start = Clock::now();
    while (f.sent < packets) {
        const size_t n = std::min(batch, packets - f.sent);
        std::vector<Bytes> burst;
        for (size_t i = 0; i < n; ++i)
            burst.push_back(tirko::testing::icmpEchoPacket(source, echo, 0x7B7B, static_cast<uint16_t>(f.sent + i),
                                                       packetSize - 28));
        tirko::testing::runAwait(loop.executor(),
                          [](std::shared_ptr<CSTPTunnel> t, std::vector<Bytes> b) -> asio::awaitable<void> {
                              for (auto& p : b) co_await t->writePacket(std::move(p));
                          }(tunnel, std::move(burst)));
        f.sent += n;
        // Lost datagrams (UDP) are not waited for beyond a short quiet spell.
        f.received = counter->waitFor(f.sent, dtls ? 200ms : 2000ms);
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    tunnel->disconnect();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t packets = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    if (argc > 2) batch = std::max<size_t>(1, std::strtoul(argv[2], nullptr, 10));
    spdlog::set_level(spdlog::level::warn);

    std::string ownBed;
    if (!std::getenv("TIRKO_GATEWAY_BED") || tirko::testing::GatewayBed::unavailableReason()) {
        ownBed = std::string(TIRKO_BENCH_BUILD_DIR) + "/gateway-bed-bench";
        const std::string up = std::string(TIRKO_BENCH_SOURCE_DIR) + "/tests/kit/bed/gateway-bed up " + ownBed +
                               " --owner " + std::to_string(getpid()) + " >/dev/null";
        if (std::system(up.c_str()) != 0) {
            std::fprintf(stderr, "could not bring the gateway test bed up\n");
            return 1;
        }
        setenv("TIRKO_GATEWAY_BED", ownBed.c_str(), 1);
    }
    int status = 0;
    if (auto reason = tirko::testing::GatewayBed::unavailableReason()) {
        std::fprintf(stderr, "gateway test bed unavailable: %s\n", reason->c_str());
        status = 1;
    } else {
        try {
            const auto bed = tirko::testing::GatewayBed::params();
            runtime::EngineLoop loop;
            std::printf("%zu packets of %zu bytes, at most %zu in flight\n", packets, packetSize, batch);
            const auto raw = rawTLSStream(loop, packets);
            const auto tls = throughTunnel(loop, bed, false, packets);
            const auto dtls = throughTunnel(loop, bed, true, packets);
            print("raw TLS loopback stream", raw);
            print("tunnel, TLS only", tls);
            print("tunnel, DTLS up", dtls);
            std::printf("DTLS / TLS-only tunnel: %.2f x packets/s\n", dtls.pps() / tls.pps());
            std::printf("TLS-only tunnel / raw TLS stream: %.2f x\n", tls.pps() / raw.pps());
            std::printf("DTLS tunnel / raw TLS stream: %.2f x\n", dtls.pps() / raw.pps());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "benchmark failed: %s\n", e.what());
            status = 1;
        }
    }
    if (!ownBed.empty()) {
        const std::string down =
            std::string(TIRKO_BENCH_SOURCE_DIR) + "/tests/kit/bed/gateway-bed down " + ownBed + " >/dev/null";
        if (std::system(down.c_str()) != 0) status = 1;
    }
    return status;
}
