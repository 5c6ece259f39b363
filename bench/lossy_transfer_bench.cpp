// Transfers through a command run over a lossy path, next to the kernel's TCP over the same path.
//
// The gateway test bed's link between the host and the gateway drops a share of the packets at
// random in both directions (nftables numgen rules where they arrive, in the gateway's namespace
// and in the host's): the DTLS datagrams that carry the tunnel and the TLS channel it falls back to
// (a run whose DTLS gave up would otherwise cross a clean path), and the kernel's TCP segments to
// the same server. The server
// runs in the gateway's namespace: it sends a file on request, or takes a stream and answers with
// its SHA-256. For each loss rate, size and direction:
//
// - runner: one command run of the product (AnyConnect engine, DTLS up, the command's limit of
//   90 s as the run sheet gives it) whose command fetches or sends the file through its forward;
// - kernel TCP through the tunnel: the same client in a network namespace of the bench's own whose
//   one route is a TUN link, which the same engine (a fresh connection each time, the transfer
//   starting once its DTLS is up) carries to the gateway as the runner's stack is carried: the
//   kernel's TCP in our stack's place, so the ratio to it is what our TCP costs;
// - kernel TCP straight: the same client on the host, straight to the gateway over the same link,
//   with the same segment size and one segment a packet (no GSO), so that a loss costs it what it
//   costs us. It crosses no tunnel, so it also bears what the tunnel itself costs.
//
// The server's host keeps its TCP metrics between runs, as a real one does (the kernel caches a
// reordering estimate per address, which changes how it recovers from loss); they are listed at
// the end. Then, without loss, the link goes dark for 30 s halfway through a 64 MiB download and
// upload, once each way.
//
// Each transfer is checked by its SHA-256; each figure is the median of five runs (interleaved), and
// each row ends with the load average. Under each row come its runs one by one, each with the load
// average (/proc/loadavg, one minute) as it ended. A run over three times its cell's median, or one
// that failed, is followed by what the engine logged during it (its DTLS coming up, falling back or
// starting again) and what the gateway logged meanwhile. Needs root (the bed is ocserv in a network
// namespace). Uses a running bed when TIRKO_GATEWAY_BED points at one, else brings one up for the run.
//
//   tirko_lossy_transfer_bench [loss rates in percent, default 0 0.1 0.5 1 5]
//   tirko_lossy_transfer_bench --spread [runs, default 50]
//   tirko_lossy_transfer_bench --end [runs a cell, default 12] [loss rates, default 0 1 5]
//
// --spread runs only the table's 64 MiB download at 5 % loss through a command run, that many times
// in a row: every run's time and load average, the median, and how many runs took over three times
// the median (a failed run counts among them), each of those with its log, and one run at the
// median with its log to compare.
//
// --end times the end of a command run: from the command's exit to the run's outcome, for a command
// that leaves nothing in flight (a whole 1 MiB download), one that leaves the server's data in
// flight towards it (out after 1 MiB of the 64 MiB file) and one whose upload's tail is still on its
// way (1 MiB written, out at once). Each cell gives the median, least, most, the spread (the middle
// half's width) and the runs over 1 s; under it every run with the steps of its end as the runner
// and the engine logged them. TIRKO_LOSSY_END_DTLS=0 runs them over the TLS channel alone.
//
// To look closer at one cell: TIRKO_LOSSY_REPEATS (default 5) runs each figure that many times,
// TIRKO_LOSSY_ONLY=download or upload keeps one direction, TIRKO_LOSSY_OUTAGES=0 leaves out the
// outages. TIRKO_LOSSY_CONGESTION=cubic (or another of the kernel's) sets the congestion control of
// every kernel sender for the run: the host's client, the server and the tunnel's client, each on its
// own sockets, so the machine's default stays as it is; the table's first line names what they use.

#include "load_average.hpp"
#include "anyconnect/cstp_tunnel_backend.hpp"
#include "kit/bed/gateway_bed.hpp"
#include "kit/bed/gateway_tunnel_kit.hpp"
#include "model/address.hpp"
#include "scriptednet/scripted_runner.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "transfer_kit.hpp"
#include "tunnel_echo.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tirko;
using namespace tirko::bench;

constexpr uint16_t sourcePort = 9100;  // sends the file it is asked for, then closes
constexpr uint16_t sinkPort = 9101;    // reads to the end, answers with the SHA-256 and closes
constexpr double runLimit = 90;        // what the run sheet gives a command
const int repeats = [] {  // each figure is the median of these
    const char* text = std::getenv("TIRKO_LOSSY_REPEATS");
    return text ? std::max(1, std::atoi(text)) : 5;
}();
constexpr int outageSeconds = 30;
constexpr int outageMiB = 64;

// How a command ends in the end-of-run rows: with nothing owed either way (a whole download whose
// client closed), leaving the server's data in flight towards it, or with its own upload's tail
// still on the way.
enum class Ending { settled, downloadCut, uploadTail };

const char* endingName(Ending ending) {
    switch (ending) {
        case Ending::settled: return "nothing in flight";
        case Ending::downloadCut: return "download cut";
        case Ending::uploadTail: return "upload tail";
    }
    return "";
}

struct EndOfRun {
    double seconds = -1;  // from the command's exit to the run's outcome; < 0 when not measured
    std::string problem;
    std::string load;
    std::vector<std::string> steps;  // the end's steps as logged
};

struct Transfer {
    double seconds = 0;
    bool whole = false;
    bool limitReached = false;
    std::string problem;
    std::string load;              // the one-minute load average as the run ended
    std::vector<std::string> log;  // what the engines and the gateway logged during the run
    double megabytesPerSecond(uint64_t size) const { return whole ? size / 1e6 / seconds : 0; }
};

Transfer judge(const std::string& output, uint64_t size, const std::string& sha256) {
    Transfer t;
    std::istringstream in(output);
    uint64_t bytes = 0;
    std::string digest;
    in >> bytes >> t.seconds >> digest;
    t.whole = bytes == size && digest == sha256;
    if (!t.whole) t.problem = output.empty() ? "no output" : output;
    return t;
}

// A value of the bed's state file.
std::string bedValue(const std::string& key) {
    std::ifstream in(std::string(std::getenv("TIRKO_GATEWAY_BED")) + "/bed.env");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

using tirko::bench::loadAverage;

// What the engines (in this process) and the bed's gateway log during one transfer, so that a slow
// run can say what its tunnel did. Only the last lines of each are kept.
class RunLog {
public:
    explicit RunLog(std::string gatewayLog) : gatewayLog_(std::move(gatewayLog)), sink_(std::make_shared<Sink>()) {
        sink_->set_level(spdlog::level::debug);
        log::addSink(sink_);
    }
    ~RunLog() { log::removeSink(sink_); }
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    void start() {
        sink_->restart();
        gatewayOffset_ = gatewayLogSize();
    }

    // The engine's lines since start(), stamped with the seconds since then, then the gateway's about
    // its signed-in sessions (its tunnel, DTLS, dead-peer checks and ends, not the sign-in).
    std::vector<std::string> take() {
        auto lines = sink_->take();
        std::ifstream in(gatewayLog_);
        in.seekg(static_cast<std::streamoff>(gatewayOffset_));
        std::deque<std::string> gateway;
        for (std::string line; std::getline(in, line);) {
            const bool session = line.find("worker[") != std::string::npos || line.find("main[") != std::string::npos;
            if (!session || line.find("HTTP processing") != std::string::npos) continue;
            gateway.push_back("gateway: " + text::trimWhitespaceAndNewlines(line));
            if (gateway.size() > kept) gateway.pop_front();
        }
        lines.insert(lines.end(), gateway.begin(), gateway.end());
        return lines;
    }

private:
    static constexpr size_t kept = 150;

    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        void restart() {
            std::lock_guard lock(mutex_);
            lines_.clear();
            start_ = std::chrono::system_clock::now();
        }
        std::vector<std::string> take() {
            std::lock_guard lock(mutex_);
            std::vector<std::string> lines(lines_.begin(), lines_.end());
            lines_.clear();
            return lines;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string_view name(msg.logger_name.data(), msg.logger_name.size());
            if (auto dot = name.find("tirko."); dot != std::string_view::npos) name.remove_prefix(dot + 6);
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%+8.3f s ", std::chrono::duration<double>(msg.time - start_).count());
            const auto level = spdlog::level::to_string_view(msg.level);
            lines_.push_back(stamp + ("[" + std::string(name) + "] ") + std::string(level.data(), level.size()) +
                             ": " + std::string(msg.payload.data(), msg.payload.size()));
            if (lines_.size() > kept) lines_.pop_front();
        }
        void flush_() override {}

    private:
        std::deque<std::string> lines_;
        std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
    };

    uint64_t gatewayLogSize() const {
        std::error_code error;
        const auto size = std::filesystem::file_size(gatewayLog_, error);
        return error ? 0 : size;
    }

    std::string gatewayLog_;
    std::shared_ptr<Sink> sink_;
    uint64_t gatewayOffset_ = 0;
};

// A TUN link in a namespace of its own, whose packets an engine's tunnel carries: the kernel's TCP
// there crosses the same tunnel as the runner's stack does.
class KernelTunnel {
public:
    KernelTunnel(std::string namespaceName, runtime::EngineLoop& loop) : namespace_(std::move(namespaceName)), loop_(loop) {}
    ~KernelTunnel() { close(); }

    bool open() {
        fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ifreq request{};
        std::strncpy(request.ifr_name, link, IFNAMSIZ - 1);
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (fd_ < 0 || ::ioctl(fd_, TUNSETIFF, &request) != 0) {
            std::perror("cannot make the TUN link");
            return false;
        }
        return shell("ip netns add " + namespace_) &&
               shell(std::string("ip link set dev ") + link + " netns " + namespace_) &&
               shell("ip -n " + namespace_ + " link set dev lo up");
    }

    void close() {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
        shell("ip netns delete " + namespace_ + " 2>/dev/null");
    }

    // Connects `engine` with `config`, gives the link the tunnel's address, MTU and a route to
    // `destination`, and carries packets both ways until `end`.
    void connect(std::shared_ptr<SSLVPNFamilyTunnel> engine, SharedTunnelConfig config, const std::string& destination) {
        engine_ = std::move(engine);
        const auto network = tirko::testing::runAwait(loop_.executor(), engine_->connect(std::move(config)));
        const std::string dev = std::string(" dev ") + link;
        if (!shell("ip -n " + namespace_ + " addr flush" + dev) ||
            !shell("ip -n " + namespace_ + " addr add " + network.ipAddress + "/32" + dev) ||
            !shell("ip -n " + namespace_ + " link set" + dev + " mtu " + std::to_string(network.mtu) + " up") ||
            !shell("ip -n " + namespace_ + " route replace " + destination + "/32" + dev))
            throw std::runtime_error("cannot set the TUN link up");
        running_ = std::make_shared<std::atomic<bool>>(true);
        descriptor_ = std::make_shared<asio::posix::stream_descriptor>(loop_.executor(), ::dup(fd_));
        asio::co_spawn(loop_.executor(), toGateway(engine_, descriptor_, running_), asio::detached);
        asio::co_spawn(loop_.executor(), fromGateway(engine_, fd_, running_), asio::detached);
    }

    // Whether the engine's DTLS came up within `limit`. Until it does (and for good, should its
    // handshake fail on the lossy link) the engine carries packets on its TLS channel, whose own
    // TCP repairs the loss out of the inner TCP's sight.
    bool waitForDTLS(std::chrono::seconds limit) const {
        auto backend = std::dynamic_pointer_cast<CSTPTunnelBackend>(engine_);
        auto inner = backend ? backend->inner() : nullptr;
        const auto deadline = Clock::now() + limit;
        while (inner && !inner->dtlsAlive() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return inner && inner->dtlsAlive();
    }

    // Also after a connect that failed part way: the pumps and their descriptor may not exist yet.
    void end() {
        if (!engine_) return;
        if (running_) running_->store(false);
        if (descriptor_) asio::post(loop_.executor(), [descriptor = descriptor_] { descriptor->close(); });
        engine_->disconnect();
        engine_.reset();
        descriptor_.reset();
        running_.reset();
    }

    std::string exec() const { return "ip netns exec " + namespace_ + " "; }

private:
    static constexpr const char* link = "tirkobenchtun";

    static asio::awaitable<void> toGateway(std::shared_ptr<SSLVPNFamilyTunnel> engine,
                                           std::shared_ptr<asio::posix::stream_descriptor> descriptor,
                                           std::shared_ptr<std::atomic<bool>> running) {
        std::array<uint8_t, 65536> buffer{};
        try {
            while (*running) {
                co_await descriptor->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
                ssize_t n;
                while (*running && (n = ::read(descriptor->native_handle(), buffer.data(), buffer.size())) > 0)
                    co_await engine->writePacket(Bytes(buffer.begin(), buffer.begin() + n));
            }
        } catch (const std::exception&) {
        }
    }

    static asio::awaitable<void> fromGateway(std::shared_ptr<SSLVPNFamilyTunnel> engine, int fd,
                                             std::shared_ptr<std::atomic<bool>> running) {
        try {
            while (*running) {
                auto packet = co_await engine->readPacket();
                if (packet && *running) (void)!::write(fd, packet->data(), packet->size());
            }
        } catch (const std::exception&) {
        }
    }

    std::string namespace_;
    runtime::EngineLoop& loop_;
    int fd_ = -1;
    std::shared_ptr<SSLVPNFamilyTunnel> engine_;
    std::shared_ptr<asio::posix::stream_descriptor> descriptor_;
    std::shared_ptr<std::atomic<bool>> running_;
};

class Bench {
public:
    Bench(tirko::testing::GatewayBedParams bed, std::string folder)
        : bed_(std::move(bed)), folder_(std::move(folder)) {
        gatewayLink_ = "tirkogw" + bedValue("slot") + "g";
        hostLink_ = bedValue("host_link");
    }

    bool setUp() {
        std::filesystem::create_directories(folder_);
        writeTransferScripts(folder_);
        for (int mib : {1, 16, 64}) {
            sha256_[mib] = randomFile(folder_ + "/" + std::to_string(mib) + ".bin", mib);
            if (sha256_[mib].empty()) return false;
        }
        // One segment a packet on the kernel's path, as on ours.
        if (!shell("ip link set dev " + hostLink_ + " gso_max_segs 1") ||
            !shell("ip -n " + bed_.namespaceName + " link set dev " + gatewayLink_ + " gso_max_segs 1") ||
            !shell("ip netns exec " + bed_.namespaceName + " sysctl -qw net.ipv4.tcp_no_metrics_save=0"))
            return false;
        writeOutageScript();
        server_ = startTransferServer(bed_.namespaceName, folder_, sourcePort, sinkPort);
        if (server_ <= 0 || !kernelTunnel_.open()) return false;
        if (const char* wanted = std::getenv("TIRKO_LOSSY_CONGESTION"); wanted && *wanted) {
            // A name the kernel does not know fails here, before any transfer does.
            const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool known =
                probe >= 0 && ::setsockopt(probe, IPPROTO_TCP, TCP_CONGESTION, wanted, socklen_t(std::strlen(wanted))) == 0;
            const int error = errno;
            if (probe >= 0) ::close(probe);
            if (!known) {
                std::fprintf(stderr, "TIRKO_LOSSY_CONGESTION=%s: %s (this kernel has: %s)\n", wanted, std::strerror(error),
                             text::trimWhitespaceAndNewlines(
                                 shellOutput("sysctl -n net.ipv4.tcp_available_congestion_control")).c_str());
                return false;
            }
            // The transfer scripts set it on each socket of theirs (bench/transfer_kit.hpp).
            setenv("TRANSFER_CONGESTION", wanted, 1);
            congestion_ = wanted;
        }
        return true;
    }

    // Where a kernel's TCP sends in the bench (the host's client, the server in the gateway's
    // namespace, the client in the tunnel's), and the prefix that runs a command there.
    std::vector<std::pair<std::string, std::string>> senders() const {
        return {{"host", ""}, {"gateway", "ip netns exec " + bed_.namespaceName + " "}, {"tunnel", kernelTunnel_.exec()}};
    }

    static std::string congestion(const std::string& prefix) {
        return text::trimWhitespaceAndNewlines(shellOutput(prefix + "sysctl -n net.ipv4.tcp_congestion_control"));
    }

    // The congestion control of each kernel sender: the kernel's loss response is its own, and a
    // model-based one (bbr) does not take random loss for congestion as RFC 5681's must.
    std::string congestionControls() const {
        if (!congestion_.empty()) return congestion_ + " on every sender's sockets (TIRKO_LOSSY_CONGESTION)";
        std::string text;
        for (const auto& [place, prefix] : senders()) text += (text.empty() ? "" : ", ") + place + " " + congestion(prefix);
        return text;
    }

    void tearDown() {
        setLoss(0);
        waitForLight();
        kernelTunnel_.close();
        stopTransferServer(server_);
        shell("ip link set dev " + hostLink_ + " gso_max_segs 65535 2>/dev/null");
        shell("ip -n " + bed_.namespaceName + " link set dev " + gatewayLink_ + " gso_max_segs 65535 2>/dev/null");
        std::filesystem::remove_all(folder_);
    }

    // Drops `percent` of the DTLS datagrams and of the kernel's TCP segments to and from the
    // server, each way. Both drops are on arrival (into the gateway's namespace, and back into the
    // host's): a drop on the way out would fail the sender's own send, which ends a DTLS session.
    bool setLoss(double percent) {
        shell("ip netns exec " + bed_.namespaceName + " nft delete table inet tirko_bench_loss 2>/dev/null");
        shell("nft delete table inet tirko_bench_loss 2>/dev/null");
        if (percent <= 0) return true;
        const auto below = std::to_string(static_cast<int>(percent * 1000 + 0.5));  // of 100000
        const std::string dtls = std::to_string(bed_.port);
        const std::string server = "{ " + std::to_string(sourcePort) + ", " + std::to_string(sinkPort) + " }";
        const std::string drop = " numgen random mod 100000 < " + below + " drop\n";
        auto table = [&](const std::string& link, const std::string& side) {
            const std::string in = "    iifname \"" + link + "\" ";
            return "table inet tirko_bench_loss {\n"
                   "  chain in {\n    type filter hook prerouting priority -300;\n" +
                   in + "udp " + side + " " + dtls + drop + in + "tcp " + side + " " + dtls + drop + in + "tcp " +
                   side + " " + server + drop + "  }\n}\n";
        };
        return shell("ip netns exec " + bed_.namespaceName + " nft -f - <<'EOF'\n" + table(gatewayLink_, "dport") +
                     "EOF") &&
               shell("nft -f - <<'EOF'\n" + table(hostLink_, "sport") + "EOF");
    }

    // The TCP metrics the server's host keeps, one line per address.
    std::string serverMetrics() const { return shellOutput("ip -n " + bed_.namespaceName + " tcp_metrics show"); }

    // One command run of `ending` kind, timed from the command's exit (the time its last step
    // prints) to the run's outcome; with the steps of the end as the runner and the engine logged them.
    EndOfRun endOfRun(Ending ending) {
        log_.start();
        ScriptedRunnerOptions options;
        const char* dtls = std::getenv("TIRKO_LOSSY_END_DTLS");
        const bool overDTLS = !dtls || std::string(dtls) != "0";
        options.makeBackend = [this, overDTLS](ProviderType) { return tirko::testing::bedEngine(bed_, overDTLS); };
        const bool upload = ending == Ending::uploadTail;
        ScriptedRunner::Forward forward{*parseIPv4(bed_.httpAddress), upload ? sinkPort : sourcePort, 0, "TARGET"};
        std::string script;
        switch (ending) {
            case Ending::settled:  // a whole download, the client's close the only thing owed
                script = "python3 " + folder_ + "/client.py down $TARGET_HOST $TARGET_PORT " + folder_ + "/1.bin";
                break;
            case Ending::downloadCut:  // 1 MiB of the 64 MiB file, then out while the server still sends
                script = "python3 -c \"import socket; s = socket.create_connection(('$TARGET_HOST', $TARGET_PORT)); "
                         "s.sendall(b'64.bin\\n'); n = 0\nwhile n < 1 << 20: n += len(s.recv(1 << 16))\"";
                break;
            case Ending::uploadTail:  // 1 MiB written, out before the server has it all
                script = "python3 -c \"import socket; s = socket.create_connection(('$TARGET_HOST', $TARGET_PORT)); "
                         "s.sendall(open('" + folder_ + "/1.bin', 'rb').read())\"";
                break;
        }
        script += " >/dev/null; date +%s.%N";
        EndOfRun end;
        try {
            auto result = ScriptedRunner::runFuture(tirko::testing::bedCertificateProfile(bed_), {forward},
                                                    {"/bin/sh", "-c", script}, runLimit, options)
                              .get();
            const double now =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            const double exited = std::strtod(result.standardOutput.c_str(), nullptr);
            if (exited > 0) end.seconds = now - exited;
            else end.problem = "no time from the command: " + result.standardOutput + result.standardError;
        } catch (const std::exception& e) {
            end.problem = e.what();
        }
        for (const auto& line : log_.take()) {
            // "+  1.234 s [Runner] debug: end +12 ms: ..." and the engine's closing lines.
            if (line.find("debug: end") != std::string::npos || line.find("debug: closing:") != std::string::npos ||
                line.find("debug: disconnect:") != std::string::npos)
                end.steps.push_back(line.substr(line.find("] ") + 2));
        }
        end.load = loadAverage(1);
        return end;
    }

    // With `outage`, the link goes dark for outageSeconds once half the file has moved.
    Transfer throughRunner(bool download, int mib, bool outage = false) {
        log_.start();
        ScriptedRunnerOptions options;
        options.makeBackend = [this](ProviderType) { return tirko::testing::bedEngine(bed_, true); };
        ScriptedRunner::Forward forward{*parseIPv4(bed_.httpAddress), download ? sourcePort : sinkPort, 0, "TARGET"};
        const std::string script = outagePrefix(outage, mib) + "python3 " + folder_ + "/client.py " +
                                   (download ? "down" : "up") + " $TARGET_HOST $TARGET_PORT " + folder_ + "/" +
                                   std::to_string(mib) + ".bin";
        const auto start = Clock::now();
        Transfer t;
        try {
            auto result = ScriptedRunner::runFuture(tirko::testing::bedCertificateProfile(bed_), {forward},
                                                    {"/bin/sh", "-c", script}, runLimit, options)
                              .get();
            t = judge(result.standardOutput, uint64_t(mib) << 20, sha256_[mib]);
            if (!t.whole) t.problem += " (exit " + std::to_string(result.exitCode) + ") " + result.standardError;
        } catch (const std::exception& e) {
            t.problem = e.what();
        }
        t.limitReached = std::chrono::duration<double>(Clock::now() - start).count() >= runLimit;
        waitForLight();
        return finished(std::move(t));
    }

    Transfer throughKernel(bool download, int mib, bool outage = false) {
        log_.start();
        return finished(kernelClient(outagePrefix(outage, mib), bed_.host, download, mib));
    }

    // On DTLS, as the runner's stack is: a connection whose DTLS is not up in 10 s is made again.
    Transfer throughKernelTunnel(bool download, int mib, bool outage = false) {
        log_.start();
        for (int attempt = 1;; ++attempt) {
            try {
                kernelTunnel_.connect(tirko::testing::bedEngine(bed_, true),
                                      sharedTunnelConfig(tirko::testing::bedCertificateProfile(bed_)),
                                      bed_.httpAddress);
                if (kernelTunnel_.waitForDTLS(std::chrono::seconds(10))) break;
                kernelTunnel_.end();
                if (attempt == 3) throw std::runtime_error("DTLS did not come up in three connections");
            } catch (const std::exception& e) {
                kernelTunnel_.end();
                Transfer t;
                t.problem = e.what();
                return finished(std::move(t));
            }
        }
        auto t = kernelClient(outagePrefix(outage, mib) + kernelTunnel_.exec(), bed_.httpAddress, download, mib);
        kernelTunnel_.end();
        return finished(std::move(t));
    }

private:
    Transfer finished(Transfer t) {
        t.log = log_.take();
        t.load = loadAverage(1);
        return t;
    }

    // The transfer client under the run's limit, with the kernel's TCP, through `prefix`.
    Transfer kernelClient(const std::string& prefix, const std::string& host, bool download, int mib) {
        const std::string command = prefix + "timeout " + std::to_string(static_cast<int>(runLimit)) + " python3 " +
                                    folder_ + "/client.py " + (download ? "down " : "up ") + host + " " +
                                    std::to_string(download ? sourcePort : sinkPort) + " " + folder_ + "/" +
                                    std::to_string(mib) + ".bin 1380";
        const auto start = Clock::now();
        auto t = judge(shellOutput(command), uint64_t(mib) << 20, sha256_[mib]);
        t.limitReached = std::chrono::duration<double>(Clock::now() - start).count() >= runLimit;
        waitForLight();
        return t;
    }

    std::string outagePrefix(bool outage, int mib) const {
        if (!outage) return "";
        return "OUTAGE_AT=" + std::to_string((uint64_t(mib) << 20) / 2) + " OUTAGE_COMMAND=" + folder_ + "/outage.sh ";
    }

    // Everything arriving over the link is dropped on both ends for outageSeconds: the tunnel's
    // datagrams and TLS, and the kernel's TCP. The marker file lives as long as the outage. The
    // client may start it from another namespace: the host's rule goes into the bench's own.
    void writeOutageScript() const {
        const std::string host = "nsenter --net=/proc/" + std::to_string(getpid()) + "/ns/net ";
        auto table = [](const std::string& link) {
            return "table inet tirko_bench_outage {\n  chain in {\n    type filter hook prerouting priority -310;\n"
                   "    iifname \"" + link + "\" drop\n  }\n}\n";
        };
        std::ofstream(folder_ + "/outage.sh")
            << "#!/bin/sh\ntouch " << folder_ << "/outage.on\n"
            << "ip netns exec " << bed_.namespaceName << " nft -f - <<'EOF'\n" << table(gatewayLink_) << "EOF\n"
            << host << "nft -f - <<'EOF'\n" << table(hostLink_) << "EOF\n"
            << "sleep " << outageSeconds << "\n"
            << "ip netns exec " << bed_.namespaceName << " nft delete table inet tirko_bench_outage\n"
            << host << "nft delete table inet tirko_bench_outage\n"
            << "rm -f " << folder_ << "/outage.on\n";
        std::filesystem::permissions(folder_ + "/outage.sh", std::filesystem::perms::owner_all);
    }

    // An outage outlives a transfer that failed under it; the next one starts after it.
    void waitForLight() const {
        for (int i = 0; i < 10 * (outageSeconds + 10) && std::filesystem::exists(folder_ + "/outage.on"); ++i)
            usleep(100000);
    }

    tirko::testing::GatewayBedParams bed_;
    std::string folder_;
    std::string gatewayLink_, hostLink_;
    std::map<int, std::string> sha256_;
    // TIRKO_LOSSY_CONGESTION, when set: what every kernel sender's sockets use.
    std::string congestion_;
    pid_t server_ = -1;
    RunLog log_{bedValue("log_file")};
    runtime::EngineLoop loop_;
    KernelTunnel kernelTunnel_{"tirkobench" + std::to_string(getpid()), loop_};
};

bool wanted(bool download) {
    const char* only = std::getenv("TIRKO_LOSSY_ONLY");
    return !only || std::string(only) == (download ? "download" : "upload");
}

// The index of the transfer of median time; a failed one counts as the slowest.
size_t medianIndex(const std::vector<Transfer>& runs) {
    std::vector<size_t> order(runs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (runs[a].whole != runs[b].whole) return runs[a].whole;
        return runs[a].seconds < runs[b].seconds;
    });
    return order[order.size() / 2];
}

const Transfer& median(const std::vector<Transfer>& runs) { return runs[medianIndex(runs)]; }

// Over three times the median of its runs, or failed.
bool slow(const Transfer& run, const Transfer& median) {
    return !run.whole || (median.whole && run.seconds > 3 * median.seconds);
}

// One run's time and the load average as it ended, 20 characters.
std::string runCell(const Transfer& t) {
    char text[64];
    if (t.whole)
        std::snprintf(text, sizeof text, "%7.2f s load %5s", t.seconds, t.load.c_str());
    else
        std::snprintf(text, sizeof text, "%9s load %5s", t.limitReached ? "LIMIT" : "FAILED", t.load.c_str());
    return text;
}

void printLog(const char* what, size_t index, const Transfer& run, const Transfer& median) {
    char time[32] = "failed";
    if (run.whole) std::snprintf(time, sizeof time, "%.2f s", run.seconds);
    std::printf("  %s run %zu: %s (median %.2f s, load %s); its log:\n", what, index + 1, time, median.seconds,
                run.load.c_str());
    if (run.log.empty()) std::printf("    (nothing logged)\n");
    for (const auto& line : run.log) std::printf("    %s\n", line.c_str());
}

// The logs of the runs of one kind that were slow.
void printSlowLogs(const char* what, const std::vector<Transfer>& runs) {
    const auto& middle = median(runs);
    for (size_t i = 0; i < runs.size(); ++i)
        if (slow(runs[i], middle)) printLog(what, i, runs[i], middle);
}

std::string cell(const Transfer& t, uint64_t size) {
    char text[64];
    if (t.whole)
        std::snprintf(text, sizeof text, "%7.1f MB/s %6.1f s", t.megabytesPerSecond(size), t.seconds);
    else
        std::snprintf(text, sizeof text, "%18s", t.limitReached ? "LIMIT REACHED" : "FAILED");
    return text;
}

// A cell's runs of each kind: ours, the kernel's through the tunnel, the kernel's straight.
struct Runs {
    std::vector<Transfer> ours, tunnel, straight;
};

std::string ratio(const Transfer& ours, const Transfer& kernel) {
    char text[16] = "-";
    if (ours.whole && kernel.whole) std::snprintf(text, sizeof text, "%.2f x", ours.seconds / kernel.seconds);
    return text;
}

// One line of the table (the medians); the load average at its end.
void row(const char* condition, int mib, bool download, const Runs& runs) {
    const uint64_t size = uint64_t(mib) << 20;
    const auto &ours = median(runs.ours), &tunnel = median(runs.tunnel), &straight = median(runs.straight);
    const auto load = loadAverage(1);
    std::printf("%-8s %3d MiB %-9s %20s %20s %20s %7s %7s  %s\n", condition, mib, download ? "download" : "upload",
                cell(ours, size).c_str(), cell(tunnel, size).c_str(), cell(straight, size).c_str(),
                ratio(ours, tunnel).c_str(), ratio(ours, straight).c_str(), load.c_str());
    for (size_t i = 0; i < runs.ours.size(); ++i) {
        auto at = [i](const std::vector<Transfer>& kind) { return i < kind.size() ? runCell(kind[i]) : ""; };
        std::printf("%-27s %20s %20s %20s\n", ("  run " + std::to_string(i + 1)).c_str(), at(runs.ours).c_str(),
                    at(runs.tunnel).c_str(), at(runs.straight).c_str());
    }
    printSlowLogs("runner", runs.ours);
    printSlowLogs("kernel via tunnel", runs.tunnel);
    printSlowLogs("kernel straight", runs.straight);
    std::fflush(stdout);
}

// The failures of a cell on stderr; 1 when one of ours failed.
int report(const Runs& runs) {
    int status = 0;
    for (const auto& run : runs.ours) {
        if (run.whole) continue;
        std::fprintf(stderr, "runner: %s\n", run.problem.c_str());
        status = 1;
    }
    for (const auto* kernel : {&runs.tunnel, &runs.straight})
        for (const auto& run : *kernel)
            if (!run.whole)
                std::fprintf(stderr, "kernel %s: %s\n", kernel == &runs.tunnel ? "(tunnel)" : "(straight)",
                             run.problem.c_str());
    return status;
}

// `count` runs of the 64 MiB download at 5 % loss through a command run, the spread of the table's
// cell; 1 when one failed.
int spread(Bench& bench, int count) {
    constexpr double loss = 5;
    constexpr int mib = 64;
    if (!bench.setLoss(loss)) {
        std::fprintf(stderr, "could not set the loss rule\n");
        return 1;
    }
    std::printf("%d MiB download at %.1f%% loss through a command run, %d runs (load: /proc/loadavg, one minute)\n",
                mib, loss, count);
    std::vector<Transfer> runs;
    for (int i = 0; i < count; ++i) {
        runs.push_back(bench.throughRunner(true, mib));
        std::printf("run %3d %20s\n", i + 1, runCell(runs.back()).c_str());
        std::fflush(stdout);
    }
    const size_t middle = medianIndex(runs);
    const auto& typical = runs[middle];
    const auto over = std::count_if(runs.begin(), runs.end(), [&](const Transfer& run) { return slow(run, typical); });
    const auto failed = std::count_if(runs.begin(), runs.end(), [](const Transfer& run) { return !run.whole; });
    std::printf("median %.2f s of %d runs; over 3x the median (%.2f s): %td, of them failed: %td; load %s\n",
                typical.seconds, count, 3 * typical.seconds, over, failed, loadAverage(3).c_str());
    printSlowLogs("runner", runs);
    std::printf("a run at the median, to compare:\n");
    printLog("runner", middle, typical, typical);
    std::fflush(stdout);
    Runs all;
    all.ours = runs;
    return report(all);
}

// The end of a run at each loss rate, for each kind of ending: `count` runs each (interleaved), the
// median, the spread and every run with the steps of its end; 1 when a run failed.
int endOfRunRows(Bench& bench, const std::vector<double>& rates, int count) {
    int status = 0;
    const std::vector<Ending> endings{Ending::settled, Ending::downloadCut, Ending::uploadTail};
    std::printf("end of a run: from the command's exit to the run's outcome, %d runs a cell (load: /proc/loadavg)\n",
                count);
    std::printf("%-6s %-18s %8s %8s %8s %8s %6s  %s\n", "loss", "ending", "median", "min", "max", "spread", ">1 s",
                "load");
    for (double rate : rates) {
        if (!bench.setLoss(rate)) {
            std::fprintf(stderr, "could not set the loss rule\n");
            return 1;
        }
        std::map<Ending, std::vector<EndOfRun>> runs;
        for (int i = 0; i < count; ++i)
            for (auto ending : endings) runs[ending].push_back(bench.endOfRun(ending));
        for (auto ending : endings) {
            std::vector<double> times;
            for (const auto& run : runs[ending])
                if (run.seconds >= 0) times.push_back(run.seconds);
            std::sort(times.begin(), times.end());
            char loss[16];
            std::snprintf(loss, sizeof loss, "%.1f%%", rate);
            if (times.empty()) {
                std::printf("%-6s %-18s %8s\n", loss, endingName(ending), "FAILED");
            } else {
                const double middle = times.size() % 2 ? times[times.size() / 2]
                                                       : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
                // The spread: the middle half's width (from the first quartile to the third).
                const double spread = times[times.size() * 3 / 4] - times[times.size() / 4];
                const auto over = std::count_if(times.begin(), times.end(), [](double t) { return t > 1.0; });
                std::printf("%-6s %-18s %6.2f s %6.2f s %6.2f s %6.2f s %6td  %s\n", loss, endingName(ending), middle,
                            times.front(), times.back(), spread, over, loadAverage(1).c_str());
            }
            for (size_t i = 0; i < runs[ending].size(); ++i) {
                const auto& run = runs[ending][i];
                if (run.seconds >= 0)
                    std::printf("  run %2zu: %6.3f s, load %s\n", i + 1, run.seconds, run.load.c_str());
                else
                    std::printf("  run %2zu: FAILED (%s), load %s\n", i + 1, run.problem.c_str(), run.load.c_str());
                for (const auto& step : run.steps) std::printf("      %s\n", step.c_str());
                if (run.seconds < 0) status = 1;
            }
            std::fflush(stdout);
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<double> rates;
    int spreadRuns = 0;
    int endRuns = 0;
    if (argc > 1 && std::string(argv[1]) == "--end") {
        // --end [runs a cell, default 12] [loss rates, default 0 1 5]
        endRuns = argc > 2 ? std::atoi(argv[2]) : 12;
        if (endRuns < 1) {
            std::fprintf(stderr, "usage: %s --end [runs a cell, at least 1] [loss rates]\n", argv[0]);
            return 2;
        }
        for (int i = 3; i < argc; ++i) rates.push_back(std::strtod(argv[i], nullptr));
        if (rates.empty()) rates = {0, 1, 5};
    } else if (argc > 1 && std::string(argv[1]) == "--spread") {
        spreadRuns = argc > 2 ? std::atoi(argv[2]) : 50;
        if (spreadRuns < 1 || argc > 3) {
            std::fprintf(stderr, "usage: %s --spread [runs, at least 1]\n", argv[0]);
            return 2;
        }
    } else {
        for (int i = 1; i < argc; ++i) rates.push_back(std::strtod(argv[i], nullptr));
    }
    if (rates.empty()) rates = {0, 0.1, 0.5, 1, 5};
    spdlog::set_level(spdlog::level::warn);
    setenv("TIRKO_LOG_LEVEL", "warn", 1);

    return onGatewayBed([&](const tirko::testing::GatewayBedParams& bed) {
        int status = 0;
        Bench bench(bed,
                    std::string(TIRKO_BENCH_BUILD_DIR) + "/lossy-transfer-bench-" + std::to_string(getpid()));
        if (!bench.setUp()) {
            std::fprintf(stderr, "could not set the transfers up\n");
            status = 1;
        } else if (endRuns > 0) {
            status = endOfRunRows(bench, rates, endRuns);
        } else if (spreadRuns > 0) {
            std::printf("the kernel's congestion control: %s\n", bench.congestionControls().c_str());
            status = spread(bench, spreadRuns);
        } else {
            std::printf("the kernel's congestion control: %s\n", bench.congestionControls().c_str());
            std::printf("%-8s %-7s %-9s %20s %20s %20s %7s %7s  %s\n", "loss", "size", "direction", "runner (DTLS)",
                        "kernel via tunnel", "kernel straight", "ratio", "ratio", "load");
            std::printf("%-8s %-7s %-9s %20s %20s %20s %7s %7s\n", "", "", "", "", "", "", "tunnel", "straight");
            auto once = [&](Runs& runs, bool download, int mib, bool outage) {
                runs.ours.push_back(bench.throughRunner(download, mib, outage));
                runs.tunnel.push_back(bench.throughKernelTunnel(download, mib, outage));
                runs.straight.push_back(bench.throughKernel(download, mib, outage));
            };
            for (double rate : rates) {
                if (!bench.setLoss(rate)) {
                    std::fprintf(stderr, "could not set the loss rule\n");
                    status = 1;
                    break;
                }
                for (int mib : {16, 64}) {
                    for (bool download : {true, false}) {
                        if (!wanted(download)) continue;
                        Runs runs;
                        for (int i = 0; i < repeats; ++i) once(runs, download, mib, false);
                        char loss[16];
                        std::snprintf(loss, sizeof loss, "%.1f%%", rate);
                        row(loss, mib, download, runs);
                        status |= report(runs);
                    }
                }
            }
            const char* outages = std::getenv("TIRKO_LOSSY_OUTAGES");
            if ((!outages || std::string(outages) != "0") && bench.setLoss(0)) {
                for (bool download : {true, false}) {
                    if (!wanted(download)) continue;
                    Runs runs;
                    once(runs, download, outageMiB, true);
                    row("30s dark", outageMiB, download, runs);
                    status |= report(runs);
                }
            }
            std::printf("the server's TCP metrics:\n%s", bench.serverMetrics().c_str());
            std::printf("ratio: the runner's time over the kernel's (lower is better)\n");
        }
        bench.tearDown();
        return status;
    });
}
