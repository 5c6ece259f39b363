// The connection manager over the real tunnel controller, the product's packet-tunnel platform and
// the simulated packet-tunnel program, on the real clock.

#include "manager/vpn_manager.hpp"

#include "kit/core/privileged.hpp"
#include "kit/core/small_file_system.hpp"
#include "kit/manager/manager_world.hpp"
#include "kit/manager/simulated_tunnel_world.hpp"
#include "kit/qt/qt_app.hpp"
#include "kit/sim/child_program.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace tirko::testing {
namespace {

namespace fs = std::filesystem;

// The host chooses what the simulated program does in each test: "vpn.test" is expected to
// connect, "fail.test" to fail with a text, and "sso.test" to ask for a sign-in token. The
// credentials are fixed and partialEnabled is off.
VPNProfile profileOn(std::string name, std::string host) {
    VPNProfile profile;
    profile.name = std::move(name);
    SSLVPNFamilyConfig config;
    config.host = std::move(host);
    config.username = "alice";
    config.password = "secret";
    config.partialEnabled = false;
    profile.config = config;
    return profile;
}

// Each test gets a new SimulatedTunnelWorld under its own temporary folder. make() builds the
// manager and the destructor tears it down.
class SlowManagerEndToEnd : public ::testing::Test {
protected:
    // Teardown order matters. Clear the scenario variable so later tests start without a delay.
    // Disconnect every profile and wait up to 15 s for the child program to exit, so the next test
    // does not start beside it. Only then destroy the manager.
    ~SlowManagerEndToEnd() override {
        ::unsetenv("TIRKO_SIM_SCENARIO");
        if (manager) {
            manager->disconnectAll();
            waitFor([&] { return childProgram() == 0; }, std::chrono::seconds(15));
        }
        manager.reset();
    }

    // The manager's round trips pass every layer: a longer bound than the kit's.
    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        // Forwards to the kit's waitFor. The only change is the default bound of 30 s, which
        // callers can shorten, as the sign-in test does with 15 s.
        return tirko::testing::waitFor(done, bound);
    }

    // The profiles are written as JSON under the manager's profiles key before the manager is
    // built, so it finds them when it starts. A second call replaces the earlier manager, which is
    // why the looped tests reset it between rounds.
    VPNManager& make(const std::vector<VPNProfile>& profiles) {
        const auto text = nlohmann::json(profiles).dump();
        tunnel.settings.set(VPNManager::profilesKey, Bytes(text.begin(), text.end()));
        manager = std::make_unique<VPNManager>(tunnel.environment());
        return *manager;
    }

    // Returns "none" when the manager holds no status for the id, so a comparison never
    // dereferences end().
    std::string statusText(const UUID& id) const {
        auto it = manager->statuses().find(id);
        return it == manager->statuses().end() ? "none" : it->second.displayText();
    }

    // Each fixture increments serial, so two tests in one process get different roots, e.g.
    // tirko-me-4242-1 and then tirko-me-4242-2.
    static inline int serial = 0;  // short: a socket path has little room
    SimulatedTunnelWorld tunnel{
        fs::temp_directory_path() / ("tirko-me-" + std::to_string(::getpid()) + "-" + std::to_string(++serial)),
        TIRKO_PACKET_TUNNEL_SIM};
    std::unique_ptr<VPNManager> manager;
};

TEST_F(SlowManagerEndToEnd, ConnectThenDisconnectThroughTheSimulatedTunnel) {
    const auto work = profileOn("Work", "vpn.test");
    auto& m = make({work});
    m.connect(m.profiles()[0]);
    // The wait also stops on an error, so a failed connect ends at once and prints its text
    // instead of running out the 30 s bound.
    ASSERT_TRUE(waitFor([&] { return statusText(work.id) == "Connected" || m.errors().contains(work.id); }));
    ASSERT_EQ(statusText(work.id), "Connected") << m.errors().at(work.id);
    EXPECT_TRUE(m.errors().empty());
    // A nonzero childProgram() means the simulated packet-tunnel program is running.
    EXPECT_NE(childProgram(), 0);

    m.userDisconnect(m.profiles()[0]);
    ASSERT_TRUE(waitFor([&] { return statusText(work.id) == "Disconnected"; })) << statusText(work.id);
    EXPECT_TRUE(m.connectionLost().empty());
    EXPECT_TRUE(m.errors().empty());
    // The last profile gone, the shared tunnel stops.
    EXPECT_TRUE(waitFor([] { return childProgram() == 0; }));
}

TEST_F(SlowManagerEndToEnd, AHostThatFailsShowsItsTextAsTheError) {
    const auto failing = profileOn("Broken", "fail.test");
    auto& m = make({failing});
    m.connect(m.profiles()[0]);
    // No status change to wait for: the error entry itself marks the end of the attempt.
    ASSERT_TRUE(waitFor([&] { return m.errors().contains(failing.id); }));
    EXPECT_EQ(m.errors().at(failing.id), "Authentication failed");
    EXPECT_EQ(statusText(failing.id), "Disconnected");
    // connectionLost stays empty because the profile never reached Connected.
    EXPECT_TRUE(m.connectionLost().empty()) << "never connected in this run";
}

// What the user reads on Connect when the configuration folder cannot take the tunnel's record:
// the file and the reason, not a guess at device management.
TEST_F(SlowManagerEndToEnd, AFullOrReadOnlyConfigFolderNamesTheFileAndTheReason) {
    const std::string file = (tunnel.root / "config" / "vpn-preferences.json").string();
    // Both failures run in one test. Each round makes its own SmallFileSystem, and the test is
    // skipped when that filesystem is unavailable, which needs root.
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full" : "read-only");
        SmallFileSystem disk(tunnel.root / "config");
        if (disk.unavailable()) TIRKO_SKIP_WITHOUT_ROOT(*disk.unavailable());
        if (full) {
            disk.fill();
        } else {
            disk.makeReadOnly();
        }
        const auto work = profileOn("Work", "vpn.test");
        auto& m = make({work});
        m.connect(m.profiles()[0]);
        ASSERT_TRUE(waitFor([&] { return m.errors().contains(work.id); }));
        // The expected text is the system's reason, then the full path of the preferences file,
        // then the sentence about registration.
        EXPECT_EQ(m.errors().at(work.id), std::string(full ? "No space left on device" : "Read-only file system") +
                                              ": cannot write " + file +
                                              ". tirko couldn't register its VPN configuration.");
        EXPECT_EQ(statusText(work.id), "Disconnected");
        // Dropping the manager here lets the next round's make() start from a fresh one.
        manager.reset();
    }
}

TEST_F(SlowManagerEndToEnd, AKilledTunnelIsALostConnection) {
    const auto work = profileOn("Work", "vpn.test");
    auto& m = make({work});
    m.connect(m.profiles()[0]);
    ASSERT_TRUE(waitFor([&] { return statusText(work.id) == "Connected" || m.errors().contains(work.id); }));
    ASSERT_EQ(statusText(work.id), "Connected") << m.errors().at(work.id);
    const pid_t program = childProgram();
    // SIGKILL gives the program no chance to report, so the manager has to notice on its own that
    // the tunnel is gone.
    ASSERT_NE(program, 0);
    ::kill(program, SIGKILL);

    ASSERT_TRUE(waitFor([&] { return m.connectionLost().contains(work.id); }));
    // A lost connection is reported both in connectionLost and as an error text, and the status
    // returns to Disconnected.
    EXPECT_EQ(m.errors().at(work.id), "The VPN tunnel stopped unexpectedly.");
    EXPECT_EQ(statusText(work.id), "Disconnected");
}

// A sign-in token goes to the packet tunnel as text. One that is not UTF-8 no message can carry: the
// connect ends with a text that says so, and no upstream is left waiting for a token, instead of the
// tunnel waiting for ever.
TEST_F(SlowManagerEndToEnd, ASignInTokenTheTunnelCannotTakeEndsTheConnect) {
    // The case names say which token is valid UTF-8. An empty error string means the case is
    // expected to connect.
    const struct {
        const char* name;
        std::string token;
        std::string error;  // "" when it connects
    } cases[] = {
        {"UTF-8", "tok-\xc3\xa9", ""},
        {"not UTF-8", "tok-\xe9", "The sign-in token is not UTF-8 text and cannot be passed to the VPN tunnel."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto signOn = profileOn("Sign-on", "sso.test");
        auto& m = make({signOn});
        m.connect(m.profiles()[0]);
        // Waits for the token challenge, or for an error that would make submitting a token
        // pointless.
        ASSERT_TRUE(waitFor([&] { return m.ssoChallenges().contains(signOn.id) || m.errors().contains(signOn.id); }));
        ASSERT_FALSE(m.errors().contains(signOn.id)) << m.errors().at(signOn.id);
        m.submitSSO(signOn.id, c.token);
        // A shorter 15 s bound: the token reply is expected to settle the connect quickly either
        // way.
        ASSERT_TRUE(waitFor(
            [&] { return statusText(signOn.id) == "Connected" || m.errors().contains(signOn.id); },
            std::chrono::seconds(15)))
            << statusText(signOn.id);
        if (c.error.empty()) {
            EXPECT_EQ(statusText(signOn.id), "Connected") << m.errors().at(signOn.id);
            m.userDisconnect(m.profiles()[0]);
        } else {
            EXPECT_EQ(m.errors().at(signOn.id), c.error);
            EXPECT_EQ(statusText(signOn.id), "Disconnected");
            // No challenge may remain: the failed token ends the sign-in as well as the connect.
            EXPECT_TRUE(m.ssoChallenges().empty());
        }
        // In both cases the tunnel program must exit: after the user disconnect in one, after the
        // failure in the other.
        EXPECT_TRUE(waitFor([] { return childProgram() == 0; })) << "an upstream is left behind";
        manager.reset();
    }
}

TEST_F(SlowManagerEndToEnd, ADisconnectDuringTheBringUpLeavesNoUpstreamBehind) {
    // A shared tunnel that takes its time to come up.
    const auto scenario = tunnel.root / "slow-start.json";
    // The scenario file delays the tunnel's connect by 1500 ms. The environment variable set next
    // points the simulated program at this file, and the destructor clears it.
    std::ofstream(scenario) << R"({"hosts": {}, "tunnelConnectAfterMs": 1500})";
    ::setenv("TIRKO_SIM_SCENARIO", scenario.c_str(), 1);
    const auto work = profileOn("Work", "vpn.test");
    auto& m = make({work});
    m.connect(m.profiles()[0]);
    // The user gives up while it is still coming up.
    ASSERT_TRUE(waitFor([&] { return statusText(work.id) == "Connecting…" || m.errors().contains(work.id); }));
    // The disconnect must arrive while the status is still "Connecting…", or the test would not
    // cover a bring-up that is cut short.
    ASSERT_EQ(statusText(work.id), "Connecting…") << m.errors().at(work.id);
    m.userDisconnect(m.profiles()[0]);

    // First the pending connect has to finish. Only then can the test tell whether its upstream
    // was removed and the program exits.
    ASSERT_TRUE(waitFor([&] { return m.connectsInFlight().empty(); }));
    EXPECT_TRUE(waitFor([] { return childProgram() == 0; })) << "the tunnel stays up for an upstream nobody tracks";
    EXPECT_EQ(statusText(work.id), "Disconnected");
    EXPECT_TRUE(m.connectionLost().empty());
}

}  // namespace
}  // namespace tirko::testing
