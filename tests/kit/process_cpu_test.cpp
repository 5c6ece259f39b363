/*
 * Checks cpuSecondsBetween against a table of sample pairs, tracing each case by its name so a
 * failure shows which one broke.
 */
#include "kit/bed/process_cpu.hpp"

#include <gtest/gtest.h>

namespace tirko::testing {
namespace {

TEST(CPUSecondsBetween, CountsOnlyWhatEachProcessUsedBetweenTheSamples) {
    struct Case {
        const char* name;
        CPUByProcess start, end;
        double used;
    };
    // From the cases: a process only in the end sample counts in full (id 12 adds 0.25), one whose
    // time fell counts its end value, and an empty sample on either side gives -1.
    const Case cases[] = {
        {"the same processes", {{10, 1.0}, {11, 2.0}}, {{10, 1.5}, {11, 2.25}}, 0.75},
        {"one ended in between", {{10, 1.0}, {11, 5.0}}, {{10, 1.5}}, 0.5},
        {"one began in between", {{10, 1.0}}, {{10, 1.25}, {12, 0.25}}, 0.5},
        {"an id taken by a new process", {{10, 5.0}}, {{10, 0.25}}, 0.25},
        {"none at the start", {}, {{10, 1.0}}, -1},
        {"none at the end", {{10, 1.0}}, {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(cpuSecondsBetween(c.start, c.end), c.used);
    }
}

}  // namespace
}  // namespace tirko::testing
