// A sign-on end to end: a profile on the simulated packet tunnel's sign-on gateway connects once
// the sign-in page (served by the test) has set the token cookie in the real browser window of the
// sign-on window program.

#include "manager/controller_tunnel_control.hpp"
#include "manager/vpn_manager.hpp"
#include "sso/sign_on_program.hpp"
#include "sso/sso_presenter.hpp"
#include "support/log.hpp"
#include "tunnel_provider/system_platform.hpp"

#include "kit/manager/manager_world.hpp"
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

TEST(UiXvfbSSOEndToEnd, AProfileOnTheSignOnGatewayConnectsAfterTheSignIn) {
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    log::Capture capture;
    LoginPageServer gateway;
    ASSERT_TRUE(gateway.listening());

    const fs::path root = fs::temp_directory_path() / ("tirko-sso-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    // The simulator's sign-on request points at this test's page.
    const auto scenario = root / "sso.json";
    std::ofstream(scenario) << nlohmann::json{
        {"hosts",
         {{"sso.test",
           {{"needs", "sso"},
            {"sso", SSOLoginRequest{gateway.url("/login").toStdString(), "", "tok", "err", "sso-token"}}}}}}};
    ::setenv("TIRKO_SIM_SCENARIO", scenario.c_str(), 1);

    SystemTunnelPaths paths;
    paths.program = TIRKO_PACKET_TUNNEL_SIM;
    paths.configDir = (root / "config").string();
    paths.runtimeDir = (root / "run").string();
    auto platform = makeSystemTunnelPlatform(paths);
    MemorySettingsStore settings;
    NotificationBus bus;
    RecordingLaunchAtLogin launchAtLogin;
    UnifiedNEController controller(UnifiedNEController::Environment{*platform, Clock::system(), settings, bus});
    ControllerTunnelControl control(controller);

    VPNProfile profile;
    profile.name = "Single sign-on";
    SSLVPNFamilyConfig config;
    config.host = "sso.test";
    config.username = "alice";
    config.partialEnabled = false;
    profile.config = config;
    const auto text = nlohmann::json(std::vector<VPNProfile>{profile}).dump();
    settings.set(VPNManager::profilesKey, Bytes(text.begin(), text.end()));
    VPNManager vpn(VPNManager::Environment{control, settings, std::make_shared<FakeSecretStore>(), launchAtLogin,
                                           Clock::system()});
    SignOnProgram program(TIRKO_SIGN_ON);
    SSOPresenter presenter([&](const SSOLoginRequest& request, SSOPresenter::ResultHandler onResult) {
        return program.makeWindow(request, std::move(onResult));
    });
    presenter.attach(vpn);
    const auto status = [&] {
        auto it = vpn.statuses().find(profile.id);
        return it == vpn.statuses().end() ? std::string("none") : it->second.displayText();
    };

    vpn.connect(vpn.profiles()[0]);
    ASSERT_TRUE(UiWorld::waitFor([&] { return presenter.controllers().contains(profile.id) && gateway.formShown(); }, 60s))
        << status() << " " << gateway.requests().join(", ").toStdString();
    EXPECT_EQ(status(), "Connecting…");

    gateway.signIn();
    ASSERT_TRUE(UiWorld::waitFor([&] { return status() == "Connected" || vpn.errors().contains(profile.id); }, 60s))
        << status();
    EXPECT_EQ(status(), "Connected") << vpn.errors().at(profile.id);
    EXPECT_TRUE(capture.contains("captured SSO token cookie 'tok' (len=6)"));
    EXPECT_TRUE(presenter.controllers().empty());
    EXPECT_TRUE(vpn.ssoChallenges().empty());
    EXPECT_TRUE(UiWorld::waitFor([&] { return program.processId() == 0; }));

    vpn.disconnectAll();
    EXPECT_TRUE(UiWorld::waitFor([] { return childProgram() == 0; }, 15s));
    ::unsetenv("TIRKO_SIM_SCENARIO");
    fs::remove_all(root);
}

}  // namespace
}  // namespace tirko::testing
