// Every other test shrinks the engine's timing; this one holds the values the product runs with.

#include "anyconnect/timing.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

TEST(AnyConnectTiming, ProductionValues) {
    const AnyConnectTiming timing;
    EXPECT_EQ(timing.authConnectLimit.count(), 20.0);
    EXPECT_EQ(timing.disconnectSendLimit.count(), 1.0);
    EXPECT_EQ(timing.dpdInterval.count(), 20.0);
    EXPECT_EQ(timing.shortestAnnouncedInterval.count(), 5.0);
    EXPECT_EQ(timing.longestAnnouncedInterval.count(), 300.0);
    EXPECT_EQ(timing.connectRetryInterval.count(), 1.0);
    EXPECT_EQ(timing.dtlsReplyWindow.count(), 1.0);
    EXPECT_EQ(timing.dtlsMinProbeInterval.count(), 5.0);
    EXPECT_EQ(timing.dtlsBusyProbeInterval.count(), 1.0);
    EXPECT_EQ(timing.dtlsUnansweredLimit.count(), 2.0);
    EXPECT_EQ(timing.dtlsYoungDeathsBeforeTrial, 2);
}

}  // namespace
}  // namespace tirko
