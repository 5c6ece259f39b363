/*
 * Starts a private Xvfb server and runs the current gtest test again in a child process of this
 * same executable on that display. XvfbServer makes a temporary directory, writes a wildcard
 * cookie file there, forks Xvfb with -displayfd on a pipe and reads back the display number; its
 * destructor stops the server, reaps it and removes the directory. rerunThisTestUnderXvfb builds a
 * server, rebuilds the environment around it with a marker variable, and execs /proc/self/exe
 * filtered to the current test. It then collects the child's output until a deadline and turns the
 * exit status into a code. inXvfbChild reads the marker, so the child goes on into the test body
 * instead of starting another child.
 */
#include "kit/ui/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tirko::testing::ui {

namespace {

// Set to "1" in the child's environment only; the parent removes any inherited copy before adding
// its own, so a child never starts a child of its own.
constexpr const char* kChildMarker = "TIRKO_UI_XVFB_CHILD";

// Tries each PATH directory in order and returns the first entry it may execute; an unset PATH
// falls back to "/usr/bin:/bin", and empty entries are skipped rather than read as the current
// directory.
std::optional<std::string> findInPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty())
            continue;
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// Writes the low 16 bits big-endian, as the Xauthority format stores them; for example 18 becomes
// the bytes 0x00 0x12, and any bits above 0xffff are dropped.
void putShort(std::string& out, size_t value) {
    out.push_back(char((value >> 8) & 0xff));
    out.push_back(char(value & 0xff));
}

// A length-prefixed field: "MIT-MAGIC-COOKIE-1" (18 bytes) is written as 0x00 0x12 followed by the
// 18 characters.
void putField(std::string& out, const std::string& field) {
    putShort(out, field.size());
    out += field;
}

// One MIT-MAGIC-COOKIE-1 entry of the "any address, any display" family: the server loads every
// entry of its -auth file, and clients match it whatever the display number turns out to be.
std::string wildcardAuthEntry(const std::string& cookie) {
    std::string entry;
    putShort(entry, 0xffff);
    // Both the address and the display number are left empty.
    putField(entry, "");
    putField(entry, "");
    putField(entry, "MIT-MAGIC-COOKIE-1");
    putField(entry, cookie);
    return entry;
}

// Either returns exactly n bytes or throws, so a short read never yields a shorter cookie.
std::string randomBytes(size_t n) {
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    std::string bytes(n, '\0');
    if (!urandom.read(bytes.data(), std::streamsize(n)))
        throw std::runtime_error("can't read /dev/urandom");
    return bytes;
}

// A file that can't be opened gives an empty string instead of an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns the null-terminated pointer array that execv and execve expect. The pointers point into
// the strings' own buffers, so the strings must outlive the array and must not be resized.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// The only check is whether an executable named Xvfb is on PATH.
std::optional<std::string> XvfbServer::unavailableReason() {
    if (!findInPath("Xvfb"))
        return "Xvfb is not installed (Debian package xvfb)";
    return std::nullopt;
}

XvfbServer::XvfbServer(const std::string& screen) {
    const auto xvfb = findInPath("Xvfb");
    if (!xvfb)
        throw std::runtime_error(*unavailableReason());

    // mkdtemp replaces the trailing XXXXXX in place, so after the call pattern holds the name of
    // the directory it created.
    std::string pattern = (std::filesystem::temp_directory_path() / "tirko-xvfb-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = pattern;
    authFile_ = dir_ + "/Xauthority";
    {
        // The stream is scoped so that it is flushed and closed before Xvfb is told to read the
        // file; the state check catches a failed open or write.
        std::ofstream auth(authFile_, std::ios::binary);
        auth << wildcardAuthEntry(randomBytes(16));
        if (!auth)
            throw std::runtime_error("can't write " + authFile_);
    }
    ::chmod(authFile_.c_str(), 0600);
    const std::string log = dir_ + "/Xvfb.log";

    std::array<int, 2> fds{};
    // Both ends are close-on-exec, so they do not leak into other children; only the Xvfb child
    // clears the flag on its write end.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // -displayfd takes the descriptor number of the write end, so Xvfb writes its chosen display
    // number down that pipe.
    const std::string fdText = std::to_string(fds[1]);
    std::vector<std::string> args = {*xvfb,    "-displayfd", fdText,   "-auth", authFile_, "-nolisten",
                                     "tcp",    "-screen",    "0",      screen,  "-nocursor"};
    auto argv = pointers(args);
    // Opened before the fork so the child only has to dup it; if the open fails (-1), the child
    // keeps its inherited stdout and stderr.
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    // In the child, PR_SET_PDEATHSIG sends Xvfb SIGTERM when the parent dies, and the write end
    // loses close-on-exec so Xvfb inherits it; if execv fails, the child exits with 127.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::fcntl(fds[1], F_SETFD, 0);
        if (logFd >= 0) {
            ::dup2(logFd, STDOUT_FILENO);
            ::dup2(logFd, STDERR_FILENO);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent closes its copy of the write end, so read sees end-of-file if Xvfb exits without
    // writing a number.
    pid_ = pid;
    ::close(fds[1]);
    if (logFd >= 0)
        ::close(logFd);

    // The server writes its display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Each poll waits up to 15 s for more bytes; a timeout, a poll error or end-of-file stops the
    // loop with whatever has arrived so far.
    while (number.find('\n') == std::string::npos) {
        const int ready = ::poll(&p, 1, 15000);
        if (ready <= 0)
            break;
        char buffer[32];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, size_t(n));
    }
    ::close(fds[0]);
    // Strips trailing line endings: "99\n" becomes "99", and display_ then becomes ":99".
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r'))
        number.pop_back();
    // An empty reply or one with any non-digit counts as a failed start. The log is read first
    // because the teardown below removes the directory that holds it.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        const std::string why = readFile(log);
        this->~XvfbServer();
        throw std::runtime_error("Xvfb did not start: " + why);
    }
    display_ = ":" + number;
}

// SIGTERM is followed by a blocking waitpid, so the server has exited before its directory is
// removed; pid_ and dir_ are reset so that a second call does nothing. Errors from remove_all are
// ignored.
XvfbServer::~XvfbServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }
}

bool inXvfbChild() {
    const char* marker = std::getenv(kChildMarker);
    // Only the exact value "1" counts; an empty value or any other value does not.
    return marker && std::string(marker) == "1";
}

// With Xvfb missing, only skipReason is set. If the server, the pipe or the fork fails, output
// holds the error and exitCode stays -1.
XvfbRun rerunThisTestUnderXvfb(std::chrono::seconds limit) {
    XvfbRun run;
    if (auto reason = XvfbServer::unavailableReason()) {
        run.skipReason = *reason;
        return run;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name joined by a dot form a gtest filter that matches only the running test.
    const std::string fullName = std::string(info->test_suite_name()) + "." + info->name();

    // Held in an optional so that a failing constructor can be caught here; the server lives until
    // this function returns, which covers the child's whole run.
    std::optional<XvfbServer> server;
    try {
        server.emplace();
    } catch (const std::exception& e) {
        run.output = e.what();
        return run;
    }

    // On Linux, /proc/self/exe resolves to the running test executable.
    std::vector<std::string> args = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=" + fullName};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Each entry is dropped by prefix match (rfind at position 0). The marker has no "=", so
        // any variable whose name starts with it is dropped as well.
        for (const char* drop : {"DISPLAY=", "XAUTHORITY=", "QT_QPA_PLATFORM=", "WAYLAND_DISPLAY=", kChildMarker}) {
            if (entry.rfind(drop, 0) == 0)
                goto skip;
        }
        env.push_back(entry);
    skip:;
    }
    // The child is pointed at this server's display and cookie, the xcb platform is forced, and
    // the marker is added.
    env.push_back("DISPLAY=" + server->display());
    env.push_back("XAUTHORITY=" + server->authFile());
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back(std::string(kChildMarker) + "=1");
    auto argv = pointers(args);
    auto envp = pointers(env);

    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        run.output = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        run.output = std::string("fork: ") + std::strerror(errno);
        return run;
    }
    // In the child, SIGKILL arrives if the parent dies, and both stdout and stderr go into the
    // pipe, so output holds them interleaved.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);

    // The deadline is absolute, so the total time over many reads stays within limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    pollfd p{fds[0], POLLIN, 0};
    for (;;) {
        // The remaining time is recomputed on every pass: with a 120 s limit and 30 s already
        // spent, the next poll waits at most 90000 ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        // A return of 0 is a timeout. Any other poll error ends the loop without marking a
        // timeout.
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // End-of-file or a read error: the child has closed its output, or the pipe failed.
        if (n <= 0)
            break;
        run.output.append(buffer, size_t(n));
    }
    ::close(fds[0]);
    // The child is killed only on timeout; in either case it is then reaped so that its status can
    // be read.
    if (timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (timedOut) {
        run.output += "\n[the test did not end within its limit under Xvfb]";
        run.exitCode = -1;
    } else {
        // Deaths by signal map to 128 plus the signal, as a shell reports them; for example
        // SIGSEGV (11) gives 139.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // A child that ran nothing (the filter matched no test) must not count as a pass.
    if (run.exitCode == 0 && run.output.find("[  PASSED  ] 1 test") == std::string::npos) {
        // Even a clean exit becomes a failure here if gtest did not report exactly one passed
        // test.
        run.exitCode = -1;
        run.output += "\n[the test did not run in the Xvfb child]";
    }
    return run;
}

}  // namespace tirko::testing::ui
