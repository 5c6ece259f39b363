/*
 * Tests DatagramQueue through a fixture whose pop helper runs the queue's timed pop on a fresh
 * strand of the engine loop and blocks on it with runAwait. One test checks order: buffered
 * datagrams come out first, even one pushed after a close, and only then the first close's error.
 * The other parks a pop on an empty queue and ends it by a push, a close, or its own time-out,
 * checking how long each took.
 */
#include "anyconnect/datagram_queue.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "anyconnect/dtls_crypto.hpp"
#include "kit/core/async_test.hpp"

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::runAwait;
using testing::secondsSince;

class DatagramQueueTest : public ::testing::Test {
protected:
    asio::awaitable<Bytes> pop(std::chrono::duration<double> timeout) {
        return queue->pop(timeout, asio::make_strand(loop.executor()));
    }
    // Turns the outcome into text, "no error" when a datagram came, so success and failure compare
    // as strings.
    std::string popError(std::chrono::duration<double> timeout) {
        try {
            runAwait(loop.executor(), pop(timeout));
            return "no error";
        } catch (const std::exception& e) {
            return describe(e);
        }
    }

    runtime::EngineLoop loop;
    std::shared_ptr<DatagramQueue> queue = std::make_shared<DatagramQueue>();
};

TEST_F(DatagramQueueTest, BufferedDatagramsComeFirstThenTheFirstCloseError) {
    queue->push({1});
    queue->push({2});
    queue->close(DTLSError::handshakeFailed("closed"));
    queue->close(DTLSError::timeout());
    queue->push({3});  // still appended after the close
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runAwait(loop.executor(), pop(10s)), Bytes{1});
    EXPECT_EQ(runAwait(loop.executor(), pop(10s)), Bytes{2});
    EXPECT_EQ(runAwait(loop.executor(), pop(10s)), Bytes{3});
    EXPECT_EQ(popError(10s), "DTLS handshake failed: closed");
    // Each pop had 10 s, so finishing under 5 s shows that none of them waited for its time-out.
    EXPECT_LT(secondsSince(start), 5.0);
}

TEST_F(DatagramQueueTest, ParkedPopEndsByPushCloseOrTimeout) {
    struct Case {
        const char* name;
        std::function<void(DatagramQueue&)> after50ms;  // empty: nobody comes
        std::string outcome;
    };
    const Case cases[] = {
        {"push", [](DatagramQueue& q) { q.push({7}); }, "datagram"},
        {"close", [](DatagramQueue& q) { q.close(DTLSError::handshakeFailed("UDP cancelled")); },
         "DTLS handshake failed: UDP cancelled"},
        {"nobody", {}, "DTLS handshake timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh queue per case, so an earlier case's close or leftover datagram cannot decide
        // this one.
        queue = std::make_shared<DatagramQueue>();
        asio::steady_timer later(loop.executor());
        if (c.after50ms) {
            later.expires_after(50ms);
            // The lambda holds its own shared_ptr copy, which keeps this case's queue alive for
            // the timer even after the fixture's queue is replaced.
            later.async_wait([q = queue, act = c.after50ms](std::error_code) { act(*q); });
        }
        const auto start = std::chrono::steady_clock::now();
        std::string outcome;
        try {
            outcome = runAwait(loop.executor(), pop(0.3s)) == Bytes{7} ? "datagram" : "wrong datagram";
        } catch (const std::exception& e) {
            outcome = describe(e);
        }
        EXPECT_EQ(outcome, c.outcome);
        // With a 0.3 s limit, an action at 50 ms must end the pop before 0.29 s, and a lone
        // time-out must not end it sooner.
        if (c.after50ms)
            EXPECT_LT(secondsSince(start), 0.29);
        else
            EXPECT_GE(secondsSince(start), 0.29);
    }
    // A served pop's time-out check later changes nothing: the next pop still waits its own time.
    queue = std::make_shared<DatagramQueue>();
    queue->push({1});
    EXPECT_EQ(runAwait(loop.executor(), pop(0.05s)), Bytes{1});
    // Sleeping past the first pop's 0.05 s gives any leftover time-out check the chance to fire
    // before the second pop.
    std::this_thread::sleep_for(100ms);
    queue->push({2});
    EXPECT_EQ(runAwait(loop.executor(), pop(0.05s)), Bytes{2});
}

}  // namespace
}  // namespace tirko
