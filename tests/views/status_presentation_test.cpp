/*
 * Tests the status presentation helpers. connectedCount tallies how many statuses are connected,
 * from either a vector or a map keyed by profile UUID. connectionSummaryText turns that count into
 * text, and statusDotColor picks a semantic colour from a status plus error and loss flags. Each
 * test loops over a table of cases and streams the case details into failure messages, so a
 * failing row can be identified.
 */
#include "views/status_presentation.hpp"

#include "support/uuid.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tirko {
namespace {

// Every state other than connected counts as zero, including failed with a reason. For example,
// three connected plus one failed gives "3 connections active". A count of zero has its own
// wording instead of "0 connections".
TEST(ConnectionSummary, CountsOnlyConnectedProfiles) {
    const struct {
        std::vector<ConnectionStatus> statuses;
        const char* text;
    } cases[] = {
        {{}, "No active connections"},
        {{ConnectionStatus::disconnected()}, "No active connections"},
        {{ConnectionStatus::connecting(), ConnectionStatus::reconnecting(), ConnectionStatus::disconnecting(),
          ConnectionStatus::failed("timed out")},
         "No active connections"},
        {{ConnectionStatus::connected()}, "1 connection active"},
        {{ConnectionStatus::connected(), ConnectionStatus::connecting()}, "1 connection active"},
        {{ConnectionStatus::connected(), ConnectionStatus::connected()}, "2 connections active"},
        {{ConnectionStatus::connected(), ConnectionStatus::connected(), ConnectionStatus::connected(),
          ConnectionStatus::failed("x")},
         "3 connections active"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connectionSummaryText(connectedCount(c.statuses)), c.text) << c.text;
    // Calling the text helper directly with 1000 checks that the plural form is used for large
    // counts and that no thousands separator is inserted.
    EXPECT_EQ(connectionSummaryText(1000), "1000 connections active");
}

// The keys are random UUIDs, so map order is arbitrary and the count must not depend on it: two
// connected out of three gives 2.
TEST(ConnectionSummary, ReadsAMapOfStatusesByProfile) {
    std::map<UUID, ConnectionStatus> statuses = {
        {UUID::random(), ConnectionStatus::connected()},
        {UUID::random(), ConnectionStatus::reconnecting()},
        {UUID::random(), ConnectionStatus::connected()},
    };
    EXPECT_EQ(connectedCount(statuses), 2);
}

// The rows fix an order of precedence. Connected is green whatever the flags say. Connecting,
// disconnecting and reconnecting are yellow even when lost, and failed is red. A disconnected
// status is red if it has an error, otherwise orange if lost, otherwise secondary.
TEST(StatusDot, ColourByStatusErrorAndLoss) {
    const struct {
        ConnectionStatus status;
        bool hasError;
        bool lost;
        SemanticColor color;
    } cases[] = {
        {ConnectionStatus::connected(), false, false, SemanticColor::green},
        {ConnectionStatus::connected(), true, true, SemanticColor::green},
        {ConnectionStatus::connecting(), false, false, SemanticColor::yellow},
        {ConnectionStatus::disconnecting(), false, false, SemanticColor::yellow},
        {ConnectionStatus::reconnecting(), false, true, SemanticColor::yellow},
        {ConnectionStatus::failed("refused"), false, false, SemanticColor::red},
        {ConnectionStatus::disconnected(), true, false, SemanticColor::red},
        {ConnectionStatus::disconnected(), true, true, SemanticColor::red},  // the error wins
        {ConnectionStatus::disconnected(), false, true, SemanticColor::orange},
        {ConnectionStatus::disconnected(), false, false, SemanticColor::secondary},
    };
    // The failure message names the status text and both flags, because several rows share a
    // status.
    for (const auto& c : cases)
        EXPECT_EQ(statusDotColor(c.status, c.hasError, c.lost), c.color)
            << c.status.displayText() << " error=" << c.hasError << " lost=" << c.lost;
}

}  // namespace
}  // namespace tirko
