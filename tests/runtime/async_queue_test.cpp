#include "runtime/async_queue.hpp"

#include "kit/core/async_test.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tirko {
namespace {

using testing::runAwait;
using Queue = runtime::AsyncQueue<int>;

std::shared_ptr<Queue> makeQueue() {
    return std::make_shared<Queue>(std::make_exception_ptr(std::runtime_error("owner: cancelled")),
                                   std::make_exception_ptr(std::runtime_error("owner: timed out")));
}

// One loop turn, so a pop started before it is parked.
void settle(runtime::EngineLoop& loop) {
    runAwait(loop.executor(), []() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }());
}

// A pop in its own task; its value or error text once it ends.
struct PopTask {
    runtime::Task task;
    std::future<std::string> outcome;
};
PopTask startPop(runtime::EngineLoop& loop, std::shared_ptr<Queue> queue,
                 std::function<asio::awaitable<int>(Queue&)> pop) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    auto task = runtime::Task::spawn(
        loop.executor(),
        [](std::shared_ptr<Queue> queue, std::function<asio::awaitable<int>(Queue&)> pop,
           std::shared_ptr<std::promise<std::string>> promise) -> asio::awaitable<void> {
            try {
                auto popping = pop(*queue);
                promise->set_value(std::to_string(co_await std::move(popping)));
            } catch (const std::exception& e) {
                promise->set_value(e.what());
            }
        }(std::move(queue), std::move(pop), promise));
    return {task, std::move(future)};
}

std::string waitFor(std::future<std::string>& outcome) {
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "still waiting";
    return outcome.get();
}

// The queue names no error of its own: a cancelled or timed-out pop fails with what its owner gave.
TEST(AsyncQueue, CancelledAndTimedOutPopsFailWithTheOwnersErrors) {
    runtime::EngineLoop loop;
    auto queue = makeQueue();
    auto strand = asio::make_strand(loop.executor());

    auto cancelled = startPop(loop, queue, [](Queue& q) { return q.pop(); });
    settle(loop);
    cancelled.task.cancel();
    EXPECT_EQ(waitFor(cancelled.outcome), "owner: cancelled");

    auto timedOut = startPop(loop, queue, [strand](Queue& q) { return q.pop(std::chrono::milliseconds(20), strand); });
    EXPECT_EQ(waitFor(timedOut.outcome), "owner: timed out");

    // Neither was recorded: the queue still hands out what comes.
    queue->push(7);
    EXPECT_EQ(runAwait(loop.executor(), queue->pop()), 7);
}

// An owner that ends a cancelled wait itself: its action runs instead of a failure, and the pop
// then gets what the action pushed.
TEST(AsyncQueue, CancelActionOfTheOwnerReplacesTheFailure) {
    runtime::EngineLoop loop;
    auto queue = makeQueue();
    std::weak_ptr<Queue> weak = queue;
    auto pop = startPop(loop, queue, [weak](Queue& q) {
        return q.popCancellingWith([weak] {
            if (auto self = weak.lock()) self->push(42);
        });
    });
    settle(loop);
    pop.task.cancel();
    EXPECT_EQ(waitFor(pop.outcome), "42");
}

// A batch is one hand-over: a parked reader gets its first value, the rest wait in order behind it,
// and everything pushed comes out before the close's error.
TEST(AsyncQueue, PushAllKeepsOrderAndWakesAParkedReaderWithTheFirst) {
    runtime::EngineLoop loop;
    auto queue = makeQueue();
    auto parked = startPop(loop, queue, [](Queue& q) { return q.pop(); });
    settle(loop);
    std::vector<int> batch = {1, 2, 3};
    queue->pushAll(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(waitFor(parked.outcome), "1");

    std::vector<int> empty;
    queue->pushAll(empty);
    queue->push(4);
    std::vector<int> more = {5, 6};
    queue->pushAll(more);
    queue->close(std::make_exception_ptr(std::runtime_error("closed")));
    for (const char* expected : {"2", "3", "4", "5", "6", "closed", "closed"}) {
        auto pop = startPop(loop, queue, [](Queue& q) { return q.pop(); });
        EXPECT_EQ(waitFor(pop.outcome), expected);
    }
}

// Batches and single values from another thread, against a reader that parks whenever it runs dry.
TEST(AsyncQueue, BatchesFromAnotherThreadArriveInOrder) {
    runtime::EngineLoop loop;
    auto queue = makeQueue();
    constexpr int count = 5000;
    std::thread producer([&] {
        for (int next = 0; next < count;) {
            if (next % 7 == 0) {
                queue->push(next++);
                continue;
            }
            std::vector<int> batch;
            for (int size = 1 + next % 5; size > 0 && next < count; --size) batch.push_back(next++);
            queue->pushAll(batch);
        }
        queue->close(std::make_exception_ptr(std::runtime_error("closed")));
    });
    auto received = runAwait(loop.executor(), [](std::shared_ptr<Queue> queue) -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        for (;;) {
            try {
                out.push_back(co_await queue->pop());
            } catch (const std::runtime_error&) {
                co_return out;
            }
        }
    }(queue));
    producer.join();
    ASSERT_EQ(received.size(), size_t(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(received[i], i);
}

}  // namespace
}  // namespace tirko
