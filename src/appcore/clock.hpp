#pragma once

// The one clock of the app world: wall time, monotonic deadlines and cancellable sleeps.
// Sleeps are awaited on the main thread; a cancelled sleep returns early and never throws.

#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <memory>
#include <stop_token>

namespace tirko {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using Instant = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    // Wall time, for points in time that are shown, stored or compared across a suspend.
    virtual WallTime wallNow() const = 0;
    // Monotonic time, for deadlines.
    virtual Instant now() const = 0;

    // Suspends until `deadline` (true) or until `stop` is requested (false, on a later turn).
    // A deadline already passed, or a stop already requested, returns at once without suspending.
    virtual QCoro::Task<bool> sleepUntil(Instant deadline, std::stop_token stop = {}) = 0;

    template <class Rep, class Period>
    QCoro::Task<bool> sleep(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
        return sleepUntil(now() + std::chrono::duration_cast<Duration>(d), std::move(stop));
    }

    // The real clock (QTimer based), shared by the whole application.
    static Clock& system();
};

// Seconds as a Clock duration (time-outs are given in seconds, sometimes fractional ones).
inline Clock::Duration seconds(double s) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(s));
}

class SystemClock final : public Clock {
public:
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    Instant now() const override { return std::chrono::steady_clock::now(); }
    // Precise timers below one second; longer waits use a coarse timer and finish precisely.
    QCoro::Task<bool> sleepUntil(Instant deadline, std::stop_token stop = {}) override;
};

namespace detail {

// One suspended sleeper that a timer and a stop request race to wake. fire() works from any
// thread, the first call wins, and the sleeper continues on a later turn of the main thread.
class Wake : public std::enable_shared_from_this<Wake> {
public:
    bool fire(bool elapsed);
    bool fired() const { return fired_.load(); }

    // Awaiting a Wake suspends until it fires and gives whether it fired as elapsed.
    struct Awaiter {
        std::shared_ptr<Wake> wake;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { wake->handle_ = handle; }
        bool await_resume() const noexcept { return wake->elapsed_; }
    };
    Awaiter operator co_await() { return Awaiter{shared_from_this()}; }

private:
    std::atomic<bool> fired_{false};
    bool elapsed_ = false;
    std::coroutine_handle<> handle_;
};

}  // namespace detail

// Suspends the caller for one turn of the main thread's event loop, as a platform completion does.
QCoro::Task<> nextTurn();

}  // namespace tirko
