// Raising and stopping the one shared session on scripted status timelines, and the reaction to a
// session that stops on its own.

#include "controller_fixture.hpp"

#include "support/log.hpp"

#include <algorithm>
#include <vector>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;
using S = VPNStatus;
using Steps = std::vector<FakeTunnelSession::Step>;

// This is the log category that capture.texts filters on for the controller's lines.
const std::string controllerLogName = "com.quenbrook.tirko.UnifiedNEController";
const std::string failedToStart = "The VPN tunnel failed to start.";
const std::string notInTime = "Tunnel did not come up in time";
const std::string droppedLine = "tunnel start appears to have been dropped; reloading preferences and retrying once";
const std::string staleLine = "stale configuration on start; reloading preferences and retrying";
const auto stoppedUnexpectedly = ConnectionStatus::failed("The VPN tunnel stopped unexpectedly.");

// In the cases below, refusals with code 4 are the ones retried and counted under staleLine, while
// a code 1 refusal while down ends the bring-up with its text.
PlatformError vpnError(int64_t code, std::string text) { return PlatformError(std::string(vpnErrorDomain), code, text); }

// std::ranges::count returns a difference type, so it is returned as long to compare with the
// dropped and stale fields.
long count(const std::vector<std::string>& lines, const std::string& line) { return std::ranges::count(lines, line); }

struct BringUpCase {
    const char* name;
    S initial;
    Steps before;      // a timeline already running when the bring-up begins
    Steps afterStart;  // what every accepted start does
    // These are returned in order by successive start calls; a start with no refusal left is
    // accepted and plays afterStart.
    std::vector<PlatformError> refusals;
    std::string error;  // "" for success
    // This is the expected number of startCalls. Zero means the controller awaited or found the
    // session without starting it.
    int starts;
    // These are the expected counts of droppedLine and staleLine in the captured log.
    long dropped, stale;
    Clock::Duration at;  // virtual time at which the bring-up ends
};

// GoogleTest uses this overload to print a parameter in failure messages; it prints only the case
// name.
void PrintTo(const BringUpCase& c, std::ostream* os) { *os << c.name; }

// Connected half a second after the start, seen by the wait's next 200 ms poll.
const Steps comesUp{{0s, S::connecting}, {500ms, S::connected}};

class BringUpTest : public ControllerFixture, public ::testing::WithParamInterface<BringUpCase> {};

// Every case also has an active profile and the observer watching: no stop seen during a bring-up
// may fail it.
TEST_P(BringUpTest, FollowsTheSessionsStatuses) {
    const auto& c = GetParam();
    log::Capture capture;
    // The session begins in c.initial, which decides whether a start is needed, awaited or
    // refused.
    auto& session = configure(false, c.initial);
    controller.installStatusObserver();
    controller.activeProfiles[profileA] = sslProfile(profileA, true);
    // The before timeline starts at virtual time zero, alongside the bring-up.
    if (!c.before.empty()) session.runTimeline(c.before);
    session.scriptStart(c.afterStart);
    session.refuseStarts(c.refusals);

    auto outcome = track(controller.ensureTunnelUp(), &clock);
    // 60 s is well past the latest expected end, which is 25 s, so every case has finished.
    clock.advance(60s);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->errorText(), c.error);
    EXPECT_EQ(outcome->at, c.at);
    EXPECT_EQ(session.startCalls(), c.starts);
    const auto lines = capture.texts(controllerLogName);
    EXPECT_EQ(count(lines, droppedLine), c.dropped);
    EXPECT_EQ(count(lines, staleLine), c.stale);
    // bringUpDepth must be back to zero on success and on failure, or the status observer would
    // keep ignoring stops.
    EXPECT_EQ(controller.bringUpDepth, 0);
    EXPECT_TRUE(controller.activeProfiles.contains(profileA));
    // No failure status was published, because stops during a bring-up do not count as unexpected
    // stops.
    EXPECT_FALSE(controller.lastStatus.contains(profileA));
}

// Down polls are 200 ms apart, so 15 of them span 2800 ms. NeverLeavesDisconnected spends this
// twice, for 5600 ms. A fall back after connecting ends an attempt at 1 s, so two attempts take
// 2000 ms. RefusedWhileInvalid takes 2800 ms down, then a retry that is seen connected at the 600
// ms poll, for 3400 ms. StopOutlastsTheWait is down at 11 s and then needs 15 polls, ending at
// 13800 ms. A deadline hit exactly at 25 s still counts as up.
INSTANTIATE_TEST_SUITE_P(
    Timelines, BringUpTest,
    ::testing::Values(
        // 15 down polls, 200 ms apart, per attempt; one more attempt after a dropped start.
        BringUpCase{"NeverLeavesDisconnected", S::disconnected, {}, {}, {}, failedToStart, 2, 1, 0, 5600ms},
        BringUpCase{"FallsBackAfterProgress", S::disconnected, {}, {{0s, S::connecting}, {1s, S::disconnected}}, {},
                    failedToStart, 2, 1, 0, 2000ms},
        BringUpCase{"StaysConnecting", S::disconnected, {}, {{0s, S::connecting}}, {}, notInTime, 1, 0, 0, 25s},
        BringUpCase{"ConnectedExactlyAtTheDeadline", S::disconnected, {}, {{0s, S::connecting}, {25s, S::connected}},
                    {}, "", 1, 0, 0, 25s},
        BringUpCase{"StaleOnBothStarts", S::disconnected, {}, comesUp,
                    {vpnError(4, "stale first"), vpnError(4, "stale second")}, "stale second", 2, 0, 1, 0s},
        BringUpCase{"StaleOnceThenUp", S::disconnected, {}, comesUp, {vpnError(4, "stale first")}, "", 2, 0, 1, 600ms},
        BringUpCase{"RefusedWhileDown", S::disconnected, {}, comesUp, {vpnError(1, "The configuration is invalid.")},
                    "The configuration is invalid.", 1, 0, 0, 0s},
        // Refused while not plainly down: the wait decides, and the retry brings it up.
        BringUpCase{"RefusedWhileInvalid", S::invalid, {}, comesUp, {vpnError(1, "The configuration is invalid.")}, "",
                    2, 1, 0, 3400ms},
        BringUpCase{"StopFinishesFirst", S::disconnecting, {{500ms, S::disconnected}}, comesUp, {}, "", 1, 0, 0,
                    1100ms},
        // Still stopping after 10 s: awaited, not started; it fails once down for 15 polls.
        BringUpCase{"StopOutlastsTheWait", S::disconnecting, {{11s, S::disconnected}}, comesUp, {}, failedToStart, 0,
                    0, 0, 13800ms},
        BringUpCase{"AlreadyUp", S::connected, {}, comesUp, {}, "", 0, 0, 0, 0s}),
    [](const auto& info) { return std::string(info.param.name); });

class KillSwitchBringUpTest : public ControllerFixture {};

TEST_F(KillSwitchBringUpTest, FlagsAreWrittenBeforeAStartAndNeverUnderARunningSession) {
    log::Capture capture;
    // The recorder writes bus posts into the platform journal, so the popover post can be ordered
    // against save, load and start.
    BusRecorder recorder(bus, platform.journal());
    settings.set("tirko.killSwitch", true);
    controller.activeProfiles[profileA] = sslProfile(profileA, false);
    auto& session = configure(false, S::disconnected);

    auto up = track(controller.ensureTunnelUp(), &clock);
    clock.advance(1s);
    ASSERT_TRUE(up->done);
    EXPECT_EQ(up->errorText(), "");
    // The popover is dismissed before the save, and the flags are saved and reloaded before the
    // only start. The session then starts with both flags set.
    EXPECT_EQ(platform.journal(), (std::vector<std::string>{"post tirko.dismissPopover", "save", "load", "start"}));
    ASSERT_TRUE(session.protocolAtStart());
    EXPECT_TRUE(session.protocolAtStart()->includeAllNetworks);
    EXPECT_TRUE(session.protocolAtStart()->excludeLocalNetworks);
    EXPECT_TRUE(controller.manager->isEnabled());

    // The setting goes off while the tunnel runs: only a restart could apply that.
    settings.set("tirko.killSwitch", false);
    // The journal is cleared so that only the second bring-up's operations are checked.
    platform.journal().clear();
    auto again = track(controller.ensureTunnelUp(), &clock);
    clock.settle();
    ASSERT_TRUE(again->done);
    EXPECT_EQ(again->errorText(), "");
    // With the session already running, nothing is saved, loaded or started, and the old flags
    // remain in force.
    EXPECT_TRUE(platform.journal().empty());
    EXPECT_TRUE(controller.manager->protocolConfiguration()->includeAllNetworks);
    EXPECT_EQ(count(capture.texts(controllerLogName), "kill-switch regime change pending; needs a shared-tunnel restart to apply"), 1);
}

TEST_F(KillSwitchBringUpTest, WhereSavingTheFlagsAsksNobodyThePopoverStays) {
    // Here saving does not prompt, and the expected journal has no popover post before the save.
    platform.fakePreferences().savePrompts = false;
    BusRecorder recorder(bus, platform.journal());
    settings.set("tirko.killSwitch", true);
    controller.activeProfiles[profileA] = sslProfile(profileA, false);
    configure(false, S::disconnected);

    auto up = track(controller.ensureTunnelUp(), &clock);
    clock.advance(1s);
    ASSERT_TRUE(up->done);
    EXPECT_EQ(up->errorText(), "");
    EXPECT_EQ(platform.journal(), (std::vector<std::string>{"save", "load", "start"}));
}

TEST_F(KillSwitchBringUpTest, ARefusedSaveEndsTheBringUpWithoutAStart) {
    settings.set("tirko.killSwitch", true);
    controller.activeProfiles[profileA] = sslProfile(profileA, false);
    configure(false, S::disconnected);
    // stored.front() is the configuration that configure() created; making its save fail stops the
    // bring-up before any start.
    platform.fakePreferences().stored.front()->saveError =
        PlatformError("NEConfigurationErrorDomain", 5, "permission denied");

    auto up = track(controller.ensureTunnelUp(), &clock);
    clock.advance(1s);
    ASSERT_TRUE(up->done);
    EXPECT_EQ(up->errorText(), "permission denied");
    EXPECT_EQ(std::ranges::count(platform.journal(), "start"), 0);
    // The bring-up depth returns to zero on this early failure as well.
    EXPECT_EQ(controller.bringUpDepth, 0);
}

class StopTest : public ControllerFixture {};

TEST_F(StopTest, WaitingForTheStopGivesUpWithALogLine) {
    log::Capture capture;
    auto& session = configure(false, S::connected);
    session.stopTunnel();  // disconnecting on the next turn, disconnected 0.1 s later
    clock.settle();
    // The argument is in seconds, and the wait ends once the session is down, at 100 ms.
    auto stopped = track(controller.waitDisconnected(12), &clock);
    clock.advance(20s);
    EXPECT_EQ(stopped->at, 100ms);

    // The next stop only reaches disconnecting, so the wait must give up.
    session.scriptStop({{0s, S::disconnecting}});
    session.setStatus(S::connected);
    session.stopTunnel();
    auto stuck = track(controller.waitDisconnected(12.9), &clock);
    clock.advance(20s);
    // The first advance moved the clock to 20 s, and the 12.9 s wait runs its full length from
    // there. The log line shows whole seconds.
    EXPECT_EQ(stuck->at, 20s + 12900ms);
    EXPECT_EQ(capture.texts(controllerLogName), std::vector<std::string>{"tunnel did not reach .disconnected within 12s"});
}

// From these cases, stopIfIdle stops the session only when no profile is active and inFlight minus
// own is zero. For example, 2 in flight minus 1 own leaves 1, so there is no stop.
TEST_F(StopTest, StopsOnlyWhenNoProfileAndNoOtherActivationIsLeft) {
    struct Case {
        const char* name;
        bool profileActive;
        long inFlight, own;
        bool stops;
    };
    const std::vector<Case> cases = {
        {"the failing activation was the only one", false, 1, 1, true},
        {"another activation still runs", false, 2, 1, false},
        {"a profile is still active", true, 0, 0, false},
        {"the last profile left", false, 0, 0, true},
    };
    auto& session = configure(false, S::connected);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller.activeProfiles.clear();
        if (c.profileActive) controller.activeProfiles[profileA] = sslProfile(profileA, true);
        controller.activationsInFlight = c.inFlight;
        controller.startPolling();
        const int stopsBefore = session.stopCalls();
        controller.stopIfIdle(c.own);
        EXPECT_EQ(session.stopCalls() - stopsBefore, c.stops ? 1 : 0);
        // The poll task survives exactly when the session is not stopped.
        EXPECT_EQ(controller.pollTask.has_value(), !c.stops);
        controller.activeProfiles.clear();
        // Calling again with own equal to inFlight stops whatever poll the case left running.
        controller.stopIfIdle(c.inFlight);  // leaves no poll behind for the next case
    }
}

class StatusObserverTest : public ControllerFixture {
protected:
    // This sets up the observer with two active profiles, only one of which has a published
    // status. The observer then sees the session go from connected to down.
    FakeTunnelSession& twoActive() {
        auto& session = configure(false, S::connected);
        controller.installStatusObserver();
        controller.activeProfiles[profileA] = sslProfile(profileA, true);
        controller.activeProfiles[profileB] = sslProfile(profileB, false);
        controller.publishStatus(profileA, ConnectionStatus::connected());
        return session;
    }
};

TEST_F(StatusObserverTest, AnUnexpectedStopFailsEveryActiveProfileOnce) {
    log::Capture capture;
    auto& session = twoActive();
    controller.startPolling();
    // A drop from connected with nothing else running fails both profiles at once, clears them,
    // and ends polling. It does not call stopTunnel.
    session.setStatus(S::disconnected);
    EXPECT_EQ(controller.lastStatus.at(profileA), stoppedUnexpectedly);
    EXPECT_EQ(controller.lastStatus.at(profileB), stoppedUnexpectedly);
    EXPECT_TRUE(controller.activeProfiles.empty());
    EXPECT_FALSE(controller.pollTask);
    EXPECT_EQ(session.stopCalls(), 0);

    // Later status changes with no active profile produce no second log line.
    session.setStatus(S::connected);
    session.setStatus(S::invalid);
    EXPECT_EQ(capture.texts(controllerLogName),
              std::vector<std::string>{"shared tunnel stopped with 2 active profile(s) — marking them failed"});
}

TEST_F(StatusObserverTest, StopsThatArePartOfSomethingElseOnlyUpdateTheLastStatus) {
    struct Case {
        const char* name;
        std::function<void(UnifiedNEController&, FakeTunnelSession&)> stop;
        VPNStatus lastSeen;
    };
    const std::vector<Case> cases = {
        {"after connecting only",
         [](auto&, auto& s) {
             s.setStatus(S::connecting);
             s.setStatus(S::disconnected);
         },
         S::disconnected},
        {"during a kill-switch restart",
         [](auto& c, auto& s) {
             // While restartingForRegime is set, a drop is not treated as unexpected.
             c.restartingForRegime = true;
             s.setStatus(S::disconnected);
         },
         S::disconnected},
        {"during a bring-up",
         [](auto& c, auto& s) {
             c.bringUpDepth = 1;
             s.setStatus(S::disconnected);
         },
         S::disconnected},
        {"of another configuration's session",
         [this](auto&, auto&) {
             // A status change on another stored configuration's session does not even change
             // lastConnStatus, which stays connected.
             auto other = platform.fakePreferences().addStored(std::nullopt, "other");
             other->session().setStatus(S::connected);
             other->session().setStatus(S::disconnected);
         },
         S::connected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& session = twoActive();
        // Flags are reset before each case because twoActive does not touch them, and again
        // afterwards so the next case starts clean.
        controller.restartingForRegime = false;
        controller.bringUpDepth = 0;
        c.stop(controller, session);
        EXPECT_EQ(controller.lastConnStatus, c.lastSeen);
        EXPECT_EQ(controller.activeProfiles.size(), 2u);
        EXPECT_EQ(controller.lastStatus.at(profileA), ConnectionStatus::connected());
        controller.restartingForRegime = false;
        controller.bringUpDepth = 0;
        controller.activeProfiles.clear();
    }
}

}  // namespace
}  // namespace tirko::testing
