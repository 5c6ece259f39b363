#pragma once

// The Qt side of the test kit: an application object for the test process and a way to run what
// is posted to the main thread until nothing is left.

namespace tirko::testing {

// Makes the process's QCoreApplication on first call (tests that need widgets make their
// QApplication before the first call; then that one is used).
void ensureQtApp();

// Runs everything posted to the main thread, including what the handlers post in turn, until
// nothing is pending. Never waits for time to pass.
void drainEvents();

}  // namespace tirko::testing
