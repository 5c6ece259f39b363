#pragma once

// A clock whose time moves only when the test advances it. Sleepers wake in deadline order (equal
// deadlines in the order they began), and everything posted to the main thread runs between wakes,
// so what a woken task does before its next sleep happens at the virtual time of its wake.
// Main thread only, except now() and wallNow().
//
// A clock that goes while tasks still sleep on it ends those sleeps as a stop would (they return
// false) and lets the tasks run to their end, so no suspended task outlives the test unfreed.

#include "appcore/clock.hpp"

#include <atomic>
#include <map>
#include <memory>

namespace tirko::testing {

class FakeClock final : public Clock {
public:
    // The virtual monotonic time starts at start(); wall time at `wallStart` (2026-01-01 00:00:00 UTC).
    explicit FakeClock(WallTime wallStart = WallTime(std::chrono::seconds(1767225600)));
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    WallTime wallNow() const override { return wallStart_ + (now() - start()); }
    Instant now() const override { return Instant(Duration(now_.load())); }
    QCoro::Task<bool> sleepUntil(Instant deadline, std::stop_token stop = {}) override;

    Instant start() const { return Instant(std::chrono::hours(1000)); }
    // Virtual time since the clock was made.
    Duration elapsed() const { return now() - start(); }

    // Moves time forward by d (or to t), waking every sleeper due on the way at its own deadline.
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> d) {
        advanceTo(now() + std::chrono::duration_cast<Duration>(d));
    }
    void advanceTo(Instant target);
    // Runs what is posted now, without moving time.
    void settle();

    // Sleeps still waiting (not woken and not cancelled).
    size_t sleepers() const;
    // The earliest deadline among them.
    std::optional<Instant> nextDeadline() const;

private:
    WallTime wallStart_;
    std::atomic<Duration::rep> now_;
    std::multimap<Instant, std::shared_ptr<detail::Wake>> sleepers_;
};

}  // namespace tirko::testing
