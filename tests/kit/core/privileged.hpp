#pragma once

// Tests that need root (the gateway bed, network namespaces and TUN links of their own) skip on a
// machine that cannot run them. On one that can (root, /dev/net/tun), their missing set-up is a
// fault of the run: they fail with the reason instead of passing by skipping.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace tirko::testing {

inline bool privilegedTestsExpected() { return ::geteuid() == 0 && ::access("/dev/net/tun", F_OK) == 0; }

}  // namespace tirko::testing

// Skips the test with `reason`, or fails it where privileged tests are expected. Returns either way.
#define TIRKO_SKIP_WITHOUT_ROOT(reason)                                                         \
    do {                                                                                        \
        const std::string tirkoWhy = (reason);                                                  \
        if (::tirko::testing::privilegedTestsExpected())                                        \
            GTEST_FAIL() << "this machine runs privileged tests (root, /dev/net/tun), yet: " << tirkoWhy; \
        GTEST_SKIP() << tirkoWhy;                                                               \
    } while (false)
