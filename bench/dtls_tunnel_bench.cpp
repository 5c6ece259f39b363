// Packets through the real gateway of the test bed with the engine, next to a bare-OpenSSL anchor,
// all in one run so the ratios hold on a shared machine.
//
// - anchor: a bare OpenSSL TLS 1.2 client (ECDHE, AES-256-GCM, read-ahead on) against a bare
//   OpenSSL echo server thread over loopback TCP; each packet goes out in its own SSL_write, as a
//   tunnel without coalescing would send it, and each record read back frees its place.
// - tunnel, TLS only and tunnel, DTLS up: 1400-byte ICMP echo requests to the gateway's inner echo
//   host through the engine (see tunnel_echo.hpp).
//
// All three keep the same window in flight the same way: a new request for each reply, or with
// "lockstep" the next window once the last is all back. Client CPU is the CPU time of the thread
// that does the client's work (the engine loop's thread; the anchor's client thread) per packet
// back; the gateway's busy share is what the bed's ocserv processes used as a share of the wall time.
//
// Needs root (the bed is ocserv in a network namespace). Uses a running bed when
// TIRKO_GATEWAY_BED points at one, else brings one up for the run and takes it down after.
//
// With several runs, each prints its ratios on one line and the medians follow: ratios inside one
// run hold on a loaded machine where single figures do not.
//
//   tirko_dtls_tunnel_bench [packets per run, default 20000] [packets in flight, default 32] [runs, default 1]
//                           [lockstep] [cpus=CLIENT,GATEWAY] [anchor|tls|dtls: that one alone]
//
// cpus= gives the client's thread and the gateway (ocserv's processes; the anchor's echo thread)
// a CPU each, so that they run side by side: left to the scheduler, the two often share one CPU
// and take turns, and the gateway's busy share then says more about the client than about it.

#include "anyconnect/cstp_tunnel.hpp"
#include "model/address.hpp"
#include "kit/bed/gateway_bed.hpp"
#include "kit/bed/gateway_tunnel_kit.hpp"
#include "kit/core/async_test.hpp"
#include "kit/net/test_pki.hpp"
#include "kit/net/tls_test_server.hpp"
#include "tunnel_echo.hpp"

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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tirko;
using namespace tirko::bench;

void print(const char* name, const Figures& f) {
    std::printf("%-30s %7zu/%-7zu %5zu %7.2f s %9.0f pkt/s %8.1f µs/pkt %6.0f %%", name, f.received, f.sent, f.lost, f.seconds,
                f.pps(), f.cpuPerPacket(), 100 * f.clientCPU / f.seconds);
    if (f.gatewayCPU >= 0)
        std::printf(" %6.0f %%\n", 100 * f.gatewayCPU / f.seconds);
    else
        std::printf("      -\n");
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

Figures bareOpenSSLEcho(size_t packets, Window window, Placement placement) {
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

    std::thread echo([&server, listener, placement] {
        if (placement.pinned()) pinThread(pthread_self(), placement.gateway);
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
    // Made as the tunnel's requests are, so both pay the same for it.
    const EchoRequests requests(0x0A000001, 0x0A000002);
    Bytes packet;
    std::vector<uint8_t> buffer(16384);
    EchoWindow w{window, packets};
    size_t bytes = 0;
    cpu_set_t cpusBefore;
    CPU_ZERO(&cpusBefore);
    if (placement.pinned()) {
        check(pthread_getaffinity_np(pthread_self(), sizeof cpusBefore, &cpusBefore) == 0, "affinity");
        pinThread(pthread_self(), placement.client);
    }
    const double cpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto start = Clock::now();
    while (!w.finished()) {
        for (size_t n = w.due(); n > 0; --n) {
            requests.make(static_cast<uint32_t>(w.sent++), packet);
            check(SSL_write(ssl, packet.data(), static_cast<int>(packet.size())) == static_cast<int>(packet.size()),
                  "write");
        }
        const int got = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        check(got > 0, "read");
        for (bytes += static_cast<size_t>(got); bytes >= packetSize; bytes -= packetSize) ++w.received;
    }
    f.sent = w.sent;
    f.received = w.received;
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.clientCPU = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    echo.join();
    if (placement.pinned()) pthread_setaffinity_np(pthread_self(), sizeof cpusBefore, &cpusBefore);
    close(listener);
    return f;
}

// The median of the measured values (NaN marks an unmeasured one); NaN when none was measured.
double median(std::vector<double> values) {
    std::erase_if(values, [](double v) { return std::isnan(v); });
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One run's figures side by side: each tunnel's CPU per packet against the anchor's of the same
// run, and the gateway's busy share (the packets/s it moved against what it can take), NaN when
// the gateway's CPU was not measured.
struct Ratios {
    double tlsCPU, dtlsCPU, tlsGateway, dtlsGateway, tlsPPS, dtlsPPS;
};

void printTable(const Figures& anchor, const Figures& tls, const Figures& dtls) {
    std::printf("%-30s %15s %5s %9s %9s %8s %11s %8s %8s\n", "", "back/sent", "lost", "wall", "rate", "", "client CPU", "busy",
                "gateway");
    print("anchor: bare OpenSSL TLS 1.2", anchor);
    print("tunnel, TLS only", tls);
    print("tunnel, DTLS up", dtls);
    std::printf("client CPU per packet vs anchor: TLS %.2f x, DTLS %.2f x\n", tls.cpuPerPacket() / anchor.cpuPerPacket(),
                dtls.cpuPerPacket() / anchor.cpuPerPacket());
    std::printf("packets/s vs anchor:             TLS %.2f x, DTLS %.2f x\n", tls.pps() / anchor.pps(),
                dtls.pps() / anchor.pps());
    std::printf("DTLS / TLS-only tunnel:          %.2f x packets/s\n", dtls.pps() / tls.pps());
}

}  // namespace

int main(int argc, char** argv) {
    const size_t packets = argc > 1 ? std::max<size_t>(1, std::strtoul(argv[1], nullptr, 10)) : 20000;
    Window window;
    if (argc > 2) window.size = std::max<size_t>(1, std::strtoul(argv[2], nullptr, 10));
    const size_t runs = argc > 3 ? std::max<size_t>(1, std::strtoul(argv[3], nullptr, 10)) : 1;
    // One of them alone is for instruction counts under callgrind.
    std::string only;
    Placement placement;
    cpu_set_t usable;
    CPU_ZERO(&usable);
    sched_getaffinity(0, sizeof usable, &usable);
    for (int i = 4; i < argc; ++i) {
        const std::string word = argv[i];
        int client = -1, gateway = -1;
        char end = 0;
        if (word == "lockstep") {
            window.lockstep = true;
        } else if (std::sscanf(word.c_str(), "cpus=%d,%d%c", &client, &gateway, &end) == 2 && client >= 0 &&
                   gateway >= 0 && client != gateway && std::max(client, gateway) < CPU_SETSIZE && CPU_ISSET(client, &usable) &&
                   CPU_ISSET(gateway, &usable)) {
            placement = {client, gateway};
        } else if (only.empty() && (word == "anchor" || word == "tls" || word == "dtls")) {
            only = word;
        } else {
            std::fprintf(stderr, "after the three numbers: lockstep, cpus=CLIENT,GATEWAY (two CPUs this may use), and anchor, tls or dtls\n");
            return 2;
        }
    }
    spdlog::set_level(spdlog::level::warn);

    return onGatewayBed([&](const tirko::testing::GatewayBedParams& bed) {
        int status = 0;
        runtime::EngineLoop loop;
        std::printf("%zu packets of %zu bytes per run, %zu in flight%s, %zu run(s)", packets, packetSize,
                    window.size, window.lockstep ? " in lockstep" : "", runs);
        if (placement.pinned())
            std::printf(", client on CPU %d, gateway on CPU %d", placement.client, placement.gateway);
        std::printf("\n");
        std::vector<Ratios> ratios;
        if (!only.empty()) {
            for (size_t run = 0; run < runs; ++run) {
                const auto f = only == "anchor" ? bareOpenSSLEcho(packets, window, placement)
                                                : throughTunnel(loop, bed, only == "dtls", packets, window, placement);
                print(only.c_str(), f);
            }
        }
        for (size_t run = 0; only.empty() && run < runs; ++run) {
            const auto anchor = bareOpenSSLEcho(packets, window, placement);
            const auto tls = throughTunnel(loop, bed, false, packets, window, placement);
            const auto dtls = throughTunnel(loop, bed, true, packets, window, placement);
            if (runs == 1) {
                printTable(anchor, tls, dtls);
                break;
            }
            auto busy = [](const Figures& f) {
                return f.gatewayCPU >= 0 ? f.gatewayCPU / f.seconds : std::numeric_limits<double>::quiet_NaN();
            };
            const Ratios r{tls.cpuPerPacket() / anchor.cpuPerPacket(), dtls.cpuPerPacket() / anchor.cpuPerPacket(),
                           busy(tls), busy(dtls), tls.pps(), dtls.pps()};
            ratios.push_back(r);
            std::printf("run %2zu: anchor %5.1f µs | TLS %5.1f µs %4.2f x %6.0f pkt/s gateway %3.0f %% | "
                        "DTLS %5.1f µs %4.2f x %6.0f pkt/s gateway %3.0f %%",
                        run + 1, anchor.cpuPerPacket(), tls.cpuPerPacket(), r.tlsCPU, r.tlsPPS,
                        100 * r.tlsGateway, dtls.cpuPerPacket(), r.dtlsCPU, r.dtlsPPS, 100 * r.dtlsGateway);
            if (tls.lost + dtls.lost > 0) std::printf(" | lost: TLS %zu, DTLS %zu", tls.lost, dtls.lost);
            std::printf("\n");
            std::fflush(stdout);
        }
        if (only.empty() && runs > 1) {
            auto of = [&](double Ratios::*field) {
                std::vector<double> values;
                for (const auto& r : ratios) values.push_back(r.*field);
                return median(values);
            };
            std::printf("medians of %zu runs: client CPU per packet vs anchor TLS %.2f x, DTLS %.2f x; "
                        "gateway busy TLS %.0f %%, DTLS %.0f %%; packets/s TLS %.0f, DTLS %.0f\n",
                        runs, of(&Ratios::tlsCPU), of(&Ratios::dtlsCPU), 100 * of(&Ratios::tlsGateway),
                        100 * of(&Ratios::dtlsGateway), of(&Ratios::tlsPPS), of(&Ratios::dtlsPPS));
        }
        return status;
    });
}
