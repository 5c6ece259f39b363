// Command runs through the gateway test bed with a forward under load (AnyConnect engine, DTLS up):
//
// - slow reader: curl fetches the bed's 64 MiB file through the forward at a limited rate (the
//   file's hash is checked); the figure is the run's peak resident memory over what the process
//   held before it (the kernel's high-water mark, reset before the run);
// - slow receiver: a client uploads a 16 MiB file through the forward to a server that reads it at
//   2 MB/s (the hash it answers with is checked); the same peak memory figure;
// - parallel downloads: N clients fetch a 16 MiB file at once through one forward of one run, next
//   to one client alone: the time until the last one is done, the slowest client, the datagrams
//   the host dropped at full UDP receive buffers and the segments the server sent again. Each
//   figure is the run of median time (of three by default), the modes interleaved.
//
// Needs root (the bed is ocserv in a network namespace). Uses a running bed when TIRKO_GATEWAY_BED
// points at one, else brings one up for the run and takes it down after.
//
//   tirko_forward_load_bench [reader's rate for curl, default 2M; 0: neither slow part]
//                            [parallel clients, default 20; 0: none] [runs of each mode, default 3]

#include "load_average.hpp"
#include "kit/bed/gateway_bed.hpp"
#include "kit/bed/gateway_tunnel_kit.hpp"
#include "model/address.hpp"
#include "scriptednet/scripted_runner.hpp"
#include "transfer_kit.hpp"
#include "tunnel_echo.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tirko;
using namespace tirko::bench;

constexpr uint16_t sourcePort = 9100;
constexpr uint16_t sinkPort = 9101;
constexpr uint16_t slowSinkPort = 9102;
constexpr uint64_t slowSinkRate = 2'000'000;
constexpr int fileMiB = 16;
constexpr double runLimit = 600;

// A field of /proc/net/snmp as the namespace sees it ("" for the process's own).
uint64_t snmpValue(const std::string& namespaceName, const std::string& protocol, const std::string& field) {
    const std::string text = shellOutput((namespaceName.empty() ? "" : "ip netns exec " + namespaceName + " ") +
                                         "cat /proc/net/snmp");
    std::istringstream in(text);
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind(protocol + ":", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == field) return std::strtoull(value.c_str(), nullptr, 10);
    }
    return 0;
}

// A "Vm..." line of /proc/self/status, in KiB.
uint64_t statusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    return 0;
}

struct SlowRead {
    bool whole = false;
    double seconds = 0;
    double baselineMiB = 0;
    double peakMiB = 0;
};

struct Parallel {
    int clients = 0;
    int whole = 0;
    double seconds = 0;  // until the last client is done
    double slowest = 0;
    uint64_t receiveBufferDrops = 0;
    uint64_t serverResends = 0;
    std::string problem;
};

class Bench {
public:
    Bench(tirko::testing::GatewayBedParams bed, std::string folder) : bed_(std::move(bed)), folder_(std::move(folder)) {}

    bool setUp() {
        std::filesystem::create_directories(folder_);
        writeTransferScripts(folder_);
        sha256_ = randomFile(file(), fileMiB);
        if (sha256_.empty()) return false;
        server_ = startTransferServer(bed_.namespaceName, folder_, sourcePort, sinkPort, slowSinkPort, slowSinkRate);
        return server_ > 0;
    }

    void tearDown() {
        stopTransferServer(server_);
        std::filesystem::remove_all(folder_);
    }

    SlowRead slowReader(const std::string& rate) {
        ScriptedRunner::Forward forward{*parseIPv4(bed_.httpAddress), static_cast<uint16_t>(bed_.httpPort), 0,
                                        "TARGET"};
        const std::string script = "curl -sS --max-time 500 --limit-rate " + rate + " http://$TARGET" +
                                   bed_.bigFile.path + " | sha256sum";
        SlowRead r;
        r.baselineMiB = statusKiB("VmRSS") / 1024.0;
        std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
        const auto start = Clock::now();
        auto result = run({forward}, script);
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.peakMiB = statusKiB("VmHWM") / 1024.0;
        r.whole = result.exitCode == 0 && result.standardOutput.rfind(bed_.bigFile.sha256, 0) == 0;
        if (!r.whole)
            std::fprintf(stderr, "slow reader failed (exit %d): %s\n", result.exitCode, result.standardError.c_str());
        return r;
    }

    SlowRead slowReceiver() {
        ScriptedRunner::Forward forward{*parseIPv4(bed_.httpAddress), slowSinkPort, 0, "TARGET"};
        const std::string script = "python3 " + folder_ + "/client.py up $TARGET_HOST $TARGET_PORT " + file();
        SlowRead r;
        r.baselineMiB = statusKiB("VmRSS") / 1024.0;
        std::ofstream("/proc/self/clear_refs") << "5";
        const auto start = Clock::now();
        auto result = run({forward}, script);
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.peakMiB = statusKiB("VmHWM") / 1024.0;
        std::istringstream out(result.standardOutput);
        uint64_t moved = 0;
        double seconds = 0;
        std::string digest;
        out >> moved >> seconds >> digest;
        r.whole = result.exitCode == 0 && moved == (uint64_t(fileMiB) << 20) && digest == sha256_;
        if (!r.whole)
            std::fprintf(stderr, "slow receiver failed (exit %d): %s%s\n", result.exitCode,
                         result.standardError.c_str(), result.standardOutput.c_str());
        return r;
    }

    Parallel parallel(int clients) {
        ScriptedRunner::Forward forward{*parseIPv4(bed_.httpAddress), sourcePort, 0, "TARGET"};
        const std::string script = "s=$(date +%s.%N); for i in $(seq " + std::to_string(clients) + "); do python3 " +
                                   folder_ + "/client.py down $TARGET_HOST $TARGET_PORT " + file() +
                                   " & done; wait; e=$(date +%s.%N); echo total $s $e";
        const uint64_t drops = snmpValue("", "Udp", "RcvbufErrors");
        const uint64_t resends = snmpValue(bed_.namespaceName, "Tcp", "RetransSegs");
        auto result = run({forward}, script);
        Parallel p;
        p.clients = clients;
        p.receiveBufferDrops = snmpValue("", "Udp", "RcvbufErrors") - drops;
        p.serverResends = snmpValue(bed_.namespaceName, "Tcp", "RetransSegs") - resends;
        std::istringstream out(result.standardOutput);
        std::string line;
        while (std::getline(out, line)) {
            std::istringstream fields(line);
            std::string first;
            fields >> first;
            if (first == "total") {
                double s = 0, e = 0;
                fields >> s >> e;
                p.seconds = e - s;
                continue;
            }
            double seconds = 0;
            std::string digest;
            fields >> seconds >> digest;
            if (std::strtoull(first.c_str(), nullptr, 10) == (uint64_t(fileMiB) << 20) && digest == sha256_) {
                ++p.whole;
                p.slowest = std::max(p.slowest, seconds);
            }
        }
        if (p.whole != clients) {
            p.problem = std::to_string(p.whole) + " of " + std::to_string(clients) + " whole, exit " +
                        std::to_string(result.exitCode) + ": " + result.standardError + "\n" + result.standardOutput;
            // At once: a long series of runs may not get to its end.
            std::fprintf(stderr, "downloads failed: %s\n", p.problem.c_str());
        }
        return p;
    }

private:
    std::string file() const { return folder_ + "/" + std::to_string(fileMiB) + ".bin"; }

    ScriptedRunner::Result run(std::vector<ScriptedRunner::Forward> forwards, const std::string& script) {
        ScriptedRunnerOptions options;
        options.makeBackend = [this](ProviderType) { return tirko::testing::bedEngine(bed_, true); };
        return ScriptedRunner::runFuture(tirko::testing::bedCertificateProfile(bed_), std::move(forwards),
                                         {"/bin/sh", "-c", script}, runLimit, options)
            .get();
    }

    tirko::testing::GatewayBedParams bed_;
    std::string folder_;
    std::string sha256_;
    pid_t server_ = -1;
};

Parallel median(std::vector<Parallel> runs) {
    std::sort(runs.begin(), runs.end(), [](const Parallel& a, const Parallel& b) {
        if ((a.whole == a.clients) != (b.whole == b.clients)) return a.whole == a.clients;
        return a.seconds < b.seconds;
    });
    return runs[runs.size() / 2];
}

void printParallel(const char* label, const Parallel& p) {
    const double megabytes = double(p.whole) * (uint64_t(fileMiB) << 20) / 1e6;
    std::printf("%-22s %8.1f s %9.1f MB/s %9.1f s %12llu %12llu%s\n", label, p.seconds,
                p.seconds > 0 ? megabytes / p.seconds : 0, p.slowest,
                static_cast<unsigned long long>(p.receiveBufferDrops), static_cast<unsigned long long>(p.serverResends),
                p.whole == p.clients ? "" : "  (NOT WHOLE)");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string rate = argc > 1 ? argv[1] : "2M";
    const int clients = argc > 2 ? std::atoi(argv[2]) : 20;
    const int repeats = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
    spdlog::set_level(spdlog::level::warn);
    setenv("TIRKO_LOG_LEVEL", "warn", 1);

    return onGatewayBed([&](const tirko::testing::GatewayBedParams& bed) {
        int status = 0;
        Bench bench(bed, std::string(TIRKO_BENCH_BUILD_DIR) + "/forward-load-bench-" + std::to_string(getpid()));
        if (!bench.setUp()) {
            std::fprintf(stderr, "could not set the transfers up\n");
            status = 1;
        } else try {
            std::printf("load average at the start: %s\n", loadAverage().c_str());
            // First, while the process has not yet held the transfers' buffers.
            if (rate != "0") {
                const auto slow = bench.slowReader(rate);
                std::printf("slow reader (curl --limit-rate %s, %llu MiB): %s in %.1f s, resident %.1f MiB before, "
                            "peak %.1f MiB (+%.1f MiB)\n",
                            rate.c_str(), static_cast<unsigned long long>(bed.bigFile.size >> 20),
                            slow.whole ? "whole" : "NOT WHOLE", slow.seconds, slow.baselineMiB, slow.peakMiB,
                            slow.peakMiB - slow.baselineMiB);
                if (!slow.whole) status = 1;
                const auto upload = bench.slowReceiver();
                std::printf("slow receiver (upload of %d MiB, server reads %.1f MB/s): %s in %.1f s, resident %.1f "
                            "MiB before, peak %.1f MiB (+%.1f MiB)\n",
                            fileMiB, slowSinkRate / 1e6, upload.whole ? "whole" : "NOT WHOLE", upload.seconds,
                            upload.baselineMiB, upload.peakMiB, upload.peakMiB - upload.baselineMiB);
                if (!upload.whole) status = 1;
                std::fflush(stdout);
            }

            std::vector<Parallel> ones, many;
            for (int i = 0; i < repeats && clients > 0; ++i) {
                ones.push_back(bench.parallel(1));
                many.push_back(bench.parallel(clients));
            }
            if (clients > 0) {
                std::printf("\n%d MiB downloads through one forward, median of %d runs\n", fileMiB, repeats);
                std::printf("%-22s %10s %14s %11s %12s %12s\n", "", "all done", "together", "slowest", "UDP drops",
                            "resent segs");
                printParallel("1 download", median(ones));
                printParallel((std::to_string(clients) + " downloads at once").c_str(), median(many));
            }
            std::printf("load average at the end: %s\n", loadAverage().c_str());
            for (const auto& runs : {ones, many})
                for (const auto& p : runs)
                    if (!p.problem.empty()) status = 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "benchmark failed: %s\n", e.what());
            status = 1;
        }
        bench.tearDown();
        return status;
    });
}
