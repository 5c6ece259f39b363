#pragma once

// Finding the simulated packet-tunnel program that this test process started.

#include <sys/types.h>

namespace tirko::testing {

// The packet-tunnel program this process started, or 0.
pid_t childProgram();

}  // namespace tirko::testing
