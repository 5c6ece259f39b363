// Pictures of the commands sheet (a few saved commands, one open in the editor) and of the command
// run sheet after a finished run, as a display server shows them, under the build folder's
// ui-screenshots/ for people to look at.

#include "views/command_run_sheet.hpp"
#include "views/commands_manager_sheet.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"
#include "manager/vpn_manager.hpp"

#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tirko {
namespace {

using testing::ui::UiWorld;

// Settles the UI and waits 100 ms so painting finishes, then saves the sheet image and a
// whole-screen image; an image file over 4000 bytes is taken as proof that something was drawn,
// and the path is returned so callers can load the picture.
QString shoot(QWidget* sheet, const QString& name) {
    UiWorld::settle();
    QTest::qWait(100);
    const QString path = testing::ui::saveWidgetScreenshot(sheet, name);
    EXPECT_GT(QFileInfo(path).size(), 4000) << name.toStdString();
    EXPECT_FALSE(testing::ui::saveScreenScreenshot(name + QStringLiteral("-screen")).isEmpty());
    return path;
}

TEST(UiXvfbScreenshot, CommandSheets) {
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    VPNProfile profile;
    profile.name = "Office";
    profile.config.sslVPN()->host = "vpn.example.com";
    // Three commands fill the list; the second one is opened in the editor and renamed.
    profile.scriptedCommands = {
        testing::scriptedCommand("ssh dev-box", "10.0.0.5", 22, "/usr/bin/ssh -p $PORT deploy@127.0.0.1 uptime"),
        testing::scriptedCommand("Wiki health", "10.20.30.40", 8080, "curl -sS --max-time 10 http://$TARGET/healthz"),
        testing::scriptedCommand("Database up?", "10.0.0.9", 5432, "pg_isready -h $HOST -p $PORT"),
    };
    profile = world.manager().addProfiles({profile}).front();
    world.manager().clearNewlyImportedProfileID();
    QWidget* host = world.mount(new QWidget, QSize(600, 560));

    QPointer<CommandsManagerSheet> commands = new CommandsManagerSheet(world.manager(), profile.id, host);
    commands->present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(commands));
    // Opening row 1's editor and retyping its name shows both the list and the editor in the
    // picture.
    QTest::mouseClick(commands->rowEditButton(1), Qt::LeftButton);
    commands->nameField()->selectAll();
    QTest::keyClicks(commands->nameField(), QStringLiteral("Wiki health (staging)"));
    const QImage managerShot(shoot(commands, QStringLiteral("commands-manager-sheet")));
    // The picture is the sheet's fixed width and height scaled by the device pixel ratio.
    EXPECT_EQ(managerShot.size(), QSize(CommandsManagerSheet::width, CommandsManagerSheet::height) *
                                      commands->devicePixelRatioF());
    commands->close();
    ASSERT_TRUE(UiWorld::waitFor([&] { return !commands; }));

    // The runner captures done by reference and stores the completion, so the test decides when
    // the run ends.
    ScriptedRunner::Completion done;
    auto runner = [&done](VPNProfile, std::vector<ScriptedRunner::Forward>, std::vector<std::string>, double,
                          ScriptedRunner::Completion completion) { done = std::move(completion); };
    QPointer<CommandRunSheet> run =
        new CommandRunSheet(profile, profile.scriptedCommands[1], host, runner);
    run->present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(run));
    // Presenting starts the run, so by now the completion has been captured.
    ASSERT_TRUE(done);
    // A nonzero exit code with both streams puts the stderr separator and the exit code label in
    // the picture.
    done(nullptr, ScriptedRunner::Result{22,
                                         "HTTP/1.1 503 Service Unavailable\n"
                                         "{\"status\":\"degraded\",\"checks\":{\"db\":\"ok\",\"search\":\"timeout\"}}\n",
                                         "curl: (22) The requested URL returned error: 503\n"});
    // Run comes back enabled only once the result has been applied, so the picture is taken after
    // that point.
    ASSERT_TRUE(UiWorld::waitFor([&] { return run->runButton()->isEnabled(); }));
    const QImage runShot(shoot(run, QStringLiteral("command-run-sheet")));
    // Only the width is checked against the sheet's fixed width.
    EXPECT_EQ(runShot.width(), CommandRunSheet::width * run->devicePixelRatioF());
    run->close();
}

}  // namespace
}  // namespace tirko
