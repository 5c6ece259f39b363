#include "kit/qt/qt_app.hpp"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace tirko::testing {

#if defined(__SANITIZE_THREAD__)
namespace {
// Ends the ignore as the thread exits, before the sanitizer's own end of the thread (which takes an
// ignore still on for an error).
struct IgnoredThread {
    IgnoredThread() { __tsan_ignore_thread_begin(); }
    ~IgnoredThread() { __tsan_ignore_thread_end(); }
};

// Runs before every event a thread delivers, the HTTP thread's first one (its request) included.
bool ignoreQtNetworkThread(void**) {
    thread_local bool seen = false;
    if (!seen) {
        seen = true;
        if (QThread::currentThread()->objectName() == QLatin1String("QNetworkAccessManager thread")) {
            static thread_local IgnoredThread ignored;
        }
    }
    return false;  // the event is delivered as usual
}
}  // namespace
#endif

void leaveQtNetworkThreadToQt() {
#if defined(__SANITIZE_THREAD__)
    static const bool registered = QInternal::registerCallback(QInternal::EventNotifyCallback, ignoreQtNetworkThread);
    (void)registered;
#endif
}

void ensureQtApp() {
    leaveQtNetworkThreadToQt();
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "tirko-tests";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);  // lives as long as the process
}

void drainEvents() {
    ensureQtApp();
    auto* dispatcher = QThread::currentThread()->eventDispatcher();
    // Bounded, so a handler that keeps reposting itself shows up as a failing test, not a hang.
    for (int round = 0; round < 100000; ++round) {
        QCoreApplication::sendPostedEvents();
        // What a running loop would delete by now (deleteLater), as it would.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!dispatcher || !dispatcher->processEvents(QEventLoop::AllEvents)) return;
    }
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > bound.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace tirko::testing
