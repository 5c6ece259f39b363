/*
 * Implements the virtual clock: sleepUntil files each waiting task in a deadline-ordered multimap,
 * and advanceTo takes the due entries one at a time, moving time to each deadline and draining
 * posted events after each wake; the destructor cancels whatever still sleeps.
 */
#include "kit/qt/fake_clock.hpp"

#include "appcore/task.hpp"
#include "kit/qt/qt_app.hpp"

#include <QCoreApplication>

#include <cassert>

namespace tirko::testing {

FakeClock::FakeClock(WallTime wallStart) : wallStart_(wallStart), now_(start().time_since_epoch().count()) {
    ensureQtApp();
}

FakeClock::~FakeClock() {
    // A task may sleep again after its sleep ended early; a few rounds end those too. One that
    // keeps sleeping for ever is left (and shows up as a leak).
    if (!QCoreApplication::instance()) return;
    // Sleepers are moved out before firing so that tasks which sleep again register in a fresh
    // map; at most eight rounds run.
    for (int round = 0; round < 8 && !sleepers_.empty(); ++round) {
        auto pending = std::move(sleepers_);
        sleepers_.clear();
        for (auto& [deadline, wake] : pending) wake->fire(false);
        drainEvents();
    }
}

QCoro::Task<bool> FakeClock::sleepUntil(Instant deadline, std::stop_token stop) {
    assert(isMainThread());
    if (stop.stop_requested()) co_return false;
    if (deadline <= now()) co_return true;
    auto wake = std::make_shared<detail::Wake>();
    sleepers_.emplace(deadline, wake);
    // The callback lives until the await returns, so a stop during the sleep fires the wake with
    // false.
    std::stop_callback onStop(stop, [wake] { wake->fire(false); });
    co_return co_await *wake;
}

void FakeClock::advanceTo(Instant target) {
    assert(isMainThread());
    drainEvents();
    for (;;) {
        auto first = sleepers_.begin();
        if (first == sleepers_.end() || first->first > target) break;
        auto [deadline, wake] = *first;
        sleepers_.erase(first);
        // Example: sleepers at +3 s and +5 s, advance by 10 s: now becomes +3 s, that wake runs
        // and its events drain, then +5 s likewise, then now ends at +10 s.
        if (deadline > now()) now_ = deadline.time_since_epoch().count();
        if (wake->fire(true)) drainEvents();
    }
    if (target > now()) now_ = target.time_since_epoch().count();
    drainEvents();
}

void FakeClock::settle() { drainEvents(); }

size_t FakeClock::sleepers() const {
    size_t n = 0;
    // Cancelled entries stay in the map until advanceTo passes their deadline, so only unfired
    // ones count.
    for (const auto& [deadline, wake] : sleepers_) n += wake->fired() ? 0 : 1;
    return n;
}

std::optional<Clock::Instant> FakeClock::nextDeadline() const {
    for (const auto& [deadline, wake] : sleepers_) {
        if (!wake->fired()) return deadline;
    }
    return std::nullopt;
}

}  // namespace tirko::testing
