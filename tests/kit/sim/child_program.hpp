#pragma once

// Finding the simulated packet-tunnel program that this test process (or another) started.

#include <sys/types.h>
#include <unistd.h>

namespace tirko::testing {

// The packet-tunnel program `parent` started, or 0.
pid_t childProgram(pid_t parent = ::getpid());

}  // namespace tirko::testing
