// Downloads through a command run, next to what the tunnel carries and what the kernel does, all in
// one run so the ratios hold on a shared machine:
//
// - runner, DTLS up and runner, TLS only: the product's runner over the AnyConnect engine signs in
//   to the gateway test bed and runs curl, which fetches the bed's 64 MiB file through a loopback
//   forward (curl's own figure of the transfer, sign-in excluded; the file's hash is checked);
// - tunnel, DTLS up and tunnel, TLS only: the tunnel's raw packet throughput (1400-byte ICMP echoes,
//   32 in flight), counted one way;
// - kernel TCP: curl in the gateway's own namespace fetching the same file from the inner network.
//
// Needs root (the bed is ocserv in a network namespace). Uses a running bed when
// TIRKO_GATEWAY_BED points at one, else brings one up for the run and takes it down after.
//
//   tirko_scripted_run_bench [packets per tunnel run, default 20000]

#include "kit/bed/gateway_bed.hpp"
#include "kit/bed/gateway_tunnel_kit.hpp"
#include "scriptednet/scripted_runner.hpp"
#include "tunnel_echo.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

using namespace tirko;
using namespace tirko::bench;

constexpr Window window{32};

struct Download {
    double bytesPerSecond = 0;
    double runSeconds = 0;  // the whole run, sign-in and teardown included
    bool whole = false;
};

double megabytes(double bytes) { return bytes / 1e6; }

// curl's "<bytes/s> <sha256>" of the big file through a forward of a command run.
Download throughRunner(const tirko::testing::GatewayBedParams& bed, bool dtls) {
    ScriptedRunnerOptions options;
    options.makeBackend = [bed, dtls](ProviderType) { return tirko::testing::bedEngine(bed, dtls); };
    ScriptedRunner::Forward forward{*parseIPv4(bed.httpAddress), static_cast<uint16_t>(bed.httpPort), 0, "TARGET"};
    const std::string script = "curl -sS --max-time 120 -w '%{speed_download}\\n' -o \"$TMPFILE\" http://$TARGET" +
                               bed.bigFile.path + " && sha256sum \"$TMPFILE\"; rm -f \"$TMPFILE\"";
    const std::string tmp = "/tmp/tirko-scripted-run-bench-" + std::to_string(getpid());
    setenv("TMPFILE", tmp.c_str(), 1);
    const auto start = Clock::now();
    auto result = ScriptedRunner::runFuture(tirko::testing::bedCertificateProfile(bed), {forward}, {"/bin/sh", "-c", script},
                                            180, options)
                      .get();
    Download d;
    d.runSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::istringstream out(result.standardOutput);
    std::string hash;
    out >> d.bytesPerSecond >> hash;
    d.whole = result.exitCode == 0 && hash == bed.bigFile.sha256;
    if (!d.whole) std::fprintf(stderr, "runner download failed (exit %d): %s\n", result.exitCode, result.standardError.c_str());
    return d;
}

double kernelDownload(const tirko::testing::GatewayBedParams& bed) {
    const std::string command = "ip netns exec " + bed.namespaceName +
                                " curl -sS --max-time 120 -o /dev/null -w '%{speed_download}' http://" +
                                bed.httpAddress + bed.bigFile.path;
    FILE* pipe = popen(command.c_str(), "r");
    double speed = 0;
    if (!pipe || std::fscanf(pipe, "%lf", &speed) != 1) speed = 0;
    if (pipe) pclose(pipe);
    return speed;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t packets = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    spdlog::set_level(spdlog::level::warn);
    setenv("TIRKO_LOG_LEVEL", "warn", 1);

    return onGatewayBed([&](const tirko::testing::GatewayBedParams& bed) {
        int status = 0;
        const auto runnerDTLS = throughRunner(bed, true);
        const auto runnerTLS = throughRunner(bed, false);
        runtime::EngineLoop loop;
        const auto tunnelDTLS = throughTunnel(loop, bed, true, packets, window);
        const auto tunnelTLS = throughTunnel(loop, bed, false, packets, window);
        const double kernel = kernelDownload(bed);
        const double rawDTLS = tunnelDTLS.pps() * packetSize, rawTLS = tunnelTLS.pps() * packetSize;

        std::printf("%llu MiB file; tunnel runs of %zu packets of %zu bytes, %zu in flight\n",
                    static_cast<unsigned long long>(bed.bigFile.size >> 20), packets, packetSize, window.size);
        std::printf("%-24s %10s  %s\n", "", "MB/s", "");
        std::printf("%-24s %10.1f  whole run %.1f s%s\n", "runner, DTLS up", megabytes(runnerDTLS.bytesPerSecond),
                    runnerDTLS.runSeconds, runnerDTLS.whole ? "" : "  (NOT WHOLE)");
        std::printf("%-24s %10.1f  whole run %.1f s%s\n", "runner, TLS only", megabytes(runnerTLS.bytesPerSecond),
                    runnerTLS.runSeconds, runnerTLS.whole ? "" : "  (NOT WHOLE)");
        std::printf("%-24s %10.1f  %zu/%zu packets back\n", "tunnel, DTLS up", megabytes(rawDTLS),
                    tunnelDTLS.received, tunnelDTLS.sent);
        std::printf("%-24s %10.1f  %zu/%zu packets back\n", "tunnel, TLS only", megabytes(rawTLS),
                    tunnelTLS.received, tunnelTLS.sent);
        std::printf("%-24s %10.1f\n", "kernel TCP in the bed", megabytes(kernel));
        std::printf("runner / tunnel:      DTLS %.2f x, TLS %.2f x\n", runnerDTLS.bytesPerSecond / rawDTLS,
                    runnerTLS.bytesPerSecond / rawTLS);
        std::printf("runner / kernel TCP:  DTLS %.2f x, TLS %.2f x\n", runnerDTLS.bytesPerSecond / kernel,
                    runnerTLS.bytesPerSecond / kernel);
        if (!runnerDTLS.whole || !runnerTLS.whole) status = 1;
        return status;
    });
}
