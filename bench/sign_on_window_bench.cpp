// How long a sign-in window takes to show: from the moment the program is asked for it (the
// gateway's request reached the app) until the program says it is on the screen, on a private Xvfb
// display. Two ways, each several rounds, with one data folder (its browser store is made in the
// first round and found in the later ones, as on a user's machine):
//
// - cold: the program starts when the request comes, as it does for a profile not known to sign in
//   through the window;
// - ready: the program was started when the connect began (here `ready` seconds earlier, about what
//   a gateway takes to ask), as it is for a profile whose last sign-in used the window.
//
//   build/bench/tirko_sign_on_window_bench [rounds, default 5] [ready seconds, default 3]

#include "load_average.hpp"
#include "model/sign_on_messages.hpp"
#include "tunnel_provider/tunnel_frames.hpp"

#include "kit/ui/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tirko;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "sign_on_window_bench: %s\n", why.c_str());
    std::exit(1);
}

struct Program {
    pid_t pid = -1;
    int input = -1;   // its standard input: requests
    int reports = -1;  // its standard output: reports
};

Program start(const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        fail("pipe failed");
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid < 0)
        fail("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        std::vector<char*> envp;
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(TIRKO_BENCH_SIGN_ON), nullptr};
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(quiet);
    return {pid, in[1], out[0]};
}

// Asks for window 1 and waits until the program says it shows; the seconds that took.
double timeUntilShown(const Program& program) {
    const auto frame = signon::frame(signon::Open{
        1, SSOLoginRequest{"data:text/html,Sign%20in", "", "tok", "err", "sso-token"}});
    const auto begin = Clock::now();
    if (::write(program.input, frame->data(), frame->size()) != ssize_t(frame->size()))
        fail("the program did not take the request");
    tunnelframes::Reader reader(signon::maxFrame);
    while (Clock::now() - begin < std::chrono::seconds(120)) {
        pollfd ready{program.reports, POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0)
            continue;
        uint8_t buffer[4096];
        const ssize_t n = ::read(program.reports, buffer, sizeof buffer);
        if (n <= 0)
            fail("the program ended before its window showed");
        reader.feed(buffer, size_t(n));
        while (auto object = reader.next()) {
            const auto report = signon::decodeReport(*object);
            if (report && std::holds_alternative<signon::Shown>(*report))
                return std::chrono::duration<double>(Clock::now() - begin).count();
            if (report && std::holds_alternative<signon::Outcome>(*report))
                fail("the sign-in ended without a window");
        }
    }
    fail("no window within 120 s");
}

void stop(const Program& program) {
    ::close(program.input);  // the program closes its window and ends
    int status = 0;
    ::waitpid(program.pid, &status, 0);
    ::close(program.reports);
}

using tirko::bench::loadAverage;

void report(const char* name, std::vector<double> times) {
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-6s median %.2f s  (", name, sorted[sorted.size() / 2]);
    for (size_t i = 0; i < times.size(); ++i)
        std::printf("%s%.2f", i ? " " : "", times[i]);
    std::printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const double readySeconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    if (auto reason = tirko::testing::ui::XvfbServer::unavailableReason())
        fail(*reason);
    tirko::testing::ui::XvfbServer xvfb;
    const fs::path home = fs::temp_directory_path() / ("tirko-sign-on-bench-" + std::to_string(::getpid()));
    fs::create_directories(home);
    std::vector<std::string> env = {"DISPLAY=" + xvfb.display(), "XAUTHORITY=" + xvfb.authFile(),
                                    "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_CACHE_HOME=" + (home / "cache").string(), "PATH=/usr/bin:/bin"};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
        env.push_back(std::string("XDG_RUNTIME_DIR=") + runtime);

    std::printf("load average before: %s\n", loadAverage().c_str());
    std::vector<double> cold, ready;
    for (int round = 0; round < rounds; ++round) {
        const Program now = start(env);
        cold.push_back(timeUntilShown(now));
        stop(now);

        const Program early = start(env);
        std::this_thread::sleep_for(std::chrono::duration<double>(readySeconds));
        ready.push_back(timeUntilShown(early));
        stop(early);
    }
    std::printf("from the request until the window shows, %d rounds, program started %.1f s ahead for 'ready':\n",
                rounds, readySeconds);
    report("cold", cold);
    report("ready", ready);
    std::printf("load average after: %s\n", loadAverage().c_str());
    fs::remove_all(home);
    return 0;
}
