#pragma once

// The CPU time a group of processes used between two samples of each one's total so far.

#include <sys/types.h>

#include <map>

namespace tirko::testing {

// Each process's CPU seconds so far, by process id.
using CPUByProcess = std::map<pid_t, double>;

// A process in both samples counts what it added, one that began after the first counts in full.
// One that ended in between is missing from the second, so what it used meanwhile is not counted
// (rather than its whole life subtracted). Negative, for unmeasured, when either sample is empty.
inline double cpuSecondsBetween(const CPUByProcess& start, const CPUByProcess& end) {
    if (start.empty() || end.empty()) return -1;
    double total = 0;
    for (const auto& [pid, seconds] : end) {
        auto before = start.find(pid);
        // Less than at the start: the id went to a new process meanwhile.
        total += before == start.end() || before->second > seconds ? seconds : seconds - before->second;
    }
    return total;
}

}  // namespace tirko::testing
