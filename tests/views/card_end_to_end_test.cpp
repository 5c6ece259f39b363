// The popover's profile cards over the real connection manager, tunnel controller and packet-tunnel
// platform, with the simulated packet-tunnel program on the real clock: Connect on a card shows the
// routes and the byte counts, a gateway that asks for a code gets it through the card's prompt, and
// one that fails leaves its banner.

#include "manager/vpn_manager.hpp"
#include "views/configuration_view.hpp"
#include "views/mfa_prompt.hpp"
#include "views/problem_banner.hpp"
#include "views/profile_card.hpp"
#include "views/profile_list_view.hpp"
#include "views/routes_section.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/manager/simulated_tunnel_world.hpp"
#include "kit/sim/child_program.hpp"
#include "kit/ui/ui_world.hpp"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace tirko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ui::UiWorld;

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

class UiCardEndToEnd : public ::testing::Test {
protected:
    ~UiCardEndToEnd() override {
        if (manager) {
            manager->disconnectAll();
            UiWorld::waitFor([] { return testing::childProgram() == 0; }, 15s);
        }
        world.reset();
        manager.reset();
    }

    // The profiles added as typed, passwords and all.
    VPNManager& make(const std::vector<VPNProfile>& profiles) {
        manager = std::make_unique<VPNManager>(tunnel.environment());
        manager->addProfiles(profiles);
        return *manager;
    }

    std::string statusText(const UUID& id) const {
        auto it = manager->statuses().find(id);
        return it == manager->statuses().end() ? "none" : it->second.displayText();
    }

    std::unique_ptr<UiWorld> world = std::make_unique<UiWorld>();
    testing::SimulatedTunnelWorld tunnel{fs::temp_directory_path() / ("tirko-ce-" + std::to_string(::getpid())),
                                        TIRKO_PACKET_TUNNEL_SIM};
    std::unique_ptr<VPNManager> manager;
};

TEST_F(UiCardEndToEnd, ConnectShowsRoutesACodePromptIsAnsweredAFailureLeavesItsBanner) {
    const VPNProfile work = profileOn("Work", "vpn.test");
    const VPNProfile token = profileOn("Token", "mfa.test");
    const VPNProfile broken = profileOn("Broken", "fail.test");
    VPNManager& vpn = make({work, token, broken});
    auto* view = world->mount(new ConfigurationView(vpn, {}), QSize(ConfigurationView::width, 480));
    ProfileListView& list = *view->profileList();
    ProfileCard* workCard = list.card(work.id);
    ProfileCard* tokenCard = list.card(token.id);
    ProfileCard* brokenCard = list.card(broken.id);
    ASSERT_TRUE(workCard && tokenCard && brokenCard);

    // Connect: the card shows what the tunnel routes and, with the first statistics, the traffic.
    QTest::mouseClick(workCard->connectButton(), Qt::LeftButton);
    ASSERT_TRUE(UiWorld::waitFor([&] { return statusText(work.id) == "Connected" || vpn.errors().contains(work.id); },
                                 30s))
        << statusText(work.id);
    ASSERT_EQ(statusText(work.id), "Connected") << vpn.errors().at(work.id);
    RoutesSection* routes = workCard->routesSection();
    ASSERT_TRUE(UiWorld::waitFor([&] { return routes->isVisible(); }, 15s));
    UiWorld::settle();
    EXPECT_TRUE(testing::ui::visibleTexts(routes).contains(QStringLiteral("All traffic via VPN")))
        << testing::ui::visibleTexts(routes).join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(UiWorld::waitFor([&] { return vpn.sessionStats().contains(work.id); }, 15s));
    UiWorld::settle();
    EXPECT_TRUE(testing::ui::visibleTexts(routes).contains(QStringLiteral("0 B")));
    EXPECT_EQ(workCard->connectButton()->text(), QStringLiteral("Disconnect"));

    // A gateway that asks for a code: the prompt in the card, the code typed there, connected.
    QTest::mouseClick(tokenCard->connectButton(), Qt::LeftButton);
    MFAPrompt* prompt = tokenCard->mfaPrompt();
    ASSERT_TRUE(UiWorld::waitFor([&] { return prompt->isVisible(); }, 30s)) << statusText(token.id);
    EXPECT_EQ(prompt->promptLabel()->text(), QStringLiteral("Enter your verification code"));
    QTest::keyClicks(prompt->codeField(), QStringLiteral("123456"));
    QTest::keyClick(prompt->codeField(), Qt::Key_Return);
    EXPECT_TRUE(prompt->codeField()->text().isEmpty());
    ASSERT_TRUE(UiWorld::waitFor([&] { return statusText(token.id) == "Connected" || vpn.errors().contains(token.id); },
                                 30s));
    EXPECT_EQ(statusText(token.id), "Connected");
    EXPECT_FALSE(prompt->isVisible());

    // A gateway that refuses: the banner with its text under the card's row.
    QTest::mouseClick(brokenCard->connectButton(), Qt::LeftButton);
    ProblemBanner* banner = brokenCard->problemBanner();
    ASSERT_TRUE(UiWorld::waitFor([&] { return banner->isVisible(); }, 30s)) << statusText(broken.id);
    EXPECT_EQ(banner->title(), QStringLiteral("Connection failed"));
    EXPECT_EQ(banner->message(), QStringLiteral("Authentication failed"));
    EXPECT_TRUE(banner->viewLogsButton()->isVisible());
    EXPECT_FALSE(brokenCard->routesSection()->isVisible());
}

}  // namespace
}  // namespace tirko
