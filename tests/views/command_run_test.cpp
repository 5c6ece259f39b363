/*
 * Tests how CommandRunController checks a target and starts a run, the text helpers for a run's
 * output, how a result from another thread reaches the controller, and CommandRunSheet together
 * with the ProfileCard menu that opens it. FakeRunner stands in for the runner: it stores every
 * call with its completion and never completes on its own, so a run stays running until the test
 * calls finish or the stored completion. UiWorld supplies the application and its event loop, and
 * a result only shows once waitFor or settle lets that loop run. Controller tests build their
 * inputs with the office() and command() helpers.
 */
#include "views/command_run.hpp"
#include "views/command_run_sheet.hpp"
#include "views/style.hpp"
#include "views/views.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/ui/ui_world.hpp"
#include "manager/vpn_manager.hpp"
#include "views/profile_card.hpp"

#include <QLabel>
#include <QImage>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tirko {
namespace {

using testing::ui::UiWorld;

// Records each run and keeps its completion for the test to call, from any thread.
struct FakeRunner {
    // One runner call, holding every argument the controller passed, so tests can check the
    // profile, forwards, argv and timeout.
    struct Call {
        VPNProfile profile;
        std::vector<ScriptedRunner::Forward> forwards;
        std::vector<std::string> arguments;
        double timeout;
        // Kept so the test can call it later; calling it delivers the run's result or error.
        ScriptedRunner::Completion done;
    };
    std::vector<Call> calls;

    // The lambda captures this, so the FakeRunner must outlive every run started through it; it
    // only appends and never calls done.
    CommandRunController::Runner runner() {
        return [this](VPNProfile p, std::vector<ScriptedRunner::Forward> f, std::vector<std::string> a, double t,
                      ScriptedRunner::Completion done) {
            calls.push_back({std::move(p), std::move(f), std::move(a), t, std::move(done)});
        };
    }
    // Completes only the latest call, and calls must not be empty; a null exception_ptr means
    // success, with the Result fields in the order code, stdout, stderr.
    void finish(std::string out, std::string err, int32_t code) {
        calls.back().done(nullptr, ScriptedRunner::Result{code, std::move(out), std::move(err)});
    }
};

// A command always named "web", echoing by default, so tests vary only the target.
ScriptedCommand command(std::string host, int64_t port, std::string line = "echo hi") {
    return testing::scriptedCommand("web", std::move(host), port, std::move(line));
}

// A profile with only a name set; its id is whatever VPNProfile gives by default.
VPNProfile office() {
    VPNProfile p;
    p.name = "Office";
    return p;
}

// The host is checked before the port, surrounding blanks are ignored when checking ("\t"
// included), and the port range is 1 to 65535 inclusive.
TEST(CommandRunController, TargetsThatAreNotAnIPv4LiteralOrAPortInRangeNeverStartTheRunner) {
    const std::string hostBanner = "Target host must be an IPv4 literal. DNS through the tunnel isn't supported yet.";
    const std::string portBanner = "Target port must be 1–65535.";
    struct Case {
        const char* host;
        int64_t port;
        std::optional<std::string> banner;
    };
    const Case cases[] = {
        {"example.com", 22, hostBanner},
        {"10.0.0", 22, hostBanner},
        {"10.0.0.256", 22, hostBanner},
        {"", 22, hostBanner},
        {"10.0.0.5", 0, portBanner},
        {"10.0.0.5", 65536, portBanner},
        {"example.com", 0, hostBanner},  // both wrong: only the host banner
        {" 10.0.0.5\t", 65535, std::nullopt},
        {"10.0.0.5", 1, std::nullopt},
    };
    // A fresh fake and controller per case, so each call count starts at zero.
    for (const Case& c : cases) {
        FakeRunner fake;
        CommandRunController run(office(), command(c.host, c.port), fake.runner());
        run.runCommand();
        EXPECT_EQ(run.errorBanner(), c.banner) << c.host << ":" << c.port;
        // A valid target starts exactly one runner call; a banner means none.
        EXPECT_EQ(fake.calls.size(), c.banner ? 0u : 1u) << c.host << ":" << c.port;
        // Valid runs stay running because the fake never completes.
        EXPECT_EQ(run.isRunning(), !c.banner);
    }
}

TEST(CommandRunController, TheRunGoesToOneTargetForwardThroughTheShellWithTheStoredCommandLine) {
    FakeRunner fake;
    // The padded host is trimmed for the forward, while the command line keeps its leading spaces.
    CommandRunController run(office(), command("  10.1.2.3 ", 8080, "  curl -sS http://$TARGET/ "), fake.runner());
    run.runCommand();
    ASSERT_EQ(fake.calls.size(), 1u);
    const auto& call = fake.calls[0];
    EXPECT_EQ(call.profile.id, run.profile().id);
    ASSERT_EQ(call.forwards.size(), 1u);
    EXPECT_EQ(call.forwards[0].remoteIP, 0x0A010203u);
    EXPECT_EQ(call.forwards[0].remotePort, 8080);
    EXPECT_EQ(call.forwards[0].localPort, 0);
    EXPECT_EQ(call.forwards[0].envName, "TARGET");
    // The stored line is run through /bin/sh -c exactly as typed, so $TARGET is expanded by the
    // shell.
    EXPECT_EQ(call.arguments, (std::vector<std::string>{"/bin/sh", "-c", "  curl -sS http://$TARGET/ "}));
    EXPECT_EQ(call.timeout, 90);

    // A second start while the first call is still incomplete adds no runner call.
    run.runCommand();
    EXPECT_EQ(fake.calls.size(), 1u) << "one run at a time";
}

// The stderr separator appears only when stderr is non-empty, and stdout is kept as is, so an
// empty stdout with stderr still begins with a newline.
TEST(CommandRunController, OutputComposition) {
    struct Case {
        const char* out;
        const char* err;
        const char* shown;
    };
    const Case cases[] = {
        {"a", "b", "a\n--- stderr ---\nb"},
        {"", "b", "\n--- stderr ---\nb"},
        {"a\n", "", "a\n"},
        {"", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(composeRunOutput(c.out, c.err), c.shown);
    // The placeholder shown for an empty output depends on whether a run is in progress; any
    // non-empty output is shown as is.
    EXPECT_EQ(runOutputText("", true), "Running…");
    EXPECT_EQ(runOutputText("", false), "Click Run to execute.");
    EXPECT_EQ(runOutputText("x", true), "x");
    EXPECT_EQ(exitCodeText(-1), "Exit code: -1");
    EXPECT_EQ(exitCodeColor(0), SemanticColor::green);
    EXPECT_EQ(exitCodeColor(2), SemanticColor::red);
    // The target text uses the host as stored, blanks included.
    EXPECT_EQ(runTargetText(command(" 10.0.0.5 ", 12345), "Office"), " 10.0.0.5 :12345 via Office");
}

TEST(CommandRunController, AResultFromTheRunnersThreadIsShownAndRunningEndsATurnLater) {
    UiWorld world;  // the application the result crosses to
    FakeRunner fake;
    CommandRunController run(office(), command("10.0.0.5", 80), fake.runner());
    run.runCommand();
    // The completion runs on another thread and is joined, so it has returned before the next
    // check, yet the output is still empty.
    std::thread([&] { fake.finish("a", "b", 2); }).join();
    EXPECT_TRUE(run.output().empty()) << "written on the main thread only";
    // waitFor turns the event loop until the queued update is applied on the main thread.
    ASSERT_TRUE(UiWorld::waitFor([&] { return run.exitCode().has_value(); }));
    EXPECT_EQ(run.output(), "a\n--- stderr ---\nb");
    EXPECT_EQ(run.exitCode(), 2);
    // The exit code is already set while the run still counts as running; running ends on a later
    // turn of the loop.
    EXPECT_TRUE(run.isRunning());
    ASSERT_TRUE(UiWorld::waitFor([&] { return !run.isRunning(); }));

    // Starting again clears the previous output and exit code before the runner is called.
    run.runCommand();
    EXPECT_EQ(run.output(), "") << "each run starts clean";
    EXPECT_EQ(run.exitCode(), std::nullopt);
    // Completing with an exception instead of a result turns into a banner, with no output and no
    // exit code.
    fake.calls.back().done(std::make_exception_ptr(ScriptedRunner::RunnerError::noAssignedIP()), {});
    ASSERT_TRUE(UiWorld::waitFor([&] { return !run.isRunning(); }));
    EXPECT_EQ(run.errorBanner(), "Server did not return an inner IPv4");
    EXPECT_EQ(run.output(), "");
    EXPECT_EQ(run.exitCode(), std::nullopt);
}

// Each sheet is parented to this 440×300 widget mounted in the world.
class UiCommandRunSheet : public ::testing::Test {
protected:
    UiWorld world;
    QWidget* host = world.mount(new QWidget, QSize(440, 300));
};

// Presenting the sheet starts the run, and Return runs again only while the Run button is enabled.
TEST_F(UiCommandRunSheet, RunsOnAppearingAndShowsTheResultWithItsExitCode) {
    FakeRunner fake;
    QPointer<CommandRunSheet> sheet = new CommandRunSheet(office(), command("10.0.0.5", 80), host, fake.runner());
    sheet->present();
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(sheet->QWidget::width(), CommandRunSheet::width);
    EXPECT_EQ(sheet->nameLabel()->text(), QStringLiteral("web"));
    EXPECT_EQ(sheet->targetLabel()->text(), QStringLiteral("10.0.0.5:80 via Office"));
    EXPECT_EQ(sheet->outputView()->toPlainText(), QStringLiteral("Running…"));
    EXPECT_EQ(sheet->runButton()->text(), QStringLiteral("Running…"));
    EXPECT_FALSE(sheet->runButton()->isEnabled());
    EXPECT_FALSE(sheet->exitCodeLabel()->isVisible());
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_EQ(fake.calls.size(), 1u) << "Return does nothing while running";

    // Even when it is finished on the main thread, the result still needs a turn of the loop
    // before the button comes back.
    fake.finish("a", "b", 2);
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->runButton()->isEnabled(); }));
    EXPECT_EQ(sheet->outputView()->toPlainText(), QStringLiteral("a\n--- stderr ---\nb"));
    EXPECT_TRUE(sheet->exitCodeLabel()->isVisible());
    EXPECT_EQ(sheet->exitCodeLabel()->text(), QStringLiteral("Exit code: 2"));
    EXPECT_EQ(sheet->exitCodeLabel()->palette().color(QPalette::WindowText), Style::color(SemanticColor::red));
    EXPECT_EQ(sheet->runButton()->text(), QStringLiteral("Run"));

    QTest::keyClick(sheet, Qt::Key_Return);
    ASSERT_EQ(fake.calls.size(), 2u);
    // Empty stdout and stderr compose to "", so the idle placeholder shows again after a finished
    // run.
    fake.finish("", "", 0);
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->runButton()->isEnabled(); }));
    EXPECT_EQ(sheet->outputView()->toPlainText(), QStringLiteral("Click Run to execute."));
    EXPECT_EQ(sheet->exitCodeLabel()->text(), QStringLiteral("Exit code: 0"));
    EXPECT_EQ(sheet->exitCodeLabel()->palette().color(QPalette::WindowText), Style::color(SemanticColor::green));
    // Escape closes the sheet and deletes it, which nulls the QPointer.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(UiWorld::waitFor([&] { return !sheet; }));
}

// A bad target sets the banner at present time, makes no runner call, and leaves Run enabled.
TEST_F(UiCommandRunSheet, ABadTargetShowsItsBannerAndTheIdlePlaceholder) {
    FakeRunner fake;
    QPointer<CommandRunSheet> sheet = new CommandRunSheet(office(), command("example.com", 0), host, fake.runner());
    sheet->present();
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(sheet->banner()->isVisible());
    EXPECT_EQ(sheet->bannerText()->text(),
              QStringLiteral("Target host must be an IPv4 literal. DNS through the tunnel isn't supported yet."));
    EXPECT_EQ(sheet->outputView()->toPlainText(), QStringLiteral("Click Run to execute."));
    EXPECT_TRUE(sheet->runButton()->isEnabled());
    sheet->close();
}

// A run's output can be megabytes of text and its layout; the allocator keeps what they freed unless
// it is told to give it back, which is useless before they are gone.
TEST_F(UiCommandRunSheet, ClosingTheSheetReleasesItsOutputAndThenGivesTheMemoryBack) {
    FakeRunner fake;
    int trims = 0;
    QPointer<QPlainTextEdit> output;
    QPointer<CommandRunController> controller;
    bool releasedBeforeTrim = false;
    // The trim callback records whether the output widget and the controller were both already
    // destroyed when it ran.
    auto trim = [&] {
        ++trims;
        releasedBeforeTrim = !output && !controller;
    };
    QPointer<CommandRunSheet> sheet =
        new CommandRunSheet(office(), command("10.0.0.5", 80), host, fake.runner(), trim);
    output = sheet->outputView();
    controller = &sheet->controller();
    sheet->present();
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
    std::string lines;
    // 20000 newline-terminated lines give 20001 blocks, the last one empty after the final
    // newline.
    for (int i = 0; i < 20000; ++i)
        lines += "line " + std::to_string(i) + "\n";
    fake.finish(lines, "", 0);
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->runButton()->isEnabled(); }));
    EXPECT_EQ(sheet->outputView()->blockCount(), 20001);
    EXPECT_EQ(trims, 0) << "nothing is given back while the output is shown";

    // Clicking the close button destroys the sheet, its output widget and its controller, and then
    // trims once.
    QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(UiWorld::waitFor([&] { return !sheet; }));
    EXPECT_FALSE(output);
    EXPECT_FALSE(controller);
    EXPECT_EQ(trims, 1);
    EXPECT_TRUE(releasedBeforeTrim) << "the heap was trimmed while the output still held its memory";
}

TEST_F(UiCommandRunSheet, ARunEndingAfterItsSheetClosedTouchesNothingAndGivesItsMemoryBack) {
    FakeRunner fake;
    int trims = 0;
    QPointer<CommandRunSheet> sheet =
        new CommandRunSheet(office(), command("10.0.0.5", 80), host, fake.runner(), [&] { ++trims; });
    sheet->present();
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
    ASSERT_EQ(fake.calls.size(), 1u);
    QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(UiWorld::waitFor([&] { return !sheet; }));
    // The first trim comes from the close itself.
    ASSERT_EQ(trims, 1);
    // A 1 MiB result arrives after the sheet is gone; it must not touch the destroyed sheet, and
    // it triggers a second trim once dropped.
    std::thread([&] { fake.finish(std::string(1 << 20, 'x'), "", 0); }).join();
    EXPECT_TRUE(UiWorld::waitFor([&] { return trims == 2; })) << "the late output is dropped and given back";
}

TEST_F(UiCommandRunSheet, PickingACommandInTheCardsMenuOpensItsRunSheet) {
    VPNProfile profile = office();
    profile.config.sslVPN()->host = "vpn.example.com";
    // The host is a name, so the banner stops the run before the card's runner is reached.
    profile.scriptedCommands = {command("example.com", 22)};
    profile = world.manager().addProfiles({profile}).front();
    world.manager().clearNewlyImportedProfileID();
    auto* card = world.mount(new ProfileCard(world.manager(), profile), QSize(440, 120));
    UiWorld::settle();
    // The first menu action is the profile's first command.
    card->commandsMenu()->actions().first()->trigger();
    UiWorld::settle();
    QPointer<CommandRunSheet> sheet = qobject_cast<CommandRunSheet*>(card->commandRunSheet());
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
    EXPECT_EQ(sheet->controller().profile().id, profile.id);
    EXPECT_EQ(sheet->controller().command(), profile.scriptedCommands[0]);
    // A host name never reaches the runner: the banner says why.
    EXPECT_TRUE(sheet->banner()->isVisible());
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(UiWorld::waitFor([&] { return !sheet; }));
    // Closing the sheet clears the card's pending run command.
    EXPECT_EQ(card->state().runCommand(), std::nullopt);
}

// The menu button's symbol sits on the card's row, its menu in a window of its own: both must be
// seen, whatever the button's see-through style says about its own background.
TEST_F(UiCommandRunSheet, TheCardsCommandsButtonShowsItsSymbolAndItsMenuItsOwnBackground) {
    VPNProfile profile = office();
    profile.config.sslVPN()->host = "vpn.example.com";
    profile.scriptedCommands = {command("10.0.0.5", 22)};
    profile = world.manager().addProfiles({profile}).front();
    world.manager().clearNewlyImportedProfileID();
    auto* card = world.mount(new ProfileCard(world.manager(), profile), QSize(440, 120));
    UiWorld::settle();
    QToolButton* button = card->commandsButton();
    ASSERT_TRUE(button->isVisible());
    // Rendering the icon at the button's icon size gives the pixels the card row shows.
    const QImage symbol = button->icon().pixmap(button->iconSize()).toImage();
    const QColor expected = Style::color(SemanticColor::secondary, Appearance::light);
    // The most opaque pixel is taken as the symbol's ink; an alpha above 64 shows it is drawn, and
    // its RGB must match the light secondary colour.
    QColor ink(Qt::transparent);  // the symbol's most opaque pixel
    for (int y = 0; y < symbol.height(); ++y)
        for (int x = 0; x < symbol.width(); ++x)
            if (const QColor c = symbol.pixelColor(x, y); c.alpha() > ink.alpha())
                ink = c;
    EXPECT_GT(ink.alpha(), 64);
    EXPECT_EQ(ink.rgb(), expected.rgb()) << ink.name().toStdString() << " for " << expected.name().toStdString();

    QMenu* menu = card->commandsMenu();
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    ASSERT_TRUE(UiWorld::waitFor([&] { return menu->isVisible(); }));
    const QImage drawn = menu->grab().toImage();
    // A pixel 3 px in from the right edge at mid height must be opaque and light, which shows the
    // menu paints its own background.
    const QColor corner = drawn.pixelColor(drawn.width() - 3, drawn.height() / 2);
    EXPECT_EQ(corner.alpha(), 255);
    EXPECT_GT(corner.lightness(), 200) << corner.name().toStdString();
    menu->close();
}

}  // namespace
}  // namespace tirko
