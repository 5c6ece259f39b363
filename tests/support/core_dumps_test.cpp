#include "support/core_dumps.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tirko {
namespace {

// What the start-up call leaves a process with, seen in a child of the test so the test itself
// stays as it was: whether it says it kept out, its dumpable flag, and its core size limits.
struct After {
    bool keptOut;
    int dumpable;
    rlim_t soft;
    rlim_t hard;
    bool operator==(const After&) const = default;
};

After afterStartUp(const char* allow) {
    int pipe[2];
    if (::pipe(pipe) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        if (allow)
            ::setenv("TIRKO_ALLOW_CORE_DUMPS", allow, 1);
        else
            ::unsetenv("TIRKO_ALLOW_CORE_DUMPS");
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        After after{};
        after.keptOut = keepSecretsOutOfCoreDumps();
        after.dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        rlimit limit{};
        ::getrlimit(RLIMIT_CORE, &limit);
        after.soft = limit.rlim_cur;
        after.hard = limit.rlim_max;
        // A process that is not root can't raise the hard limit again; root could, so that part is
        // not asked here.
        const bool written = ::write(pipe[1], &after, sizeof after) == sizeof after;
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe[1]);
    After after{};
    const bool read = ::read(pipe[0], &after, sizeof after) == sizeof after;
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return after;
}

TEST(CoreDumps, StartUpKeepsTheProcessOutOfCoreDumpsUnlessAskedFor) {
    const After keptOut{true, 0, 0, 0};
    const After asIs{false, 1, RLIM_INFINITY, RLIM_INFINITY};
    const struct {
        const char* allow;
        After after;
    } cases[] = {
        {nullptr, keptOut},
        {"1", asIs},
        // Only the exact opt-in counts.
        {"0", keptOut},
        {"", keptOut},
        {"yes", keptOut},
        {"11", keptOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allow ? std::string("TIRKO_ALLOW_CORE_DUMPS=") + c.allow : "unset");
        const After after = afterStartUp(c.allow);
        EXPECT_EQ(after.keptOut, c.after.keptOut);
        EXPECT_EQ(after.dumpable, c.after.dumpable);
        EXPECT_EQ(after.soft, c.after.soft);
        EXPECT_EQ(after.hard, c.after.hard);
    }
}

}  // namespace
}  // namespace tirko
