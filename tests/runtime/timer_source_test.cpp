#include "runtime/timer_source.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>

#include <string>

namespace tirko {
namespace {

using namespace std::chrono_literals;

TEST(AsioTimerSource, StartReplacesCancelAndDestructionSilence) {
    asio::io_context io;
    AsioTimerSource source(io.get_executor());
    std::string fired;

    auto replaced = source.makeTimer();
    replaced->start(30ms, [&] { fired += "old "; });
    replaced->start(1ms, [&] { fired += "new "; });
    EXPECT_TRUE(replaced->armed());

    auto cancelled = source.makeTimer();
    cancelled->start(1ms, [&] { fired += "cancelled "; });
    cancelled->cancel();
    EXPECT_FALSE(cancelled->armed());

    auto dropped = source.makeTimer();
    dropped->start(1ms, [&] { fired += "dropped "; });
    dropped.reset();

    // A timer armed again from its own callback fires again.
    auto again = source.makeTimer();
    int rounds = 0;
    std::function<void()> round = [&] {
        if (++rounds < 3) again->start(1ms, round);
    };
    again->start(1ms, round);

    io.run();
    EXPECT_EQ(fired, "new ");
    EXPECT_FALSE(replaced->armed());
    EXPECT_EQ(rounds, 3);
}

// Two timers due together: whichever runs first cancels the other, whose expiry may already be
// queued on the executor. It must not run.
TEST(AsioTimerSource, CancelStopsAnExpiryAlreadyQueued) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        asio::io_context io;
        AsioTimerSource source(io.get_executor());
        auto first = source.makeTimer();
        auto second = source.makeTimer();
        int fired = 0;
        first->start(1ms, [&] {
            ++fired;
            second->cancel();
        });
        second->start(1ms, [&] {
            ++fired;
            first->cancel();
        });
        io.run();
        EXPECT_EQ(fired, 1) << attempt;
    }
}

// Started again for a later time, a timer keeps its wait under way and arms again when it ends: it
// fires once, and not before the last time asked for. Cancelled, its wait ends without a call.
TEST(AsioTimerSource, StartedAgainLaterFiresOnceAtTheLaterTime) {
    asio::io_context io;
    AsioTimerSource source(io.get_executor());
    auto timer = source.makeTimer();
    auto cancelled = source.makeTimer();
    const auto begin = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firedAfter{};
    int fired = 0;
    timer->start(5ms, [&] { ++fired; });
    timer->start(10ms, [&] { ++fired; });
    timer->start(40ms, [&] {
        ++fired;
        firedAfter = std::chrono::steady_clock::now() - begin;
    });
    cancelled->start(5ms, [&] { fired += 100; });
    cancelled->cancel();
    cancelled->start(10ms, [&] { fired += 100; });
    cancelled->cancel();
    io.run();
    EXPECT_EQ(fired, 1);
    EXPECT_GE(firedAfter, 40ms);
}

}  // namespace
}  // namespace tirko
