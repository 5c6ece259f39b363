// Automatic reconnection: the supervisor's back-off, checks and lines after a passive drop, the
// reconnection of lost profiles when the network path comes back, and the launch restore.

#include "reconnect_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;

// Turns whole seconds into clock durations so that expected schedules can be written as plain
// integers: {3, 11} becomes 3 s and 11 s.
std::vector<Clock::Duration> inSeconds(std::initializer_list<int> s) {
    std::vector<Clock::Duration> out;
    for (int v : s) out.push_back(std::chrono::seconds(v));
    return out;
}

class AutoReconnect : public ReconnectTest {
protected:
    // Connected once, then dropped passively: the supervisor starts.
    ReconnectManager& droppedProfile(const VPNProfile& profile) {
        // The profile is loaded and given a backend before any status is published, so the manager
        // follows the controller's statuses for it.
        auto& m = makeReconnecting({profile});
        m.replaceLoadedProfile(profile);
        m.ensureBackend(profile.id);
        // Connected comes first so that the following disconnected counts as a passive drop of a
        // live connection. Draining after each status makes the manager handle them one at a time,
        // in order.
        world.control.publish(profile.id, ConnectionStatus::connected());
        drainEvents();
        world.control.publish(profile.id, ConnectionStatus::disconnected());
        drainEvents();
        return m;
    }
    // Every attempt fails the way a real one does: connecting, then a failure.
    void attemptsFail() {
        // Replaces the fake controller's activation hook. Each activation publishes both statuses
        // at once, and the hook stays in place until a test sets it back to nullptr.
        world.control.onActivate = [this](const VPNProfile& p) {
            world.control.publish(p.id, ConnectionStatus::connecting());
            world.control.publish(p.id, ConnectionStatus::failed("gateway unreachable"));
        };
    }
};

TEST_F(AutoReconnect, BacksOffBetweenEightAttemptsThenGivesUp) {
    auto withCode = [](std::string secret) {
        auto p = sslProfile(idA, "Work");
        p.config.sslVPN()->totpSecret = std::move(secret);
        return p;
    };
    struct Case {
        const char* name;
        VPNProfile profile;
        std::vector<Clock::Duration> attempts;  // sleeps 3, 6, 12, 24, 30… each followed by a 2 s wait
    };
    // Derivation for the case without codes, with sleeps 3, 6, 12, 24 and then 30 plus a 2 s wait
    // after each: 3, 3+2+6=11, 11+2+12=25, 25+2+24=51, 51+2+30=83, then 115, 147 and 179. With a
    // code, the first sleep is 5 and each gap is 33+2=35, giving 40, 75 and so on. A
    // whitespace-only secret gives the schedule of no secret.
    const Case cases[] = {
        {"no one-time codes", sslProfile(idA, "Work"), inSeconds({3, 11, 25, 51, 83, 115, 147, 179})},
        {"one-time codes: 5 s, then 33 s", withCode("JBSWY3DPEHPK3PXP"),
         inSeconds({5, 40, 75, 110, 145, 180, 215, 250})},
        {"a blank secret is no secret", withCode(" \n\t "), inSeconds({3, 11, 25, 51, 83, 115, 147, 179})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Logs are cleared for each case, so the line counts below belong to this case alone.
        logs.clear();
        attemptsFail();
        auto& m = droppedProfile(c.profile);
        const auto start = world.clock.elapsed();
        auto times = activationTimes(start + 300s, 1s);
        // The times come back on the fixture's clock, so start is subtracted to compare them with
        // the schedules above.
        for (auto& t : times) t -= start;
        EXPECT_EQ(times, c.attempts);
        auto lines = managerLines();
        EXPECT_EQ(linesContaining("scheduling supervisor after passive drop"), 1u) << "one supervisor per profile";
        EXPECT_EQ(linesContaining("auto-reconnect [Work]: attempt "), 8u);
        EXPECT_EQ(linesContaining("auto-reconnect [Work]: attempt 8/8"), 1u);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "auto-reconnect [Work]: gave up after 8 attempt(s); manual Reconnect needed");
        // After giving up, no reconnect task remains, and the last attempt's failure text is kept
        // as the profile's error.
        EXPECT_FALSE(m.hasTask("reconnect", idA));
        EXPECT_EQ(m.errors().at(idA), "gateway unreachable");
        // The hook captures this fixture, so it is cleared before the next case installs its own.
        world.control.onActivate = nullptr;
    }
}

// A single successful attempt ends the supervisor: one activation, a "reconnected" line, no task
// left and no lost mark.
TEST_F(AutoReconnect, EndsOnceTheProfileIsConnectedAgain) {
    auto& m = droppedProfile(sslProfile(idA, "Work"));
    world.control.onActivate = [this](const VPNProfile& p) {
        world.control.publish(p.id, ConnectionStatus::connecting());
        world.control.publish(p.id, ConnectionStatus::connected());
    };
    auto times = activationTimes(world.clock.elapsed() + 120s, 1s);
    EXPECT_EQ(times.size(), 1u);
    EXPECT_EQ(linesContaining("auto-reconnect [Work]: reconnected"), 1u);
    EXPECT_EQ(linesContaining("gave up"), 0u);
    EXPECT_FALSE(m.hasTask("reconnect", idA));
    EXPECT_EQ(m.statuses().at(idA), ConnectionStatus::connected());
    EXPECT_FALSE(m.connectionLost().contains(idA));
}

TEST_F(AutoReconnect, AUserActionDuringTheBackOffEndsItSilently) {
    const VPNProfile work = sslProfile(idA, "Work");
    struct Case {
        const char* name;
        std::function<void(ReconnectManager&)> act;
    };
    const Case cases[] = {
        {"disconnect", [&](ReconnectManager& m) { m.userDisconnect(work); }},
        {"dismiss", [&](ReconnectManager& m) { m.dismissConnectionLost(work); }},
        {"setting turned off", [&](ReconnectManager& m) { m.setAutoReconnectOnNetworkRestore(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        attemptsFail();
        auto& m = droppedProfile(work);
        ASSERT_TRUE(m.hasTask("reconnect", idA));
        // Two seconds is still before the first attempt, which is due 3 s after the drop, so each
        // action lands in the first back-off sleep.
        world.clock.advance(2s);
        drainEvents();
        c.act(m);
        // 200 s of clock would cover most of the failing schedule, so an empty list shows that the
        // action stopped every attempt.
        const auto times = activationTimes(world.clock.elapsed() + 200s, 1s);
        EXPECT_TRUE(times.empty());
        EXPECT_EQ(linesContaining(": attempt "), 0u);
        if (std::string_view(c.name) == "setting turned off") {
            // Not cancelled: the supervisor ends itself, and says so.
            EXPECT_EQ(managerLines().back(), "auto-reconnect [Work]: gave up after 1 attempt(s); manual Reconnect needed");
            EXPECT_FALSE(m.hasTask("reconnect", idA));
        } else {
            // A disconnect or a dismiss cancels the supervisor without a "gave up" line.
            EXPECT_EQ(linesContaining("gave up"), 0u);
        }
    }
}

// The tunnel's own "reconnecting" is no promise that it comes back: a drop after it, or the tunnel
// going away for good, must leave the card in a state the user can act on, not spinning for ever.
TEST_F(AutoReconnect, ADropWhileAReconnectIsUnderWayEndsConnectedOrDisconnectedNeverReconnecting) {
    using Status = ConnectionStatus;
    const std::string stopped = "The VPN tunnel stopped unexpectedly.";
    struct Case {
        const char* name;
        std::vector<Status> drop;  // what follows connected
        // The statuses the n-th attempt (from 0) brings.
        std::function<std::vector<Status>(int)> attempt;
        // Along with status, error and attempts describe the end state: the error left on the
        // profile (none when absent) and how many activations the supervisor made.
        Status status;  // when it has all settled
        std::optional<std::string> error;
        size_t attempts;
    };
    const Case cases[] = {
        {"the tunnel's reconnect ends in a second drop",
         {Status::reconnecting(), Status::disconnected()},
         [](int) { return std::vector{Status::connecting(), Status::connected()}; },
         Status::connected(), std::nullopt, 1},
        {"a second drop while the supervisor's attempt is under way",
         {Status::disconnected()},
         [](int n) {
             // The first attempt is itself dropped through reconnecting, which gives a second
             // drop, and the second attempt connects; that is why this case expects 2 activations.
             return n == 0 ? std::vector{Status::connecting(), Status::reconnecting(), Status::disconnected()}
                           : std::vector{Status::connecting(), Status::connected()};
         },
         Status::connected(), std::nullopt, 2},
        {"the tunnel goes away for good during its reconnect",
         {Status::reconnecting(), Status::failed(stopped)},
         [](int) { return std::vector{Status::connecting(), Status::failed("The VPN tunnel could not be started.")}; },
         Status::disconnected(), "The VPN tunnel could not be started.", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        const auto work = sslProfile(idA, "Work");
        auto& m = makeReconnecting({work});
        m.replaceLoadedProfile(work);
        m.ensureBackend(idA);
        world.control.publish(idA, Status::connected());
        drainEvents();
        // Captured by reference and increased after each activation, so c.attempt sees 0, 1, 2 and
        // so on, in order.
        int attempt = 0;
        world.control.onActivate = [&](const VPNProfile& p) {
            for (const auto& s : c.attempt(attempt)) world.control.publish(p.id, s);
            ++attempt;
        };
        // Activations made before the drop are counted first, so only the supervisor's attempts
        // are compared with c.attempts.
        const auto before = world.control.activations().size();
        for (const auto& s : c.drop) world.control.publish(idA, s);
        drainEvents();
        EXPECT_TRUE(m.connectionLost().contains(idA)) << "a drop after connected is a lost connection";

        // The returned times are not used; the call only runs the clock 400 s ahead, well past the
        // last attempt of the schedule (179 s).
        activationTimes(world.clock.elapsed() + 400s, 1s);
        EXPECT_EQ(m.statuses().at(idA), c.status);
        const auto error = m.errors().find(idA);
        EXPECT_EQ(error == m.errors().end() ? std::nullopt : std::optional(error->second), c.error);
        EXPECT_EQ(world.control.activations().size() - before, c.attempts);
        EXPECT_FALSE(m.hasTask("reconnect", idA)) << "the supervisor has ended";
        // The lost mark stays exactly when the profile did not end connected.
        EXPECT_EQ(m.connectionLost().contains(idA), c.status != Status::connected());
        world.control.onActivate = nullptr;
    }
}

TEST_F(AutoReconnect, AnAttemptThatStaysConnectingIsWaitedOutFor52SecondsBeforeTheBackOff) {
    // The attempt never gets further than connecting until its outcome bound (2 s, then 100 polls
    // 500 ms apart) has passed; it fails just after.
    world.control.onActivate = [this](const VPNProfile& p) { world.control.publish(p.id, ConnectionStatus::connecting()); };
    droppedProfile(sslProfile(idA, "Work"));
    const auto start = world.clock.elapsed();
    // Steps of 500 ms match the outcome polls. The clock stops at 56 s, just past 3 + 52 = 55 s,
    // and only then is the failure published.
    auto times = activationTimes(start + 56s, 500ms);
    world.control.publish(idA, ConnectionStatus::failed("gateway unreachable"));
    drainEvents();
    // The second call continues from 56 s to 70 s, and its times are appended to the first list.
    for (auto t : activationTimes(start + 70s, 500ms)) times.push_back(t);
    for (auto& t : times) t -= start;
    // The first attempt after 3 s; the second 52 s later plus the 6 s back-off.
    EXPECT_EQ(times, inSeconds({3, 61}));
    EXPECT_EQ(linesContaining("auto-reconnect [Work]: attempt 2/8"), 1u);
}

// With the setting off, a drop still marks the profile lost, but no supervisor is scheduled, and a
// network restore starts nothing either.
TEST_F(AutoReconnect, WithReconnectOnNetworkRestoreOffNothingReconnects) {
    world.settings().set(VPNManager::autoReconnectOnNetworkKey, false);
    attemptsFail();
    auto& m = droppedProfile(sslProfile(idA, "Work"));
    EXPECT_TRUE(m.connectionLost().contains(idA));
    EXPECT_FALSE(m.hasTask("reconnect", idA));
    m.handleNetworkRestored();
    EXPECT_TRUE(activationTimes(world.clock.elapsed() + 300s, 1s).empty());
    EXPECT_EQ(linesContaining("scheduling supervisor"), 0u);
    EXPECT_EQ(linesContaining("network restore"), 0u);
}

TEST_F(AutoReconnect, NetworkRestoreReconnectsLostProfilesOutsideTheQuietWindow) {
    struct Case {
        const char* name;
        Clock::Duration sinceUserAction;
        std::optional<ConnectionStatus> status;
        const char* line;  // null: none
        bool connects;
    };
    // The quiet window ends at 10 s: at 9 s the profile is skipped, at 10 s it reconnects. A user
    // action in the future counts as inside the window. A profile that is already connecting or
    // reconnecting is left alone, with no line at all.
    const Case cases[] = {
        {"9 s after the user's action", 9s, std::nullopt, "network restore: skipping [Work] — user-action quiet window active",
         false},
        {"10 s after it", 10s, std::nullopt, "network restore: reconnecting [Work]", true},
        {"a user action in the future", -5s, std::nullopt,
         "network restore: skipping [Work] — user-action quiet window active", false},
        {"already reconnecting", 60s, ConnectionStatus::reconnecting(), nullptr, false},
        {"already connecting", 60s, ConnectionStatus::connecting(), nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // Only Work is marked lost, so Lab must never show up in the lines or activations.
        auto& m = makeReconnecting({sslProfile(idA, "Work"), sslProfile(idB, "Lab")});
        m.markLost(idA);
        // The action time is the wall clock minus the offset, so -5s places it 5 s in the future.
        m.setUserActionAt(idA, world.clock.wallNow() - c.sinceUserAction);
        if (c.status) m.storeStatus(idA, *c.status);
        const auto before = world.control.activations().size();
        m.handleNetworkRestored();
        drainEvents();
        EXPECT_EQ(managerLines(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        EXPECT_EQ(world.control.activations().size() - before, c.connects ? 1u : 0u);
    }
}

TEST_F(AutoReconnect, ThePathWatchReconnectsOncePerRestoreAndAWakeCountsAsOne) {
    SessionEvents events;
    // The session events are handed over only while the manager is made, then unset, so the
    // manager must have taken them at construction.
    watchInputs.sessionEvents = &events;
    auto& m = makeReconnecting({sslProfile(idA, "Work")});
    watchInputs.sessionEvents = nullptr;
    m.markLost(idA);
    m.startNetworkWatcher();
    m.startNetworkWatcher();  // once only
    auto* source = watchInputs.source;
    ASSERT_NE(source, nullptr);

    // The path goes down, comes up on two interfaces, then changes to one. Only the first up after
    // a down counts as a restore, giving one log line and one activation.
    source->deliver({false, {}, false});
    source->deliver({true, {"eth0", "wlan0"}, false});
    source->deliver({true, {"eth0"}, false});
    drainEvents();
    EXPECT_EQ(logs.texts("com.quenbrook.tirko.NetworkPath"),
              std::vector<std::string>{"network path restored: interfaces=eth0,wlan0"});
    EXPECT_EQ(linesContaining("network restore: reconnecting [Work]"), 1u);
    EXPECT_EQ(world.control.activations().size(), 1u);

    emit events.resumedFromSleep();
    // A wake from sleep reaches the path source as one resume.
    EXPECT_EQ(source->resumes, 1);
}

TEST_F(AutoReconnect, LaunchRestoresFullProfilesFirstAndDefersLockedOnes) {
    // Alpha is partial with automatic routes, Bravo is full, Charlie is partial with manual routes
    // (padded with spaces), and Delta is partial but forced to full below.
    const auto partialAuto = sslProfile(idA, "Alpha");
    const auto full = sslProfile(idB, "Bravo", false);
    const auto partialManual = sslProfile(idC, "Charlie", true, " 10.0.0.0/8 ");
    const auto overridden = sslProfile(idD, "Delta");
    const std::vector<std::string> pending = {idA.text(), idB.text(), idC.text(), idD.text()};

    struct Case {
        const char* name;
        bool autoreconnect;
        bool lockedCharlie;
        std::vector<std::string> lines;
        std::vector<std::string> connected;  // activation order, by name
    };
    // Full profiles come first in the order of the pending list (Bravo, then Delta), followed by
    // Alpha and then Charlie. A locked Charlie is named only in a count line and kept for later.
    // With the setting off, nothing is restored.
    const Case cases[] = {
        {"all four, full first",
         true,
         false,
         {"autoconnect: restoring [Bravo] mode=full", "autoconnect: restoring [Delta] mode=full",
          "autoconnect: restoring [Alpha] mode=partialAuto", "autoconnect: restoring [Charlie] mode=partialManual"},
         {"Bravo", "Delta", "Alpha", "Charlie"}},
        {"locked secrets wait for the keychain",
         true,
         true,
         {"autoconnect: deferring 1 profile(s) until the keyring is readable",
          "autoconnect: restoring [Bravo] mode=full", "autoconnect: restoring [Delta] mode=full",
          "autoconnect: restoring [Alpha] mode=partialAuto"},
         {"Bravo", "Delta", "Alpha"}},
        {"setting off", false, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        world.settings().set(VPNManager::autoreconnectKey, c.autoreconnect);
        world.settings().set(VPNManager::lastConnectedIDsKey, pending);
        auto& m = makeReconnecting({partialAuto, full, partialManual, overridden});
        // The override is made after the manager exists, so Delta is restored as full although its
        // stored configuration is partial.
        m.overrideToFull(idD);
        if (c.lockedCharlie) m.markKeychainFailure(idC);
        // The second clear drops lines written while the manager was being made, so only the
        // launch's lines are compared.
        logs.clear();
        const auto before = world.control.activations().size();
        m.launchAutoconnect();
        drainEvents();
        EXPECT_EQ(managerLines(), c.lines);
        std::vector<std::string> names;
        for (size_t i = before; i < world.control.activations().size(); ++i)
            names.push_back(world.control.activations()[i]->profile.name);
        EXPECT_EQ(names, c.connected);
        // The pending list is emptied in every case, including when the setting is off.
        EXPECT_TRUE(m.pendingAutoconnect().empty());
        EXPECT_EQ(m.deferredAutoconnect(), c.lockedCharlie ? std::set<UUID>{idC} : std::set<UUID>{});
    }
}

}  // namespace
}  // namespace tirko::testing
