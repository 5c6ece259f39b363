/*
 * Runs one command line through a launcher program (pkexec with /bin/sh -c unless told otherwise)
 * and sorts the outcome into success, cancelled or failed. The child gets /dev/null as standard
 * input and two pipes for standard output and error, and no other descriptor from this process.
 * Both pipes are read to their end before the child is reaped, so a chatty child cannot block on a
 * full pipe. Standard output is capped by the runner's limit and error output by a fixed 64 KiB.
 */
#include "platform/privileged_runner.hpp"

#include "support/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

// Passed to posix_spawn, so the launcher sees this process's own environment.
extern char** environ;

namespace tirko {
namespace {

// Error output beyond this is drained but not kept; the cancellation markers sit near its start.
constexpr std::size_t errorOutputLimit = 64u << 10;

// Turns an errno value into the system's text for it, used as the failed message.
std::string errnoText(int err) { return std::system_category().message(err); }

// Owns one descriptor, with -1 meaning none; reset and the destructor close the old one first.
class Fd {
public:
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

// Returns 0 or the errno of pipe2. O_CLOEXEC keeps the ends out of the child; only the dup2 copies
// onto 1 and 2 reach it.
int makePipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    return 0;
}

// ok_ records whether init succeeded, so destroy runs only on an initialised set of actions.
class FileActions {
public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    posix_spawn_file_actions_t* get() { return &actions_; }
    bool ok() const { return ok_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

// Reads both pipes to their end. Standard output past `outputLimit` closes that pipe, so the
// command ends on a broken pipe instead of blocking.
void drain(Fd& out, Fd& err, std::string& output, std::string& errors, std::size_t outputLimit,
           bool& outputOverflow) {
    // One read takes at most 16 KiB from whichever pipe is ready.
    char buffer[16384];
    // Each pipe leaves the poll set once it is reset; the loop ends when both are gone.
    while (out.get() >= 0 || err.get() >= 0) {
        pollfd fds[2];
        nfds_t n = 0;
        if (out.get() >= 0) fds[n++] = {out.get(), POLLIN, 0};
        if (err.get() >= 0) fds[n++] = {err.get(), POLLIN, 0};
        // No time limit: the wait lasts as long as the command and its password dialog. A poll
        // failure other than EINTR gives up on both pipes.
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            out.reset();
            err.reset();
            return;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            // Taken before any reset, since reset turns the descriptor into -1.
            bool isOut = fds[i].fd == out.get();
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Zero is end of file; any other read error also ends that pipe.
            if (got <= 0) {
                (isOut ? out : err).reset();
                continue;
            }
            auto size = static_cast<std::size_t>(got);
            if (isOut) {
                // With a limit of 100, 95 bytes kept and 10 more read, the 10 are dropped, the
                // flag is set and the pipe closed.
                if (output.size() + size > outputLimit) {
                    outputOverflow = true;
                    out.reset();
                    continue;
                }
                output.append(buffer, size);
            } else if (errors.size() < errorOutputLimit) {
                // With 65530 bytes kept and 16 read, only 6 are appended; later reads are drained
                // and dropped.
                errors.append(buffer, std::min(size, errorOutputLimit - errors.size()));
            }
        }
    }
}

// "-128" is matched as written; "user canceled" in any letter case.
bool namesCancellation(const std::string& errors) {
    return errors.find("-128") != std::string::npos ||
           text::asciiLower(errors).find("user canceled") != std::string::npos;
}

}  // namespace

ProcessPrivilegedRunner::ProcessPrivilegedRunner(std::vector<std::string> launcher, std::size_t outputLimit)
    : launcher_(std::move(launcher)), outputLimit_(outputLimit) {}

PrivilegedRunResult ProcessPrivilegedRunner::run(const std::string& commandLine) {
    // No launcher to run is reported as ENOENT text.
    if (launcher_.empty()) return PrivilegedRunResult::failed(errnoText(ENOENT));

    // The command line becomes a single argument after the launcher's own.
    std::vector<std::string> args = launcher_;
    args.push_back(commandLine);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    Pipe out, err;
    if (int e = makePipe(out)) return PrivilegedRunResult::failed(errnoText(e));
    if (int e = makePipe(err)) return PrivilegedRunResult::failed(errnoText(e));

    FileActions actions;
    if (!actions.ok()) return PrivilegedRunResult::failed(errnoText(ENOMEM));
    // File actions run in the child in this order: stdin from /dev/null, then the pipe write ends
    // onto 1 and 2.
    int e = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (!e) e = posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
    if (!e) e = posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);
    // Descriptors some other part of the program left inheritable stay with us.
    if (!e) e = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    // Any file-action error fails the run before anything is started.
    if (e) return PrivilegedRunResult::failed(errnoText(e));

    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be a path to the launcher.
    e = posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
    if (e) return PrivilegedRunResult::failed(errnoText(e));
    // The parent's write ends must close here, or drain would never see end of file on either
    // pipe.
    out.write.reset();
    err.write.reset();

    std::string output, errors;
    bool overflow = false;
    drain(out.read, err.read, output, errors, outputLimit_, overflow);

    int status = 0;
    // Retried on EINTR; a waitpid failure fails the run although the command may have finished.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return PrivilegedRunResult::failed(errnoText(errno));
    }

    // The kept error output may end inside a character where the limit cut it.
    if (errors.size() >= errorOutputLimit)
        for (int i = 0; i < 3 && !errors.empty() && !text::isValidUTF8(errors); ++i) errors.pop_back();
    // Error output that is still not UTF-8 after the trim is dropped entirely.
    if (!text::isValidUTF8(errors)) errors.clear();
    bool exited = WIFEXITED(status);
    // Success needs a normal exit with status 0 and no overflow.
    if (exited && WEXITSTATUS(status) == 0 && !overflow) return PrivilegedRunResult::success(std::move(output));
    // Checked before overflow, so a dismissed dialog is reported as cancelled even when output
    // overflowed.
    if ((exited && WEXITSTATUS(status) == 126) || namesCancellation(errors)) return PrivilegedRunResult::cancelled();
    if (overflow)
        return PrivilegedRunResult::failed("standard output of the privileged command exceeds " +
                                           std::to_string(outputLimit_) + " bytes");
    return PrivilegedRunResult::failed(text::trimWhitespaceAndNewlines(errors));
}

}  // namespace tirko
