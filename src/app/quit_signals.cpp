/*
 * Turns SIGTERM and SIGINT into a call of the given quit function on the event loop: the handler
 * only writes one byte into a non-blocking pipe, and a notifier on the pipe's read end drains it
 * and calls quit.
 */
#include "app/quit_signals.hpp"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tirko {

namespace {

int quitPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    // Nothing to do about a full pipe: a byte is already waiting.
    [[maybe_unused]] auto written = ::write(quitPipe[1], &byte, 1);
}

}  // namespace

void routeQuitSignals(QObject* context, std::function<void()> quit) {
    // A second call returns here because the read end is already open; if the pipe can't be made,
    // the signal handlers stay as they were.
    if (quitPipe[0] >= 0 || ::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [quit = std::move(quit)] {
        char buffer[16];
        // Drains every waiting byte, so several signals before one wake-up lead to a single quit
        // call; the loop ends when the non-blocking read finds nothing.
        while (::read(quitPipe[0], buffer, sizeof buffer) > 0) {
        }
        quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace tirko
