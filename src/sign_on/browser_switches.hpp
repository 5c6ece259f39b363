#pragma once

// The one place that decides how the sign-in browser's engine starts.

#include <string>

namespace tirko {

// The engine's command-line switches: it never reaches out on its own (no background networking,
// no component updates) and draws without a GPU; as root its sandbox can't start, so it runs
// without one there, and only there.
std::string browserEngineSwitches(bool runningAsRoot);

// Puts the switches in the engine's environment, after any the user set there. Must run before the
// first browser profile is made (the engine reads them once); later calls do nothing.
void prepareBrowserEngine();

}  // namespace tirko
