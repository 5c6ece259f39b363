/*
 * Runs an external command as a child process and waits for it, keeping a bounded part of its
 * standard output and standard error and its exit status. runChild makes two pipes, starts the
 * child in a new process group, opens a pidfd on it and hands all three descriptors to a ChildRun.
 * ChildRun runs two pipe readers and an exit waiter on one strand; when all three have ended, it
 * resumes the suspended runChild, which then collects the outcome with take(). If the limit passes
 * first, a watchdog sends SIGTERM, then SIGKILL after killGrace, then closes the pipes after
 * pipeGrace. BoundedCapture keeps the first bytes and a ring of the last ones.
 */
#include "scriptednet/child_process.hpp"

#include "runtime/timeout.hpp"

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <system_error>

// (runtime.hpp, rule 7)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tirko {

namespace {

using asio::posix::stream_descriptor;

std::system_error systemError(int error, const std::string& what) {
    return std::system_error(error, std::generic_category(), what);
}

// Owns a descriptor until it is handed on.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int f) : fd(f) {}
    // The source is left at -1, so each descriptor is closed exactly once.
    Descriptor(Descriptor&& other) noexcept : fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd = other.release();
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

struct Pipe {
    Descriptor read, write;
};

Pipe makePipe() {
    int fds[2];
    // Both ends are close-on-exec; the dup2 actions in spawn copy the write ends onto descriptors
    // 1 and 2 in the child, and dup2 does not carry that flag over.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw systemError(errno, "pipe");
    Pipe pipe;
    pipe.read.fd = fds[0];
    pipe.write.fd = fds[1];
    return pipe;
}

// Launches the child in a process group of its own with both output pipes; its pid.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int out,
            int err) {
    // argv and envp point into the callers' strings, so those must outlive posix_spawn; const_cast
    // is needed only because the spawn interface takes char*.
    std::vector<char*> argv, envp;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    // Nothing of ours (listeners, the tunnel's sockets) may live on in the command.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with no signals blocked and every settable signal at its default action
    // (SIGKILL and SIGSTOP cannot be set), so nothing this process blocks or ignores is inherited.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 makes the child the leader of a new group whose id is its pid; that is what lets
    // kill(-pid, …) reach commands it starts.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawn takes argv[0] as a path without a PATH search, and it returns its error instead
    // of setting errno.
    int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw systemError(error, arguments[0]);
    return pid;
}

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The length of `bytes` without a UTF-8 character that the end cuts short.
size_t withoutCutCharacter(std::string_view bytes) {
    // Walks back over at most four bytes, skipping continuation bytes to reach a lead byte, and
    // takes the character's length from its high bits. Example: a string ending in E2 82 finds
    // 0xE2 at back 2; its length is 3, more than 2, so the last two bytes are cut.
    for (size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? bytes.size() - back : bytes.size();
    }
    return bytes.size();
}

// A child killed by a signal yields the signal number itself; any other status is returned raw.
int32_t statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
    return waitStatus;
}

// One running child. Everything below runs on the strand.
class ChildRun : public std::enable_shared_from_this<ChildRun> {
public:
    ChildRun(const Executor& ex, pid_t pid, int pidfd, int out, int err, ChildTiming timing, ChildOutputBound kept)
        : strand_(asio::make_strand(ex)),
          pid_(pid),
          exitWatch_(strand_, pidfd),
          out_(strand_, out),
          err_(strand_, err),
          watchdog_(strand_),
          timing_(timing),
          keptOut_(kept),
          keptErr_(kept) {}

    const asio::strand<Executor>& strand() const { return strand_; }

    // Must run on the strand (runChild posts it there). Each of the three tasks calls partDone
    // when it ends, which counts pending_ down from 3.
    void begin(std::chrono::nanoseconds limit, std::shared_ptr<ResumeOnce<void>> finished) {
        finished_ = std::move(finished);
        auto self = shared_from_this();
        auto done = [self](std::exception_ptr) { self->partDone(); };
        runtime::Task::spawn(strand_, readAll(self, out_, keptOut_), done);
        runtime::Task::spawn(strand_, readAll(self, err_, keptErr_), done);
        runtime::Task::spawn(strand_, awaitExit(self), done);
        armWatchdog(limit, Stage::terminate);
    }

    ChildOutcome take() {
        outcome_.standardOutput = keptOut_.take();
        outcome_.standardError = keptErr_.take();
        return std::move(outcome_);
    }

private:
    enum class Stage { terminate, kill, givePipesUp };

    // Holds the run (`self`) while it reads into it.
    static asio::awaitable<void> readAll([[maybe_unused]] std::shared_ptr<ChildRun> self, stream_descriptor& pipe,
                                         BoundedCapture& into) {
        std::string chunk(65536, '\0');
        for (;;) {
            std::error_code error;
            // The read ends with EOF once every write end is closed, including copies held by the
            // child's descendants, or with an error once the watchdog closes the pipe.
            size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
            into.append(std::string_view(chunk).substr(0, n));
            if (error) break;
        }
        std::error_code ignored;
        pipe.close(ignored);
    }

    static asio::awaitable<void> awaitExit(std::shared_ptr<ChildRun> self) {
        std::error_code error;
        // The pidfd turns readable once the child has exited, so the waitpid below then reaps it;
        // the wait's error is ignored and waitpid runs anyway.
        co_await self->exitWatch_.async_wait(stream_descriptor::wait_read,
                                             asio::redirect_error(asio::use_awaitable, error));
        int status = 0;
        pid_t reaped;
        do {
            reaped = ::waitpid(self->pid_, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        // -1 when waitpid did not reap this pid.
        self->outcome_.status = reaped == self->pid_ ? statusOf(status) : -1;
    }

    void partDone() {
        // Only the last of the three parts goes on: it stops the watchdog and resumes runChild.
        if (--pending_ > 0) return;
        watchdog_.cancel();
        if (finished_) finished_->resume();
    }

    void armWatchdog(std::chrono::nanoseconds after, Stage stage) {
        watchdog_.expires_after(after);
        watchdog_.async_wait([self = shared_from_this(), stage](const std::error_code& error) {
            // pending_ == 0 drops an expiry that was already queued when partDone cancelled the
            // timer.
            if (error || self->pending_ == 0) return;
            self->watchdogFired(stage);
        });
    }

    void watchdogFired(Stage stage) {
        switch (stage) {
            case Stage::terminate:
                ::kill(-pid_, SIGTERM);
                armWatchdog(std::chrono::duration_cast<std::chrono::nanoseconds>(timing_.killGrace), Stage::kill);
                break;
            case Stage::kill:
                ::kill(-pid_, SIGKILL);
                armWatchdog(std::chrono::duration_cast<std::chrono::nanoseconds>(timing_.pipeGrace),
                            Stage::givePipesUp);
                break;
            // Reached when a reader still waits after SIGKILL, for instance because a process
            // outside the group keeps a write end open; closing ends that read.
            case Stage::givePipesUp: {
                std::error_code ignored;
                out_.close(ignored);
                err_.close(ignored);
                break;
            }
        }
    }

    asio::strand<Executor> strand_;
    const pid_t pid_;
    stream_descriptor exitWatch_;
    stream_descriptor out_;
    stream_descriptor err_;
    asio::steady_timer watchdog_;
    const ChildTiming timing_;
    BoundedCapture keptOut_;
    BoundedCapture keptErr_;
    int pending_ = 3;
    std::shared_ptr<ResumeOnce<void>> finished_;
    ChildOutcome outcome_;
};

}  // namespace

// The first bound_.head bytes go to head_; later bytes go to tail_, a ring of bound_.tail bytes
// whose oldest byte is at tailStart_. Example: tail bound 4 holding "abcd" at start 0, append
// "xy": the ring becomes "xycd" with start 2, read as "cdxy".
void BoundedCapture::append(std::string_view bytes) {
    total_ += bytes.size();
    const size_t toHead = std::min(bytes.size(), bound_.head - std::min(head_.size(), bound_.head));
    head_.append(bytes.substr(0, toHead));
    bytes.remove_prefix(toHead);
    if (bound_.tail == 0 || bytes.empty()) return;
    // A piece at least as long as the ring replaces it with its own last bytes, and the oldest is
    // then at 0.
    if (bytes.size() >= bound_.tail) {
        tail_.assign(bytes.substr(bytes.size() - bound_.tail));
        tailStart_ = 0;
        return;
    }
    const size_t growth = std::min(bytes.size(), bound_.tail - tail_.size());
    tail_.append(bytes.substr(0, growth));
    bytes.remove_prefix(growth);
    // Full: the rest overwrites the oldest bytes, going round.
    while (!bytes.empty()) {
        const size_t run = std::min(bytes.size(), bound_.tail - tailStart_);
        tail_.replace(tailStart_, run, bytes.substr(0, run));
        bytes.remove_prefix(run);
        tailStart_ = (tailStart_ + run) % bound_.tail;
    }
}

std::string BoundedCapture::take() {
    std::string head = std::exchange(head_, {});
    std::string tail = std::exchange(tail_, {});
    // The rotation puts the oldest byte first.
    std::rotate(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(std::exchange(tailStart_, 0)), tail.end());
    const uint64_t total = std::exchange(total_, 0);
    if (head.size() + tail.size() == total) return head + tail;
    // No character is shown in part on either side of the gap.
    head.erase(withoutCutCharacter(head));
    size_t skip = 0;
    while (skip < 3 && skip < tail.size() && isContinuation(tail[skip])) ++skip;
    tail.erase(0, skip);
    // Counts the trimmed bytes too: total 100 with 10 bytes kept on each side gives "80 bytes not
    // shown".
    const uint64_t notShown = total - head.size() - tail.size();
    if (!head.empty() && head.back() != '\n') head += '\n';
    return head + "… " + std::to_string(notShown) + (notShown == 1 ? " byte" : " bytes") + " not shown\n" + tail;
}

std::chrono::nanoseconds childLimit(std::chrono::duration<double> limit) {
    const double seconds = limit.count();
    if (!std::isfinite(seconds) || seconds < 0) throw std::invalid_argument("time limit out of range");
    const double ns = seconds * 1e9;
    // Beyond what the clock can count (about 292 years) the limit never comes.
    if (ns >= 9.2e18) return std::chrono::nanoseconds(std::chrono::nanoseconds::max() / 2);
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

asio::awaitable<ChildOutcome> runChild(std::vector<std::string> arguments, std::vector<std::string> environment,
                                       std::chrono::duration<double> limit, ChildTiming timing,
                                       ChildOutputBound kept) {
    if (arguments.empty()) throw std::invalid_argument("a command needs at least its path");
    const auto ns = childLimit(limit);
    auto ex = co_await asio::this_coro::executor;

    Pipe out = makePipe();
    Pipe err = makePipe();
    // If spawn throws, the Pipe destructors close all four ends.
    const pid_t pid = spawn(arguments, environment, out.write.fd, err.write.fd);
    // The parent closes its write ends; otherwise the readers would never see end of file.
    out.write.reset();
    err.write.reset();
    Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.fd < 0) {
        // errno is saved before kill and waitpid can change it; the child is killed and reaped so
        // that none is left running or unreaped.
        const int error = errno;
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw systemError(error, "pidfd_open");
    }

    // release passes each descriptor to ChildRun, whose stream_descriptors close it.
    auto run = std::make_shared<ChildRun>(ex, pid, pidfd.release(), out.read.release(), err.read.release(), timing,
                                          kept);
    // With no cancel action, cancelling the caller does not end this wait; it ends only when all
    // three parts have finished, which the watchdog bounds.
    auto finished = suspendOnce<void>([run, ns](std::shared_ptr<ResumeOnce<void>> once) {
        asio::post(run->strand(), [run, ns, once] { run->begin(ns, once); });
    });
    co_await std::move(finished);
    co_return run->take();
}

}  // namespace tirko

#pragma GCC diagnostic pop
