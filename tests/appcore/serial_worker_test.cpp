#include "appcore/serial_worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tirko {
namespace {

// What the jobs did, shared with them (a job may run after the test's worker is gone).
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    bool open = false;  // the gate the first job waits at

    void note(int job) {
        std::lock_guard lock(mutex);
        order.push_back(job);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    void waitAtGate() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
    }
    void openGate() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Whether `count` jobs have run within a bound far above any machine's time for it.
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() >= count; });
    }
};

// The first job holds the worker until every job is queued behind it, so that the queue decides the
// order; they run in the order posted, one at a time, none on the thread that posted them.
TEST(SerialWorker, RunsJobsInTheOrderPostedOffThePostingThread) {
    auto journal = std::make_shared<Journal>();
    SerialWorker worker;
    constexpr int jobs = 50;
    worker.post([journal] {
        journal->waitAtGate();
        journal->note(0);
    });
    for (int i = 1; i < jobs; ++i) worker.post([journal, i] { journal->note(i); });
    journal->openGate();
    ASSERT_TRUE(journal->waitFor(jobs));

    std::lock_guard lock(journal->mutex);
    std::vector<int> expected(jobs);
    for (int i = 0; i < jobs; ++i) expected[i] = i;
    EXPECT_EQ(journal->order, expected);
    for (const auto& thread : journal->threads) {
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_EQ(thread, journal->threads.front()) << "one thread runs them all";
    }
}

// Jobs posted from other threads keep their order among those of the same thread, and a job
// posted by a job runs after those already queued.
TEST(SerialWorker, JobsOfEachPosterKeepTheirOrderAndAJobsOwnPostQueuesBehind) {
    auto journal = std::make_shared<Journal>();
    SerialWorker worker;
    worker.post([journal] { journal->waitAtGate(); });
    constexpr int perThread = 40;
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
        posters.emplace_back([&worker, journal, t] {
            for (int i = 0; i < perThread; ++i) worker.post([journal, t, i] { journal->note(t * 1000 + i); });
        });
    }
    for (auto& poster : posters) poster.join();
    worker.post([journal, &worker] {
        journal->note(-1);
        worker.post([journal] { journal->note(-2); });
    });
    worker.post([journal] { journal->note(-3); });
    journal->openGate();
    ASSERT_TRUE(journal->waitFor(3 * perThread + 3));

    std::lock_guard lock(journal->mutex);
    const auto& order = journal->order;
    for (int t = 0; t < 3; ++t) {
        std::vector<int> mine;
        for (int job : order)
            if (job >= t * 1000 && job < t * 1000 + perThread) mine.push_back(job);
        ASSERT_EQ(mine.size(), size_t(perThread));
        for (int i = 0; i < perThread; ++i) EXPECT_EQ(mine[i], t * 1000 + i) << "poster " << t;
    }
    EXPECT_EQ(std::vector<int>(order.end() - 3, order.end()), (std::vector<int>{-1, -3, -2}));
}

// Dropping the worker does not drop what was posted: the queue runs out in order, then the thread ends.
TEST(SerialWorker, JobsPostedBeforeTheWorkerIsDroppedStillRunInOrder) {
    auto journal = std::make_shared<Journal>();
    {
        SerialWorker worker;
        worker.post([journal] {
            journal->waitAtGate();
            journal->note(0);
        });
        for (int i = 1; i < 10; ++i) worker.post([journal, i] { journal->note(i); });
    }
    journal->openGate();
    ASSERT_TRUE(journal->waitFor(10));
    std::lock_guard lock(journal->mutex);
    EXPECT_EQ(journal->order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace tirko
