/*
 * Sleeps are coroutines: each wait creates a shared Wake that a one-shot QTimer and a stop
 * callback race to fire. The winner resumes the waiter through a post to the main thread.
 */
#include "appcore/clock.hpp"

#include "appcore/task.hpp"

#include <QTimer>

#include <cassert>

namespace tirko {

namespace detail {

bool Wake::fire(bool elapsed) {
    // exchange lets only the first caller through; later calls return false and leave elapsed_ as
    // it was.
    if (fired_.exchange(true)) return false;
    elapsed_ = elapsed;
    // The captured shared pointer keeps the Wake alive until the posted resumption runs. That
    // happens on a later turn, after await_suspend has stored the handle.
    postToMain([self = shared_from_this()] {
        if (self->handle_) self->handle_.resume();
    });
    return true;
}

}  // namespace detail

QCoro::Task<> nextTurn() {
    auto wake = std::make_shared<detail::Wake>();
    wake->fire(true);
    co_await *wake;
}

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

QCoro::Task<bool> SystemClock::sleepUntil(Instant deadline, std::stop_token stop) {
    using namespace std::chrono;
    assert(isMainThread());
    for (;;) {
        if (stop.stop_requested()) co_return false;
        auto remaining = deadline - now();
        if (remaining <= Duration::zero()) co_return true;

        auto wake = std::make_shared<detail::Wake>();
        QTimer timer;
        timer.setSingleShot(true);
        // A coarse timer may fire a little early; the loop then finishes the rest precisely.
        timer.setTimerType(remaining < 1s ? Qt::PreciseTimer : Qt::CoarseTimer);
        QObject::connect(&timer, &QTimer::timeout, [wake] { wake->fire(true); });
        // ceil keeps the timer from firing before the deadline through rounding: 1.2 ms becomes 2
        // ms. The cap at INT32_MAX ms means longer deadlines take several rounds of the loop.
        timer.start(static_cast<int>(std::min<int64_t>(ceil<milliseconds>(remaining).count(), INT32_MAX)));
        // The timer and the callback end with this iteration, so neither can fire a later round's
        // Wake.
        std::stop_callback onStop(stop, [wake] { wake->fire(false); });
        const bool elapsed = co_await *wake;
        if (!elapsed) co_return false;
    }
}

}  // namespace tirko
