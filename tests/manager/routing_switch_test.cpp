// Switching between full and partial VPN: the routing a profile asks for, the live switch on a
// connected upstream and the reconnect that replaces it when it cannot be done or fails.

#include "reconnect_fixture.hpp"

#include <gtest/gtest.h>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;

// Each test runs a table of rows against one shared fake world, building a fresh ReconnectManager
// per row, so rows clear the recorded calls and logs they compare and reset the failure knobs they
// set. A profile flows into the manager's switch or save calls, and the fake tunnel control
// records the routings, disconnects, applied profiles and activations that come out. Time moves
// only through the fake clock, and drainEvents lets the manager and its reconnect supervisor take
// their turns after each step. connectedProfile and saveToTheEnd bring a manager to a connected
// state or run a save to its end.
class RoutingSwitch : public ReconnectTest {
protected:
    // Publishing connected only after ensureBackend gives the status a handle to land on; draining
    // lets everything that connecting starts run before the caller looks.
    ReconnectManager& connectedProfile(const VPNProfile& profile) {
        auto& m = makeReconnecting({profile});
        m.ensureBackend(profile.id);
        world.control.publish(profile.id, ConnectionStatus::connected());
        drainEvents();
        return m;
    }
};

TEST_F(RoutingSwitch, ALiveSwitchAsksForTheProfilesRoutingAndKeepsItConnected) {
    using Routing = std::pair<PartialTunnelMode, std::string>;
    struct Case {
        const char* name;
        VPNProfile profile;
        bool overridden;
        PartialRouting resolved;
        Routing sentByPartialSwitch;  // the stored text as it is
    };
    const Case cases[] = {
        {"manual routes with spaces around", sslProfile(idA, "Work", true, "  10.0.0.0/8  "), false,
         {PartialTunnelMode::partialManual, "10.0.0.0/8"}, {PartialTunnelMode::partialManual, "  10.0.0.0/8  "}},
        {"routes of white space only", sslProfile(idA, "Work", true, " \n\t"), false, {PartialTunnelMode::partialAuto, ""},
         {PartialTunnelMode::partialAuto, " \n\t"}},
        {"partial off", sslProfile(idA, "Work", false, "10.0.0.0/8"), false, {PartialTunnelMode::full, ""},
         {PartialTunnelMode::full, "10.0.0.0/8"}},
        {"overridden to full", sslProfile(idA, "Work", true, "10.0.0.0/8"), true, {PartialTunnelMode::full, ""},
         {PartialTunnelMode::partialManual, "10.0.0.0/8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& m = connectedProfile(c.profile);
        // The override is set before resolving, so the "overridden to full" row resolves to full
        // even though its profile asks for partial.
        if (c.overridden) m.overrideToFull(idA);
        EXPECT_EQ(m.resolveRoutingMode(c.profile), c.resolved);

        // Only the two switch calls below are compared, not any routing sent while connecting.
        world.control.calls(idA).routings.clear();
        const int readsBefore = world.control.activeReads;
        m.switchToFullTunnel(c.profile);
        drainEvents();
        EXPECT_TRUE(m.fullTunnelOverrides().contains(idA));
        m.switchToPartialTunnel(c.profile);
        drainEvents();
        EXPECT_FALSE(m.fullTunnelOverrides().contains(idA));
        EXPECT_EQ(m.resolveRoutingMode(c.profile), partialRouting(c.profile)) << "the override is gone";
        EXPECT_EQ(world.control.calls(idA).routings, (std::vector<Routing>{{PartialTunnelMode::full, ""}, c.sentByPartialSwitch}));
        EXPECT_EQ(m.statuses().at(idA), ConnectionStatus::connected());
        EXPECT_EQ(world.control.calls(idA).disconnects, 0);
        // One refresh for becoming connected and one for each of the two switches gives 3.
        EXPECT_EQ(std::count(m.routesRefreshed.begin(), m.routesRefreshed.end(), idA), 3) << "connected once, switched twice";
        // Each live switch reads the active connection once.
        EXPECT_EQ(world.control.activeReads - readsBefore, 2);
        // A live switch keeps the connection up, so nothing is activated again.
        EXPECT_TRUE(world.control.activations().empty());
    }
}

TEST_F(RoutingSwitch, WithoutALiveSwitchTheProfileReconnectsOnceItsConnectionIsDown) {
    struct Case {
        const char* name;
        std::optional<ConnectionStatus> handle;  // the status of the profile's handle, when it has one
        std::optional<std::string> routingFailure;
        std::optional<Clock::Duration> disconnectsAt;  // when the handle reports disconnected
        Clock::Duration connectsAt;
    };
    // The expected times fit a check every 500 ms followed by 300 ms to connect: down at 0.7 s is
    // seen at 1 s and connects at 1.3 s, and a connection never seen down gives 40 checks, 20 s,
    // plus 300 ms.
    const Case cases[] = {
        {"no handle: 300 ms", std::nullopt, std::nullopt, std::nullopt, 300ms},
        {"a handle not connected: no live switch; down at 0.7 s, seen at 1 s", ConnectionStatus::connecting(),
         std::nullopt, 700ms, 1300ms},
        {"live switch fails, down at 1.2 s: seen at 1.5 s", ConnectionStatus::connected(), "setRouting: no response",
         1200ms, 1800ms},
        {"live switch fails, never down: 40 waits", ConnectionStatus::connected(), "setRouting: no response",
         std::nullopt, 20300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A set failure makes setRouting fail, so the live switch falls back to reconnecting.
        world.control.routingFailure = c.routingFailure;
        const auto work = sslProfile(idA, "Work", true, "10.0.0.0/8");
        auto& m = makeReconnecting({work});
        // The "no handle" row creates no backend, so there is nothing to disconnect or switch
        // live.
        if (c.handle) {
            m.ensureBackend(idA);
            world.control.publish(idA, *c.handle);
            drainEvents();
        }
        logs.clear();
        world.control.calls(idA).routings.clear();
        const int disconnectsBefore = world.control.calls(idA).disconnects;
        const auto before = world.control.activations().size();
        const auto start = world.clock.elapsed();

        m.switchToFullTunnel(work);
        drainEvents();
        EXPECT_EQ(m.statuses().at(idA), ConnectionStatus::reconnecting());
        // A disconnect is sent only when the profile has a handle.
        EXPECT_EQ(world.control.calls(idA).disconnects - disconnectsBefore, c.handle ? 1 : 0);
        EXPECT_EQ(world.control.calls(idA).routings.size(), c.routingFailure ? 1u : 0u) << "a live switch was tried";
        if (c.routingFailure) {
            EXPECT_EQ(m.errors().at(idA), *c.routingFailure);
            EXPECT_EQ(managerLines(), std::vector<std::string>{
                                          "[Work] live routing switch failed: setRouting: no response; falling back to reconnect"});
        }
        std::optional<Clock::Duration> connectedAt;
        // 25 s outlasts the latest expected connect at 20.3 s, so a late second activation would
        // also be caught.
        while (world.clock.elapsed() - start < 25s) {
            world.clock.advance(100ms);
            drainEvents();
            const auto now = world.clock.elapsed() - start;
            // The equality holds because the clock moves in 100 ms steps and every row's time is a
            // multiple of 100 ms.
            if (c.disconnectsAt && now == *c.disconnectsAt) {
                world.control.publish(idA, ConnectionStatus::disconnected());
                drainEvents();
                EXPECT_EQ(m.statuses().at(idA), ConnectionStatus::reconnecting()) << "the switch's own drop is no loss";
            }
            // Only the first new activation is timed; the assertion below checks that no second
            // one followed.
            if (!connectedAt && world.control.activations().size() > before) connectedAt = now;
        }
        EXPECT_EQ(connectedAt, c.connectsAt);
        ASSERT_EQ(world.control.activations().size(), before + 1);
        const auto* ssl = world.control.activations().back()->profile.config.sslVPN();
        // The reconnect uses the full-tunnel routing even though the stored profile asks for
        // partial.
        EXPECT_FALSE(ssl->partialEnabled) << "connected as a full VPN";
        // The drop caused by the switch is not reported as a lost connection.
        EXPECT_TRUE(m.connectionLost().empty());
        // The world outlives the row, so the failure would otherwise leak into the next row.
        world.control.routingFailure.reset();
    }
}

// The reconnect that ends a switch connects what the user still has and still wants: one deleted,
// or disconnected by the user, while the switch waits for its connection to go down stays down.
TEST_F(RoutingSwitch, TheSwitchsReconnectLeavesAProfileTheUserDisconnectedOrDeletedMeanwhile) {
    enum class Meanwhile { nothing, userDisconnect, deleted };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        bool connects;
    };
    const Case cases[] = {
        {"nothing: the switch reconnects", Meanwhile::nothing, true},
        {"the user pressed Disconnect", Meanwhile::userDisconnect, false},
        {"the profile was deleted", Meanwhile::deleted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failing live switch makes the switch wait for the connection to go down before
        // reconnecting.
        world.control.routingFailure = "setRouting: no response";
        const auto work = sslProfile(idA, "Work", true, "10.0.0.0/8");
        auto& m = connectedProfile(work);
        const auto before = world.control.activations().size();
        m.switchToFullTunnel(work);
        drainEvents();
        ASSERT_EQ(m.statuses().at(idA), ConnectionStatus::reconnecting());
        world.clock.advance(1s);  // the switch waits for the connection to go down
        drainEvents();
        // The user's action lands while the switch is still waiting, before the disconnected
        // status arrives.
        if (c.meanwhile == Meanwhile::userDisconnect) m.userDisconnect(work);
        if (c.meanwhile == Meanwhile::deleted) m.deleteProfile(idA);
        drainEvents();
        world.control.publish(idA, ConnectionStatus::disconnected());
        // 250 steps of 100 ms give 25 s, past the longest wait the previous test shows.
        for (int i = 0; i < 250; ++i) {
            world.clock.advance(100ms);
            drainEvents();
        }
        EXPECT_EQ(world.control.activations().size(), before + (c.connects ? 1 : 0));
        world.control.routingFailure.reset();
    }
}

// Runs a save to its end.
void saveToTheEnd(VPNManager& m, const VPNProfile& edited) {
    // The flag is shared with the coroutine, so the helper can see whether the save reached its
    // end after the events were drained.
    auto done = std::make_shared<bool>(false);
    // The edited profile is captured by value, giving the coroutine its own copy for as long as it
    // runs.
    spawn([&m, edited, done]() -> QCoro::Task<> {
        co_await m.saveAndApply(edited);
        *done = true;
    });
    drainEvents();
    // A save still waiting after the drain fails here; the ASSERT returns only from this helper.
    ASSERT_TRUE(*done);
}

TEST_F(RoutingSwitch, SavingStoresTheEditHandsItToTheTunnelAndAppliesItsRoutingWhileConnected) {
    using Routing = std::pair<PartialTunnelMode, std::string>;
    struct Case {
        const char* name;
        bool connected;
        std::optional<std::string> applyFailure;
        std::vector<std::string> lines;
        bool appliesRouting;  // live switch and host-route refresh
    };
    const Case cases[] = {
        {"the tunnel refuses it: the error shows, the connected profile still switches", true,
         "The VPN configuration could not be saved.", {"[Work] save failed: The VPN configuration could not be saved."}, true},
        {"saved while not connected", false, std::nullopt, {}, false},
        {"saved while connected", true, std::nullopt, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = sslProfile(idA, "Office", false);
        world.control.publish(idA, ConnectionStatus::disconnected());  // what an earlier row left
        auto& m = c.connected ? connectedProfile(before) : makeReconnecting({before});
        // A successful save clears this earlier error; a failed apply replaces it with its own
        // message.
        m.storeError(idA, "earlier failure");
        // Only calls made by the save are compared.
        world.control.calls(idA) = {};
        world.control.applyProfileFailure = c.applyFailure;
        const int refreshesBefore = static_cast<int>(m.routesRefreshed.size());
        m.hostnameRefreshed.clear();  // becoming connected started one
        logs.clear();

        auto edited = sslProfile(idA, "Work", true, " 10.1.0.0/16 ");
        edited.config.sslVPN()->password = "pw";
        saveToTheEnd(m, edited);
        drainEvents();

        ASSERT_EQ(m.profiles().size(), 1u);
        EXPECT_EQ(m.profiles()[0], edited);
        ASSERT_EQ(storedList(world.settings()).size(), 1u);
        EXPECT_EQ(storedList(world.settings())[0].name, "Work");
        // The profile handed to the tunnel is the edit itself, with no full-tunnel override folded
        // in.
        EXPECT_EQ(world.control.calls(idA).appliedProfiles, std::vector<VPNProfile>{edited}) << "no override applied";
        EXPECT_TRUE(m.backends().contains(idA));
        if (c.applyFailure) {
            // The tunnel refusing the profile shows its error but does not stop the connected
            // profile from switching routing.
            EXPECT_EQ(m.errors().at(idA), *c.applyFailure);
        } else {
            EXPECT_FALSE(m.errors().contains(idA));
        }
        EXPECT_EQ(managerLines(), c.lines);
        const std::vector<Routing> switched = {{PartialTunnelMode::partialManual, "10.1.0.0/16"}};
        // Routing is switched only while connected; a disconnected profile just stores the edit.
        EXPECT_EQ(world.control.calls(idA).routings, c.appliesRouting ? switched : std::vector<Routing>{});
        EXPECT_EQ(static_cast<int>(m.routesRefreshed.size()) - refreshesBefore, c.appliesRouting ? 1 : 0);
        EXPECT_EQ(m.hostnameRefreshed, c.appliesRouting ? std::vector<UUID>{idA} : std::vector<UUID>{});
        world.control.applyProfileFailure.reset();
    }
}

TEST_F(RoutingSwitch, SavingAProfileWhoseSecretsWereUnreadableHandsOnTheStoredOnesNotBlanks) {
    world.secrets->put(KeychainHelper::baseQuery("totp-" + idA.text()), "JBSWY3DP");
    world.secrets->put(KeychainHelper::baseQuery("pwd-" + idA.text()), "old");
    // Locking the store while the manager loads makes reading both secrets fail, so the profile is
    // marked as having unreadable secrets.
    world.secrets->setLocked(true);
    auto& m = makeReconnecting({sslProfile(idA, "Work")});
    world.secrets->setLocked(false);
    ASSERT_TRUE(m.keychainLoadFailures().contains(idA));

    // Only the password was typed again; the one-time-code secret was never shown.
    auto edited = m.profiles()[0];
    // The edit carries the new password but not the one-time-code secret, which loading never
    // filled in.
    edited.config.sslVPN()->password = "new";
    saveToTheEnd(m, edited);

    const auto& applied = world.control.calls(idA).appliedProfiles;
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].config.sslVPN()->password, "new");
    // The missing secret is taken from the secret store rather than handed on as a blank.
    EXPECT_EQ(applied[0].config.sslVPN()->totpSecret, "JBSWY3DP");
    // The manager's own copy is the completed profile that was handed to the tunnel.
    EXPECT_EQ(applied[0], m.profiles()[0]);
}

}  // namespace
}  // namespace tirko::testing
