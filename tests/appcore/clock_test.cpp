/*
 * Tests the coroutine sleeps of Clock: a fake clock that moves only when advanced, and the system
 * clock driven by a Qt event loop. Each test starts QCoro tasks that suspend on a sleep and write
 * into a log or vector held by reference. The test then advances virtual time or spins the loop
 * and compares what was recorded. The fake-clock tests pin the wake order, exact deadlines, what
 * teardown does to pending sleeps, wall time and the cases that never suspend. The system-clock
 * test checks that a real sleep is never short and that a stop from another thread ends a long
 * one.
 */
#include "appcore/clock.hpp"

#include "appcore/task.hpp"
#include "kit/qt/fake_clock.hpp"
#include "kit/qt/qt_app.hpp"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

using Log = std::vector<std::pair<std::string, Clock::Duration>>;

// Calling this runs the task up to its sleep, so the caller can drop the returned task and advance
// still wakes it; the log gets the virtual elapsed time at the wake.
QCoro::Task<> sleeper(FakeClock& clock, Log& log, std::string name, Clock::Duration d) {
    co_await clock.sleep(d);
    log.emplace_back(name, clock.elapsed());
}

TEST(FakeClock, WakesInDeadlineOrderAndRunsPostedWorkBetweenWakes) {
    FakeClock clock;
    Log log;
    sleeper(clock, log, "c", 3s);
    sleeper(clock, log, "a", 1s);
    sleeper(clock, log, "b", 2s);
    sleeper(clock, log, "a2", 1s);  // same deadline as "a": after it
    // Woken at 1 s, this one posts work and sleeps again; both come before "b".
    [](FakeClock& clock, Log& log) -> QCoro::Task<> {
        co_await clock.sleep(1s);
        postToMain([&clock, &log] { log.emplace_back("posted", clock.elapsed()); });
        co_await clock.sleep(500ms);
        log.emplace_back("again", clock.elapsed());
    }(clock, log);

    // A single 10s advance wakes each sleeper at its own deadline in turn, so elapsed() reads that
    // deadline rather than 10s. The posted lambda is logged before the 1.5s wake, so posted work
    // runs between wakes.
    clock.advance(10s);
    EXPECT_EQ(log, (Log{{"a", 1s}, {"a2", 1s}, {"posted", 1s}, {"again", 1500ms}, {"b", 2s}, {"c", 3s}}));
    EXPECT_EQ(clock.elapsed(), 10s);
}

TEST(FakeClock, ADeadlineIsReachedExactlyNotBefore) {
    FakeClock clock;
    Log log;
    sleeper(clock, log, "ten", 10s);
    // At 1ns short of the deadline nothing wakes, and the pending deadline is still start + 10s.
    clock.advance(10s - 1ns);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(clock.nextDeadline(), clock.start() + 10s);
    clock.advance(1ns);
    EXPECT_EQ(log, (Log{{"ten", 10s}}));
}

TEST(FakeClock, GoingEndsTheSleepsStillWaitingAsAStopWouldAndTheirTasksRunToTheEnd) {
    std::vector<std::string> ended;
    {
        FakeClock clock;
        [](FakeClock& clock, std::vector<std::string>& ended) -> QCoro::Task<> {
            const bool elapsed = co_await clock.sleep(2s);
            ended.push_back(elapsed ? "flash elapsed" : "flash stopped");
        }(clock, ended);
        // One that sleeps again when its sleep ends early.
        [](FakeClock& clock, std::vector<std::string>& ended) -> QCoro::Task<> {
            co_await clock.sleep(1h);
            const bool again = co_await clock.sleep(1h);
            ended.push_back(again ? "poll elapsed" : "poll stopped");
        }(clock, ended);
        // After 1s both tasks are still waiting, on sleeps of 2s and 1h.
        clock.advance(1s);
        EXPECT_TRUE(ended.empty());
        EXPECT_EQ(clock.sleepers(), 2u);
    }
    // Leaving the scope destroys the clock. Both pending sleeps then returned false, and the poll
    // task's second sleep also returned false at once instead of waiting.
    EXPECT_EQ(ended, (std::vector<std::string>{"flash stopped", "poll stopped"}));
}

TEST(FakeClock, WallTimeMovesWithVirtualTime) {
    FakeClock clock;
    auto wall = clock.wallNow();
    clock.advance(90s);
    EXPECT_EQ(clock.wallNow() - wall, 90s);
}

TEST(FakeClock, APassedDeadlineOrAnEarlierStopReturnsAtOnce) {
    FakeClock clock;
    std::stop_source stop;
    stop.request_stop();
    std::vector<bool> results;
    [](FakeClock& clock, std::vector<bool>& results, std::stop_token stop) -> QCoro::Task<> {
        // A zero duration and a deadline already past both return true, and a stop requested
        // before the call returns false.
        results.push_back(co_await clock.sleep(0s));
        results.push_back(co_await clock.sleepUntil(clock.now() - 1s));
        results.push_back(co_await clock.sleep(5s, stop));
    }(clock, results, stop.get_token());
    // Nothing suspended: all three are there without a turn of the loop.
    EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
}

// The real clock, briefly: it never wakes early, and a stop from another thread ends a long sleep.
TEST(SystemClock, SleepsAtLeastTheTimeAndStopsEarlyFromAnotherThread) {
    testing::ensureQtApp();
    auto& clock = Clock::system();
    std::optional<bool> shortSleep;
    std::optional<bool> longSleep;
    Clock::Duration shortTook{};
    std::stop_source stop;
    auto begin = clock.now();
    // Timing is measured from begin, taken before the task starts, so shortTook covers the whole
    // short sleep.
    [](Clock& clock, std::optional<bool>& r, Clock::Duration& took, Clock::Instant begin) -> QCoro::Task<> {
        r = co_await clock.sleep(30ms);
        took = clock.now() - begin;
    }(clock, shortSleep, shortTook, begin);
    [](Clock& clock, std::optional<bool>& r, std::stop_token stop) -> QCoro::Task<> {
        r = co_await clock.sleep(1h, stop);
    }(clock, longSleep, stop.get_token());

    QEventLoop loop;
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The 10ms guard makes each exec() return, so the loop condition is checked again.
    guard.start(10ms);
    // Bounded by the test's own time-out if the wake never comes.
    while (!shortSleep || !longSleep) {
        // Once the short sleep has finished, the stop is requested a single time from a separate
        // thread. join ensures the request is done before the loop spins again.
        if (shortSleep && !stop.stop_requested()) std::thread([&stop] { stop.request_stop(); }).join();
        loop.exec();
    }
    EXPECT_EQ(shortSleep, true);
    EXPECT_GE(shortTook, 30ms);
    EXPECT_EQ(longSleep, false);
}

}  // namespace
}  // namespace tirko
