/*
 * Checks what the manager does when a connection status arrives for one profile. A table of marks
 * and stored state, each set through test hooks, is matched against the stored status, the lost
 * mark, the error text, the scheduled reconnects, the logged line and whether the last-connected
 * ids were written. Further tests cover the cleanup after a session ends, what a connected status
 * starts, the one-time first-connection step and how the last-connected list is built. One test
 * feeds statuses and prompts through the fake controller's publishers instead, draining events for
 * them to arrive.
 */
#include "manager_fixture.hpp"

// The table's rows name only the fields that differ from the defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;
using Status = ConnectionStatus;

// One row of the table. The defaults describe a profile that never connected, with no marks and no
// stored status, receiving a disconnected status, with the last-connected ids expected to be
// written.
struct StatusCase {
    const char* name;
    // Marks and stored state before the status arrives.
    bool everConnected = false;
    bool explicitMark = false;
    // Subtracted from the clock's wall time: 3s puts the user action 3 seconds in the past, -5s
    // puts it 5 seconds ahead.
    std::optional<Clock::Duration> userActionAgo;  // negative: in the future
    // Status stored before the incoming one; none leaves the profile without an entry.
    std::optional<Status> stored;
    bool storedBySwitch = false;  // the routing switch showed it reconnecting
    bool lostBefore = false;
    // The status, and what follows.
    Status incoming = Status::disconnected();
    // Expected entry in statuses() afterwards; none expects the profile to have no entry at all.
    std::optional<Status> status;  // none: no entry
    bool lost = false;
    // Every row stores "earlier" first, so none means the status cleared the error, and "bad
    // creds" means it was replaced.
    std::optional<std::string> error;  // the error text after it ("earlier" was there before)
    // True expects exactly one scheduled item afterwards; false expects none.
    bool scheduled = false;
    std::optional<std::string> logLine;  // "%ID%" stands for the id text
    // The key is removed before each row, so true means handling the status wrote the
    // last-connected ids.
    bool persisted = true;
};

std::vector<StatusCase> statusCases() {
    const std::string earlier = "earlier";
    std::vector<StatusCase> cases;
    // Connecting, disconnecting and reconnecting each replace a stored connected status and keep
    // the earlier lost mark and error.
    for (auto s : {Status::connecting(), Status::disconnecting(), Status::reconnecting()}) {
        StatusCase c{.name = "transitional", .stored = Status::connected(), .lostBefore = true, .incoming = s};
        c.status = s;
        c.lost = true;
        c.error = earlier;
        cases.push_back(c);
    }
    cases.push_back({.name = "reconnecting replaced by connecting", .stored = Status::reconnecting(),
                     .incoming = Status::connecting(), .status = Status::connecting(), .error = earlier});
    // No error is expected, so connected clears the "earlier" error as well as the lost mark.
    cases.push_back({.name = "connected clears the error and the lost mark", .lostBefore = true,
                     .incoming = Status::connected(), .status = Status::connected()});
    // The only row that writes nothing: a drop reported while the routing switch shows the profile
    // reconnecting leaves the stored reconnecting status in place.
    cases.push_back({.name = "the routing switch's own drop changes nothing", .everConnected = true,
                     .storedBySwitch = true, .incoming = Status::disconnected(),
                     .status = Status::reconnecting(), .error = earlier, .persisted = false});
    // Counts as passive even though the stored status is reconnecting: the profile is marked lost
    // and one reconnect is scheduled.
    cases.push_back({.name = "a drop after the tunnel's own reconnecting is passive", .everConnected = true,
                     .stored = Status::reconnecting(), .incoming = Status::disconnected(),
                     .status = Status::disconnected(), .lost = true, .error = earlier, .scheduled = true,
                     .logLine = "status [%ID%]: passive .disconnected → inserting into connectionLost"});
    cases.push_back({.name = "passive drop", .everConnected = true, .stored = Status::connected(),
                     .incoming = Status::disconnected(), .status = Status::disconnected(), .lost = true,
                     .error = earlier, .scheduled = true,
                     .logLine = "status [%ID%]: passive .disconnected → inserting into connectionLost"});
    // An explicit mark alone keeps the drop quiet, even 12 s after the user action: no lost mark,
    // nothing scheduled, nothing logged.
    cases.push_back({.name = "drop after an explicit disconnect, window long closed", .everConnected = true,
                     .explicitMark = true, .userActionAgo = 12s, .stored = Status::disconnecting(),
                     .incoming = Status::disconnected(), .status = Status::disconnected(), .error = earlier});
    // Without an explicit mark, a user action 3 s earlier suppresses the drop and logs that the
    // quiet window did it.
    cases.push_back({.name = "drop inside the quiet window", .everConnected = true, .userActionAgo = 3s,
                     .stored = Status::connected(), .incoming = Status::disconnected(),
                     .status = Status::disconnected(), .error = earlier,
                     .logLine = "status [%ID%]: .disconnected suppressed by quiet window"});
    cases.push_back({.name = "disconnected, never connected", .incoming = Status::disconnected(),
                     .status = Status::disconnected(), .error = earlier});
    // Every failure row ends as disconnected, whether the failure is suppressed or surfaced; the
    // two lines differ only in the verdict.
    const std::string suppressed = "status [%ID%]: .failed(bad creds) suppressed — user-initiated within quiet window";
    const std::string surfaced = "status [%ID%]: .failed(bad creds) surfaced as connection-lost";
    // A suppressed failure also removes the earlier error without storing "bad creds": the
    // expected error is none.
    cases.push_back({.name = "failure after an explicit disconnect", .everConnected = true, .explicitMark = true,
                     .stored = Status::connected(), .incoming = Status::failed("bad creds"),
                     .status = Status::disconnected(), .logLine = suppressed});
    // These rows fix the window's bound: 3 s and 9.999 s are suppressed, exactly 10 s is surfaced,
    // so the window is shorter than 10 s.
    cases.push_back({.name = "failure 3 s after a dismissal", .everConnected = true, .userActionAgo = 3s,
                     .stored = Status::connected(), .incoming = Status::failed("bad creds"),
                     .status = Status::disconnected(), .logLine = suppressed});
    cases.push_back({.name = "failure 9.999 s after", .everConnected = true, .userActionAgo = 9999ms,
                     .stored = Status::connected(), .incoming = Status::failed("bad creds"),
                     .status = Status::disconnected(), .logLine = suppressed});
    cases.push_back({.name = "failure exactly 10 s after", .everConnected = true, .userActionAgo = 10s,
                     .stored = Status::connected(), .incoming = Status::failed("bad creds"),
                     .status = Status::disconnected(), .lost = true, .error = "bad creds", .scheduled = true,
                     .logLine = surfaced});
    // A user action time in the future counts as inside the window.
    cases.push_back({.name = "failure with the user action in the future", .everConnected = true,
                     .userActionAgo = -5s, .stored = Status::connected(), .incoming = Status::failed("bad creds"),
                     .status = Status::disconnected(), .logLine = suppressed});
    // A failure while connecting a profile that connected before is treated like a passive drop:
    // lost mark, its error, one reconnect scheduled.
    cases.push_back({.name = "failure of a profile connected earlier", .everConnected = true,
                     .stored = Status::connecting(), .incoming = Status::failed("bad creds"),
                     .status = Status::disconnected(), .lost = true, .error = "bad creds", .scheduled = true,
                     .logLine = surfaced});
    // A profile that never connected keeps the failure's error and logs it as surfaced, but it
    // gets no lost mark and no reconnect.
    cases.push_back({.name = "failure of a profile never connected", .stored = Status::connecting(),
                     .incoming = Status::failed("bad creds"), .status = Status::disconnected(),
                     .error = "bad creds", .logLine = surfaced});
    return cases;
}

TEST_F(ManagerTest, HandleStatusFollowsTheTableOfMarksAndStatuses) {
    for (const auto& c : statusCases()) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.incoming.displayText());
        // Removed so that the persisted check sees only what handleStatus writes.
        world.settings().remove(VPNManager::lastConnectedIDsKey);
        // Sets the installation's ever-connected flag, which the first-connection test further
        // down starts without.
        world.settings().set(VPNManager::hasEverConnectedKey, true);
        auto& m = make({sslProfile(idA, "Work")});
        if (c.everConnected) m.markConnectedBefore(idA);
        if (c.explicitMark) m.markExplicit(idA);
        if (c.userActionAgo) m.setUserActionAt(idA, world.clock.wallNow() - *c.userActionAgo);
        if (c.stored) m.storeStatus(idA, *c.stored);
        if (c.storedBySwitch) m.storeSwitchReconnecting(idA);
        if (c.lostBefore) m.markLost(idA);
        // Every row starts with this error, which the expected error field refers to as "earlier".
        m.storeError(idA, "earlier");
        // Clears the setup's log output, so only lines from handleStatus are compared.
        logs.clear();

        m.handleStatus(idA, c.incoming);

        auto status = m.statuses().find(idA);
        // A missing entry becomes nullopt, matching how the row writes "no entry".
        EXPECT_EQ(status == m.statuses().end() ? std::nullopt : std::optional(status->second), c.status);
        EXPECT_EQ(m.connectionLost().contains(idA), c.lost);
        auto error = m.errors().find(idA);
        EXPECT_EQ(error == m.errors().end() ? std::nullopt : std::optional(error->second), c.error);
        EXPECT_EQ(m.scheduled.size(), c.scheduled ? 1u : 0u);
        std::vector<std::string> expectedLines;
        if (c.logLine) {
            auto line = *c.logLine;
            // Each line template holds exactly one placeholder, so replacing the first one is
            // enough.
            line.replace(line.find("%ID%"), 4, idA.text());
            expectedLines.push_back(line);
        }
        EXPECT_EQ(managerLines(), expectedLines);
        EXPECT_EQ(world.settings().contains(VPNManager::lastConnectedIDsKey), c.persisted);
    }
}

// A disconnected status and a failed status both end the session. Each must drop its routes and
// stats, cancel and forget its monitor and domain tasks, drop its pushed domain routes, and clear
// pending MFA and SSO prompts.
TEST_F(ManagerTest, AnEndedSessionLeavesNoRoutesStatsTasksOrPrompts) {
    for (auto ending : {Status::disconnected(), Status::failed("gone")}) {
        SCOPED_TRACE(ending.displayText());
        auto& m = make({sslProfile(idA, "Work")});
        m.storeStatus(idA, Status::connected());
        m.storeRoutes(idA);
        m.storeStats(idA);
        // The returned handle lets the test check cancellation after the task has left the
        // manager's table.
        auto monitor = m.addTask("monitor", idA);
        auto domain = m.addTask("domain", idA);
        m.pushedDomainRoutes(idA, {"10.0.0.5/32"});
        m.storeMFA(idA, "Code?");
        m.storeSSO(idA);

        m.handleStatus(idA, ending);

        EXPECT_FALSE(m.appliedRoutes().contains(idA));
        EXPECT_FALSE(m.sessionStats().contains(idA));
        EXPECT_TRUE(monitor.isCancelled());
        EXPECT_TRUE(domain.isCancelled());
        EXPECT_FALSE(m.hasTask("monitor", idA));
        EXPECT_FALSE(m.hasTask("domain", idA));
        EXPECT_FALSE(m.hasPushedDomainRoutes(idA));
        EXPECT_FALSE(m.mfaChallenges().contains(idA));
        EXPECT_FALSE(m.ssoChallenges().contains(idA));
    }
}

TEST_F(ManagerTest, APromptOfAnEndedSessionNoLongerBlocksTheNextConnect) {
    auto& m = make({sslProfile(idA, "Work")});
    // Sets up the profile's backend, so the controller's MFA and status publishers reach the
    // manager once events are drained.
    m.ensureBackend(idA);
    world.control.mfa(idA).send(MFAChallenge{"Enter your verification code"});
    drainEvents();
    ASSERT_TRUE(m.mfaChallenges().contains(idA));
    // The tunnel stops under the pending prompt; the controller leaves its publisher as it was.
    world.control.publish(idA, Status::failed("The VPN tunnel stopped unexpectedly."));
    drainEvents();

    // If the MFA prompt had survived the failed session, this connect would be ignored. Instead it
    // must reach the controller as exactly one activation.
    m.connect(m.profiles()[0]);
    drainEvents();
    EXPECT_EQ(world.control.activations().size(), 1u);
    EXPECT_FALSE(logs.contains("connect ignored"));
}

// For a listed profile, connected cancels and forgets its reconnect task, clears all MFA and SSO
// prompts, marks it as having connected, and refreshes its routes and hostname once each.
TEST_F(ManagerTest, ConnectedClearsPromptsAndReconnectAndStartsRoutesForAListedProfile) {
    auto& m = make({sslProfile(idA, "Work")});
    m.storeMFA(idA, "Code?");
    m.storeSSO(idA);
    auto reconnect = m.addTask("reconnect", idA);

    m.handleStatus(idA, Status::connected());
    EXPECT_TRUE(reconnect.isCancelled());
    EXPECT_FALSE(m.hasTask("reconnect", idA));
    EXPECT_TRUE(m.mfaChallenges().empty());
    EXPECT_TRUE(m.ssoChallenges().empty());
    EXPECT_TRUE(m.hasBeenConnected().contains(idA));
    EXPECT_EQ(m.routesRefreshed, std::vector<UUID>{idA});
    EXPECT_EQ(m.hostnameRefreshed, std::vector<UUID>{idA});

    // A profile no longer in the list: the marks change, nothing is started.
    m.storeMFA(idB, "Code?");
    m.handleStatus(idB, Status::connected());
    EXPECT_TRUE(m.hasBeenConnected().contains(idB));
    EXPECT_FALSE(m.mfaChallenges().contains(idB));
    // The refresh lists still hold only idA: an unlisted profile's connected status starts
    // nothing.
    EXPECT_EQ(m.routesRefreshed, std::vector<UUID>{idA});
    EXPECT_EQ(m.hostnameRefreshed, std::vector<UUID>{idA});
}

// The settings start without the ever-connected flag, so the first connected status writes that
// flag and the autoreconnect key, and enables launch at login.
TEST_F(ManagerTest, TheFirstConnectionOfTheInstallationTurnsOnReconnectAndLaunchAtLoginOnce) {
    auto& m = make({sslProfile(idA, "Work"), sslProfile(idB, "Home")});
    ASSERT_FALSE(m.autoreconnectEnabled());
    m.handleStatus(idA, Status::connected());
    EXPECT_EQ(world.settings().boolValue(VPNManager::hasEverConnectedKey), true);
    EXPECT_EQ(world.settings().boolValue(VPNManager::autoreconnectKey), true);
    EXPECT_TRUE(m.autoreconnectEnabled());
    EXPECT_EQ(world.launchAtLogin.calls, std::vector<bool>{true});

    // The user turns reconnection off; later connections leave it off.
    m.setAutoreconnectEnabled(false);
    m.handleStatus(idB, Status::connected());
    m.handleStatus(idA, Status::disconnected());
    m.handleStatus(idA, Status::connected());
    EXPECT_FALSE(m.autoreconnectEnabled());
    EXPECT_EQ(world.launchAtLogin.calls, std::vector<bool>{true});
    const auto lines = managerLines();
    // The first-connect line appears exactly once across the three connected statuses.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "first connect: enabled auto-reconnect and launch-at-login"), 1);
}

// Only connected or reconnecting profiles are written, minus any with an explicit mark, in the
// order of the profile list rather than id order.
TEST_F(ManagerTest, LastConnectedIDsAreTheConnectedAndReconnectingInListOrderMinusExplicit) {
    // Listed in an order unlike the ids' own.
    auto& m = make({sslProfile(idD, "D"), sslProfile(idB, "B"), sslProfile(idC, "C"), sslProfile(idA, "A")});
    m.storeStatus(idA, Status::connected());
    m.storeStatus(idB, Status::reconnecting());
    m.storeStatus(idC, Status::connected());
    m.markExplicit(idC);  // its disconnect is still pending
    m.storeStatus(idD, Status::connecting());
    m.persistLastConnectedIDs();
    // A and C are connected and B is reconnecting; C drops out through its mark and D is only
    // connecting. That leaves B before A in list order, written as upper-case texts.
    EXPECT_EQ(world.settings().stringArray(VPNManager::lastConnectedIDsKey),
              (std::vector<std::string>{"9A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D", "0F8E2C1A-5B7D-4E3F-9A6B-1C2D3E4F5A6B"}));

    m.storeStatus(idA, Status::disconnected());
    m.storeStatus(idB, Status::disconnected());
    m.persistLastConnectedIDs();
    // With A and B disconnected, C still marked and D still connecting, nothing qualifies and the
    // stored list reads empty.
    EXPECT_EQ(world.settings().stringArray(VPNManager::lastConnectedIDsKey), std::vector<std::string>{});
}

}  // namespace
}  // namespace tirko::testing

#pragma GCC diagnostic pop
