// Packets through the real gateway of the test bed with the engine, next to a bare-OpenSSL anchor,
// all in one run so the ratios hold on a shared machine.
//
// - anchor: a bare OpenSSL TLS 1.2 client (ECDHE, AES-256-GCM, read-ahead on) against a bare
//   OpenSSL echo server thread over loopback TCP; each packet goes out in its own SSL_write, as a
//   tunnel without coalescing would send it, and the burst is read back whole.
// - tunnel, TLS only and tunnel, DTLS up: bursts of 1400-byte ICMP echo requests to the gateway's
//   inner echo host (the kernel answers them), written by one task each (callers write from many
//   tasks), read back by one reader task.
//
// Every run works in lockstep bursts: the next burst goes out when the last one is back (or, for
// UDP, after a short quiet spell). The driver thread is woken once per burst. Client CPU is the CPU
// time of the thread that does the client's work (the engine loop's thread; the anchor's client
// thread) divided by the packets that came back; gateway CPU is what the bed's ocserv processes
// used in the same time, as a share of the wall time.
//
// Needs root (the bed is ocserv in a network namespace). Uses a running bed when
// TIRKO_GATEWAY_BED points at one, else brings one up for the run and takes it down after.
//
//   tirko_dtls_tunnel_bench [packets per run, default 20000] [packets per burst, default 32]

#include "anyconnect/cstp_tunnel.hpp"
#include "model/address.hpp"
#include "kit/bed/gateway_bed.hpp"
#include "kit/bed/gateway_tunnel_kit.hpp"
#include "kit/core/async_test.hpp"
#include "kit/net/test_pki.hpp"
#include "kit/net/tls_test_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace tirko;
using Clock = std::chrono::steady_clock;

constexpr size_t packetSize = 1400;
size_t burstSize = 32;

struct Figures {
    size_t sent = 0;
    size_t received = 0;
    double seconds = 0;
    double clientCPU = 0;   // seconds
    double gatewayCPU = -1; // seconds; negative when not measured
    double pps() const { return received / seconds; }
    double cpuPerPacket() const { return received ? clientCPU / received * 1e6 : 0; }
};

void print(const char* name, const Figures& f) {
    std::printf("%-30s %7zu/%-7zu %7.2f s %9.0f pkt/s %8.1f µs/pkt %6.0f %%", name, f.received, f.sent, f.seconds,
                f.pps(), f.cpuPerPacket(), 100 * f.clientCPU / f.seconds);
    if (f.gatewayCPU >= 0)
        std::printf(" %6.0f %%\n", 100 * f.gatewayCPU / f.seconds);
    else
        std::printf("      -\n");
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Counts the echoes that come back and wakes the waiting driver once its target is reached.
struct Counter {
    std::mutex lock;
    std::condition_variable reached;
    size_t count = 0;
    size_t target = std::numeric_limits<size_t>::max();
    void add(size_t n) {
        bool wake = false;
        {
            std::lock_guard guard(lock);
            count += n;
            wake = count >= target;
        }
        if (wake) reached.notify_one();
    }
    // Waits until `goal`, or until nothing more has arrived for `quiet`.
    size_t waitFor(size_t goal, std::chrono::milliseconds quiet) {
        std::unique_lock guard(lock);
        target = goal;
        while (count < goal) {
            const size_t seen = count;
            if (!reached.wait_for(guard, quiet, [&] { return count >= goal; }) && count == seen) break;
        }
        target = std::numeric_limits<size_t>::max();
        return count;
    }
};

// CPU time of the bed's ocserv processes: those named ocserv* in the bed's network namespace.
double gatewayCPUSeconds(const std::string& netns) {
    struct stat nsStat {};
    if (stat(("/run/netns/" + netns).c_str(), &nsStat) != 0) return -1;
    double total = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    while (auto* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat procNS {};
        if (stat(("/proc/" + pid + "/ns/net").c_str(), &procNS) != 0 || procNS.st_ino != nsStat.st_ino ||
            procNS.st_dev != nsStat.st_dev)
            continue;
        std::ifstream in("/proc/" + pid + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (text.compare(open + 1, 6, "ocserv") != 0) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // Fields 3..13 come before utime (14) and stime (15).
        for (int i = 3; i <= 13; ++i) fields >> field;
        fields >> utime >> stime;
        total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    closedir(proc);
    return total;
}

// ---- the anchor

void check(bool ok, const char* what) {
    if (!ok) {
        ERR_print_errors_fp(stderr);
        throw std::runtime_error(std::string("anchor: ") + what);
    }
}

void setNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Figures bareOpenSSLEcho(size_t packets) {
    const auto& pki = tirko::testing::TestPKI::shared();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    for (auto* ctx : {server.get(), client.get()}) {
        check(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) && SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION),
              "TLS 1.2");
        check(SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384"), "cipher");
    }
    tirko::testing::usePEM(server.get(), pki.server);
    SSL_CTX_set_read_ahead(client.get(), 1);

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    check(listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "listen");

    std::thread echo([&server, listener] {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        setNoDelay(fd);
        SSL* ssl = SSL_new(server.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::vector<uint8_t> buffer(16384);
            for (;;) {
                const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0 || SSL_write(ssl, buffer.data(), n) != n) break;
            }
        }
        SSL_free(ssl);
        close(fd);
    });

    Figures f;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    check(fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
    setNoDelay(fd);
    SSL* ssl = SSL_new(client.get());
    SSL_set_fd(ssl, fd);
    check(SSL_connect(ssl) == 1, "handshake");
    const std::vector<uint8_t> packet(packetSize, 0x5A);
    std::vector<uint8_t> buffer(16384);
    const double cpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto start = Clock::now();
    while (f.sent < packets) {
        const size_t n = std::min(burstSize, packets - f.sent);
        for (size_t i = 0; i < n; ++i)
            check(SSL_write(ssl, packet.data(), static_cast<int>(packet.size())) == static_cast<int>(packet.size()),
                  "write");
        f.sent += n;
        size_t bytes = 0;
        while (bytes < n * packetSize) {
            const int got = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
            check(got > 0, "read");
            bytes += static_cast<size_t>(got);
        }
        f.received += n;
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.clientCPU = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    echo.join();
    close(listener);
    return f;
}

// ---- the tunnel

clockid_t loopThreadClock(runtime::EngineLoop& loop) {
    return tirko::testing::runAwait(loop.executor(), []() -> asio::awaitable<clockid_t> {
        clockid_t clock{};
        pthread_getcpuclockid(pthread_self(), &clock);
        co_return clock;
    }());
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
    auto failedWrites = std::make_shared<std::atomic<size_t>>(0);

    const clockid_t engineClock = loopThreadClock(loop);
    Figures f;
    const double gatewayStart = gatewayCPUSeconds(bed.namespaceName);
    const double cpuStart = cpuSeconds(engineClock);
    const auto start = Clock::now();
    while (f.sent < packets) {
        const size_t n = std::min(burstSize, packets - f.sent);
        auto burst = std::make_shared<std::vector<Bytes>>();
        for (size_t i = 0; i < n; ++i)
            burst->push_back(tirko::testing::icmpEchoPacket(source, echo, 0x7B7B, static_cast<uint16_t>(f.sent + i),
                                                        packetSize - 28));
        // One hand-over per burst; each packet is written by a task of its own.
        asio::post(loop.executor(), [ex = loop.executor(), tunnel, burst, failedWrites] {
            for (auto& packet : *burst)
                asio::co_spawn(ex, tunnel->writePacket(std::move(packet)), [failedWrites](std::exception_ptr e) {
                    if (e) ++*failedWrites;
                });
        });
        f.sent += n;
        // Lost datagrams (UDP) are not waited for beyond a short quiet spell.
        f.received = counter->waitFor(f.sent, dtls ? 200ms : 2000ms);
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.clientCPU = cpuSeconds(engineClock) - cpuStart;
    const double gatewayEnd = gatewayCPUSeconds(bed.namespaceName);
    if (gatewayStart >= 0 && gatewayEnd >= 0) f.gatewayCPU = gatewayEnd - gatewayStart;
    if (dtls && !tunnel->dtlsAlive()) std::fprintf(stderr, "note: the DTLS channel went down during the run\n");
    if (*failedWrites) std::fprintf(stderr, "note: %zu writes failed\n", failedWrites->load());
    tunnel->disconnect();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t packets = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    if (argc > 2) burstSize = std::max<size_t>(1, std::strtoul(argv[2], nullptr, 10));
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
            std::printf("%zu packets of %zu bytes per run, bursts of %zu\n", packets, packetSize, burstSize);
            const auto anchor = bareOpenSSLEcho(packets);
            const auto tls = throughTunnel(loop, bed, false, packets);
            const auto dtls = throughTunnel(loop, bed, true, packets);
            std::printf("%-30s %15s %9s %9s %8s %11s %8s %8s\n", "", "back/sent", "wall", "rate", "", "client CPU",
                        "busy", "gateway");
            print("anchor: bare OpenSSL TLS 1.2", anchor);
            print("tunnel, TLS only", tls);
            print("tunnel, DTLS up", dtls);
            std::printf("client CPU per packet vs anchor: TLS %.2f x, DTLS %.2f x\n",
                        tls.cpuPerPacket() / anchor.cpuPerPacket(), dtls.cpuPerPacket() / anchor.cpuPerPacket());
            std::printf("packets/s vs anchor:             TLS %.2f x, DTLS %.2f x\n", tls.pps() / anchor.pps(),
                        dtls.pps() / anchor.pps());
            std::printf("DTLS / TLS-only tunnel:          %.2f x packets/s\n", dtls.pps() / tls.pps());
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
