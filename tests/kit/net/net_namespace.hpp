#pragma once

// Tests that change the network run in a network namespace of their own, so nothing they do
// reaches this machine's links or leaves it.

#include <functional>
#include <string>

namespace tirko::testing {

// Runs `body` on a thread that has moved into a new, empty network namespace (only "lo", down).
// Threads, sockets and processes the body starts stay in it. Returns why it could not, or "".
std::string inFreshNetworkNamespace(const std::function<void()>& body);

// Sets the link `name` of the caller's namespace up or down; false when that failed.
bool setLinkUp(const char* name, bool up);

// Runs a shell command (the `ip` tool, typically) with its output dropped; whether it exited 0.
bool runQuietly(const std::string& command);

}  // namespace tirko::testing
