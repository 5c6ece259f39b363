/*
 * Tests NotificationBus delivery: the posted signal fires at once for every post, observed or not,
 * while each observer's callback is queued and runs only when events are drained. Callbacks run in
 * post order, and an observer whose context object is destroyed before the drain is skipped.
 */
#include "appcore/notification_bus.hpp"

#include "kit/qt/qt_app.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tirko {
namespace {

using testing::drainEvents;

TEST(NotificationBus, ObserversGetTheirNameOnALaterTurnInPostOrder) {
    testing::ensureQtApp();
    NotificationBus bus;
    std::vector<std::string> seen;
    QObject context;
    bus.observe(dismissPopoverNotification, &context, [&seen] { seen.push_back("dismiss"); });
    bus.observe("tirko.other", &context, [&seen] { seen.push_back("other"); });
    std::vector<std::string> atPost;
    QObject::connect(&bus, &NotificationBus::posted, [&atPost](const QString& n) { atPost.push_back(n.toStdString()); });

    bus.post(dismissPopoverNotification);
    bus.post("tirko.other");
    bus.post("tirko.unobserved");
    bus.post(dismissPopoverNotification);
    // Nothing runs inside post itself; observers wait for the event loop.
    EXPECT_TRUE(seen.empty());
    // The posted signal carries each name synchronously, including the unobserved one.
    EXPECT_EQ(atPost, (std::vector<std::string>{"tirko.dismissPopover", "tirko.other", "tirko.unobserved",
                                                 "tirko.dismissPopover"}));
    drainEvents();
    EXPECT_EQ(seen, (std::vector<std::string>{"dismiss", "other", "dismiss"}));
}

TEST(NotificationBus, AGoneObserverIsNotCalled) {
    testing::ensureQtApp();
    NotificationBus bus;
    int calls = 0;
    auto context = std::make_unique<QObject>();
    bus.observe(dismissPopoverNotification, context.get(), [&calls] { ++calls; });
    bus.post(dismissPopoverNotification);
    // Destroying the context after posting but before draining cancels the queued callback.
    context.reset();
    drainEvents();
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tirko
