#pragma once

// The Qt side of the test kit: an application object for the test process and a way to run what
// is posted to the main thread until nothing is left.

#include <chrono>
#include <functional>

namespace tirko::testing {

// Makes the process's QCoreApplication on first call (tests that need widgets make their
// QApplication before the first call; then that one is used).
void ensureQtApp();

// Thread-sanitizer builds: the sanitizer does not judge Qt Network's HTTP thread (the update
// checks' QNetworkAccessManager runs HTTP and TLS there). Everything on it is Qt's and OpenSSL's,
// none of it instrumented, and its hand-overs to the main thread go through Qt's own locks, which
// the sanitizer cannot see; so its reports there (objects made there, freed on the main thread)
// say nothing. Our own threads, the engines' OpenSSL use included, are judged as before. No-op in
// other builds; ensureQtApp and the widget kit's application call it.
void leaveQtNetworkThreadToQt();

// Runs everything posted to the main thread, including what the handlers post in turn, until
// nothing is pending. Never waits for time to pass.
void drainEvents();

// Runs the real event loop until `done` holds; false after `bound`, a generous one (a hang, not a
// speed figure).
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace tirko::testing
