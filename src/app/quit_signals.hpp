#pragma once

// SIGTERM and SIGINT take the application's normal quit path: the handler only writes a byte to a
// pipe, and the main thread's event loop reads it and calls the given function.

#include <functional>

class QObject;

namespace tirko {

// Once per process, on the main thread, after the application object exists. `context` owns the
// notifier.
void routeQuitSignals(QObject* context, std::function<void()> quit);

}  // namespace tirko
