// A sign-on end to end: a profile on the simulated packet tunnel's sign-on gateway connects once
// the sign-in page (served by the test) has set the token cookie in the real browser window of the
// sign-on window program.

#include "manager/vpn_manager.hpp"
#include "sso/sign_on_program.hpp"
#include "sso/sso_presenter.hpp"
#include "support/log.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/manager/simulated_tunnel_world.hpp"
#include "kit/sim/child_program.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"
#include "sso/login_page_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace tirko::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::UiWorld;

// A profile on the simulator's sign-on gateway, whose sign-in page this test serves, with the
// real manager, presenter and controller over the simulated packet tunnel, and the sign-on window
// program given.
struct SignOnGateway {
    explicit SignOnGateway(const std::string& signOnProgram)
        : tunnel(fs::temp_directory_path() / ("tirko-sso-" + std::to_string(::getpid())), TIRKO_PACKET_TUNNEL_SIM),
          program(signOnProgram) {
        // The simulator's sign-on request points at this test's page.
        const auto scenario = tunnel.root / "sso.json";
        std::ofstream(scenario) << nlohmann::json{
            {"hosts",
             {{"sso.test",
               {{"needs", "sso"},
                {"sso", SSOLoginRequest{gateway.url("/login").toStdString(), "", "tok", "err", "sso-token"}}}}}}};
        ::setenv("TIRKO_SIM_SCENARIO", scenario.c_str(), 1);

        profile.name = "Single sign-on";
        SSLVPNFamilyConfig config;
        config.host = "sso.test";
        config.username = "alice";
        config.partialEnabled = false;
        profile.config = config;
        const auto text = nlohmann::json(std::vector<VPNProfile>{profile}).dump();
        tunnel.settings.set(VPNManager::profilesKey, Bytes(text.begin(), text.end()));
        vpn = std::make_unique<VPNManager>(tunnel.environment());
        presenter = std::make_unique<SSOPresenter>([this](const SSOLoginRequest& request, SSOPresenter::Events events) {
            return program.makeWindow(request, std::move(events));
        });
        presenter->attach(*vpn);
    }
    ~SignOnGateway() {
        vpn->disconnectAll();
        EXPECT_TRUE(UiWorld::waitFor([] { return childProgram() == 0; }, 15s));
        ::unsetenv("TIRKO_SIM_SCENARIO");
    }

    std::string status() const {
        auto it = vpn->statuses().find(profile.id);
        return it == vpn->statuses().end() ? std::string("none") : it->second.displayText();
    }

    UiWorld world;
    LoginPageServer gateway;
    SimulatedTunnelWorld tunnel;
    VPNProfile profile;
    std::unique_ptr<VPNManager> vpn;
    SignOnProgram program;
    std::unique_ptr<SSOPresenter> presenter;
};

TEST(UiXvfbSSOEndToEnd, AProfileOnTheSignOnGatewayConnectsAfterTheSignIn) {
    TIRKO_UI_UNDER_XVFB();
    log::Capture capture;
    SignOnGateway world(TIRKO_SIGN_ON);
    ASSERT_TRUE(world.gateway.listening());
    VPNManager& vpn = *world.vpn;

    vpn.connect(vpn.profiles()[0]);
    ASSERT_TRUE(UiWorld::waitFor(
        [&] { return world.presenter->controllers().contains(world.profile.id) && world.gateway.formShown(); }, 60s))
        << world.status() << " " << world.gateway.requests().join(", ").toStdString();
    EXPECT_EQ(world.status(), "Connecting…");

    world.gateway.signIn();
    ASSERT_TRUE(UiWorld::waitFor([&] { return world.status() == "Connected" || vpn.errors().contains(world.profile.id); }, 60s))
        << world.status();
    EXPECT_EQ(world.status(), "Connected") << vpn.errors().at(world.profile.id);
    EXPECT_TRUE(capture.contains("captured SSO token cookie 'tok' (len=6)"));
    EXPECT_TRUE(world.presenter->controllers().empty());
    EXPECT_TRUE(vpn.ssoChallenges().empty());
    EXPECT_TRUE(UiWorld::waitFor([&] { return world.program.processId() == 0; }));
}

// Without its window program the sign-in cannot happen: the profile says so, and why, after the
// tunnel has reported the sign-in cancelled.
TEST(UiXvfbSSOEndToEnd, WithoutTheSignOnProgramTheProfileSaysTheWindowCouldNotOpen) {
    TIRKO_UI_UNDER_XVFB();
    const std::string missing = (fs::temp_directory_path() / "no-such-folder" / "tirko-sign-on").string();
    SignOnGateway world(missing);
    VPNManager& vpn = *world.vpn;

    vpn.connect(vpn.profiles()[0]);
    ASSERT_TRUE(UiWorld::waitFor([&] { return world.status() == "Disconnected" && !vpn.errors().empty(); }, 60s))
        << world.status();
    UiWorld::waitFor([] { return false; }, 1500ms);  // the tunnel's later polls change nothing
    EXPECT_EQ(vpn.errors().at(world.profile.id), "The sign-in window could not open: " + missing + " is missing.");
}

}  // namespace
}  // namespace tirko::testing
