// The controller over the product's packet-tunnel platform and the simulated program, on the real
// clock: the tunnel comes up, an upstream's state arrives through the poll, a stop of the session
// that the controller did not ask for fails the profile, and a profile connects and disconnects.

#include "controller_fixture.hpp"

#include "kit/qt/qt_app.hpp"
#include "tunnel_provider/system_platform.hpp"

#include <filesystem>
#include <unistd.h>

namespace tirko::testing {
namespace {

namespace fs = std::filesystem;

// Waits until the tracked outcome is done, then fails with the outcome's error text if it failed.
template <class T>
void finish(const std::shared_ptr<Outcome<T>>& outcome) {
    ASSERT_TRUE(waitFor([&] { return outcome->done; }));
    ASSERT_FALSE(outcome->failed()) << outcome->errorText();
}

// Each test gets its own temporary root holding a config and a runtime folder. It also gets a
// system tunnel platform that runs the simulated packet-tunnel program, and a controller on the
// real clock.
class SlowSharedTunnel : public ::testing::Test {
protected:
    SlowSharedTunnel() {
        ensureQtApp();
        // The process id keeps concurrent test processes apart, and the static serial keeps
        // fixtures within one process apart.
        static int serial = 0;
        // Short: a socket path has little room.
        root = fs::temp_directory_path() / ("tirko-ctl-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        // Clears whatever an earlier run may have left at the same path.
        fs::remove_all(root);
        SystemTunnelPaths paths;
        paths.program = TIRKO_PACKET_TUNNEL_SIM;
        paths.configDir = (root / "config" / "tirko").string();
        paths.runtimeDir = (root / "run" / "tirko").string();
        platform = makeSystemTunnelPlatform(paths);
        // The controller holds the platform through its Environment, which is why the destructor
        // resets the controller before the platform.
        controller = std::make_unique<UnifiedNEController>(
            UnifiedNEController::Environment{*platform, Clock::system(), settings, bus});
    }
    // A manager's tunnel is stopped first, and the controller goes next. Draining events then lets
    // queued callbacks run before the platform goes, and the folder is removed last.
    ~SlowSharedTunnel() override {
        if (controller->manager) controller->manager->connection()->stopTunnel();
        controller.reset();
        drainEvents();
        platform.reset();
        fs::remove_all(root);
    }

    // A profile with no entry in lastStatus reads as disconnected.
    ConnectionStatus statusOf(const UUID& id) {
        auto it = controller->lastStatus.find(id);
        return it == controller->lastStatus.end() ? ConnectionStatus::disconnected() : it->second;
    }

    fs::path root;
    MemorySettingsStore settings;
    NotificationBus bus;
    std::unique_ptr<TunnelPlatform> platform;
    std::unique_ptr<UnifiedNEController> controller;
};

// Brings the pieces up step by step: the system extension, the manager, then the tunnel. The
// upstream is then added by a direct message, and its status comes from polling.
TEST_F(SlowSharedTunnel, AnUpstreamComesUpAndAStopNobodyAskedForFailsIt) {
    finish(track(controller->ensureSysext()));
    finish(track(controller->ensureManager()));
    finish(track(controller->ensureTunnelUp()));
    auto* session = controller->manager->connection();
    ASSERT_EQ(session->status(), VPNStatus::connected);

    auto profile = sslProfile(profileA, true);
    controller->activeProfiles[profileA] = profile;
    UnifiedIPC::AddUpstream add{std::string(UnifiedIPC::Action::addUpstream), controller->makeSharedConfig(profile)};
    finish(track(controller->send(add, UnifiedNEController::messageTimeout)));
    controller->startPolling();
    ASSERT_TRUE(waitFor([&] { return statusOf(profileA) == ConnectionStatus::connected(); }));

    // The stop goes to the session directly, so the controller sees a stop it did not request.
    session->stopTunnel();
    ASSERT_TRUE(waitFor([&] { return session->status() == VPNStatus::disconnected; }));
    // Lets the controller handle the status change before its state is checked.
    drainEvents();
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::failed("The VPN tunnel stopped unexpectedly."));
    EXPECT_TRUE(controller->activeProfiles.empty());
    // A failed tunnel also ends polling.
    EXPECT_FALSE(controller->pollTask);
}

TEST_F(SlowSharedTunnel, AProfileConnectsAndDisconnectsThroughTheProgram) {
    // activate runs the whole chain that the first test walks through step by step.
    finish(track(controller->activate(sslProfile(profileA, true))));
    ASSERT_TRUE(waitFor([&] { return statusOf(profileA) == ConnectionStatus::connected(); }));
    auto* session = controller->manager->connection();
    EXPECT_EQ(session->status(), VPNStatus::connected);

    controller->deactivate(profileA);
    // deactivate publishes disconnecting at once, before the session has gone down.
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::disconnecting());
    ASSERT_TRUE(waitFor([&] { return session->status() == VPNStatus::disconnected; }));
    drainEvents();
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::disconnected());
    EXPECT_FALSE(controller->pollTask);
}

// The user applies the kill switch and connects a second profile at once: the new program, started
// under the kill switch, carries both (its statuses come from it alone).
TEST_F(SlowSharedTunnel, AConnectDuringAKillSwitchRestartEndsInTheNewProgram) {
    // Partial off makes profileA a full profile, so once the setting is turned on the kill switch
    // is wanted but pending.
    finish(track(controller->activate(sslProfile(profileA, false))));
    ASSERT_TRUE(waitFor([&] { return statusOf(profileA) == ConnectionStatus::connected(); }));
    settings.set("tirko.killSwitch", true);
    ASSERT_TRUE(controller->isKillSwitchPending());

    // Both tasks are tracked before either one is awaited, so the connect overlaps the restart.
    auto restart = track(controller->applyKillSwitchRegime());
    auto connect = track(controller->activate(sslProfile(profileB, true)));
    finish(restart);
    finish(connect);
    ASSERT_TRUE(waitFor([&] {
        return statusOf(profileA) == ConnectionStatus::connected() &&
               statusOf(profileB) == ConnectionStatus::connected();
    }));
    // The restarted tunnel's configuration carries includeAllNetworks, and the kill switch reads
    // as in force.
    EXPECT_TRUE(controller->manager->protocolConfiguration()->includeAllNetworks);
    EXPECT_TRUE(controller->isKillSwitchActive());
}

}  // namespace
}  // namespace tirko::testing
