#pragma once

// Running one shell command line with administrator rights after the user agreed in the
// desktop's password dialog.

#include <cstddef>
#include <string>
#include <vector>

namespace tirko {

// The outcome of one privileged command.
struct PrivilegedRunResult {
    enum class Kind { success, cancelled, failed };

    Kind kind = Kind::failed;
    std::string message;  // failed: what went wrong, for the log
    std::string output;   // success: everything the command wrote to standard output

    static PrivilegedRunResult success(std::string output = {}) { return {Kind::success, {}, std::move(output)}; }
    static PrivilegedRunResult cancelled() { return {Kind::cancelled, {}, {}}; }
    static PrivilegedRunResult failed(std::string message) { return {Kind::failed, std::move(message), {}}; }

    bool operator==(const PrivilegedRunResult&) const = default;
};

class PrivilegedRunner {
public:
    virtual ~PrivilegedRunner() = default;
    // Runs the command line as administrator. Blocks until the command has ended, including all
    // the time the password dialog is open: never call it on a UI thread.
    virtual PrivilegedRunResult run(const std::string& commandLine) = 0;
};

// Starts a launcher program with the command line as its last argument. The default launcher is
// pkexec running /bin/sh -c, which asks polkit's agent in the user's session for the password.
//
// Exit status 0 is success. Exit status 126 (pkexec: the dialog was dismissed) and error output
// naming a cancellation ("-128", "user canceled" in any letter case) mean cancelled. Anything
// else is failed with the error output, trimmed. Standard output is kept up to `outputLimit`
// bytes; a command writing more has its output pipe closed and fails.
class ProcessPrivilegedRunner : public PrivilegedRunner {
public:
    static constexpr std::size_t defaultOutputLimit = 64u << 20;

    static std::vector<std::string> pkexecLauncher() { return {"/usr/bin/pkexec", "/bin/sh", "-c"}; }

    explicit ProcessPrivilegedRunner(std::vector<std::string> launcher = pkexecLauncher(),
                                     std::size_t outputLimit = defaultOutputLimit);

    PrivilegedRunResult run(const std::string& commandLine) override;

private:
    std::vector<std::string> launcher_;
    std::size_t outputLimit_;
};

}  // namespace tirko
