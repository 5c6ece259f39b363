// Host routes for a connected profile's tunnel domains: pushed when they change, refreshed every
// 300 s, withdrawn once when the domains are gone, never for WireGuard.

#include "routes_fixture.hpp"

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;
using Pushes = std::vector<std::vector<std::string>>;

// tunnelDomains is free text. These tests give it a comma list, a blank string or an empty one.
VPNProfile withDomains(const UUID& id, std::string domains) {
    auto profile = sslProfile(id, "Work");
    profile.config.sslVPN()->tunnelDomains = std::move(domains);
    return profile;
}

TEST_F(RoutesTest, ResolvedHostsArePushedOnceAndAgainOnlyWhenTheAnswerChanges) {
    world().hostAddresses = {{"a.example", {"10.0.0.5"}}, {"b.example", {"10.0.0.5"}}};
    auto& m = make({withDomains(idA, "a.example, B.example., nowhere.example")});
    auto& live = world().control.live(idA);
    connected(m, idA);
    EXPECT_EQ(live.domainPushes, (Pushes{{"10.0.0.5/32"}}));
    EXPECT_EQ(linesWith("[Work] hostname routes → [10.0.0.5/32]"), 1);
    // The push refreshes the routes in force, as the connection did (five tries each, as no
    // report comes).
    world().clock.advance(5s);
    // After the push, no new report fetches are made until the routes change.
    EXPECT_EQ(live.reportFetchTimes.size(), 10u);

    // One refresh period with the same answers: no push and no new fetches.
    world().clock.advance(300s);
    EXPECT_EQ(live.domainPushes.size(), 1u);
    EXPECT_EQ(live.reportFetchTimes.size(), 10u);

    world().hostAddresses["b.example"] = {"10.0.0.6", "10.0.0.5"};
    world().clock.advance(300s);
    EXPECT_EQ(live.domainPushes, (Pushes{{"10.0.0.5/32"}, {"10.0.0.5/32", "10.0.0.6/32"}}));
    EXPECT_EQ(linesWith("[Work] hostname routes → [10.0.0.5/32 10.0.0.6/32]"), 1);
}

TEST_F(RoutesTest, DomainsRemovedFromAConnectedProfileAreWithdrawnOnce) {
    world().hostAddresses = {{"a.example", {"10.0.0.5"}}};
    auto& m = make({withDomains(idA, "a.example")});
    auto& live = world().control.live(idA);
    connected(m, idA);
    ASSERT_EQ(live.domainPushes.size(), 1u);

    // A list of only a space counts as no domains. One empty push withdraws the routes and the
    // task ends.
    m.startHostnameRouteRefresh(withDomains(idA, " "));
    drainEvents();
    EXPECT_EQ(live.domainPushes, (Pushes{{"10.0.0.5/32"}, {}}));
    EXPECT_EQ(linesWith("[Work] hostname routes → []"), 1);
    // Three refresh periods pass with no further push, so the withdrawal happens only once.
    world().clock.advance(900s);
    EXPECT_EQ(live.domainPushes.size(), 2u);
    EXPECT_FALSE(m.hasHostnameTask(idA));

    // Nothing left to withdraw: no task at all.
    m.startHostnameRouteRefresh(withDomains(idA, ""));
    EXPECT_FALSE(m.hasHostnameTask(idA));
}

TEST_F(RoutesTest, AProfileWithoutHostNamesGetsNoTask) {
    // The WireGuard profile has no tunnel domains, and idA's list is empty, so neither profile
    // should get a task.
    const auto wireguard = wireguardProfile(idB, WireGuardConfig{"[Interface]\n", "10.0.0.0/8", true}, "WG");
    world().hostAddresses = {{"a.example", {"10.0.0.5"}}};
    auto& m = make({withDomains(idA, ""), wireguard});
    for (const auto& id : {idA, idB}) connected(m, id);
    EXPECT_FALSE(m.hasHostnameTask(idA));
    EXPECT_FALSE(m.hasHostnameTask(idB));
    world().clock.advance(600s);
    EXPECT_TRUE(world().control.live(idA).domainPushes.empty());
    EXPECT_TRUE(world().control.live(idB).domainPushes.empty());
}

TEST_F(RoutesTest, ARefusedPushIsLoggedAndTriedAgainAtTheNextPass) {
    world().hostAddresses = {{"a.example", {"10.0.0.5"}}};
    auto& m = make({withDomains(idA, "a.example")});
    auto& live = world().control.live(idA);
    // While this failure text is set, a push is still recorded but reported as failed.
    live.domainRoutesFailure = "setDomainRoutes: no response";
    connected(m, idA);
    EXPECT_EQ(linesWith("[Work] setDomainRoutes failed: setDomainRoutes: no response"), 1);
    EXPECT_EQ(linesWith("[Work] hostname routes → [10.0.0.5/32]"), 0);

    live.domainRoutesFailure.reset();
    world().clock.advance(300s);
    // The refused push is the first entry. The next pass sends the same routes again because none
    // were confirmed.
    EXPECT_EQ(live.domainPushes, (Pushes{{"10.0.0.5/32"}, {"10.0.0.5/32"}}));
    EXPECT_EQ(linesWith("[Work] hostname routes → [10.0.0.5/32]"), 1);
}

TEST_F(RoutesTest, LeavingConnectedEndsTheTaskAndTheNextSessionPushesAfresh) {
    world().hostAddresses = {{"a.example", {"10.0.0.5"}}};
    auto& m = make({withDomains(idA, "a.example")});
    auto& live = world().control.live(idA);
    connected(m, idA);
    ASSERT_EQ(live.domainPushes.size(), 1u);

    // Leaving Connected stops the task: 600 s later there is still one push.
    world().control.publish(idA, ConnectionStatus::disconnected());
    drainEvents();
    EXPECT_FALSE(m.hasHostnameTask(idA));
    world().clock.advance(600s);
    EXPECT_EQ(live.domainPushes.size(), 1u);

    world().control.publish(idA, ConnectionStatus::connected());
    drainEvents();
    // A new session pushes again even though the answers are unchanged.
    EXPECT_EQ(live.domainPushes, (Pushes{{"10.0.0.5/32"}, {"10.0.0.5/32"}}));
}

}  // namespace
}  // namespace tirko::testing
