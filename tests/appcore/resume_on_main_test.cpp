/*
 * Tests resumeOnMain and Qt log routing. The setup function gets a shared ResumeOnce handle;
 * whichever source resumes first decides the result, and the waiting coroutine continues on the
 * main thread only once events are drained. If every handle is dropped, the wait fails with a
 * fixed message, and a throwing setup fails it with its own text.
 */
#include "appcore/resume_on_main.hpp"

#include "kit/qt/qt_app.hpp"
#include "kit/qt/task_probe.hpp"
#include "support/log.hpp"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <thread>

#include "appcore/qt_logging.hpp"

namespace tirko {
namespace {

using testing::drainEvents;
using testing::track;

// Wraps the await in a task so that track can record when and where it resumed.
QCoro::Task<int> waitFor(std::function<void(std::shared_ptr<ResumeOnce<int>>)> setup) {
    co_return co_await resumeOnMain<int>(std::move(setup));
}

TEST(ResumeOnMain, ManySourcesOnManyThreadsResumeOnceOnTheMainThread) {
    testing::ensureQtApp();
    std::vector<std::thread> threads;
    auto outcome = track(waitFor([&threads](std::shared_ptr<ResumeOnce<int>> once) {
        // Eight threads plus the throwing call below race on one handle; only the first resume may
        // count.
        for (int i = 1; i <= 8; ++i) threads.emplace_back([once, i] { once->resume(i); });
        once->resumeThrowing(std::runtime_error("also racing"));
    }));
    for (auto& t : threads) t.join();
    EXPECT_FALSE(outcome->done);  // never inside a source
    drainEvents();
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->resumes, 1);
    EXPECT_TRUE(outcome->onMainThread);
    // Exactly one of a value or a failure, depending on which source won.
    EXPECT_TRUE(outcome->value.has_value() != outcome->failed());
}

TEST(ResumeOnMain, AWaitEverySourceDroppedFailsInsteadOfHanging) {
    testing::ensureQtApp();
    // The setup drops its only handle, so no source remains to resume the wait.
    auto outcome = track(waitFor([](std::shared_ptr<ResumeOnce<int>>) {}));
    drainEvents();
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->errorText(), "a wait was abandoned by all of its completion sources");
}

TEST(ResumeOnMain, ASetupThatThrowsFailsTheWait) {
    testing::ensureQtApp();
    auto outcome = track(waitFor([](std::shared_ptr<ResumeOnce<int>>) { throw std::runtime_error("no way"); }));
    drainEvents();
    EXPECT_EQ(outcome->errorText(), "no way");
}

TEST(QtLogging, QtMessagesGoToTheOneLog) {
    testing::ensureQtApp();
    // Qt messages from qWarning should reach the same log as the app's own messages, under the Qt
    // logger name.
    routeQtMessagesToLog();
    log::Capture capture;
    qWarning("disk is %s", "full");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].logger, "com.quenbrook.tirko.Qt");
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].text, "disk is full");
}

}  // namespace
}  // namespace tirko
