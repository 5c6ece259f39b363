#pragma once

// Bursts of ICMP echo packets through a CSTP tunnel to the gateway test bed's echo host, and the
// CPU clocks to weigh them: the tunnel's raw packet throughput, for the benchmarks that compare
// against it; and the gateway test bed such a benchmark runs on.
//
// Every run works in lockstep bursts: the next burst goes out when the last one is back (or, for
// UDP, after a short quiet spell); it is made while the last one is on its way. The driver thread
// is woken once per burst. Client CPU is the CPU time of the engine loop's thread divided by the
// packets that came back; gateway CPU is what the bed's ocserv processes used in the same time.

#include "anyconnect/cstp_tunnel.hpp"
#include "kit/bed/gateway_bed.hpp"
#include "kit/bed/gateway_tunnel_kit.hpp"
#include "kit/core/async_test.hpp"
#include "model/address.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <dirent.h>
#include <pthread.h>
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
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace tirko::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bytes of IPv4 packet in every echo request of a burst.
constexpr size_t packetSize = 1400;

struct Figures {
    size_t sent = 0;
    size_t received = 0;
    double seconds = 0;
    double clientCPU = 0;   // seconds
    double gatewayCPU = -1; // seconds; negative when not measured
    double pps() const { return received / seconds; }
    double cpuPerPacket() const { return received ? clientCPU / received * 1e6 : 0; }
};


// The gateway test bed of a benchmark run: a running one TIRKO_GATEWAY_BED points at, else one
// brought up in the build folder for the run. The folder of a bed brought up here ("" when one was
// running), or nothing when it could not be brought up.
inline std::optional<std::string> bedForRun() {
    if (std::getenv("TIRKO_GATEWAY_BED") && !tirko::testing::GatewayBed::unavailableReason()) return std::string();
    const std::string ownBed = std::string(TIRKO_BENCH_BUILD_DIR) + "/gateway-bed-bench";
    const std::string up = std::string(TIRKO_BENCH_SOURCE_DIR) + "/tests/kit/bed/gateway-bed up " + ownBed +
                           " --owner " + std::to_string(getpid()) + " >/dev/null";
    if (std::system(up.c_str()) != 0) {
        std::fprintf(stderr, "could not bring the gateway test bed up\n");
        return std::nullopt;
    }
    setenv("TIRKO_GATEWAY_BED", ownBed.c_str(), 1);
    return ownBed;
}

// Takes down a bed bedForRun brought up; false when that failed.
inline bool takeBedDown(const std::string& ownBed) {
    if (ownBed.empty()) return true;
    const std::string down = std::string(TIRKO_BENCH_SOURCE_DIR) + "/tests/kit/bed/gateway-bed down " + ownBed +
                             " >/dev/null";
    return std::system(down.c_str()) == 0;
}

// Runs `body` (given the bed's parameters, giving an exit status) against the gateway test bed,
// brought up for the run unless TIRKO_GATEWAY_BED names a running one, and takes a bed of its own
// down after. The exit status is the body's, or 1 when the bed or the body failed.
template <class Body>
int onGatewayBed(Body body) {
    const auto ownBed = bedForRun();
    if (!ownBed) return 1;
    int status = 0;
    if (auto reason = tirko::testing::GatewayBed::unavailableReason()) {
        std::fprintf(stderr, "gateway test bed unavailable: %s\n", reason->c_str());
        status = 1;
    } else {
        try {
            status = body(tirko::testing::GatewayBed::params());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "benchmark failed: %s\n", e.what());
            status = 1;
        }
    }
    if (!takeBedDown(*ownBed)) status = 1;
    return status;
}

inline double cpuSeconds(clockid_t clock) {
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
inline double gatewayCPUSeconds(const std::string& netns) {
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

inline clockid_t loopThreadClock(runtime::EngineLoop& loop) {
    return tirko::testing::runAwait(loop.executor(), []() -> asio::awaitable<clockid_t> {
        clockid_t clock{};
        pthread_getcpuclockid(pthread_self(), &clock);
        co_return clock;
    }());
}

inline Figures throughTunnel(runtime::EngineLoop& loop, const tirko::testing::GatewayBedParams& bed, bool dtls,
                             size_t packets, size_t burstSize) {
    auto cookie = tirko::testing::runAwait(loop.executor(), tirko::testing::bedCertificateSignIn(bed));
    CSTPTunnel::Options options;
    options.additionalTrustedCAs = {tirko::testing::fileText(bed.caFile)};
    SharedTunnelConfig gateway = tirko::testing::bedCertificateConfig(bed);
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
    // The next burst is made while this one is on its way, so making packets, the driver's own
    // work, does not leave the gateway idle between bursts.
    auto makeBurst = [&](size_t first) {
        auto burst = std::make_shared<std::vector<Bytes>>();
        const size_t n = std::min(burstSize, packets - first);
        for (size_t i = 0; i < n; ++i)
            burst->push_back(tirko::testing::icmpEchoPacket(source, echo, 0x7B7B, static_cast<uint16_t>(first + i),
                                                        packetSize - 28));
        return burst;
    };
    auto next = makeBurst(0);
    while (f.sent < packets) {
        auto burst = std::move(next);
        const size_t n = burst->size();
        // One hand-over per burst; as the command runner's router does, a packet the tunnel takes
        // without a wait is written at once, any other by a task of its own.
        asio::post(loop.executor(), [ex = loop.executor(), tunnel, burst, failedWrites] {
            for (auto& packet : *burst) {
                if (tunnel->tryWritePacket(packet)) continue;
                asio::co_spawn(ex, tunnel->writePacket(std::move(packet)), [failedWrites](std::exception_ptr e) {
                    if (e) ++*failedWrites;
                });
            }
        });
        f.sent += n;
        if (f.sent < packets) next = makeBurst(f.sent);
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

}  // namespace tirko::bench
