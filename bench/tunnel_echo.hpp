#pragma once

// ICMP echo requests through a CSTP tunnel to the gateway test bed's echo host (the kernel there
// answers them), and the CPU clocks to weigh them: the tunnel's raw packet throughput, for the
// benchmarks that compare against it; and the gateway test bed such a benchmark runs on.
//
// A run keeps a window of requests in flight: a new one goes out as each reply comes back, so the
// gateway never waits for the client to turn round. In lockstep the next window goes out only
// once the last is all back (the earlier method, for comparison). A request without a reply for
// `lossLimit` is counted lost and its place in the window goes to the next (UDP drops some); a
// reply that still comes is counted back again. The engine loop's thread does everything a run
// needs, as the command runner's router would: one task pops the replies and writes the next
// requests (at once where the tunnel takes them without a wait, else by a task of their own),
// stamped into a copy of one request; the driver thread only waits for the end.
//
// Client CPU is the CPU time of the engine loop's thread divided by the replies; gateway CPU is
// what the bed's ocserv processes used in the same time. A Placement gives the loop's thread and
// the gateway a CPU each.

#include "anyconnect/cstp_tunnel.hpp"
#include "kit/bed/gateway_bed.hpp"
#include "kit/bed/gateway_tunnel_kit.hpp"
#include "kit/bed/process_cpu.hpp"
#include "kit/core/async_test.hpp"
#include "model/address.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tirko::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bytes of IPv4 packet in every echo request.
constexpr size_t packetSize = 1400;
// How long a request may go without a reply before it counts as lost.
constexpr auto lossLimit = 30ms;

struct Figures {
    size_t sent = 0;
    size_t received = 0;
    size_t lost = 0;
    double seconds = 0;
    double clientCPU = 0;   // seconds
    double gatewayCPU = -1; // seconds; negative when not measured
    double pps() const { return received / seconds; }
    double cpuPerPacket() const { return received ? clientCPU / received * 1e6 : 0; }
};

// How many requests a run keeps in flight, and whether in lockstep.
struct Window {
    size_t size = 32;
    bool lockstep = false;
};

// The requests of one run in flight: how many may go out now, and when the run is over.
struct EchoWindow {
    Window window;
    size_t total = 0;  // requests in the run
    size_t sent = 0, received = 0, lost = 0;

    bool finished() const { return sent == total && received + lost == total; }
    size_t due() const {
        const size_t out = sent - received - lost;
        if (out >= window.size || (window.lockstep && out > 0)) return 0;
        return std::min(window.size - out, total - sent);
    }
};

// Echo requests from `source` to `destination` that differ only in their number (the ICMP
// identifier and sequence together): made by copying one request and stamping the number in, with
// the checksum patched rather than summed again.
class EchoRequests {
public:
    EchoRequests(uint32_t source, uint32_t destination)
        : request_(tirko::testing::icmpEchoPacket(source, destination, 0, 0, packetSize - 28)),
          sum_(static_cast<uint16_t>(~(request_[icmp + 2] << 8 | request_[icmp + 3]))) {}

    void make(uint32_t number, Bytes& into) const {
        into.assign(request_.begin(), request_.end());
        const uint16_t id = static_cast<uint16_t>(number >> 16), sequence = static_cast<uint16_t>(number);
        uint32_t sum = uint32_t(sum_) + id + sequence;
        sum = (sum & 0xFFFF) + (sum >> 16);
        sum = (sum & 0xFFFF) + (sum >> 16);
        const auto check = static_cast<uint16_t>(~sum);
        into[icmp + 2] = static_cast<uint8_t>(check >> 8);
        into[icmp + 3] = static_cast<uint8_t>(check);
        into[icmp + 4] = static_cast<uint8_t>(id >> 8);
        into[icmp + 5] = static_cast<uint8_t>(id);
        into[icmp + 6] = static_cast<uint8_t>(sequence >> 8);
        into[icmp + 7] = static_cast<uint8_t>(sequence);
    }

    // The number of an echo reply to one of these requests, sent back to `to`.
    static std::optional<uint32_t> numberOfReply(const Bytes& p, uint32_t to) {
        if (p.size() != packetSize || p[0] != 0x45 || p[9] != 1 || p[icmp] != 0 ||
            (uint32_t(p[16]) << 24 | uint32_t(p[17]) << 16 | uint32_t(p[18]) << 8 | p[19]) != to)
            return std::nullopt;
        return uint32_t(p[icmp + 4]) << 24 | uint32_t(p[icmp + 5]) << 16 | uint32_t(p[icmp + 6]) << 8 | p[icmp + 7];
    }

private:
    static constexpr size_t icmp = 20;  // the kit's requests have no IP options
    const Bytes request_;
    const uint16_t sum_;  // of the request's ICMP part with number 0, before the complement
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

// The bed's ocserv processes: those named ocserv* in the bed's network namespace.
inline std::vector<pid_t> gatewayProcesses(const std::string& netns) {
    std::vector<pid_t> found;
    struct stat nsStat {};
    if (stat(("/run/netns/" + netns).c_str(), &nsStat) != 0) return found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (auto* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat procNS {};
        if (stat(("/proc/" + pid + "/ns/net").c_str(), &procNS) != 0 || procNS.st_ino != nsStat.st_ino ||
            procNS.st_dev != nsStat.st_dev)
            continue;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.starts_with("ocserv")) found.push_back(std::stoi(pid));
    }
    closedir(proc);
    return found;
}

// CPU time of each of the bed's ocserv processes (each has one thread), from the scheduler's
// nanosecond counts: a run of a fraction of a second is too short for clock ticks.
inline tirko::testing::CPUByProcess gatewayCPUByProcess(const std::string& netns) {
    tirko::testing::CPUByProcess cpu;
    for (const pid_t pid : gatewayProcesses(netns)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
        unsigned long long ran = 0;
        if (in >> ran) cpu[pid] = static_cast<double>(ran) / 1e9;
    }
    return cpu;
}

// CPUs of their own for the client's thread and for the gateway's processes (or the anchor's echo
// thread), when asked for. Left alone, the scheduler tends to put the two on one CPU, as each wakes
// the other, and there they take turns.
struct Placement {
    int client = -1;
    int gateway = -1;
    bool pinned() const { return client >= 0; }
};

inline cpu_set_t onlyCPU(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

inline void pinThread(pthread_t thread, int cpu) {
    const cpu_set_t set = onlyCPU(cpu);
    if (const int error = pthread_setaffinity_np(thread, sizeof set, &set))
        throw std::runtime_error("cannot pin a thread to CPU " + std::to_string(cpu) + ": " + std::strerror(error));
}

// Sets the CPUs of the engine loop's thread; the ones it had.
inline cpu_set_t setLoopCPUs(runtime::EngineLoop& loop, cpu_set_t set) {
    return tirko::testing::runAwait(loop.executor(), [](cpu_set_t set) -> asio::awaitable<cpu_set_t> {
        cpu_set_t before;
        CPU_ZERO(&before);
        pthread_getaffinity_np(pthread_self(), sizeof before, &before);
        if (const int error = pthread_setaffinity_np(pthread_self(), sizeof set, &set))
            throw std::runtime_error(std::string("cannot pin the engine loop's thread: ") + std::strerror(error));
        co_return before;
    }(set));
}

// Pins the engine loop's thread and the bed's ocserv processes to their CPUs for one run, and gives
// each back the CPUs it had afterwards: workers fork from the main process, and a bed that others
// use must not stay pinned.
class PinnedRun {
public:
    PinnedRun(runtime::EngineLoop& loop, const std::string& netns, Placement placement) : loop_(loop) {
        loopBefore_ = setLoopCPUs(loop, onlyCPU(placement.client));
        const cpu_set_t gateway = onlyCPU(placement.gateway);
        for (const pid_t pid : gatewayProcesses(netns)) {
            cpu_set_t before;
            // A worker of an earlier run may be gone meanwhile.
            if (sched_getaffinity(pid, sizeof before, &before) != 0) continue;
            if (sched_setaffinity(pid, sizeof gateway, &gateway) != 0) {
                const int error = errno;
                if (error == ESRCH) continue;
                restore();
                throw std::runtime_error("cannot pin the gateway to CPU " + std::to_string(placement.gateway) +
                                         ": " + std::strerror(error));
            }
            gatewayBefore_.emplace_back(pid, before);
        }
    }
    ~PinnedRun() { restore(); }
    PinnedRun(const PinnedRun&) = delete;
    PinnedRun& operator=(const PinnedRun&) = delete;

private:
    void restore() noexcept {
        for (const auto& [pid, before] : gatewayBefore_) sched_setaffinity(pid, sizeof before, &before);
        gatewayBefore_.clear();
        try {
            setLoopCPUs(loop_, loopBefore_);
        } catch (...) {
        }
    }

    runtime::EngineLoop& loop_;
    cpu_set_t loopBefore_;
    std::vector<std::pair<pid_t, cpu_set_t>> gatewayBefore_;
};

inline clockid_t loopThreadClock(runtime::EngineLoop& loop) {
    return tirko::testing::runAwait(loop.executor(), []() -> asio::awaitable<clockid_t> {
        clockid_t clock{};
        pthread_getcpuclockid(pthread_self(), &clock);
        co_return clock;
    }());
}

// One run through a tunnel, on the engine loop's thread: the reading task writes the next requests
// as replies come, a timer gives up on requests that stay unanswered. The driver thread waits for
// the end.
class TunnelEcho : public std::enable_shared_from_this<TunnelEcho> {
public:
    TunnelEcho(Executor ex, std::shared_ptr<CSTPTunnel> tunnel, uint32_t source, uint32_t destination,
               Window window, size_t total)
        : executor_(std::move(ex)),
          tunnel_(std::move(tunnel)),
          requests_(source, destination),
          source_(source),
          window_{window, total},
          states_(total, State::out),
          sentAt_(total, 0) {}

    void start() {
        asio::co_spawn(executor_, pump(shared_from_this()), asio::detached);
        asio::co_spawn(executor_, watchLosses(shared_from_this()), asio::detached);
    }

    // The run's figures once it is over; throws when it failed or nothing came back for `stallLimit`.
    Figures wait(std::chrono::seconds stallLimit) {
        std::unique_lock guard(lock_);
        size_t seen = 0;
        auto moved = Clock::now();
        while (!ended_.wait_for(guard, 1s, [this] { return over_.load(); })) {
            const size_t now = progress_.load(std::memory_order_relaxed);
            if (now != seen) {
                seen = now;
                moved = Clock::now();
            } else if (Clock::now() - moved > stallLimit) {
                guard.unlock();
                end("stalled");
                throw std::runtime_error("the run stalled after " + std::to_string(now) + " replies");
            }
        }
        if (!failure_.empty()) throw std::runtime_error(failure_);
        Figures f;
        f.sent = window_.sent;
        f.received = window_.received;
        f.lost = window_.lost;
        f.seconds = std::chrono::duration<double>(finishedAt_ - startedAt_).count();
        if (failedWrites_) std::fprintf(stderr, "note: %zu writes failed\n", failedWrites_);
        return f;
    }

private:
    enum class State : uint8_t { out, back, lost };
    static constexpr auto tickLength = 5ms;
    static constexpr uint32_t lossTicks = lossLimit / tickLength + 1;

    static asio::awaitable<void> pump(std::shared_ptr<TunnelEcho> run) {
        run->startedAt_ = Clock::now();
        run->sendDue();
        while (!run->ended()) {
            Bytes packet;
            try {
                packet = co_await run->tunnel_->inbound().pop();
            } catch (const std::exception& e) {
                run->end(std::string("the tunnel failed: ") + e.what());
                co_return;
            }
            run->onReply(packet);
            run->sendDue();
        }
    }

    static asio::awaitable<void> watchLosses(std::shared_ptr<TunnelEcho> run) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!run->ended()) {
            timer.expires_after(tickLength);
            co_await timer.async_wait(asio::use_awaitable);
            ++run->tick_;
            run->giveUpOld();
            run->sendDue();
        }
    }

    void sendDue() {
        for (size_t n = window_.due(); n > 0; --n) {
            const size_t number = window_.sent++;
            sentAt_[number] = tick_;
            requests_.make(static_cast<uint32_t>(number), spare_);
            if (tunnel_->tryWritePacket(spare_)) continue;
            asio::co_spawn(executor_, tunnel_->writePacket(std::move(spare_)),
                           [run = shared_from_this()](std::exception_ptr e) {
                               if (e) ++run->failedWrites_;
                           });
        }
        if (window_.finished()) end({});
    }

    void onReply(const Bytes& packet) {
        const auto number = EchoRequests::numberOfReply(packet, source_);
        if (!number || *number >= window_.sent || states_[*number] == State::back) return;
        // A reply after its request was given up: its place went to another request already.
        if (states_[*number] == State::lost) --window_.lost;
        states_[*number] = State::back;
        ++window_.received;
        progress_.store(window_.received, std::memory_order_relaxed);
    }

    void giveUpOld() {
        while (oldest_ < window_.sent) {
            if (states_[oldest_] == State::out) {
                if (tick_ - sentAt_[oldest_] < lossTicks) break;
                states_[oldest_] = State::lost;
                ++window_.lost;
            }
            ++oldest_;
        }
    }

    bool ended() const { return over_.load(std::memory_order_acquire); }

    void end(std::string failure) {
        {
            std::lock_guard guard(lock_);
            if (over_) return;
            over_.store(true, std::memory_order_release);
            failure_ = std::move(failure);
            finishedAt_ = Clock::now();
        }
        ended_.notify_one();
    }

    const Executor executor_;
    const std::shared_ptr<CSTPTunnel> tunnel_;
    const EchoRequests requests_;
    const uint32_t source_;
    EchoWindow window_;
    std::vector<State> states_;
    std::vector<uint32_t> sentAt_;  // in ticks
    uint32_t tick_ = 0;
    size_t oldest_ = 0;  // the first request neither back nor given up, or one before it
    size_t failedWrites_ = 0;
    Bytes spare_;  // the next request is made here; the tunnel leaves it empty with its capacity
    Clock::time_point startedAt_, finishedAt_;
    std::atomic<size_t> progress_{0};

    std::mutex lock_;
    std::condition_variable ended_;
    std::atomic<bool> over_{false};  // set under the lock, read without it on the loop
    std::string failure_;
};

inline Figures throughTunnel(runtime::EngineLoop& loop, const tirko::testing::GatewayBedParams& bed, bool dtls,
                             size_t packets, Window window, Placement placement = {}) {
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
    std::optional<PinnedRun> pinned;
    if (placement.pinned()) pinned.emplace(loop, bed.namespaceName, placement);
    auto run = std::make_shared<TunnelEcho>(loop.executor(), tunnel, *parseIPv4(network.ipAddress), *parseIPv4(bed.echoAddress),
                                            window, packets);
    const clockid_t engineClock = loopThreadClock(loop);
    const auto gatewayStart = gatewayCPUByProcess(bed.namespaceName);
    const double cpuStart = cpuSeconds(engineClock);
    run->start();
    Figures f;
    try {
        f = run->wait(10s);
    } catch (...) {
        tunnel->disconnect();
        throw;
    }
    f.clientCPU = cpuSeconds(engineClock) - cpuStart;
    f.gatewayCPU = tirko::testing::cpuSecondsBetween(gatewayStart, gatewayCPUByProcess(bed.namespaceName));
    if (dtls && !tunnel->dtlsAlive()) std::fprintf(stderr, "note: the DTLS channel went down during the run\n");
    tunnel->disconnect();
    return f;
}

}  // namespace tirko::bench
