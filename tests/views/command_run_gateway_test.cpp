// Saved commands run from a profile card against the gateway test bed (ocserv in a network
// namespace): the card's profile is the bed's gateway with carol's certificate, its secrets kept in
// the session's keyring and read back by a new manager as on the next start; the commands are typed
// into the commands sheet and run from the card's menu, through the product's engine and forward.

#include "views/command_run_sheet.hpp"
#include "views/commands_manager_sheet.hpp"
#include "views/profile_card.hpp"
#include "views/profile_editor.hpp"
#include "views/profile_list_view.hpp"
#include "views/style.hpp"

#include "kit/bed/gateway_bed.hpp"
#include "kit/bed/gateway_tunnel_kit.hpp"
#include "kit/core/keyring_session.hpp"
#include "kit/manager/manager_world.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_world.hpp"
#include "manager/vpn_manager.hpp"
#include "platform/secrets/libsecret_store.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::ui::UiWorld;
using ::testing::StartsWith;

// The sign-in, the run and its teardown together; the runner's own limit is 90 s.
constexpr auto runLimit = std::chrono::milliseconds(120s);

std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    std::array<char, 4096> chunk{};
    for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
        output.append(chunk.data(), n);
    ::pclose(pipe);
    return output;
}

class GatewayCommandRunSheet : public testing::GatewayBedTest {
protected:
    void SetUp() override {
        GatewayBedTest::SetUp();
        if (IsSkipped())
            return;
        TIRKO_SKIP_WITHOUT_KEYRING();
        // The bed's CA signed the gateway's certificate: the system's trust here, as on a machine
        // that trusts its gateway.
        if (const char* was = std::getenv("SSL_CERT_FILE"))
            savedCertFile_ = was;
        ::setenv("SSL_CERT_FILE", bed().caFile.c_str(), 1);
    }
    void TearDown() override {
        if (savedCertFile_)
            ::setenv("SSL_CERT_FILE", savedCertFile_->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }

    static void type(QLineEdit* field, const QString& text) {
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    static void addCommand(CommandsManagerSheet* sheet, const QString& name, const std::string& host, uint16_t port,
                           const QString& line) {
        QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
        type(sheet->nameField(), name);
        type(sheet->hostField(), QString::fromStdString(host));
        type(sheet->portField(), QString::number(port));
        type(sheet->commandField(), line);
    }

    // Picks the command in the card's menu and waits for its run sheet's first run to end.
    static CommandRunSheet* runFromMenu(ProfileCard* card, const QString& title) {
        QAction* item = nullptr;
        for (QAction* action : card->commandsMenu()->actions())
            if (action->text() == title)
                item = action;
        if (!item) {
            ADD_FAILURE() << "no menu item " << title.toStdString();
            return nullptr;
        }
        item->trigger();
        auto* sheet = qobject_cast<CommandRunSheet*>(card->commandRunSheet());
        if (!sheet || !sheet->isVisible()) {
            ADD_FAILURE() << "no run sheet for " << title.toStdString();
            return nullptr;
        }
        // The run's end comes back as a queued call: until events are processed it is still
        // running, however quickly the gateway refuses it.
        EXPECT_EQ(sheet->runButton()->text(), QStringLiteral("Running…"));
        EXPECT_EQ(sheet->outputView()->toPlainText(), QStringLiteral("Running…"));
        waitForTheRun(sheet);
        return sheet;
    }
    static void waitForTheRun(CommandRunSheet* sheet) {
        EXPECT_TRUE(UiWorld::waitFor([&] { return sheet->runButton()->isEnabled(); }, runLimit))
            << "the run did not end";
    }

private:
    std::optional<std::string> savedCertFile_;
};

TEST_F(GatewayCommandRunSheet, CurlThroughTheTargetForwardShowsTheInnerPageAndARefusedTargetItsError) {
    UiWorld world;
    testing::ManagerWorld& managerWorld = world.managerWorld();
    managerWorld.secretStore = std::make_shared<LibsecretStore>();
    VPNProfile profile = testing::bedCertificateProfile(bed());
    // The same gateway without the certificate: it refuses the sign-in.
    VPNProfile refused = testing::bedCertificateProfile(bed());
    refused.name = "Gateway test bed without certificate";
    refused.config.sslVPN()->clientCertP12.clear();
    refused.config.sslVPN()->clientCertPassword.clear();
    refused.scriptedCommands = {ScriptedCommand{}};
    refused.scriptedCommands[0].name = "Inner page";
    refused.scriptedCommands[0].targetHost = bed().httpAddress;
    refused.scriptedCommands[0].targetPort = bed().httpPort;
    refused.scriptedCommands[0].commandLine = "curl -sS http://$TARGET/";
    const std::vector<VPNProfile> added = managerWorld.make().addProfiles({profile, refused});
    profile = added[0];
    refused = added[1];
    // The next start: the list from the settings, the certificate and its passphrase from the keyring.
    VPNManager& vpn = managerWorld.make();
    UiWorld::settle();
    ASSERT_EQ(vpn.profiles().size(), 2u);
    ASSERT_EQ(vpn.profiles()[0].config.sslVPN()->clientCertP12, bed().client.pkcs12Base64);
    ASSERT_EQ(vpn.profiles()[0].config.sslVPN()->clientCertPassword, bed().client.passphrase);
    const std::string innerPage = commandOutput("ip netns exec " + bed().namespaceName + " curl -sS http://" +
                                                bed().httpAddress + ":" + std::to_string(bed().httpPort) + "/");
    ASSERT_THAT(innerPage, ::testing::HasSubstr("small.txt"));

    auto* list = world.mount(new ProfileListView(vpn, {}), QSize(440, 600));
    ProfileCard* card = list->card(profile.id);
    ASSERT_TRUE(card);

    // No command yet: the editor's Commands button opens the commands sheet.
    card->state().toggleExpanded();
    UiWorld::settle();
    ASSERT_TRUE(card->editor());
    QTest::mouseClick(card->editor()->commandsButton(), Qt::LeftButton);
    UiWorld::settle();
    QPointer<CommandsManagerSheet> commands = qobject_cast<CommandsManagerSheet*>(card->commandsManagerSheet());
    ASSERT_TRUE(commands);
    ASSERT_TRUE(UiWorld::waitFor([&] { return commands->isVisible(); }));
    addCommand(commands, QStringLiteral("Inner page"), bed().httpAddress, bed().httpPort,
               QStringLiteral("curl -sS http://$TARGET/"));
    // Nothing listens there: the gateway's network refuses the connection.
    addCommand(commands, QStringLiteral("Closed port"), bed().httpAddress, 81,
               QStringLiteral("curl -sS http://$TARGET/"));
    ASSERT_TRUE(commands->saveButton()->isEnabled());
    QTest::mouseClick(commands->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(UiWorld::waitFor([&] { return !commands; }));
    card->state().toggleExpanded();
    UiWorld::settle();

    QPointer<CommandRunSheet> run = runFromMenu(card, QStringLiteral("Inner page"));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->targetLabel()->text(),
              QString::fromStdString(bed().httpAddress + ":80 via " + profile.name));
    EXPECT_FALSE(run->banner()->isVisible()) << run->bannerText()->text().toStdString();
    EXPECT_EQ(run->outputView()->toPlainText().toStdString(), innerPage);
    EXPECT_EQ(run->exitCodeLabel()->text(), QStringLiteral("Exit code: 0"));
    EXPECT_EQ(run->exitCodeLabel()->palette().color(QPalette::WindowText), Style::color(SemanticColor::green));
    // Run repeats it from a clean state.
    QTest::mouseClick(run->runButton(), Qt::LeftButton);
    EXPECT_EQ(run->runButton()->text(), QStringLiteral("Running…"));
    EXPECT_FALSE(run->exitCodeLabel()->isVisible());
    waitForTheRun(run);
    EXPECT_EQ(run->outputView()->toPlainText().toStdString(), innerPage);
    EXPECT_EQ(run->exitCodeLabel()->text(), QStringLiteral("Exit code: 0"));
    testing::ui::saveWidgetScreenshot(run, QStringLiteral("command-run-sheet-gateway"));
    QTest::mouseClick(run->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(UiWorld::waitFor([&] { return !run; }));

    run = runFromMenu(card, QStringLiteral("Closed port"));
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->banner()->isVisible());
    EXPECT_THAT(run->outputView()->toPlainText().toStdString(), StartsWith("\n--- stderr ---\ncurl: ("));
    EXPECT_NE(run->exitCodeLabel()->text(), QStringLiteral("Exit code: 0"));
    EXPECT_EQ(run->exitCodeLabel()->palette().color(QPalette::WindowText), Style::color(SemanticColor::red));
    testing::ui::saveWidgetScreenshot(run, QStringLiteral("command-run-sheet-gateway-refused"));
    run->close();
    ASSERT_TRUE(UiWorld::waitFor([&] { return !run; }));

    // The runner's own failure is the banner; no output, no exit code.
    ProfileCard* refusedCard = list->card(refused.id);
    ASSERT_TRUE(refusedCard);
    run = runFromMenu(refusedCard, QStringLiteral("Inner page"));
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->banner()->isVisible());
    EXPECT_THAT(run->bannerText()->text().toStdString(), StartsWith("Tunnel handshake failed: "));
    EXPECT_EQ(run->outputView()->toPlainText(), QStringLiteral("Click Run to execute."));
    EXPECT_FALSE(run->exitCodeLabel()->isVisible());
    QTest::keyClick(run, Qt::Key_Escape);
    ASSERT_TRUE(UiWorld::waitFor([&] { return !run; }));

    vpn.deleteProfile(profile.id);  // and their secrets
    vpn.deleteProfile(refused.id);
    UiWorld::settle();
}

}  // namespace
}  // namespace tirko
