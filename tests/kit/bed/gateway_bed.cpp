/*
 * Connects the tests to the gateway test bed through its state file, bed.env in the bed's home
 * folder: key=value lines that are parsed into GatewayBedParams. Before anything is handed out,
 * unavailableReason checks that the file exists, that the bed is marked available, that its
 * network namespace still exists and that the route to the gateway goes over the bed's own link.
 * The control commands spawn the bed's script (named by the "script" entry) with the command, the
 * home folder and the command's arguments, and turn a nonzero exit into a GatewayBedError carrying
 * the script's output. inGatewayNamespace runs code on a fresh thread that joins the gateway's
 * namespace, and the fixture skips or loads the parameters in SetUp.
 */
#include "kit/bed/gateway_bed.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/text.hpp"

// Passed to posix_spawnp so the spawned tool inherits the test process's environment.
extern char** environ;

namespace tirko::testing {

namespace {

namespace fs = std::filesystem;

using Entries = std::map<std::string, std::string, std::less<>>;

// Splits each line at its first '=', so "a=b=c" gives key a with value "b=c"; lines with no '=' or
// starting with '=' are skipped, and a repeated key keeps its last value. std::less<> lets lookups
// take a string_view without building a string.
Entries entriesOf(const std::string& text) {
    Entries entries;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        entries[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return entries;
}

// Absent only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns a reference into `entries`, so the map must outlive the use of the result.
const std::string& need(const Entries& entries, std::string_view key) {
    auto it = entries.find(key);
    if (it == entries.end()) throw GatewayBedError("gateway bed state has no " + std::string(key));
    return it->second;
}

// Rejects text that does not parse, negatives, and anything above `max`, which bounds the later
// narrowing casts: a port of "70000" against 65535 throws instead of wrapping to 4464.
uint64_t number(const Entries& entries, std::string_view key, uint64_t max) {
    const auto& text = need(entries, key);
    auto value = text::parseDecimalInt(text);
    if (!value || *value < 0 || static_cast<uint64_t>(*value) > max)
        throw GatewayBedError("gateway bed state has a bad " + std::string(key) + ": " + text);
    return static_cast<uint64_t>(*value);
}

// Splits at commas and drops empty items, so "a,,b," yields a and b; an empty value gives an empty
// list, a missing key throws.
std::vector<std::string> list(const Entries& entries, std::string_view key) {
    std::vector<std::string> items;
    std::istringstream in(need(entries, key));
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) items.push_back(item);
    return items;
}

// User and groups come from their own keys, the bundles from `prefix`: "client" reads
// client_pkcs12, client_pkcs12_legacy and client_passphrase.
GatewayClientIdentity identity(const Entries& entries, const std::string& prefix, const std::string& userKey,
                               const std::string& groupsKey) {
    GatewayClientIdentity id;
    id.user = need(entries, userKey);
    id.groups = list(entries, groupsKey);
    id.pkcs12Base64 = need(entries, prefix + "_pkcs12");
    id.legacyPKCS12Base64 = need(entries, prefix + "_pkcs12_legacy");
    id.passphrase = need(entries, prefix + "_passphrase");
    return id;
}

struct ToolResult {
    int status = -1;
    std::string output;
};

// Runs a program (no shell) and collects its stdout and stderr together.
ToolResult runTool(const std::vector<std::string>& args) {
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 actions below give the child fresh
    // copies on 1 and 2 that survive exec, and stdin reads /dev/null so a tool that asks for input
    // gets end of file.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw GatewayBedError(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read loop below never sees end of file while the
    // parent itself still holds the pipe open.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw GatewayBedError("cannot run " + args[0] + ": " + std::strerror(rc));
    }
    ToolResult result;
    char buffer[4096];
    // Retries reads interrupted by signals; stops at end of file or on any other error.
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    // Retried on EINTR so the child is always reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal reports 128 plus the signal, as shells do: a SIGKILL (9) shows as 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// The command's output.
std::string runControl(const std::vector<std::string>& commandArgs) {
    // Arguments go out as script, command, home, then the rest: {"drop-udp", "on"} runs "<script>
    // drop-udp <home> on". commandArgs must not be empty, since front() and begin() + 1 assume a
    // command.
    auto entries = entriesOf(readFile(GatewayBed::home() / "bed.env").value_or(""));
    if (auto reason = GatewayBed::unavailableReason()) throw GatewayBedError(*reason);
    std::vector<std::string> args{need(entries, "script")};
    args.push_back(commandArgs.front());
    args.push_back(GatewayBed::home().string());
    args.insert(args.end(), commandArgs.begin() + 1, commandArgs.end());
    auto result = runTool(args);
    // On failure the trimmed combined output becomes the error text; on success the raw output is
    // returned.
    if (result.status != 0) {
        auto output = text::trimWhitespaceAndNewlines(result.output);
        throw GatewayBedError("gateway-bed " + commandArgs.front() + " failed (" + std::to_string(result.status) +
                              "): " + std::string(output));
    }
    return result.output;
}

// The command's output lines that are not empty (ids, one a line).
std::vector<std::string> controlLines(const std::vector<std::string>& commandArgs) {
    std::vector<std::string> lines;
    std::istringstream output(runControl(commandArgs));
    for (std::string line; std::getline(output, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Why the way to the gateway does not go over the bed's own link, or nothing. With the link down or
// gone the host's routes would send test traffic out of the machine; the bed's guard route refuses
// that, and this check names the cause before any test tries.
std::optional<std::string> unroutedReason(const Entries& entries) {
    // Needs all three entries; an older or partial state file fails here with a prompt to bring
    // the bed up again.
    const auto link = entries.find("host_link");
    const auto gateway = entries.find("host");
    const auto own = entries.find("client_address");
    if (link == entries.end() || gateway == entries.end() || own == entries.end())
        return "the gateway test bed's state names no link or addresses; bring it up again";
    const std::string& name = link->second;
    const auto flags = readFile(fs::path("/sys/class/net") / name / "flags");
    if (!flags) return "the gateway test bed's link " + name + " is gone";
    // The sysfs flags file holds hex such as "0x1003"; base 16 accepts the 0x prefix, and IFF_UP
    // is the bit tested.
    if ((std::strtoul(flags->c_str(), nullptr, 16) & IFF_UP) == 0)
        return "the gateway test bed's link " + name + " is down";
    // A datagram socket's connect picks the route without sending: its source is the link's address
    // only when the route goes over the link.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The port only fills the address: connecting a datagram socket sends nothing.
    to.sin_port = htons(443);
    if (inet_pton(AF_INET, gateway->second.c_str(), &to.sin_addr) != 1)
        return "the gateway test bed's state has a bad host: " + gateway->second;
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::string("cannot check the gateway test bed's route: ") + std::strerror(errno);
    std::string why;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        why = "the gateway test bed has no route to " + gateway->second + " over its link " + name + ": " +
              std::strerror(errno);
    } else if (::getsockname(probe, reinterpret_cast<sockaddr*>(&from), &size) != 0) {
        why = std::string("cannot check the gateway test bed's route: ") + std::strerror(errno);
    } else {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        // Compares the chosen source address with the bed's own client address; any other source
        // means the route leaves by another interface.
        if (text != own->second)
            why = "the route to the gateway test bed's " + gateway->second + " leaves from " + text +
                  ", not over its link " + name + " (" + own->second + ")";
    }
    ::close(probe);
    if (why.empty()) return std::nullopt;
    return why;
}

}  // namespace

fs::path GatewayBed::home() {
    // A non-empty TIRKO_GATEWAY_BED wins; an empty one falls back to the build-time default.
    if (const char* env = std::getenv("TIRKO_GATEWAY_BED"); env && *env) return env;
    return TIRKO_GATEWAY_BED_HOME;
}

std::optional<std::string> GatewayBed::unavailableReason() { return unavailableReason(home()); }

// Checks run in order and the first failure is returned: no state file, not marked available
// (using the bed's own reason when it gave one), namespace missing under /run/netns, then the
// route.
std::optional<std::string> GatewayBed::unavailableReason(const fs::path& home) {
    auto text = readFile(home / "bed.env");
    if (!text)
        return "the gateway test bed is not up: no state in " + home.string() +
               " (ctest brings it up; by hand: tests/kit/bed/gateway-bed up " + home.string() + ")";
    auto entries = entriesOf(*text);
    auto available = entries.find("available");
    if (available == entries.end() || available->second != "yes") {
        auto reason = entries.find("reason");
        return reason != entries.end() && !reason->second.empty() ? reason->second
                                                                 : "the gateway test bed is not up";
    }
    auto ns = entries.find("namespace");
    if (ns == entries.end() || ns->second.empty() || !fs::exists(fs::path("/run/netns") / ns->second))
        return "the gateway test bed is gone: its network namespace " +
               (ns == entries.end() ? std::string("(unnamed)") : ns->second) + " no longer exists";
    return unroutedReason(entries);
}

// Every key is required and the first missing or malformed one throws. Ports are capped at 65535,
// intervals at 86400 seconds, file sizes at the full uint64_t range.
GatewayBedParams GatewayBed::parse(const std::string& text) {
    auto e = entriesOf(text);
    GatewayBedParams p;
    p.host = need(e, "host");
    p.hostName = need(e, "host_name");
    p.clientAddress = need(e, "client_address");
    p.port = static_cast<uint16_t>(number(e, "port", 65535));
    p.groupsPort = static_cast<uint16_t>(number(e, "groups_port", 65535));
    p.passwordPort = static_cast<uint16_t>(number(e, "password_port", 65535));
    p.password = need(e, "password");
    p.briskPort = static_cast<uint16_t>(number(e, "brisk_port", 65535));
    p.briskDPD = static_cast<int>(number(e, "brisk_dpd", 86400));
    p.patientPort = static_cast<uint16_t>(number(e, "patient_port", 65535));
    p.patientDPD = static_cast<int>(number(e, "patient_dpd", 86400));
    p.caFile = need(e, "ca_file");
    p.serverSHA1 = need(e, "server_sha1");
    p.client = identity(e, "client", "client_user", "client_groups");
    p.twoGroups = identity(e, "two_group", "two_group_user", "two_group_groups");
    p.groups = list(e, "groups");
    p.vpnNetwork = need(e, "vpn_network");
    p.groupsVPNNetwork = need(e, "groups_vpn_network");
    p.innerNetwork = need(e, "inner_network");
    p.echoAddress = need(e, "echo_address");
    p.echoPort = static_cast<uint16_t>(number(e, "echo_port", 65535));
    p.httpAddress = need(e, "http_address");
    p.httpPort = static_cast<uint16_t>(number(e, "http_port", 65535));
    p.smallFile = {need(e, "small_path"), number(e, "small_size", UINT64_MAX), need(e, "small_sha256")};
    p.bigFile = {need(e, "big_path"), number(e, "big_size", UINT64_MAX), need(e, "big_sha256")};
    p.dpd = static_cast<int>(number(e, "dpd", 86400));
    p.keepalive = static_cast<int>(number(e, "keepalive", 86400));
    p.logFile = need(e, "log_file");
    p.namespaceName = need(e, "namespace");
    return p;
}

// Availability is checked first so a downed bed reports its reason rather than a parse error; the
// file is then read a second time for parsing.
GatewayBedParams GatewayBed::params() {
    if (auto reason = unavailableReason()) throw GatewayBedError(*reason);
    auto text = readFile(home() / "bed.env");
    if (!text) throw GatewayBedError("cannot read " + (home() / "bed.env").string());
    return parse(*text);
}

void GatewayBed::disconnectUser(const std::string& user) { runControl({"disconnect", user}); }

void GatewayBed::dropUDP(bool drop) { runControl({"drop-udp", drop ? "on" : "off"}); }

void GatewayBed::dropTCP(bool drop) { runControl({"drop-tcp", drop ? "on" : "off"}); }

void GatewayBed::dropAll(bool drop) { runControl({"drop-all", drop ? "on" : "off"}); }

void GatewayBed::dropDTLSFinish(bool drop) { runControl({"drop-dtls-finish", drop ? "on" : "off"}); }

// A count of zero or less sends "off", lifting the drop.
void GatewayBed::dropDTLSReplies(const std::string& kind, int count) {
    runControl({"drop-dtls-reply", kind, count > 0 ? std::to_string(count) : "off"});
}

void GatewayBed::dropUDPFlowsAfter(int count) {
    runControl({"drop-udp-flows", count > 0 ? std::to_string(count) : "off"});
}

// setns changes only the calling thread, so a fresh thread enters the namespace and the caller's
// own thread stays where it was. `why` is written only on that thread and read after join, and the
// namespace descriptor stays open until the thread has finished with it.
void GatewayBed::inGatewayNamespace(const std::function<void()>& body) {
    const auto path = fs::path("/run/netns") / params().namespaceName;
    const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) throw GatewayBedError("cannot open " + path.string() + ": " + std::strerror(errno));
    std::string why;
    std::thread([&] {
        if (::setns(ns, CLONE_NEWNET) != 0) {
            why = "cannot enter " + path.string() + ": " + std::strerror(errno);
            return;
        }
        body();
    }).join();
    ::close(ns);
    if (!why.empty()) throw GatewayBedError(why);
}

// Each output line is "kind packets"; "tls" fills the TLS count and any other kind the DTLS count,
// a later line of the same kind overwriting an earlier one. A line that does not read as a word
// and a number throws.
GatewayBed::ProbeCounts GatewayBed::briskProbes() {
    ProbeCounts counts;
    for (const auto& line : controlLines({"probes"})) {
        std::istringstream fields(line);
        std::string kind;
        uint64_t packets = 0;
        if (!(fields >> kind >> packets)) throw GatewayBedError("gateway-bed probes said: " + line);
        (kind == "tls" ? counts.tls : counts.dtls) = packets;
    }
    return counts;
}

std::vector<std::string> GatewayBed::sessionsOf(const std::string& user) { return controlLines({"sessions", user}); }

std::vector<std::string> GatewayBed::tunnelsOf(const std::string& user) { return controlLines({"tunnels", user}); }

// Returns from byte `from` to the current end, so a test can read only what was logged after a
// logSize() mark.
std::string GatewayBed::log(std::size_t from) {
    auto path = params().logFile;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw GatewayBedError("cannot read " + path);
    in.seekg(static_cast<std::streamoff>(from));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Yields 0 when the file cannot be sized, so a mark taken before the log exists makes log() read
// from the start.
std::size_t GatewayBed::logSize() {
    std::error_code ec;
    auto size = fs::file_size(params().logFile, ec);
    return ec ? 0 : static_cast<std::size_t>(size);
}

// Skips (or fails, per TIRKO_SKIP_WITHOUT_ROOT) when the bed is unavailable; otherwise loads the
// parameters, which checks availability once more and throws if the bed went down in between.
void GatewayBedTest::SetUp() {
    if (auto reason = GatewayBed::unavailableReason()) TIRKO_SKIP_WITHOUT_ROOT(*reason);
    params_ = GatewayBed::params();
}

}  // namespace tirko::testing
