#include "kit/qt/qt_app.hpp"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>

namespace tirko::testing {

void ensureQtApp() {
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
