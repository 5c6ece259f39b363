#pragma once

// A command of a run as a child process: launched with posix_spawn in a process group of its own,
// its standard output and standard error read to their end on asio, and a time limit after which
// the whole group is asked to terminate and, if it lingers, killed.

#include "runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

struct ChildTiming {
    using Seconds = std::chrono::duration<double>;
    // From the terminate request at the limit to the kill of the group.
    Seconds killGrace{2.0};
    // After the kill: how long output pipes still held open by a process outside the group (one
    // that left it) are read before they are given up.
    Seconds pipeGrace{1.0};
};

// How much of each output stream is kept: its first `head` and its last `tail` bytes. A command
// may write without end (`yes` until the limit); the run holds no more than this of it.
struct ChildOutputBound {
    size_t head = size_t{1} << 20;
    size_t tail = size_t{1} << 20;
};

struct ChildOutcome {
    // The exit status, or the number of the signal that ended the process.
    int32_t status = 0;
    // Each stream whole when it fits the bound; otherwise its head, a line "… N bytes not shown"
    // and its tail, cut where no UTF-8 character is split.
    std::string standardOutput;
    std::string standardError;
};

// The first and last bytes of a stream, and how many came between them.
class BoundedCapture {
public:
    explicit BoundedCapture(ChildOutputBound bound) : bound_(bound) {}
    void append(std::string_view bytes);
    // What was kept, as ChildOutcome holds it; the capture is empty after.
    std::string take();

private:
    ChildOutputBound bound_;
    std::string head_;
    // The last bytes so far; once it holds bound_.tail of them, the oldest is at tailStart_.
    std::string tail_;
    size_t tailStart_ = 0;
    uint64_t total_ = 0;
};

// Runs arguments[0] (a path; no search) with the rest as its arguments and exactly `environment`
// ("NAME=value" entries). Standard input is the caller's own. Returns once the child has ended and
// both pipes are at their end, with as much of each as `kept` allows; `limit` counts from the
// launch. A launch failure throws std::system_error with the system's error and the path.
// Arguments must not be empty; the limit must be finite and not negative (std::invalid_argument
// otherwise).
asio::awaitable<ChildOutcome> runChild(std::vector<std::string> arguments, std::vector<std::string> environment,
                                       std::chrono::duration<double> limit, ChildTiming timing = {},
                                       ChildOutputBound kept = {});

// The limit as whole nanoseconds; throws std::invalid_argument when it is negative or not finite.
std::chrono::nanoseconds childLimit(std::chrono::duration<double> limit);

}  // namespace tirko
