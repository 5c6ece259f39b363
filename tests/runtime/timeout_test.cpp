/*
 * Tests withTimeout and the ResumeOnce wait it is built on, with every coroutine run on an
 * EngineLoop through runAwait or a spawned Task. FakeConnection and slowOperation model an
 * operation that ends by its own timer or, once parked, when the time-out action cancels the
 * connection. The table-driven cases check the outcome, how often the action ran, that the
 * operation had ended before withTimeout returned, and the elapsed time. Further tests cover
 * refused limits, a caller cancelled before or during the call, and the order of action and
 * operation cancellation. The ResumeOnce tests check first-resumption-wins, resumption on the
 * waiter's own executor, abandoned waits, cancel actions and racing sources.
 */
#include "runtime/timeout.hpp"
#include "kit/core/async_test.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <barrier>
#include <thread>
#include <vector>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::runAwait;
using testing::secondsSince;

// Something an operation waits on that the time-out action can cancel, like a connection.
class FakeConnection {
public:
    // Keeps only the latest waiter; a second park replaces the first, so one cancel ends at most
    // one wait.
    void park(std::shared_ptr<ResumeOnce<void>> waiter) {
        std::lock_guard guard(lock_);
        waiter_ = std::move(waiter);
    }
    void cancel() {
        ++cancels;
        // The waiter is moved out under the lock and resumed after it is released, so
        // resumeThrowing never runs with lock_ held and a second cancel finds nothing to resume;
        // cancels counts every call, even one with nothing parked.
        std::shared_ptr<ResumeOnce<void>> waiter;
        {
            std::lock_guard guard(lock_);
            waiter = std::move(waiter_);
        }
        if (waiter) waiter->resumeThrowing(std::runtime_error("connection cancelled"));
    }
    // Written by the action on the loop thread and read by the test thread afterwards, hence
    // atomic.
    std::atomic<int> cancels{0};

private:
    std::mutex lock_;
    std::shared_ptr<ResumeOnce<void>> waiter_;
};

// An operation that ends by itself after `lasts` (with `error` when set) and, when
// `endsOnCancel`, as soon as its connection is cancelled. It ignores task cancellation.
asio::awaitable<void> slowOperation(std::chrono::milliseconds lasts, std::string error, bool endsOnCancel,
                                    FakeConnection& conn, std::atomic<bool>& ended) {
    // Taken before suspending, because the start callback cannot co_await.
    auto ex = co_await asio::this_coro::executor;
    try {
        co_await suspendOnce<void>([&](std::shared_ptr<ResumeOnce<void>> once) {
            // The timer is captured in its own handler, so it lives until that handler runs after
            // the start callback returns.
            auto timer = std::make_shared<asio::steady_timer>(ex, lasts);
            // The error code is ignored, so the timer always resumes the wait; when conn's cancel
            // got there first, ResumeOnce drops this later resumption.
            timer->async_wait([once, timer, error](const asio::error_code&) {
                if (error.empty())
                    once->resume();
                else
                    once->resumeThrowing(std::runtime_error(error));
            });
            // Without this, only the timer can end the wait, which is how a case models an
            // operation that ignores the action.
            if (endsOnCancel) conn.park(once);
        });
    } catch (...) {
        // Set on both exits so a test can check withTimeout did not return while the operation
        // still ran.
        ended = true;
        throw;
    }
    ended = true;
}

struct LimitCase {
    const char* name;
    double limit;
    std::chrono::milliseconds lasts;
    const char* error;  // the operation's own error, "" for success
    bool endsOnCancel;
    const char* expected;  // "" for success
    int actionRuns;
    // Bounds on the elapsed seconds: the minimum inclusive, the maximum exclusive.
    double minSeconds, maxSeconds;
};
// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class WithTimeoutCases : public ::testing::TestWithParam<LimitCase> {};

TEST_P(WithTimeoutCases, OutcomeOrderAndDuration) {
    const auto& c = GetParam();
    runtime::EngineLoop loop;
    FakeConnection conn;
    std::atomic<bool> ended{false};
    std::atomic<int> actionRuns{0};
    // Sampled right after withTimeout returns or throws; a later read could miss an operation that
    // finished only afterwards.
    std::atomic<bool> endedBeforeReturn{false};
    std::string outcome;
    const auto start = std::chrono::steady_clock::now();
    runAwait(loop.executor(), [&]() -> asio::awaitable<void> {
        try {
            co_await withTimeout(
                c.limit,
                [&] {
                    ++actionRuns;
                    conn.cancel();
                },
                [&]() { return slowOperation(c.lasts, c.error, c.endsOnCancel, conn, ended); });
        } catch (const std::exception& e) {
            outcome = describe(e);
            // An escaping error is either the time-out or the operation's own error passed through
            // unchanged.
            EXPECT_TRUE(dynamic_cast<const TimeoutError*>(&e) || outcome == c.error) << outcome;
        }
        endedBeforeReturn = ended.load();
    }());
    // Worked case SuccessAfterLimit: the 0.1 s limit passes, the action runs once, the operation
    // ignores it and ends at 400 ms, so elapsed is at least 0.39 and the outcome is still "timed
    // out".
    const double elapsed = secondsSince(start);
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(actionRuns, c.actionRuns);
    EXPECT_TRUE(endedBeforeReturn) << "withTimeout returned while its operation still ran";
    EXPECT_GE(elapsed, c.minSeconds);
    EXPECT_LT(elapsed, c.maxSeconds);
}

// In ZeroLimit the action fires at once and cancels the connection, so the 5-second operation ends
// well under 3 s; the last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Timeout, WithTimeoutCases,
    ::testing::Values(
        // The timer ends at once after a fast operation: no waiting out the limit.
        LimitCase{"FastSuccess", 1.0, 10ms, "", true, "", 0, 0.0, 0.9},
        LimitCase{"ImmediateErrorPassesThrough", 1.0, 0ms, "E", true, "E", 0, 0.0, 0.9},
        LimitCase{"ErrorBeforeLimit", 1.0, 50ms, "refused", true, "refused", 0, 0.04, 0.9},
        // The action cancels the connection, which ends the 5-second operation.
        LimitCase{"LongOperationCancelledByAction", 1.0, 5000ms, "", true, "timed out", 1, 0.99, 4.0},
        // The operation ignores the action and succeeds late: still a time-out, after waiting for it.
        LimitCase{"SuccessAfterLimit", 0.1, 400ms, "", false, "timed out", 1, 0.39, 3.0},
        LimitCase{"ErrorAfterLimit", 0.1, 400ms, "late", false, "timed out", 1, 0.39, 3.0},
        LimitCase{"ZeroLimit", 0.0, 5000ms, "", true, "timed out", 1, 0.0, 3.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Timeout, LimitOutOfRangeIsRefusedBeforeAnythingRuns) {
    runtime::EngineLoop loop;
    // EXPECT_THROW wraps both the call and runAwait, so refusal at either point passes, but ran
    // must stay false: the operation factory never started.
    for (double limit : {-1.0, -0.0001, std::nan(""), std::numeric_limits<double>::infinity(), 18446744073.709552, 1e30}) {
        bool ran = false;
        EXPECT_THROW(runAwait(loop.executor(), withTimeout(limit, [] {},
                                                           [&]() -> asio::awaitable<void> {
                                                               ran = true;
                                                               co_return;
                                                           })),
                     std::invalid_argument)
            << limit;
        EXPECT_FALSE(ran) << limit;
    }
}

// A cancelled caller cuts the timer short: the action runs and the result is the time-out, not a
// cancellation, whether the cancellation came before the call or during it.
// The operation here ends as soon as the cancellation reaches it; the caller still learns "timed out".
TEST(Timeout, CancelledCallerTimesOutAlsoWhenTheOperationHearsTheCancel) {
    runtime::EngineLoop loop;
    std::atomic<int> actionRuns{0};
    std::promise<std::string> result;
    std::promise<void> waiting;
    auto body = [&]() -> asio::awaitable<void> {
        try {
            co_await withTimeout(30.0, [&] { ++actionRuns; }, [&]() -> asio::awaitable<void> {
                asio::steady_timer wait(co_await asio::this_coro::executor, 20s);
                // Set once the operation's timer exists, so the cancel arrives while withTimeout
                // is waiting rather than before it began.
                waiting.set_value();
                co_await wait.async_wait(asio::use_awaitable);
            });
            result.set_value("completed");
        } catch (const std::exception& e) {
            result.set_value(describe(e));
        }
    };
    auto task = runtime::Task::spawn(loop.executor(), body());
    waiting.get_future().wait();
    task.cancel();
    auto future = result.get_future();
    // A bounded wait turns a hang into a failure instead of blocking for the 20 s operation or the
    // 30 s limit.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    // The operation ends through its own cancelled timer wait, yet the caller still learns "timed
    // out", with the action run once.
    EXPECT_EQ(future.get(), "timed out");
    EXPECT_EQ(actionRuns, 1);
}

TEST(Timeout, CancelledCallerGetsTimeoutErrorQuickly) {
    for (bool before : {true, false}) {
        SCOPED_TRACE(before ? "cancelled before the call" : "cancelled while waiting");
        runtime::EngineLoop loop;
        FakeConnection conn;
        std::atomic<bool> ended{false};
        std::promise<std::string> result;
        std::promise<void> waitingStarted;
        auto start = std::chrono::steady_clock::now();
        auto body = [&]() -> asio::awaitable<void> {
            if (before) {
                // The cancel from the test thread ends this gate with a system_error that is
                // swallowed, so withTimeout is entered by an already-cancelled task.
                asio::steady_timer gate(co_await asio::this_coro::executor, 10s);
                waitingStarted.set_value();
                try {
                    co_await gate.async_wait(asio::use_awaitable);
                } catch (const std::system_error&) {
                }
            } else {
                waitingStarted.set_value();
            }
            try {
                co_await withTimeout(30.0, [&] { conn.cancel(); },
                                     [&]() { return slowOperation(20000ms, "", true, conn, ended); });
                result.set_value("completed");
            } catch (const std::exception& e) {
                result.set_value(describe(e));
            }
        };
        auto task = runtime::Task::spawn(loop.executor(), body());  // body outlives the task
        waitingStarted.get_future().wait();
        // Leaves the loop time to enter withTimeout and park the operation on conn before the
        // cancel is sent.
        if (!before) std::this_thread::sleep_for(50ms);
        task.cancel();
        auto future = result.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(future.get(), "timed out");
        // One cancel means the action ran once and reached the parked waiter; the 5 s bound is far
        // below the 20 s operation.
        EXPECT_EQ(conn.cancels, 1);
        EXPECT_TRUE(ended);
        EXPECT_LT(secondsSince(start), 5.0);
    }
}

// The operation sees the cancellation of its task after the action ran, in that order.
TEST(Timeout, ActionRunsBeforeTheOperationIsCancelled) {
    runtime::EngineLoop loop;
    std::vector<std::string> order;
    std::string outcome;
    runAwait(loop.executor(), [&]() -> asio::awaitable<void> {
        try {
            // At 0.05 s the action runs, then the operation's 10 s wait is cancelled and throws
            // system_error, which it records and swallows; withTimeout still throws TimeoutError.
            co_await withTimeout(0.05, [&] { order.push_back("action"); },
                                 [&]() -> asio::awaitable<void> {
                                     asio::steady_timer t(co_await asio::this_coro::executor, 10s);
                                     try {
                                         co_await t.async_wait(asio::use_awaitable);
                                     } catch (const std::system_error&) {
                                         order.push_back("operation cancelled");
                                     }
                                 });
        } catch (const TimeoutError& e) {
            outcome = e.description();
        }
    }());
    EXPECT_EQ(outcome, "timed out");
    EXPECT_EQ(order, (std::vector<std::string>{"action", "operation cancelled"}));
}

TEST(ResumeOnce, FirstResumptionWinsLaterOnesAreDropped) {
    struct Case {
        const char* name;
        std::vector<int> steps;  // >= 0: resume(value); < 0: resumeThrowing
        std::string expected;
    };
    // Traced: {-1, 7} throws first, so resume(7) is dropped and the awaiter catches "error".
    const Case cases[] = {
        {"value then error", {7, -1}, "7"},
        {"error then value", {-1, 7}, "error"},
        {"two values", {1, 2}, "1"},
        {"two errors", {-1, -2}, "error"},
    };
    runtime::EngineLoop loop;
    for (const auto& c : cases) {
        std::string got = runAwait(loop.executor(), [&]() -> asio::awaitable<std::string> {
            try {
                int v = co_await suspendOnce<int>([&](std::shared_ptr<ResumeOnce<int>> once) {
                    for (int step : c.steps) {
                        if (step >= 0)
                            once->resume(step);
                        else
                            once->resumeThrowing(std::runtime_error("error"));
                    }
                    // Already true after the first step; checked here once every step has run.
                    EXPECT_TRUE(once->done());
                });
                co_return std::to_string(v);
            } catch (const std::exception& e) {
                co_return std::string(e.what());
            }
        }());
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// Resuming only schedules the waiter: it continues later on its own executor, never inside resume.
TEST(ResumeOnce, WaiterContinuesOnItsExecutorNotInsideResume) {
    runtime::EngineLoop loop;
    std::vector<std::string> events;
    bool onLoopThread = false;
    std::thread source;
    runAwait(loop.executor(), [&]() -> asio::awaitable<void> {
        co_await suspendOnce<void>([&](std::shared_ptr<ResumeOnce<void>> once) {
            source = std::thread([once] { once->resume(); });
        });
        // The first wait was resumed from another thread, so this shows the continuation was
        // brought back to the loop.
        onLoopThread = loop.onLoopThread();
        co_await suspendOnce<void>([&](std::shared_ptr<ResumeOnce<void>> once) {
            once->resume();
            // Recorded before the waiter continues, which shows resume only scheduled it even when
            // called inside the start callback.
            events.push_back("resume returned");
        });
        events.push_back("waiter continued");
    }());
    // Joined after runAwait: the waiter may continue while resume is still returning on that
    // thread.
    source.join();
    EXPECT_TRUE(onLoopThread);
    EXPECT_EQ(events, (std::vector<std::string>{"resume returned", "waiter continued"}));
}

TEST(ResumeOnce, WaitDroppedByEverySourceFailsInsteadOfHanging) {
    runtime::EngineLoop loop;
    // A start callback that drops its only reference without resuming makes the wait fail with
    // AbandonedWaitError; one that throws passes its exception through.
    EXPECT_THROW(runAwait(loop.executor(), suspendOnce<int>([](std::shared_ptr<ResumeOnce<int>>) {})),
                 AbandonedWaitError);
    EXPECT_THROW(runAwait(loop.executor(),
                          suspendOnce<void>([](std::shared_ptr<ResumeOnce<void>>) { throw std::runtime_error("x"); })),
                 std::runtime_error);
}

// The cancel action runs when the waiting task is cancelled, and at once when it was cancelled
// before it suspended; the action ends the wait through the sources.
TEST(ResumeOnce, CancelActionEndsTheWait) {
    for (bool before : {true, false}) {
        SCOPED_TRACE(before ? "cancelled before" : "cancelled while waiting");
        runtime::EngineLoop loop;
        FakeConnection conn;
        std::promise<std::string> result;
        std::promise<void> ready;
        asio::error_code ignored;
        auto body = [&]() -> asio::awaitable<void> {
            if (before) {
                ready.set_value();
                asio::steady_timer gate(co_await asio::this_coro::executor, 10s);
                // redirect_error stores the gate's cancellation in ignored instead of throwing, so
                // the body enters suspendOnce already cancelled and the cancel action runs at
                // once.
                co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            try {
                co_await suspendOnce<void>(
                    [&](std::shared_ptr<ResumeOnce<void>> once) {
                        conn.park(once);
                        // Set only once the waiter is parked on conn, so the cancel has something
                        // to end.
                        if (!before) ready.set_value();
                    },
                    [&] { conn.cancel(); });
                result.set_value("resumed");
            } catch (const std::exception& e) {
                result.set_value(e.what());
            }
        };
        auto task = runtime::Task::spawn(loop.executor(), body());  // body outlives the task
        ready.get_future().wait();
        task.cancel();
        auto future = result.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        // The error is the one conn.cancel resumes with, showing the action ended the wait through
        // its source.
        EXPECT_EQ(future.get(), "connection cancelled");
        EXPECT_EQ(conn.cancels, 1);
    }
}

// Two threads race resume and resumeThrowing on the same waiter, many times: every waiter is
// resumed exactly once.
TEST(ResumeOnce, RacingSourcesResumeEachWaiterExactlyOnce) {
    constexpr int rounds = 2000;
    runtime::EngineLoop loop;
    std::vector<std::atomic<int>> resumptions(rounds);
    std::atomic<int> values{0}, errors{0};
    std::shared_ptr<ResumeOnce<int>> current;
    // The main thread and both racers; the first phase of a round publishes a fresh current, the
    // second waits until both racers have fired, so current is reset only after both are done with
    // it.
    std::barrier sync(3);
    std::atomic<bool> stop{false};
    auto racer = [&](bool throwing) {
        for (;;) {
            sync.arrive_and_wait();  // a new waiter is ready (or stop)
            // Read after the barrier the main thread reaches only after setting stop.
            if (stop) return;
            if (throwing)
                current->resumeThrowing(std::runtime_error("lost"));
            else
                current->resume(1);
            sync.arrive_and_wait();  // both have fired
        }
    };
    std::thread a(racer, false), b(racer, true);
    for (int i = 0; i < rounds; ++i) {
        // i is captured by value so a late callback still counts against its own round.
        current = makeResumeOnce<int>(loop.executor(), [&, i](std::exception_ptr e, int) {
            ++resumptions[i];
            // The conditional yields an lvalue, so this picks which counter to increment.
            ++(e ? errors : values);
        });
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        current.reset();
    }
    stop = true;
    sync.arrive_and_wait();
    a.join();
    b.join();
    // The callbacks were posted to the loop executor; this empty coroutine, queued after them,
    // must run before the counts are read.
    runAwait(loop.executor(), []() -> asio::awaitable<void> { co_return; }());  // drain what was posted
    for (int i = 0; i < rounds; ++i) ASSERT_EQ(resumptions[i], 1) << "round " << i;
    // With every round at 1, this means exactly one of each racing pair won every time.
    EXPECT_EQ(values + errors, rounds);
}

}  // namespace
}  // namespace tirko
