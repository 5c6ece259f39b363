// Profiles of every kind made from nothing in the popover and connected: the popover's content over
// the connection manager, the real tunnel controller, the product's packet-tunnel platform and the
// simulated packet-tunnel program, on a private X display and the real clock.

#include "manager/controller_tunnel_control.hpp"
#include "manager/vpn_manager.hpp"
#include "tunnel_provider/system_platform.hpp"
#include "views/configuration_view.hpp"
#include "views/profile_card.hpp"
#include "views/profile_editor.hpp"
#include "views/profile_list_view.hpp"
#include "views/views.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/sim/child_program.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace tirko {
namespace {

namespace fs = std::filesystem;
using testing::ui::UiWorld;

// Pairs the name typed into each new card with the protocol picked for it; the loop later checks
// that the stored profile kept both.
struct NewProfile {
    const char* name;
    ProviderType provider;
};

TEST(UiXvfbNewProfiles, EveryKindIsMadeFromNothingAndConnects) {
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    // The folder is named after the process id, so two runs at once do not share config or runtime
    // files. It is removed first to clear anything left by an earlier run that had the same id.
    const fs::path root = fs::temp_directory_path() / ("tirko-np-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    SystemTunnelPaths paths;
    // The platform launches the simulated packet-tunnel program in place of a real tunnel, with
    // its config and runtime files under the private folder.
    paths.program = TIRKO_PACKET_TUNNEL_SIM;
    paths.configDir = (root / "config").string();
    paths.runtimeDir = (root / "run").string();
    MemorySettingsStore settings;
    NotificationBus bus;
    testing::RecordingLaunchAtLogin launchAtLogin;
    auto platform = makeSystemTunnelPlatform(paths);
    UnifiedNEController controller(UnifiedNEController::Environment{*platform, Clock::system(), settings, bus});
    ControllerTunnelControl control(controller);
    auto secrets = std::make_shared<testing::FakeSecretStore>();
    // The controller and the manager both run on Clock::system(), so the waits below are in real
    // seconds. Typed passwords go to a fake secret store, never a keyring.
    VPNManager vpn(VPNManager::Environment{control, settings, secrets, launchAtLogin, Clock::system()});

    ConfigurationView::Actions actions;
    // This is the same callback the onboarding's button fires, so once the onboarding is gone the
    // loop calls it directly.
    actions.addConnection = [&vpn] { vpn.addProfile(); };
    actions.choosers = &world.choosers();
    auto* view = world.mount(new ConfigurationView(vpn, actions), QSize(440, 900));
    ProfileListView* list = view->profileList();

    // The first kind is added through the onboarding's button, because the profile list is empty
    // only before the first add.
    const NewProfile kinds[] = {
        {"Office", ProviderType::anyConnect},
        {"Campus", ProviderType::globalProtect},
        {"Branch", ProviderType::fortinet},
        {"Home lab", ProviderType::wireguard},
    };
    for (const NewProfile& kind : kinds) {
        // The onboarding's button for the first, the same action for the others.
        if (vpn.profiles().empty())
            list->addConnectionButton()->click();
        else
            actions.addConnection();
        ASSERT_TRUE(UiWorld::waitFor([&] { return !vpn.profiles().empty(); }));
        // New profiles are appended, so back() is the one just added; its id names the card to
        // wait for.
        const UUID id = vpn.profiles().back().id;
        ProfileCard* card = nullptr;
        // The card is looked up again on every poll, because it is null until the list has rebuilt
        // for the new profile.
        ASSERT_TRUE(UiWorld::waitFor([&] {
            card = list->card(id);
            return card && card->state().isExpanded() && card->editor()->isVisible();
        })) << kind.name;
        ProfileEditor* editor = card->editor();
        // A new card opens with the name focused.
        ASSERT_TRUE(UiWorld::waitFor([&] { return editor->nameField()->hasFocus(); })) << kind.name;

        // Selecting first makes the typed name replace the new profile's default name instead of
        // being appended to it.
        editor->nameField()->selectAll();
        QTest::keyClicks(editor->nameField(), kind.name);
        QComboBox* picker = editor->protocolPicker();
        const int index = picker->findText(qs(providerDisplayName(kind.provider)));
        picker->setCurrentIndex(index);
        // setCurrentIndex alone does not emit activated, which Qt sends only for a user's choice,
        // so the signal is emitted by hand to act as a real pick.
        emit picker->activated(index);
        if (kind.provider == ProviderType::wireguard) {
            // A WireGuard profile is made by pasting a whole configuration text, not by filling
            // host and account fields.
            editor->confTextField()->setPlainText(
                "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.66.0.2/32\n\n"
                "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = vpn.test:51820\n"
                "AllowedIPs = 10.66.0.0/16\n");
        } else {
            QTest::keyClicks(editor->hostField(), "vpn.test");
            QTest::keyClicks(editor->usernameField(), "alice");
            QTest::keyClicks(editor->passwordField(), "secret");
        }
        if (kind.provider == ProviderType::fortinet) {
            // Settling first lets pending layout and painting finish, so the screenshot shows the
            // filled card.
            UiWorld::settle();
            testing::ui::saveWidgetScreenshot(view, "new-profile-fortinet-filled");
        }
        card->connectButton()->click();
        // The wait ends on either "Connected" or an error for this profile, so a failure is
        // reported at once instead of after the full 30 seconds.
        ASSERT_TRUE(UiWorld::waitFor(
            [&] {
                auto it = vpn.statuses().find(id);
                return (it != vpn.statuses().end() && it->second.displayText() == "Connected") ||
                       vpn.errors().contains(id);
            },
            std::chrono::seconds(30)))
            << kind.name;
        // gtest evaluates the streamed message only when the assertion fails, so errors().at(id)
        // runs only when the id is known to be present.
        ASSERT_FALSE(vpn.errors().contains(id)) << kind.name << ": " << vpn.errors().at(id);
        // A successful connect leaves the card collapsed.
        EXPECT_FALSE(card->state().isExpanded()) << kind.name;
        const VPNProfile& stored = vpn.profiles().back();
        EXPECT_EQ(stored.name, kind.name);
        EXPECT_EQ(stored.provider, kind.provider);
        // Only the WireGuard kind may store a wireguard configuration; each of the other three
        // must store a different kind.
        EXPECT_EQ(stored.config.kind() == ProviderConfig::Kind::wireguard, kind.provider == ProviderType::wireguard);
    }
    UiWorld::settle();
    const QString shot = testing::ui::saveWidgetScreenshot(view, "new-profiles-connected");
    EXPECT_FALSE(shot.isEmpty());

    vpn.disconnectAll();
    // Waits up to 15 seconds for childProgram() to return 0 before the folder that holds the
    // program's files is removed.
    EXPECT_TRUE(UiWorld::waitFor([] { return testing::childProgram() == 0; }, std::chrono::seconds(15)));
    fs::remove_all(root);
}

}  // namespace
}  // namespace tirko
