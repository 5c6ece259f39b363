/*
 * Checks how the manager handles connect, disconnect, prompt answers and quitting against the fake
 * controller in world.control. Some of a request's effects happen at once, while the rest wait for
 * its queued task and show only after drainEvents. Connects are refused while a prompt is pending
 * or an attempt is in flight. A full-VPN override changes only the profile the controller
 * receives. Quitting waits for the tunnels on the test clock, within a bound.
 */
#include "manager_fixture.hpp"

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;
using Status = ConnectionStatus;

TEST_F(ManagerTest, AConnectIsIgnoredWhileAPromptIsPendingOrAnAttemptIsInFlight) {
    struct Case {
        const char* name;
        bool mfa, sso, inFlight;
        std::string line;
    };
    // Refusal order: an MFA prompt outranks an SSO prompt, which outranks an attempt in flight.
    // The "both" case sets all three flags and expects the MFA line.
    const std::vector<Case> cases = {
        {"MFA prompt", true, false, false, "[Work] connect ignored — awaiting MFA verification code"},
        {"both prompts: MFA wins", true, true, true, "[Work] connect ignored — awaiting MFA verification code"},
        {"SSO prompt", false, true, false, "[Work] connect ignored — awaiting SSO browser login"},
        {"attempt in flight", false, false, true, "[Work] connect ignored — an attempt is already in flight"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held activations stay in flight until releaseAll, so the first connect of the in-flight
        // case is still running.
        world.control.holdActivations = true;
        auto& m = make({sslProfile(idA, "Work")});
        const auto profile = m.profiles()[0];
        if (c.inFlight) {
            m.connect(profile);
            drainEvents();
        }
        const size_t activationsBefore = world.control.activations().size();
        if (c.mfa) m.storeMFA(idA, "Code?");
        if (c.sso) m.storeSSO(idA);
        // The marks are set beforehand so the test can show that a refused connect changes none of
        // them.
        m.storeError(idA, "earlier");
        m.markLost(idA);
        m.markExplicit(idA);
        logs.clear();

        m.connect(profile);
        drainEvents();
        EXPECT_EQ(managerLines(), std::vector<std::string>{c.line});
        EXPECT_EQ(world.control.activations().size(), activationsBefore);
        EXPECT_EQ(m.errors().at(idA), "earlier");
        EXPECT_TRUE(m.connectionLost().contains(idA));
        EXPECT_TRUE(m.explicitDisconnects().contains(idA));
        EXPECT_EQ(m.mfaChallenges().contains(idA), c.mfa);
        // Releasing the held activation ends it before the next case.
        world.control.releaseAll();
        drainEvents();
    }
}

TEST_F(ManagerTest, AConnectEndsTheUserMarksAtOnceAndClearsTheLastSessionOnItsTask) {
    world.control.holdActivations = true;
    auto& m = make({sslProfile(idA, "Work")});
    m.ensureBackend(idA);  // its first status has ended the last session already
    drainEvents();
    m.markExplicit(idA);
    m.setUserActionAt(idA, world.clock.wallNow());
    m.storeError(idA, "earlier");
    m.markLost(idA);
    m.storeRoutes(idA);
    m.storeStats(idA);
    auto monitor = m.addTask("monitor", idA);
    auto domain = m.addTask("domain", idA);
    m.pushedDomainRoutes(idA, {"10.0.0.5/32"});

    m.connect(m.profiles()[0]);
    // At once: the marks; the rest waits for the task's turn.
    EXPECT_FALSE(m.explicitDisconnects().contains(idA));
    EXPECT_FALSE(m.userActionAt().contains(idA));
    EXPECT_TRUE(m.connectsInFlight().contains(idA));
    EXPECT_TRUE(m.errors().contains(idA));
    EXPECT_TRUE(world.control.activations().empty());

    drainEvents();
    EXPECT_FALSE(m.errors().contains(idA));
    EXPECT_FALSE(m.connectionLost().contains(idA));
    EXPECT_FALSE(m.appliedRoutes().contains(idA));
    EXPECT_FALSE(m.sessionStats().contains(idA));
    EXPECT_TRUE(monitor.isCancelled());
    EXPECT_TRUE(domain.isCancelled());
    // The pushed domain routes outlive the connect's cleanup; they go only after the activation
    // finishes and the upstream is added anew.
    EXPECT_TRUE(m.hasPushedDomainRoutes(idA));
    EXPECT_TRUE(m.backends().contains(idA));
    ASSERT_EQ(world.control.activations().size(), 1u);

    // A second request while the first awaits the controller.
    m.connect(m.profiles()[0]);
    drainEvents();
    EXPECT_EQ(world.control.activations().size(), 1u);
    // Completes the held activation recorded at index 0.
    world.control.finish(0);
    drainEvents();
    EXPECT_FALSE(m.connectsInFlight().contains(idA));
    EXPECT_FALSE(m.errors().contains(idA));
    EXPECT_FALSE(m.hasPushedDomainRoutes(idA)) << "the upstream added anew has none";
    m.connect(m.profiles()[0]);
    drainEvents();
    EXPECT_EQ(world.control.activations().size(), 2u);
    // A third connect after the first finished activates again, and it reuses the existing backend
    // instead of making a second one.
    EXPECT_EQ(world.control.backendsMade, 1) << "the handle is kept";
}

TEST_F(ManagerTest, AFailedActivationShowsItsTextAndLogsIt) {
    auto& m = make({sslProfile(idA, "Work")});
    // The leading space survives both in the error and in the log line, which therefore has two
    // spaces after the colon.
    world.control.nextFailure = " bad password";  // the text after "err:", untrimmed
    m.connect(m.profiles()[0]);
    drainEvents();
    EXPECT_EQ(m.errors().at(idA), " bad password");
    EXPECT_FALSE(m.connectsInFlight().contains(idA));
    // After the failure the status is either absent or disconnected.
    EXPECT_FALSE(m.statuses().contains(idA) && m.statuses().at(idA) != Status::disconnected());
    const auto lines = logs.lines();
    auto failed = std::find_if(lines.begin(), lines.end(), [](const log::Line& l) {
        return l.text == "[Work] connect failed:  bad password";
    });
    ASSERT_NE(failed, lines.end());
    EXPECT_EQ(failed->level, spdlog::level::err);
}

TEST_F(ManagerTest, AFullVPNOverrideReachesTheControllerButNotTheStoredProfile) {
    const auto wireguard = wireguardProfile(idB, WireGuardConfig{"", "192.168.0.0/16", true}, "WG");
    auto& m = make({sslProfile(idA, "Work", true, "10.0.0.0/8"), wireguard});
    m.overrideToFull(idA);
    m.overrideToFull(idB);
    const auto stored = m.profiles();
    m.connect(stored[0]);
    m.connect(stored[1]);
    drainEvents();

    ASSERT_EQ(world.control.activations().size(), 2u);
    // The override clears partial mode and split routes in what the controller receives, for both
    // SSL VPN and WireGuard; the host passes through unchanged.
    const auto& ssl = *world.control.activations()[0]->profile.config.sslVPN();
    EXPECT_FALSE(ssl.partialEnabled);
    EXPECT_EQ(ssl.splitRoutes, "");
    EXPECT_EQ(ssl.host, "vpn.example.com");
    const auto& wg = *world.control.activations()[1]->profile.config.wireguard();
    EXPECT_FALSE(wg.partialEnabled);
    EXPECT_EQ(wg.splitRoutes, "");
    EXPECT_EQ(m.profiles(), stored);

    // Without an override the profile goes as it is.
    m.connect(sslProfile(idC, "Other", true, "10.0.0.0/8"));
    drainEvents();
    EXPECT_EQ(world.control.activations()[2]->profile.config.sslVPN()->splitRoutes, "10.0.0.0/8");
}

TEST_F(ManagerTest, TheHandleFollowersDeliverStatusesAndPromptsInOrder) {
    auto& m = make({sslProfile(idA, "Work")});
    auto handle = m.ensureBackend(idA);
    // ensureBackend returns the same handle when called twice.
    EXPECT_EQ(m.ensureBackend(idA), handle);
    drainEvents();
    // The first status is the controller's current one.
    EXPECT_EQ(m.statuses().at(idA), Status::disconnected());

    world.control.publish(idA, Status::connecting());
    world.control.mfa(idA).send(MFAChallenge{"Code?"});
    drainEvents();
    EXPECT_EQ(m.statuses().at(idA), Status::connecting());
    EXPECT_EQ(m.mfaChallenges().at(idA).prompt, "Code?");
    // An empty MFA value clears the challenge, while an SSO request published after connected is
    // kept.
    world.control.mfa(idA).send(std::nullopt);
    const SSOLoginRequest sso{"https://idp/login", "https://vpn/done", "token", "err", "sso-token"};
    world.control.publish(idA, Status::connected());
    world.control.sso(idA).send(sso);
    drainEvents();
    EXPECT_FALSE(m.mfaChallenges().contains(idA));
    EXPECT_EQ(m.ssoChallenges().at(idA), sso);  // a prompt published after connected stays
    EXPECT_EQ(m.statuses().at(idA), Status::connected());
}

TEST_F(ManagerTest, UserDisconnectMarksExplicitOpensTheWindowAndAsksTheHandleOnALaterTurn) {
    auto& m = make({sslProfile(idA, "Work"), sslProfile(idB, "Home")});
    m.ensureBackend(idA);
    m.storeError(idA, "earlier");
    m.markLost(idA);
    auto reconnect = m.addTask("reconnect", idA);
    logs.clear();

    // The marks, the clearing and the cancelled reconnect task happen within the call; the
    // controller's disconnect is asked only once drainEvents runs the task.
    m.userDisconnect(m.profiles()[0]);
    EXPECT_EQ(managerLines(), std::vector<std::string>{
                                  "userDisconnect: [Work] explicit=true clearing connectionLost+errors, opening quiet window"});
    EXPECT_TRUE(m.explicitDisconnects().contains(idA));
    EXPECT_FALSE(m.connectionLost().contains(idA));
    EXPECT_FALSE(m.errors().contains(idA));
    EXPECT_TRUE(reconnect.isCancelled());
    EXPECT_EQ(m.userActionAt().at(idA), world.clock.wallNow());
    EXPECT_EQ(world.control.calls(idA).disconnects, 0);
    drainEvents();
    EXPECT_EQ(world.control.calls(idA).disconnects, 1);

    // Without a handle nothing is asked, but the marks are the same.
    m.userDisconnect(m.profiles()[1]);
    drainEvents();
    EXPECT_TRUE(m.explicitDisconnects().contains(idB));
    EXPECT_EQ(world.control.calls(idB).disconnects, 0);
    // A profile without a handle gets no disconnect call, and none is created for it.
    EXPECT_FALSE(m.backends().contains(idB));
}

// Connect pressed again right after Disconnect: the disconnected that ends the old session may
// come after the new request, which has ended the explicit mark and the quiet window already.
TEST_F(ManagerTest, TheDisconnectedOfTheUsersDisconnectIsNoLossOfTheConnectionStartedAfterIt) {
    struct Case {
        const char* name;
        std::vector<Status> beforeConnected;  // what the tunnel publishes after the new request
    };
    const Case cases[] = {
        {"the old session's end comes after the new request", {Status::disconnected(), Status::connecting()}},
        {"the tunnel leaves it out once the new attempt has begun", {Status::connecting()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.control.holdActivations = true;
        world.control.publish(idA, Status::disconnected());  // what an earlier row left
        auto& m = make({sslProfile(idA, "Work")});
        m.ensureBackend(idA);
        // Connected is published first, so a later disconnected would normally count as a lost
        // connection.
        world.control.publish(idA, Status::connected());
        drainEvents();

        m.userDisconnect(m.profiles()[0]);
        drainEvents();
        // Disconnecting comes before the new connect; each case's statuses come only after the
        // connect has run.
        world.control.publish(idA, Status::disconnecting());
        m.connect(m.profiles()[0]);
        drainEvents();
        logs.clear();
        for (const auto& s : c.beforeConnected) world.control.publish(idA, s);
        drainEvents();
        EXPECT_FALSE(m.connectionLost().contains(idA));
        // Nothing was scheduled for reconnection while the user's new connect was starting.
        EXPECT_TRUE(m.scheduled.empty()) << "no reconnect of a connection the user just started";
        EXPECT_FALSE(m.errors().contains(idA));
        EXPECT_FALSE(logs.contains("passive"));
        EXPECT_EQ(m.statuses().at(idA), Status::connecting());

        // The new session is the user's to lose like any other.
        world.control.releaseAll();
        world.control.publish(idA, Status::connected());
        drainEvents();
        world.control.publish(idA, Status::disconnected());
        drainEvents();
        EXPECT_TRUE(m.connectionLost().contains(idA));
        EXPECT_EQ(m.scheduled, std::vector<UUID>{idA});
    }
}

TEST_F(ManagerTest, DismissingALostConnectionKeepsTheErrorAndDoesNotDisconnect) {
    auto& m = make({sslProfile(idA, "Work")});
    m.ensureBackend(idA);
    m.storeError(idA, "The VPN tunnel stopped unexpectedly.");
    m.markLost(idA);
    auto reconnect = m.addTask("reconnect", idA);
    logs.clear();
    // The clock moves on 3 s, so the quiet window's start is later than the time of the setup
    // above.
    world.clock.advance(3s);

    // Dismissing clears the lost mark and cancels the reconnect task. It keeps the error, sets no
    // explicit mark and asks no disconnect.
    m.dismissConnectionLost(m.profiles()[0]);
    drainEvents();
    EXPECT_EQ(managerLines(), std::vector<std::string>{"dismissConnectionLost: [Work] opening quiet window"});
    EXPECT_FALSE(m.connectionLost().contains(idA));
    EXPECT_TRUE(reconnect.isCancelled());
    EXPECT_EQ(m.errors().at(idA), "The VPN tunnel stopped unexpectedly.");
    EXPECT_EQ(m.userActionAt().at(idA), world.clock.wallNow());
    EXPECT_FALSE(m.explicitDisconnects().contains(idA));
    EXPECT_EQ(world.control.calls(idA).disconnects, 0);
}

TEST_F(ManagerTest, DisconnectAllAsksOnlyTheProfilesWithAHandleAndChangesNoMark) {
    auto& m = make({sslProfile(idA, "A"), sslProfile(idB, "B"), sslProfile(idC, "C")});
    m.ensureBackend(idB);
    m.storeError(idB, "earlier");
    m.markLost(idB);
    // Only B has a handle, so only B gets a call, and no user mark, error or lost mark changes.
    m.disconnectAll();
    drainEvents();
    EXPECT_EQ(world.control.calls(idA).disconnects, 0);
    EXPECT_EQ(world.control.calls(idB).disconnects, 1);
    EXPECT_EQ(world.control.calls(idC).disconnects, 0);
    EXPECT_TRUE(m.explicitDisconnects().empty());
    EXPECT_TRUE(m.userActionAt().empty());
    EXPECT_TRUE(m.connectionLost().contains(idB));
    EXPECT_EQ(m.errors().at(idB), "earlier");
}

TEST_F(ManagerTest, QuittingWaitsForTheDisconnectsWithinABound) {
    struct Case {
        const char* name;
        bool tunnelAnswers;
        bool allDown;
        Clock::Duration atMost;
    };
    // When the tunnel answers, each disconnect ends 300 ms after it is asked, well within 1 s.
    // When it never answers, the 5 s bound returns false, within 6 s.
    for (const auto& c : {Case{"answered", true, true, 1s}, Case{"never answered", false, false, 6s}}) {
        SCOPED_TRACE(c.name);
        auto& m = make({sslProfile(idA, "A"), sslProfile(idB, "B")});
        for (const auto& id : {idA, idB}) {
            // The call counts are reset for each case, so each case can expect exactly one
            // disconnect per profile.
            world.control.calls(id) = {};
            m.ensureBackend(id);
            world.control.publish(id, Status::connected());
        }
        drainEvents();
        // The controller publishes disconnecting at once and disconnected once the tunnel answered.
        world.control.onDisconnect = [&, answers = c.tunnelAnswers](const UUID& id) {
            world.control.publish(id, Status::disconnecting());
            if (!answers) return;
            // The disconnected is published from a coroutine after 300 ms of test clock, not at
            // once.
            spawn([&, id]() -> QCoro::Task<> {
                co_await world.clock.sleep(300ms);
                world.control.publish(id, Status::disconnected());
            });
        };
        logs.clear();
        const auto started = world.clock.elapsed();
        std::optional<bool> outcome;
        spawn([&]() -> QCoro::Task<> { outcome = co_await m.disconnectAllAndWait(5s); });
        // At most 200 × 50 ms = 10 s of test clock, twice the 5 s bound, which leaves room for the
        // never-answered case to end.
        for (int i = 0; i < 200 && !outcome; ++i) world.clock.advance(50ms);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, c.allDown);
        EXPECT_LE(world.clock.elapsed() - started, c.atMost);
        EXPECT_EQ(world.control.calls(idA).disconnects, 1);
        EXPECT_EQ(world.control.calls(idB).disconnects, 1);
        EXPECT_EQ(logs.contains("gave up waiting for the disconnects"), !c.allDown);
        // Disconnects made while quitting leave the list of profiles that were up at quit
        // unchanged.
        EXPECT_EQ(world.settings().stringArray(VPNManager::lastConnectedIDsKey),
                  (std::vector<std::string>{idA.text(), idB.text()}))
            << "what was up at quit stays recorded through the quit's disconnects";
        world.control.onDisconnect = nullptr;
    }
}

TEST_F(ManagerTest, PromptAnswersDropThePromptAtOnceAndGoOnlyThroughAHandle) {
    auto& m = make({sslProfile(idA, "Work"), sslProfile(idB, "Home")});
    m.ensureBackend(idA);
    drainEvents();
    m.storeMFA(idA, "Code?");
    m.storeSSO(idA);
    m.storeMFA(idB, "Code?");
    m.storeSSO(idB);

    // Answering drops both prompts within the call itself. Only idA has a handle, so only its
    // answers reach the controller, on the next turn; idB's answers are discarded.
    m.submitMFA(idA, "123456");
    m.submitSSO(idA, std::nullopt);
    m.submitMFA(idB, "654321");
    m.submitSSO(idB, "tok");
    EXPECT_TRUE(m.mfaChallenges().empty());
    EXPECT_TRUE(m.ssoChallenges().empty());
    EXPECT_TRUE(world.control.calls(idA).mfaCodes.empty()) << "sent on a later turn";
    drainEvents();
    EXPECT_EQ(world.control.calls(idA).mfaCodes, std::vector<std::string>{"123456"});
    EXPECT_EQ(world.control.calls(idA).ssoTokens, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_TRUE(world.control.calls(idB).mfaCodes.empty());
    EXPECT_TRUE(world.control.calls(idB).ssoTokens.empty());
}

}  // namespace
}  // namespace tirko::testing
