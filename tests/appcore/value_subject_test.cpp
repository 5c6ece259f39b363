/*
 * Covers how `ValueSubject` delivers values through queued events rather than inside `subscribe`
 * or `send`. A subscriber gets the value current at subscription, then each later send in order,
 * with nothing merged. Ending a subscription by destroying or cancelling it drops deliveries still
 * queued for it, and moving one keeps it active. `removeDuplicates` wraps a callback so that a
 * value equal to the last one it delivered is skipped.
 */
#include "appcore/value_subject.hpp"

#include "kit/qt/qt_app.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tirko {
namespace {

using testing::drainEvents;

class ValueSubjectTest : public ::testing::Test {
protected:
    // Queued delivery needs the Qt application in every test of this fixture.
    void SetUp() override { testing::ensureQtApp(); }
};

TEST_F(ValueSubjectTest, ANewSubscriberGetsTheCurrentValueThenEverySendInOrder) {
    ValueSubject<int> subject(7);
    std::vector<int> got;
    auto sub = subject.subscribe([&got](const int& v) { got.push_back(v); });
    EXPECT_TRUE(got.empty());  // queued, not inside subscribe
    subject.send(1);
    subject.send(2);
    subject.send(2);
    EXPECT_TRUE(got.empty());  // nor inside send
    EXPECT_EQ(subject.value(), 2);
    drainEvents();
    // The initial 7 comes first, then each send, so the repeated 2 arrives twice.
    EXPECT_EQ(got, (std::vector<int>{7, 1, 2, 2}));  // nothing coalesced
}

TEST_F(ValueSubjectTest, ALateSubscriberStartsFromTheLatestValue) {
    ValueSubject<int> subject(0);
    subject.send(5);
    // The 5 is drained before subscribing, so the late subscriber sees only 5 and never the
    // initial 0.
    drainEvents();
    std::vector<int> got;
    auto sub = subject.subscribe([&got](const int& v) { got.push_back(v); });
    drainEvents();
    EXPECT_EQ(got, (std::vector<int>{5}));
}

TEST_F(ValueSubjectTest, EndingASubscriptionDropsWhatIsStillQueued) {
    ValueSubject<int> subject(0);
    std::vector<int> kept;
    std::vector<int> ended;
    auto keep = subject.subscribe([&kept](const int& v) { kept.push_back(v); });
    auto end = std::make_unique<Subscription>(subject.subscribe([&ended](const int& v) { ended.push_back(v); }));
    subject.send(1);
    // Both subscriptions had 0 and 1 queued; destroying `end` drops its pending ones, so `ended`
    // stays empty while `kept` still gets 0, 1 and 2.
    end.reset();
    subject.send(2);
    drainEvents();
    EXPECT_EQ(kept, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(ended.empty());

    // Moving a subscription keeps it; cancel ends it.
    Subscription moved = std::move(keep);
    EXPECT_TRUE(moved.active());
    // After the move, `moved` owns the subscription, so cancelling it stops the later 3 from
    // reaching `kept`.
    moved.cancel();
    subject.send(3);
    drainEvents();
    EXPECT_EQ(kept, (std::vector<int>{0, 1, 2}));
}

TEST_F(ValueSubjectTest, RemoveDuplicatesSkipsOnlyRepeatsOfTheLastDelivered) {
    ValueSubject<int> subject(1);
    std::vector<int> got;
    // Trace: the initial 1 is delivered, the sent 1 repeats it and is skipped, 2 is delivered, the
    // next 2 is skipped, 1 differs from 2 and is kept, the next 1 is skipped, and 3 is kept.
    auto sub = subject.subscribe(removeDuplicates<int>([&got](const int& v) { got.push_back(v); }));
    for (int v : {1, 2, 2, 1, 1, 3}) subject.send(v);
    drainEvents();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 1, 3}));
}

}  // namespace
}  // namespace tirko
