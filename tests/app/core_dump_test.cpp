// The programs' memory holds passwords, one-time-code secrets and session tokens in plain text. A
// crash of tirko or of tirko-sign-on leaves no core dump of it, and the browser engine's processes
// that tirko-sign-on starts can't write one either; TIRKO_ALLOW_CORE_DUMPS=1 lets a developer have
// one. Each program runs as users start it, with the core size limit raised, and is crashed with
// SIGABRT once it is up (as an assertion does; the sanitizers leave it to the kernel); the kernel's
// wait status says whether a core was dumped, wherever the system sends cores.

#include "kit/ui/xvfb.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tirko {
namespace {

using namespace std::chrono_literals;

// The processes /proc lists as `pid`'s children.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; file >> child;) children.push_back(child);
    return children;
}

// The soft and hard core size limits of a running process, as /proc shows them.
std::string coreLimits(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("Max core file size")) {
            std::istringstream fields(line.substr(18));
            std::string soft, hard;
            fields >> soft >> hard;
            return soft + " " + hard;
        }
    }
    return "unknown";
}

struct Crash {
    bool started = false;
    bool killedBySignal = false;
    bool dumpedCore = false;
    std::vector<std::string> childLimits;  // of the program's children when it crashed
};

// Starts `binary` in a home of its own with an unlimited core size, waits until `up` holds for it,
// crashes it with SIGABRT and ends whatever it started.
Crash crash(const char* binary, bool allowCoreDumps, const std::function<bool(pid_t, const QString&)>& up) {
    QTemporaryDir home;
    for (const char* name : {"run", "config", "data", "cache"}) QDir(home.path()).mkpath(QString::fromLatin1(name));
    QFile::setPermissions(home.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return {};
    const std::string root = home.path().toStdString();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(input[0], STDIN_FILENO);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        if (::chdir(root.c_str()) != 0) ::_exit(120);
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
        ::unsetenv("QT_QPA_PLATFORM");
        if (allowCoreDumps)
            ::setenv("TIRKO_ALLOW_CORE_DUMPS", "1", 1);
        else
            ::unsetenv("TIRKO_ALLOW_CORE_DUMPS");
        ::execl(binary, binary, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    Crash result;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && !(result.started = up(pid, home.path()))) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(50ms);
    }
    if (result.started) {
        for (pid_t child : childrenOf(pid)) result.childLimits.push_back(coreLimits(child));
        ::kill(pid, SIGABRT);
    } else {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::kill(-pid, SIGKILL);
    ::close(input[1]);
    result.killedBySignal = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
    result.dumpedCore = WIFSIGNALED(status) && WCOREDUMP(status);
    return result;
}

// Up once its status file is written: the application has started.
bool appUp(pid_t, const QString& home) { return QFile::exists(home + QStringLiteral("/data/tirko/status.json")); }
// Up once the browser engine's first process runs.
bool signOnUp(pid_t pid, const QString&) { return !childrenOf(pid).empty(); }

TEST(UiXvfbCoreDumps, ACrashOfEitherProgramDumpsNoCoreUnlessAskedFor) {
    TIRKO_UI_UNDER_XVFB();
    const struct {
        const char* what;
        const char* binary;
        bool (*up)(pid_t, const QString&);
        bool allow;
    } cases[] = {
        {"tirko", TIRKO_APP_BINARY, appUp, false},
        {"tirko-sign-on", TIRKO_SIGN_ON_BINARY, signOnUp, false},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The opt-in, and the proof that a core would be seen: the same crash dumps one. (The
        // address sanitizer turns core dumps off by itself.)
        {"tirko with TIRKO_ALLOW_CORE_DUMPS=1", TIRKO_APP_BINARY, appUp, true},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Crash crashed = crash(c.binary, c.allow, c.up);
        ASSERT_TRUE(crashed.started) << "never came up";
        EXPECT_TRUE(crashed.killedBySignal);
        EXPECT_EQ(crashed.dumpedCore, c.allow);
        // What it starts runs another program, which the kernel makes dumpable again: the limit it
        // inherits keeps its memory out of a core too.
        for (const auto& limits : crashed.childLimits) EXPECT_EQ(limits, c.allow ? "unlimited unlimited" : "0 0");
        if (std::string_view(c.what) == "tirko-sign-on") {
            EXPECT_FALSE(crashed.childLimits.empty()) << "the browser engine started no process";
        }
    }
}

}  // namespace
}  // namespace tirko
