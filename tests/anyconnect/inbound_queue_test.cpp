/*
 * Checks InboundQueue, whose awaitable pop hands out the packets pushed to it and, once they run
 * out, the failure passed to fail. The helpers turn every pop into one string, either the packet's
 * text or "error: " with the description, so each test compares a run of outcomes. parkedPop
 * leaves a pop suspended on the loop with nothing queued, so a test can then push, fail or cancel
 * against a waiting reader. The cases cover packets against failures, which failure is reported,
 * resuming a parked reader, cancellation and pushes from another thread.
 */
#include "anyconnect/inbound_queue.hpp"

#include "anyconnect/anyconnect_error.hpp"
#include "kit/core/async_test.hpp"

#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace tirko {
namespace {

using testing::runAwait;

Bytes packet(std::string_view text) { return bytes::fromString(text); }

// The packet of one pop, or the text of its error.
std::string popText(runtime::EngineLoop& loop, const std::shared_ptr<InboundQueue>& queue) {
    // Tests call this only once a packet or a failure is already in the queue, so the pop has
    // something to finish with.
    try {
        return bytes::toString(runAwait(loop.executor(), queue->pop()));
    } catch (const Error& e) {
        return "error: " + e.description();
    }
}

std::string outcome(std::future<Bytes>& future) {
    // The ten-second wait turns a reader that was never resumed into a failed expectation instead
    // of a hung test.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "still waiting";
    try {
        return bytes::toString(future.get());
    } catch (const Error& e) {
        return "error: " + e.description();
    }
}

// Starts a pop on the loop and returns once it is parked (the loop runs one thing at a time).
std::future<Bytes> parkedPop(runtime::EngineLoop& loop, const std::shared_ptr<InboundQueue>& queue) {
    // The pop is queued on the loop before the no-op posted below, so when that no-op comes back
    // the pop has already run up to its suspension.
    auto future = asio::co_spawn(loop.executor(), queue->pop(), asio::use_future);
    runAwait(loop.executor(), []() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }());
    return future;
}

TEST(InboundQueue, BufferedPacketsComeBeforeTheFirstFailure) {
    runtime::EngineLoop loop;
    auto queue = std::make_shared<InboundQueue>();
    queue->push(packet("one"));
    queue->push(Bytes{});
    queue->fail(AnyConnectError::tunnelConnectFailed("Server disconnected (type 5)"));
    queue->fail(AnyConnectError::tunnelConnectFailed("disconnected"));
    queue->push(packet("late"));

    // Packets pushed after a failure still come out ahead of it, the empty one included. Of the
    // two failures only the first is reported, and it repeats on every pop once the packets run
    // out.
    const char* expected[] = {"one", "", "late", "error: Tunnel connect failed: Server disconnected (type 5)",
                              "error: Tunnel connect failed: Server disconnected (type 5)"};
    for (auto text : expected) EXPECT_EQ(popText(loop, queue), text);
    // A failure does not close the queue: a packet pushed after the error was handed out still
    // comes before the error.
    queue->push(packet("after"));
    EXPECT_EQ(popText(loop, queue), "after");
    EXPECT_EQ(popText(loop, queue), "error: Tunnel connect failed: Server disconnected (type 5)");
}

TEST(InboundQueue, ParkedReaderIsResumedByPushOrFail) {
    runtime::EngineLoop loop;
    auto queue = std::make_shared<InboundQueue>();

    auto first = parkedPop(loop, queue);
    queue->push(packet("direct"));
    EXPECT_EQ(outcome(first), "direct");

    // The parked reader gets the error passed in; the first recorded one stays for later pops.
    auto second = parkedPop(loop, queue);
    // The first fail both resumes the parked reader and is kept; the second changes neither.
    queue->fail(AnyConnectError::protocolError("Bad CSTP magic"));
    queue->fail(AnyConnectError::tunnelConnectFailed("disconnected"));
    EXPECT_EQ(outcome(second), "error: Protocol error: Bad CSTP magic");
    EXPECT_EQ(popText(loop, queue), "error: Protocol error: Bad CSTP magic");
}

TEST(InboundQueue, CancellingAParkedPopRecordsNothing) {
    runtime::EngineLoop loop;
    auto queue = std::make_shared<InboundQueue>();
    std::promise<std::string> result;
    auto task = runtime::Task::spawn(loop.executor(), [](std::shared_ptr<InboundQueue> queue,
                                                         std::promise<std::string>& result) -> asio::awaitable<void> {
        try {
            result.set_value(bytes::toString(co_await queue->pop()));
        } catch (const Error& e) {
            result.set_value("error: " + e.description());
        }
    }(queue, result));
    // One posted round trip lets the task reach its suspended pop before it is cancelled.
    runAwait(loop.executor(), []() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }());
    // Cancelling makes the parked pop throw the tunnel-connect error with "disconnected", which
    // the task writes into the promise.
    task.cancel();
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "error: Tunnel connect failed: disconnected");

    queue->push(packet("still open"));
    EXPECT_EQ(popText(loop, queue), "still open");
}

TEST(InboundQueue, PacketsFromOtherThreadsArriveInOrder) {
    runtime::EngineLoop loop;
    auto queue = std::make_shared<InboundQueue>();
    constexpr int count = 2000;
    // Pushes and the final fail come from a thread other than the loop's, while the reader below
    // pops on the loop.
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) queue->push(packet(std::to_string(i)));
        queue->fail(AnyConnectError::tunnelConnectFailed("Connection closed"));
    });
    auto received = runAwait(loop.executor(), [](std::shared_ptr<InboundQueue> queue) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (;;) {
            try {
                out.push_back(bytes::toString(co_await queue->pop()));
            } catch (const AnyConnectError&) {
                co_return out;
            }
        }
    }(queue));
    producer.join();
    // All 2000 packets, each carrying its index as text, must arrive in push order.
    ASSERT_EQ(received.size(), size_t(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(received[i], std::to_string(i));
}

}  // namespace
}  // namespace tirko
