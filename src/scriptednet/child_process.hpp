#pragma once

// A command of a run as a child process: launched with posix_spawn in a process group of its own,
// its standard output and standard error read to their end on asio, and a time limit after which
// the whole group is asked to terminate and, if it lingers, killed.

#include "runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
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

struct ChildOutcome {
    // The exit status, or the number of the signal that ended the process.
    int32_t status = 0;
    std::string standardOutput;
    std::string standardError;
};

// Runs arguments[0] (a path; no search) with the rest as its arguments and exactly `environment`
// ("NAME=value" entries). Standard input is the caller's own. Returns once the child has ended and
// both pipes are at their end; `limit` counts from the launch. A launch failure throws
// std::system_error with the system's error and the path. Arguments must not be empty; the limit
// must be finite and not negative (std::invalid_argument otherwise).
asio::awaitable<ChildOutcome> runChild(std::vector<std::string> arguments, std::vector<std::string> environment,
                                       std::chrono::duration<double> limit, ChildTiming timing = {});

// The limit as whole nanoseconds; throws std::invalid_argument when it is negative or not finite.
std::chrono::nanoseconds childLimit(std::chrono::duration<double> limit);

}  // namespace tirko
