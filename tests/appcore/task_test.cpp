/*
 * Covers how `spawn` runs coroutine bodies on the Qt event loop. The body starts on a later turn,
 * not inside the call, and the closure is kept alive after the handle is dropped. A
 * `std::stop_token` body can be cancelled so that a `FakeClock` sleep wakes with false. An
 * exception escaping the body is logged and ends the task, and a body whose owner `QObject` is
 * destroyed first never starts. Also covers `postToMain` and what `drainEvents` must process.
 */
#include "appcore/task.hpp"

#include "kit/qt/fake_clock.hpp"
#include "kit/qt/qt_app.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <QObject>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::drainEvents;
using testing::FakeClock;

TEST(Spawn, StartsOnTheNextTurnNotInsideTheCaller) {
    testing::ensureQtApp();
    std::vector<std::string> order;
    auto handle = spawn([&order]() -> QCoro::Task<> {
        order.push_back("task");
        co_return;
    });
    order.push_back("caller");
    EXPECT_FALSE(handle.isFinished());
    // The task's first turn runs only here, so "caller" is recorded before "task" and the handle
    // is still unfinished above.
    drainEvents();
    EXPECT_EQ(order, (std::vector<std::string>{"caller", "task"}));
    EXPECT_TRUE(handle.isFinished());
}

TEST(Spawn, ClosureOutlivesADroppedHandleAcrossSuspensions) {
    FakeClock clock;
    auto seen = std::make_shared<std::vector<std::string>>();
    {
        // The captured text lives in the closure only; the handle goes away at once.
        std::string text(100, 'x');
        // The returned handle is discarded at once, so only the closure's own copy of `text` keeps
        // the string alive through both suspensions.
        spawn([&clock, seen, text]() -> QCoro::Task<> {
            co_await clock.sleep(1s);
            seen->push_back(text);
            co_await clock.sleep(1s);
            seen->push_back(text + "!");
        });
    }
    // Five virtual seconds cover both one-second sleeps, so the body resumes twice and must still
    // read `text` after each resume.
    clock.advance(5s);
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_EQ((*seen)[1], std::string(100, 'x') + "!");
}

TEST(Spawn, CancelWakesASleepEarlyWithoutAnError) {
    FakeClock clock;
    std::optional<bool> slept;
    auto handle = spawn([&clock, &slept](std::stop_token stop) -> QCoro::Task<> {
        // The sleep's result is false when the stop ends it early.
        slept = co_await clock.sleep(30s, stop);
    });
    clock.advance(1s);
    EXPECT_FALSE(slept.has_value());
    handle.cancel();
    EXPECT_TRUE(handle.isCancelled());
    // `settle` runs the pending wake without moving virtual time, which is why `elapsed` stays at
    // 1s and no sleeper remains.
    clock.settle();
    ASSERT_TRUE(slept.has_value());
    EXPECT_FALSE(*slept);
    EXPECT_EQ(clock.elapsed(), 1s);  // no virtual time passed for the wake
    EXPECT_TRUE(handle.isFinished());
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Spawn, ATaskCancelledBeforeItsFirstTurnSeesTheStopAtOnce) {
    FakeClock clock;
    std::optional<bool> slept;
    auto handle = spawn([&clock, &slept](std::stop_token stop) -> QCoro::Task<> {
        slept = co_await clock.sleep(30s, stop);
    });
    // The stop is requested before the body ever ran, so its first sleep returns false without
    // waiting.
    handle.cancel();
    clock.settle();
    EXPECT_EQ(slept, false);
}

TEST(Spawn, AnErrorEscapingTheBodyIsLoggedAndEndsTheTask) {
    testing::ensureQtApp();
    log::Capture capture;
    auto handle = spawn([]() -> QCoro::Task<> {
        // The trailing `co_return` makes the lambda a coroutine, so the throw escapes from the
        // coroutine body rather than from `spawn`.
        throw std::runtime_error("boom");
        co_return;
    });
    drainEvents();
    EXPECT_TRUE(handle.isFinished());
    EXPECT_TRUE(capture.contains("task ended with an error: boom"));
}

TEST(Spawn, NeverStartsWhenItsOwnerIsGoneBeforeTheTurn) {
    testing::ensureQtApp();
    bool ran = false;
    auto owner = std::make_unique<QObject>();
    auto handle = spawn(owner.get(), [&ran]() -> QCoro::Task<> {
        ran = true;
        co_return;
    });
    // The owner is destroyed before the queued start is processed, so the body never runs and the
    // handle never reports finished.
    owner.reset();
    drainEvents();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(handle.isFinished());
}

TEST(PostToMain, RunsOnTheMainThreadFromAnyThread) {
    testing::ensureQtApp();
    bool onMain = false;
    // The thread is joined before draining, so the callable is already queued and runs inside
    // `drainEvents` on the main thread.
    std::thread([&onMain] { postToMain([&onMain] { onMain = isMainThread(); }); }).join();
    drainEvents();
    EXPECT_TRUE(onMain);
}

TEST(DrainEvents, DeletesWhatWasLeftForDeletionAsARunningLoopWould) {
    testing::ensureQtApp();
    QPointer<QObject> doomed = new QObject;
    // `deleteLater` only queues the deletion; the `QPointer` turns null only if `drainEvents`
    // processes deferred deletes.
    doomed->deleteLater();
    drainEvents();
    EXPECT_TRUE(doomed.isNull());
}

}  // namespace
}  // namespace tirko
