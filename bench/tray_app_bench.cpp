// What the tray application costs while it sits in a session: the real program on a private Xvfb
// display, with four profiles on the simulated packet tunnel (one of them signs in through a
// sign-on window, served here on 127.0.0.1). Prints, in this order:
//
// - resident memory and threads at idle (never signed in, popover hidden);
// - the same while a sign-on window is open, and 10 s after it closed;
// - context switches and CPU per second over a window of seconds with the four connected, the
//   popover shown, then hidden (and, first, at idle);
// - resident memory around two runs of a saved command that writes 64 MiB (the bed's big file
//   through the one-shot tunnel, as base64), each in the card's run sheet with the product's runner,
//   closed after its run: measured in this process on the same display (the app offers no way to
//   start a run from outside), after a small first run, against the gateway test bed (brought up
//   for the run unless TIRKO_GATEWAY_BED names a running one; root needed). The load average is
//   printed beside the figures.
//
// Memory is the app's own process; "helpers" adds its other children (not the packet tunnel).
// Context switches count every thread of the app (perf stat, threads that come and go included);
// without perf, only the threads alive at the end are counted, which is said.
//
// Run it inside scripts/keyring-session, as the tests run: without a Secret Service the app retries
// the secrets it could not read on a timer, which is not what a session costs.
//
//   scripts/keyring-session build/bench/tirko_tray_app_bench [seconds per CPU window, default 60]

#include "load_average.hpp"
#include "appcore/settings_store.hpp"
#include "manager/vpn_manager.hpp"
#include "model/tunnel_records.hpp"
#include "shell/changelog.hpp"
#include "shell/update_service.hpp"

#include "kit/ui/xvfb.hpp"
// Qt's `emit` keyword would rewrite the engine runtime's emit.
#pragma push_macro("emit")
#undef emit
#include "tunnel_echo.hpp"
#pragma pop_macro("emit")
#include "support/memory.hpp"
#include "views/command_run_sheet.hpp"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tirko::VPNManager;
using tirko::VPNProfile;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "tray_app_bench: %s\n", why.c_str());
    std::exit(1);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// --- the sign-in page ------------------------------------------------------------------------------

// GET /login answers a page that asks again every second; once released, the answer sets the
// gateway's token cookie, which ends the sign-in.
class LoginPage {
public:
    LoginPage() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            fail("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoginPage() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/login"; }
    int loads() const { return loads_; }
    void release() { released_ = true; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd c{client, POLLIN, 0};
                if (::poll(&c, 1, 5000) <= 0)
                    break;
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, size_t(n));
            }
            std::string head = "HTTP/1.1 404 Not Found\r\n";
            std::string body;
            if (request.rfind("GET /login", 0) == 0) {
                ++loads_;
                head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n";
                if (released_)
                    head += "Set-Cookie: tok=bench-token; Path=/\r\n";
                body = "<html><head><title>Sign in</title><meta http-equiv='refresh' content='1'></head>"
                       "<body><h2>Example identity provider</h2><p>Waiting for the benchmark.</p></body></html>";
            }
            head += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
            const std::string answer = head + body;
            (void)!::write(client, answer.data(), answer.size());
            ::close(client);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    std::atomic<int> loads_{0};
    std::thread thread_;
};

// --- processes -------------------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const fs::path& output) {
    std::vector<std::string> envText;
    for (const auto& [name, value] : env)
        envText.push_back(name + "=" + value);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid < 0)
        fail("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    return pid;
}

int runToEnd(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const fs::path& output) {
    const pid_t pid = spawn(args, env, output);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> procStatus(pid_t pid) {
    std::map<std::string, std::string> fields;
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        fields[line.substr(0, colon)] = value;
    }
    return fields;
}

long kilobytes(const std::string& text) { return text.empty() ? 0 : std::stol(text); }

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks)
        return children;
    while (dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::istringstream in(
            readFile("/proc/" + std::to_string(pid) + "/task/" + task->d_name + "/children"));
        pid_t child;
        while (in >> child)
            children.push_back(child);
    }
    ::closedir(tasks);
    return children;
}

std::string exeName(pid_t pid) {
    std::error_code ignored;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).filename().string();
}

// The app's children and theirs, the packet tunnel left out.
std::vector<pid_t> helpersOf(pid_t app, const std::string& tunnelName) {
    std::vector<pid_t> found;
    std::vector<pid_t> pending = childrenOf(app);
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        if (exeName(pid) == tunnelName)
            continue;
        found.push_back(pid);
        for (pid_t child : childrenOf(pid))
            pending.push_back(child);
    }
    return found;
}

struct Memory {
    long appKB = 0;
    int threads = 0;
    long helpersKB = 0;
    int helpers = 0;
};

Memory memoryOf(pid_t app, const std::string& tunnelName) {
    Memory m;
    auto status = procStatus(app);
    m.appKB = kilobytes(status["VmRSS"]);
    m.threads = int(kilobytes(status["Threads"]));
    for (pid_t helper : helpersOf(app, tunnelName)) {
        m.helpersKB += kilobytes(procStatus(helper)["VmRSS"]);
        ++m.helpers;
    }
    return m;
}

// utime + stime of the whole thread group, in seconds.
double cpuSeconds(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> fields;
    std::string field;
    while (in >> field)
        fields.push_back(field);
    if (fields.size() < 13)
        return 0;
    return double(std::stoll(fields[11]) + std::stoll(fields[12])) / double(::sysconf(_SC_CLK_TCK));
}

long liveThreadSwitches(pid_t pid) {
    long total = 0;
    DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks)
        return 0;
    while (dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/task/" + task->d_name + "/status"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    ::closedir(tasks);
    return total;
}

struct Activity {
    double switchesPerSecond = 0;
    double cpuPercent = 0;
    bool allThreads = true;
};

Activity activityOver(pid_t app, int seconds, const fs::path& scratch) {
    const double cpuStart = cpuSeconds(app);
    const long liveStart = liveThreadSwitches(app);
    const auto start = std::chrono::steady_clock::now();
    const fs::path perfOut = scratch / "perf.txt";
    const int perf = runToEnd({"/usr/bin/perf", "stat", "-x", ",", "-e", "context-switches", "-p", std::to_string(app),
                               "-o", perfOut.string(), "--", "sleep", std::to_string(seconds)},
                              {{"PATH", "/usr/bin:/bin"}}, scratch / "perf.log");
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Activity a;
    a.cpuPercent = 100 * (cpuSeconds(app) - cpuStart) / elapsed;
    long counted = -1;
    if (perf == 0) {
        std::istringstream in(readFile(perfOut));
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("context-switches") != std::string::npos && !line.empty() && std::isdigit(line[0]))
                counted = std::stol(line);
        }
    }
    if (counted < 0) {
        if (perf != 0 && elapsed < seconds)
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds - elapsed));
        counted = liveThreadSwitches(app) - liveStart;
        a.allThreads = false;
        a.cpuPercent = 100 * (cpuSeconds(app) - cpuStart) /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    a.switchesPerSecond = double(counted) / std::max(elapsed, double(seconds));
    return a;
}

// --- the app ---------------------------------------------------------------------------------------

struct World {
    fs::path home;
    std::map<std::string, std::string> env;
    fs::path log;
    pid_t app = -1;

    json status() const {
        const std::string text = readFile(home / "data" / "tirko" / "status.json");
        auto parsed = json::parse(text, nullptr, false);
        return parsed.is_discarded() ? json::object() : parsed;
    }
    int connected() const {
        int count = 0;
        const json s = status();
        if (s.contains("profiles"))
            for (const auto& p : s["profiles"])
                count += p.value("status", "") == "connected";
        return count;
    }
    std::string logText() const { return readFile(log); }
    // A later start hands its argument (or "reopen") to the running app.
    void handOver(std::vector<std::string> args) {
        args.insert(args.begin(), TIRKO_BENCH_APP);
        if (runToEnd(args, env, home / "handover.log") != 0)
            fail("a later start did not hand over: " + readFile(home / "handover.log"));
    }
    // Escape in the popover, which closes it.
    void closePopover() {
        if (runToEnd({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^tirko$", "windowfocus", "--sync"}, env,
                     home / "xdotool.log") != 0 ||
            runToEnd({"/usr/bin/xdotool", "key", "Escape"}, env, home / "xdotool.log") != 0)
            fail("xdotool found no popover: " + readFile(home / "xdotool.log"));
    }
    bool popoverShown() {
        return runToEnd({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^tirko$"}, env,
                        home / "xdotool.log") == 0;
    }
};

void printMemory(const char* what, const Memory& m) {
    std::printf("%-38s app %6.1f MB, %2d threads;  helpers %d, %6.1f MB\n", what, m.appKB / 1024.0, m.threads,
                m.helpers, m.helpersKB / 1024.0);
    std::fflush(stdout);
}

using tirko::bench::loadAverage;

// --- command runs, in this process ---------------------------------------------------------------

bool runEventsUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One run of `command` in its own sheet, closed once the run is over.
void runInSheet(const tirko::VPNProfile& profile, const tirko::ScriptedCommand& command, QWidget* over) {
    QPointer<tirko::CommandRunSheet> sheet = new tirko::CommandRunSheet(profile, command, over);
    sheet->present();
    const tirko::CommandRunController& run = sheet->controller();
    if (!runEventsUntil([&] { return run.isRunning(); }, 10s) || !runEventsUntil([&] { return !run.isRunning(); }, 120s))
        fail("the run of \"" + command.name + "\" did not end");
    if (!run.exitCode() || *run.exitCode() != 0)
        fail("the run of \"" + command.name + "\" failed: " + run.errorBanner().value_or(run.output().substr(0, 200)));
    sheet->closeButton()->click();
    if (!runEventsUntil([&] { return sheet.isNull(); }, 10s))
        fail("the run sheet did not close");
    runEventsUntil([] { return false; }, 2s);
}

// Two runs of a command that writes 64 MiB, each in its own sheet closed after the run, in this
// process as the app runs them (its heap set up as the app's main sets it up).
int commandRunMemory(const std::string& display, const std::string& authFile) {
    tirko::limitHeapRetention();
    return tirko::bench::onGatewayBed([&](const tirko::testing::GatewayBedParams& bed) {
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("XAUTHORITY", authFile.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The bed's CA signed the gateway's certificate: the system's trust here.
        ::setenv("SSL_CERT_FILE", bed.caFile.c_str(), 1);
        int argc = 1;
        char name[] = "tirko_tray_app_bench";
        char* argv[] = {name, nullptr};
        QApplication app(argc, argv);
        QWidget host;
        host.resize(440, 600);
        host.show();
        runEventsUntil([] { return false; }, 2s);
        const tirko::VPNProfile profile = tirko::testing::bedCertificateProfile(bed);
        tirko::ScriptedCommand small;
        small.name = "small";
        small.targetHost = bed.httpAddress;
        small.targetPort = bed.httpPort;
        small.commandLine = "curl -sS http://$TARGET" + bed.smallFile.path;
        tirko::ScriptedCommand big = small;
        big.name = "64 MiB";
        big.commandLine = "curl -sS http://$TARGET" + bed.bigFile.path + " | base64 | head -c " + std::to_string(64 << 20);
        auto residentMB = [] { return kilobytes(procStatus(::getpid())["VmRSS"]) / 1024.0; };

        const double cold = residentMB();
        // What any first run loads (the engine, TLS, the sheet's widgets) is no output's memory.
        runInSheet(profile, small, &host);
        const double idle = residentMB();
        runInSheet(profile, big, &host);
        const double first = residentMB();
        runInSheet(profile, big, &host);
        const double second = residentMB();
        std::printf("%-38s %6.1f MB before any run, %6.1f MB after a small one\n", "command runs in a sheet:", cold, idle);
        std::printf("%-38s %6.1f MB after the first, %6.1f MB after the second (%+.1f MB); load %s\n",
                    "two 64 MiB runs, sheets closed:", first, second, second - idle, loadAverage().c_str());
        std::fflush(stdout);
        return 0;
    });
}

void printActivity(const char* what, const Activity& a) {
    std::printf("%-38s %7.1f context switches/s%s, CPU %5.2f %%\n", what, a.switchesPerSecond,
                a.allThreads ? "" : " (live threads only)", a.cpuPercent);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int window = argc > 1 ? std::atoi(argv[1]) : 60;
    if (window <= 0)
        fail("usage: tirko_tray_app_bench [seconds per CPU window]");
    if (auto reason = tirko::testing::ui::XvfbServer::unavailableReason())
        fail(*reason);
    tirko::testing::ui::XvfbServer xvfb;
    LoginPage page;

    World w;
    char pattern[] = "/tmp/tirko-tray-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        fail("mkdtemp failed");
    w.home = pattern;
    w.log = w.home / "app.log";
    for (const char* dir : {"run", "config", "data", "cache"}) {
        fs::create_directories(w.home / dir);
        fs::permissions(w.home / dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        w.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    w.env.erase("QT_QPA_PLATFORM");
    w.env.erase("WAYLAND_DISPLAY");
    w.env["DISPLAY"] = xvfb.display();
    w.env["XAUTHORITY"] = xvfb.authFile();
    w.env["XDG_RUNTIME_DIR"] = (w.home / "run").string();
    w.env["XDG_CONFIG_HOME"] = (w.home / "config").string();
    w.env["XDG_DATA_HOME"] = (w.home / "data").string();
    w.env["XDG_CACHE_HOME"] = (w.home / "cache").string();
    w.env["TIRKO_PACKET_TUNNEL"] = TIRKO_BENCH_PACKET_TUNNEL;
    const fs::path scenario = w.home / "scenario.json";
    tirko::SSOLoginRequest signOn{page.url(), "", "tok", "err", "sso-token"};
    std::ofstream(scenario) << json{{"hosts", {{"sso.test", {{"needs", "sso"}, {"sso", signOn}}}}}}.dump();
    w.env["TIRKO_SIM_SCENARIO"] = scenario.string();

    // Four profiles; the last one signs in through the sign-on window.
    std::vector<VPNProfile> profiles;
    for (const char* name : {"Alpha", "Bravo", "Charlie", "Delta"}) {
        VPNProfile profile;
        profile.name = name;
        tirko::SSLVPNFamilyConfig config;
        config.host = name == std::string("Delta") ? "sso.test" : std::string(name) + ".example.test";
        config.username = "bench";
        config.partialEnabled = false;
        profile.config = config;
        profiles.push_back(profile);
    }
    {
        fs::create_directories(w.home / "config" / "tirko");
        tirko::JsonFileSettingsStore settings(w.home / "config" / "tirko" / "settings.json");
        const std::string text = json(profiles).dump();
        settings.set(VPNManager::profilesKey, tirko::Bytes(text.begin(), text.end()));
        settings.set(VPNManager::hasEverConnectedKey, true);
        // No "What's New" sheet over the popover, no look for other clients' profiles.
        settings.set(tirko::ChangelogManager::lastSeenVersionKey, tirko::UpdaterManager::applicationVersion());
        settings.set(VPNManager::didAttemptSystemImportKey, true);
    }
    const std::string tunnelName = fs::path(TIRKO_BENCH_PACKET_TUNNEL).filename().string();

    std::printf("tirko tray app on Xvfb %s, four profiles on the simulated packet tunnel, %d s windows\n",
                xvfb.display().c_str(), window);
    w.app = spawn({TIRKO_BENCH_APP}, w.env, w.log);
    if (!waitFor([&] { return w.status().contains("updatedAt"); }, 60s))
        fail("the app never wrote status.json: " + w.logText());
    // The popover opens at launch; Escape closes it.
    if (!waitFor([&] { return w.popoverShown(); }, 30s))
        fail("the popover never showed at launch: " + w.logText());
    std::this_thread::sleep_for(2s);
    w.closePopover();
    if (!waitFor([&] { return !w.popoverShown(); }, 10s))
        fail("Escape did not close the popover");
    std::this_thread::sleep_for(5s);
    printMemory("idle, never signed in:", memoryOf(w.app, tunnelName));
    printActivity("idle, popover hidden:", activityOver(w.app, std::min(window, 30), w.home));

    w.handOver({"tirko://connect?name=Delta"});
    if (!waitFor([&] { return page.loads() > 0; }, 90s))
        fail("the sign-on window never loaded its page: " + w.logText());
    std::this_thread::sleep_for(5s);
    printMemory("sign-on window open:", memoryOf(w.app, tunnelName));
    page.release();
    if (!waitFor([&] { return w.connected() == 1; }, 60s))
        fail("the sign-on profile never connected: " + w.logText());
    // The window closes as the token is taken.
    std::this_thread::sleep_for(10s);
    printMemory("10 s after it closed:", memoryOf(w.app, tunnelName));

    for (const char* name : {"Alpha", "Bravo", "Charlie"})
        w.handOver({std::string("tirko://connect?name=") + name});
    if (!waitFor([&] { return w.connected() == 4; }, 90s))
        fail("the four profiles never connected: " + w.logText());
    w.handOver({});  // "reopen": the popover shows
    if (!waitFor([&] { return w.popoverShown(); }, 30s))
        fail("the popover did not show again");
    std::this_thread::sleep_for(5s);
    printActivity("four connected, popover shown:", activityOver(w.app, window, w.home));
    w.closePopover();
    if (!waitFor([&] { return !w.popoverShown(); }, 10s))
        fail("Escape did not close the popover");
    std::this_thread::sleep_for(5s);
    printActivity("four connected, popover hidden:", activityOver(w.app, window, w.home));
    printMemory("end:", memoryOf(w.app, tunnelName));

    ::kill(w.app, SIGTERM);
    int status = 0;
    ::waitpid(w.app, &status, 0);
    std::error_code ignored;
    fs::remove_all(w.home, ignored);
    std::printf("load average at the end of the app's windows: %s\n", loadAverage().c_str());
    return commandRunMemory(xvfb.display(), xvfb.authFile());
}
