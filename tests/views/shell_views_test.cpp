// The Advanced and About popovers and the "What's New" sheet: their rules, their widgets offscreen,
// and pictures of the three under Xvfb.

#include "manager/launch_at_login.hpp"
#include "manager/vpn_manager.hpp"
#include "shell/changelog.hpp"
#include "shell/update_service.hpp"
#include "views/about_popover.hpp"
#include "views/advanced_popover.hpp"
#include "views/anchored_popup.hpp"
#include "views/whats_new_sheet.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_app.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

namespace tirko {
namespace {

using testing::ui::UiWorld;
using testing::ui::visibleTexts;

// Active wins: the lock and its green stay, and a pending change shows only as the last colour
// turning orange. Inactive but pending gives the orange warning whose text depends on enabled;
// neither gives the open lock, again with a text chosen by enabled.
TEST(KillSwitchStatusLine, IconSentenceAndColoursFollowActivePendingAndEnabled) {
    using C = SemanticColor;
    const struct {
        bool active, pending, enabled;
        KillSwitchStatus expected;
    } cases[] = {
        {true, false, true, {"lock.fill", C::green, "Active. All traffic is confined to the VPN.", C::secondary}},
        // Turned off while a full connection runs under it: still confining, now pending.
        {true, true, false, {"lock.fill", C::green, "Active. All traffic is confined to the VPN.", C::orange}},
        {false, true, true,
         {"exclamationmark.triangle.fill", C::orange,
          "Not applied yet. This full VPN connection started before the kill switch could be set.", C::orange}},
        {false, true, false,
         {"exclamationmark.triangle.fill", C::orange, "Still applied to the running tunnel. Restart to remove it.",
          C::orange}},
        {false, false, true, {"lock.open", C::secondary, "Inactive. No full VPN is connected.", C::secondary}},
        {false, false, false,
         {"lock.open", C::secondary, "Off. Traffic is not blocked if a full VPN connection drops.", C::secondary}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "A=" << c.active << " P=" << c.pending << " E=" << c.enabled);
        EXPECT_EQ(killSwitchStatus(c.active, c.pending, c.enabled), c.expected);
        // The popover's static text helper must agree with the text of the full status for each
        // row.
        EXPECT_EQ(AdvancedPopover::killSwitchStatusText(c.active, c.pending, c.enabled), c.expected.text);
    }
}

// A missing or empty version shows as 1.0, while a missing or empty build gives no build row at
// all rather than an empty one.
TEST(AboutRows, VersionFallsBackTo1Point0AndTheBuildRowNeedsABuild) {
    EXPECT_EQ(aboutVersionText("0.3.11"), "Version: 0.3.11");
    EXPECT_EQ(aboutVersionText(std::nullopt), "Version: 1.0");
    EXPECT_EQ(aboutVersionText(""), "Version: 1.0");
    EXPECT_EQ(aboutBuildText("7"), "Build: 7");
    EXPECT_EQ(aboutBuildText(std::nullopt), std::nullopt);
    EXPECT_EQ(aboutBuildText(""), std::nullopt);
    // The app's version must equal the first changelog entry, the newest, as the What's New order
    // below shows.
    EXPECT_EQ(UpdaterManager::applicationVersion(), ChangelogManager::allEntries().front().version);
}

// Only an available result gets two buttons, the first opening the result's URL through the
// callback; every other result gets one OK button and a message from its version or error.
TEST(UpdateAlerts, EachResultHasItsOwnAlertAndOnlyANewerVersionOffersThePage) {
    std::string opened;
    auto open = [&](const std::string& url) { opened = url; };
    using K = UpdateCheckResult::Kind;
    const AlertSpec available =
        updateCheckAlert({K::available, "0.4.0", "https://example.org/r", ""}, "0.3.11", open);
    EXPECT_EQ(available.title, "tirko 0.4.0 is available");
    ASSERT_EQ(available.buttons.size(), 2u);
    EXPECT_EQ(available.buttons[0].label, "View Release Page");
    // Running the button's action calls the open callback, which stores the release URL in opened.
    available.buttons[0].action();
    EXPECT_EQ(opened, "https://example.org/r");

    const struct {
        UpdateCheckResult result;
        const char* title;
        const char* message;
    } cases[] = {
        {{K::upToDate, "0.3.11", "https://example.org/r", ""}, "You're up to date",
         "tirko 0.3.11 is the newest version."},
        {{K::off, "", "", ""}, "Updates come through your package manager",
         "This build of tirko doesn't look for updates itself."},
        {{K::failed, "", "", "The update feed is not valid JSON."}, "Update check failed",
         "The update feed is not valid JSON."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const AlertSpec spec = updateCheckAlert(c.result, "0.3.11", open);
        EXPECT_EQ(spec.title, c.title);
        EXPECT_EQ(spec.message, c.message);
        ASSERT_EQ(spec.buttons.size(), 1u);
        EXPECT_EQ(spec.buttons[0].label, "OK");
    }
}

// The three services over this world's home: the autostart folder in its XDG_CONFIG_HOME, update
// checks off, the changelog over the manager's settings.
struct ShellServices {
    // settings is declared first, so it is bound before updater and changelog read it; login gets
    // the default autostart file and an executable path, and both version-taking services get
    // 0.3.11.
    explicit ShellServices(UiWorld& world)
        : settings(world.managerWorld().settings()),
          login(LaunchAtLoginManager::defaultAutostartFile(), "/usr/bin/tirko"),
          updater(UpdaterManager::Environment{settings, "", "0.3.11"}),
          changelog(settings, "0.3.11") {}
    SettingsStore& settings;
    LaunchAtLoginManager login;
    UpdaterManager updater;
    ChangelogManager changelog;
};

// Each of the four switches writes its key in the shared settings on a click and back on a second
// click, leaving the settings as they were; the launch-at-login and update switches write to their
// own services.
TEST(UiAdvancedPopover, TogglesWriteThroughToTheirOwners) {
    UiWorld world;
    ShellServices services(world);
    VPNManager& vpn = world.manager();
    auto* popover = world.mount(new AdvancedPopover(vpn, services.updater, services.login));
    const QStringList texts = visibleTexts(popover);
    for (const char* text : {"Advanced", "Startup", "Kill switch", "Data channel (AnyConnect)", "Updates"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
    // The login-items approval note must not show.
    EXPECT_FALSE(texts.contains(QStringLiteral("Approval pending. Open System Settings → Login Items.")));
    EXPECT_EQ(popover->width(), AdvancedPopover::contentWidth);

    const struct {
        QCheckBox* box;
        std::string_view key;
    } switches[] = {
        {popover->autoreconnectToggle(), VPNManager::autoreconnectKey},
        {popover->networkRestoreToggle(), VPNManager::autoReconnectOnNetworkKey},
        {popover->killSwitchToggle(), VPNManager::killSwitchKey},
        {popover->dtlsToggle(), VPNManager::dtlsEnabledKey},
    };
    for (const auto& s : switches) {
        SCOPED_TRACE(std::string(s.key));
        const bool before = s.box->isChecked();
        s.box->click();
        // Read from the settings, which shows the click writes through instead of only flipping
        // the box.
        EXPECT_EQ(services.settings.boolValue(s.key), !before);
        EXPECT_EQ(s.box->isChecked(), !before);
        s.box->click();
        EXPECT_EQ(services.settings.boolValue(s.key), before);
    }

    // Turning it on writes the autostart file under the world's config home; a second click turns
    // it off and unchecks the box.
    popover->launchAtLoginToggle()->click();
    EXPECT_TRUE(services.login.isEnabled());
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(services.login.autostartFile().string())));
    popover->launchAtLoginToggle()->click();
    EXPECT_FALSE(services.login.isEnabled());
    EXPECT_FALSE(popover->launchAtLoginToggle()->isChecked());

    // Automatic checks start on.
    EXPECT_TRUE(popover->automaticChecksToggle()->isChecked());
    popover->automaticChecksToggle()->click();
    EXPECT_FALSE(services.updater.automaticallyChecks());
    // Opened again, the switch stays off.
    auto* again = world.mount(new AdvancedPopover(vpn, services.updater, services.login));
    EXPECT_FALSE(again->automaticChecksToggle()->isChecked());
}

// A plain file sits where the autostart folder should be, so the folder can't be made and the
// write fails; the toggle must fall back to unchecked.
TEST(UiAdvancedPopover, AFailedLoginItemWriteSpringsTheToggleBack) {
    UiWorld world;
    ShellServices services(world);
    // The autostart folder can't be made.
    const auto folder = services.login.autostartFile().parent_path();
    // The folder's parent is made first so the blocking file can be created in it.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder.parent_path().string())));
    QFile blocker(QString::fromStdString(folder.string()));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto* popover = world.mount(new AdvancedPopover(world.manager(), services.updater, services.login));
    popover->launchAtLoginToggle()->click();
    EXPECT_FALSE(popover->launchAtLoginToggle()->isChecked());
}

// Off, the status is the plain off text with no Apply Now button; turned on while the control
// reports pending, the not-applied text shows with the button and its note.
TEST(UiAdvancedPopover, StatusLineAndApplyNowFollowTheKillSwitchState) {
    UiWorld world;
    ShellServices services(world);
    VPNManager& vpn = world.manager();
    auto& control = world.managerWorld().control;
    auto* popover = world.mount(new AdvancedPopover(vpn, services.updater, services.login));
    EXPECT_EQ(popover->killSwitchStatusLabel()->text(),
              QStringLiteral("Off. Traffic is not blocked if a full VPN connection drops."));
    EXPECT_FALSE(popover->applyNowButton()->isVisible());

    // Turned on while a full connection runs without it.
    control.pending = true;
    popover->killSwitchToggle()->click();
    EXPECT_EQ(popover->killSwitchStatusLabel()->text(),
              QStringLiteral("Not applied yet. This full VPN connection started before the kill switch could be set."));
    ASSERT_TRUE(popover->applyNowButton()->isVisible());
    EXPECT_TRUE(visibleTexts(popover).contains(QStringLiteral(
        "Applying restarts the shared tunnel, so every connected profile signs in again. Takes about a minute: VPN "
        "servers reject a sign-in that follows too soon after the previous session ended.")));

    // One restart at a time: disabled while it runs, so a second click starts nothing.
    control.afterApply = std::pair{true, false};
    // The pair is the state the fake control takes after the apply, which leads to the Active text
    // checked below.
    popover->applyNowButton()->click();
    EXPECT_TRUE(popover->isApplying());
    EXPECT_FALSE(popover->applyNowButton()->isEnabled());
    // This click lands on a disabled button, so applyCalls stays at 1.
    popover->applyNowButton()->click();
    ASSERT_TRUE(UiWorld::waitFor([&] { return !popover->isApplying(); }));
    EXPECT_EQ(control.applyCalls, 1);
    EXPECT_EQ(popover->killSwitchStatusLabel()->text(), QStringLiteral("Active. All traffic is confined to the VPN."));
    EXPECT_FALSE(popover->applyNowButton()->isVisible());
    // Enabled again once the apply ends, though hidden because nothing is pending.
    EXPECT_TRUE(popover->applyNowButton()->isEnabled());
}

// Every text of the popover shows whole in every kill-switch state, hosted as the app hosts it
// (an anchored popup under a button) and changed while it is open, and the popup keeps to its
// content's height both ways.
TEST(UiAdvancedPopover, EveryTextShowsWholeInEveryKillSwitchState) {
    // Seven states that start and end all-false, each state change checked while the popup is
    // open; after each, no text may be clipped and the heights must follow the content.
    UiWorld world;
    ShellServices services(world);
    VPNManager& vpn = world.manager();
    auto& control = world.managerWorld().control;
    auto* window = world.mount(new QWidget, QSize(440, 120));
    auto* gear = new QPushButton(QStringLiteral("gear"), window);
    gear->show();
    auto* popup = new AnchoredPopup(window);
    auto* popover = new AdvancedPopover(vpn, services.updater, services.login);
    popup->setContent(popover);
    popup->showUnder(gear);
    ASSERT_TRUE(UiWorld::waitFor([&] { return popup->isVisible(); }));

    const struct {
        bool active, pending, enabled;
    } states[] = {
        {false, false, false}, {false, false, true}, {false, true, true}, {true, true, false},
        {true, false, true},   {false, true, false}, {false, false, false},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(::testing::Message() << "A=" << s.active << " P=" << s.pending << " E=" << s.enabled);
        control.active = s.active;
        control.pending = s.pending;
        vpn.setKillSwitchEnabled(s.enabled);
        // The control's flags and the enabled state are set first, then refreshed, so the popover
        // sees all three together.
        vpn.refreshKillSwitchState();
        UiWorld::settle();
        EXPECT_EQ(testing::ui::clippedTexts(popup), QStringList{});
        EXPECT_EQ(popover->height(), popover->heightForWidth(AdvancedPopover::contentWidth));
        // The popup is 2 pixels taller than its content in every state.
        EXPECT_EQ(popup->height(), popover->height() + 2) << "the popup follows its content";
    }
}

// The rows come in this order, and the build row shows because a build string is given.
TEST(UiAboutPopover, RowsAndButtons) {
    UiWorld world;
    ShellServices services(world);
    int changelogs = 0;
    auto* about = world.mount(new AboutPopover(services.updater, [&] { ++changelogs; }, {"0.3.11", "42"}));
    EXPECT_EQ(visibleTexts(about),
              (QStringList{"tirko", "Version: 0.3.11", "Build: 42",
                           "A random ID is used to count unique installations. It cannot be linked to you.",
                           "Check for Updates…", "View Changelog…"}));
    // The two buttons are one width, the wider's, centred in the row, and both texts show whole:
    // the view is 280 wide, or as wide as that row needs at this font.
    QPushButton* check = about->checkForUpdatesButton();
    QPushButton* changelog = about->viewChangelogButton();
    EXPECT_EQ(check->width(), changelog->width());
    EXPECT_EQ(check->width(), std::max(check->sizeHint().width(), changelog->sizeHint().width()));
    // Centred within a pixel: the gap on the left equals the gap on the right.
    EXPECT_NEAR(check->x(), about->width() - (changelog->x() + changelog->width()), 1) << "centred";
    EXPECT_GE(about->width(), AboutPopover::contentWidth);
    EXPECT_EQ(testing::ui::clippedTexts(about), QStringList{});
    about->viewChangelogButton()->click();
    EXPECT_EQ(changelogs, 1);

    // With checks off, the user's check answers at once that updates come through the packages.
    bool answered = false;
    // Records whether the finished check was started by the user and reported updates off.
    QObject::connect(&services.updater, &UpdaterManager::checkFinished, [&](const UpdateCheckResult& r, bool user) {
        answered = user && r.kind == UpdateCheckResult::Kind::off;
    });
    about->checkForUpdatesButton()->click();
    // answered is already true after the click, so with checks off the result comes back before
    // the click returns.
    EXPECT_TRUE(answered);

    // No version and no build: the version falls back to 1.0 and no row starts with Build:.
    auto* bare = world.mount(new AboutPopover(services.updater, {}, {std::nullopt, std::nullopt}));
    const QStringList texts = visibleTexts(bare);
    EXPECT_TRUE(texts.contains(QStringLiteral("Version: 1.0")));
    EXPECT_FALSE(texts.filter(QStringLiteral("Build:")).size());
}

// With 0.3.9 as last seen, the sheet lists the newer entries; presentPendingChangelog is called
// here, as below, before the entries are made pending.
TEST(UiWhatsNewSheet, ShowsThePendingEntriesAndGotItRecordsTheVersion) {
    UiWorld world;
    ShellServices services(world);
    auto* host = world.mount(new QWidget, QSize(440, 300));
    services.settings.set(ChangelogManager::lastSeenVersionKey, std::string("0.3.9"));
    presentPendingChangelog(services.changelog, host);
    services.changelog.evaluateAtLaunch();
    WhatsNewSheet* sheet = nullptr;
    ASSERT_TRUE(UiWorld::waitFor([&] { return (sheet = host->window()->findChild<WhatsNewSheet*>()) != nullptr; }));
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
    const QStringList texts = visibleTexts(sheet);
    const QStringList expectedStart{"What's New",
                                    "tirko 0.3.11",
                                    "Login-item fixes",
                                    "v0.3.11 · 2026-09-14",
                                    "•",
                                    "Launching at login before the keyring unlocks no longer needs a relaunch: tirko "
                                    "waits for it, then restores the last session.",
                                    "UX improvements",
                                    "v0.3.10 · 2026-08-06"};
    // Only the start is compared: the title, the first entry's heading, title, version line, a
    // bullet and its text, then the next entry's title and version line.
    EXPECT_EQ(texts.mid(0, expectedStart.size()), expectedStart);
    EXPECT_EQ(texts.last(), QStringLiteral("Got it"));
    // "New icons" must not be listed with this last-seen version.
    EXPECT_FALSE(texts.contains(QStringLiteral("New icons")));
    EXPECT_EQ(sheet->width(), WhatsNewSheet::contentWidth);
    auto* scroll = sheet->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // The scroll area keeps between 180 and 380 pixels tall.
    EXPECT_GE(scroll->height(), 180);
    EXPECT_LE(scroll->height(), 380);
    EXPECT_TRUE(sheet->gotItButton()->isDefault());

    QPointer<WhatsNewSheet> alive(sheet);
    sheet->gotItButton()->click();
    // Got it deletes the sheet, clears pending and stores 0.3.11, the changelog's current version,
    // as last seen.
    EXPECT_TRUE(UiWorld::waitFor([&] { return alive.isNull(); }));
    EXPECT_FALSE(services.changelog.pending());
    EXPECT_EQ(services.settings.stringValue(ChangelogManager::lastSeenVersionKey), "0.3.11");

    // "View Changelog…": every entry, in a new sheet.
    services.changelog.setPending(ChangelogManager::allEntries());
    // Making every entry pending again opens a new sheet through the same presentPendingChangelog
    // call.
    ASSERT_TRUE(UiWorld::waitFor([&] { return (sheet = host->window()->findChild<WhatsNewSheet*>()) != nullptr; }));
    // All 19 entries, each with a version line that starts with v and a digit.
    EXPECT_EQ(sheet->entries().size(), 19u);
    EXPECT_EQ(visibleTexts(sheet).filter(QRegularExpression(QStringLiteral("^v\\d"))).size(), 19);
}

// At twice the scale a 1280 by 800 screen is 640 by 400 points, less than the popover's height: it
// keeps to the room under its button, and its last option scrolls into view and takes a click.
TEST(UiXvfbShellViews, AdvancedAtTwiceTheScaleFitsTheScreenAndScrollsToItsLastOption) {
    // The test reruns itself in an Xvfb child with QT_SCALE_FACTOR=2, so a 1280 by 800 screen
    // measures 640 by 400; the parent only passes on the child's skip reason or exit code.
    if (!testing::ui::inXvfbChild()) {
        qputenv("QT_SCALE_FACTOR", "2");
        const auto run = testing::ui::rerunThisTestUnderXvfb();
        // Unset right after the rerun so the rest of this process keeps scale 1.
        qunsetenv("QT_SCALE_FACTOR");
        if (!run.skipReason.empty())
            GTEST_SKIP() << run.skipReason;
        ASSERT_EQ(run.exitCode, 0) << run.output;
        return;
    }
    UiWorld world;
    ShellServices services(world);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_EQ(screen->geometry().size(), QSize(640, 400));
    const QRect available = screen->availableGeometry();
    // The gear sits in a header at the top of the screen, as in the popover.
    auto* header = world.mount(new QWidget, QSize(440, 40));
    auto* gear = new QPushButton(QStringLiteral("gear"), header);
    // Near the right end of the 440-wide header, the gear sits at the top of a short screen.
    gear->move(380, 8);
    gear->show();
    // The popup takes the focus from its window; given before the window has it, that window's
    // late focus would close the popup.
    ASSERT_TRUE(QTest::qWaitForWindowActive(header));
    auto* popup = new AnchoredPopup(header);
    auto* advanced = new AdvancedPopover(world.manager(), services.updater, services.login);
    popup->setContent(advanced);
    popup->showUnder(gear);
    // Waits for the native window to be exposed, not just visible, so geometry and pictures match
    // what is on screen.
    ASSERT_TRUE(UiWorld::waitFor([&] { return popup->windowHandle() && popup->windowHandle()->isExposed(); }));
    UiWorld::settle();

    const QRect frame = popup->frameGeometry();
    const QRect gearRect(gear->mapToGlobal(QPoint(0, 0)), gear->size());
    EXPECT_TRUE(available.contains(frame)) << "inside the screen's available area";
    // The popup's top is below the gear's bottom: on a short screen it stays under the button and
    // fits the room there instead of opening above.
    EXPECT_GT(frame.top(), gearRect.bottom()) << "under its button, not over it";
    EXPECT_EQ(advanced->width(), AdvancedPopover::contentWidth) << "no narrower for a scroll bar";
    EXPECT_FALSE(testing::ui::saveScreenScreenshot(QStringLiteral("advanced-2x-top")).isEmpty());

    QCheckBox* last = advanced->automaticChecksToggle();
    // Walks up from the last checkbox to the first scroll area holding it and scrolls it into view
    // with no margins.
    for (QWidget* up = last->parentWidget(); up; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(up)) {
            area->ensureWidgetVisible(last, 0, 0);
            break;
        }
    }
    UiWorld::settle();
    const QRect lastRect(last->mapToGlobal(QPoint(0, 0)), last->size());
    EXPECT_TRUE(available.contains(lastRect)) << "\"Automatically check for updates\" is on the screen";
    EXPECT_TRUE(frame.contains(lastRect)) << "and in the popup";
    // widgetAt at its centre shows no other widget lies over the checkbox.
    EXPECT_EQ(QApplication::widgetAt(lastRect.center()), last) << "and nothing covers it";
    EXPECT_FALSE(testing::ui::saveScreenScreenshot(QStringLiteral("advanced-2x-scrolled")).isEmpty());
    ASSERT_TRUE(last->isChecked());
    // Clicks 6 pixels from the left edge at half height, inside the checkbox.
    QTest::mouseClick(last, Qt::LeftButton, {}, QPoint(6, last->height() / 2));
    EXPECT_FALSE(services.updater.automaticallyChecks());
    // A click inside the popup leaves it shown.
    EXPECT_TRUE(popup->isVisible()) << "the click stays in the popup";
}

// Pictures for people to look at: build/ui-screenshots/{advanced,about,whats-new}.png.
TEST(UiXvfbShellViews, AdvancedAboutAndWhatsNewScreenshots) {
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    ShellServices services(world);
    auto& control = world.managerWorld().control;
    // Pending with the kill switch on gives the not-applied state for the first picture.
    control.pending = true;
    world.manager().setKillSwitchEnabled(true);

    auto* advanced = world.mount(new AdvancedPopover(world.manager(), services.updater, services.login));
    UiWorld::settle();
    const QString advancedShot = testing::ui::saveWidgetScreenshot(advanced, QStringLiteral("advanced"));
    // Off, with its two-line status under the two-line note; and the same dark.
    control.pending = false;
    world.manager().setKillSwitchEnabled(false);
    // Two rounds: off in the current palette, then off with the dark palette set; nothing may be
    // clipped in either.
    for (const char* appearance : {"off", "off-dark"}) {
        if (QByteArray(appearance).endsWith("dark"))
            QApplication::setPalette(testing::ui::darkPalette());
        UiWorld::settle();
        EXPECT_EQ(testing::ui::clippedTexts(advanced), QStringList{}) << appearance;
        EXPECT_FALSE(
            testing::ui::saveWidgetScreenshot(advanced, QStringLiteral("advanced-%1").arg(QLatin1String(appearance)))
                .isEmpty());
    }
    // Back to the light palette so the About and What's New pictures are light.
    QApplication::setPalette(testing::ui::lightPalette());
    auto* about = world.mount(new AboutPopover(services.updater, {}, {"0.3.11", "1"}));
    UiWorld::settle();
    EXPECT_EQ(testing::ui::clippedTexts(about), QStringList{});
    const QString aboutShot = testing::ui::saveWidgetScreenshot(about, QStringLiteral("about"));

    auto* host = world.mount(new QWidget, QSize(500, 520));
    presentPendingChangelog(services.changelog, host);
    services.changelog.setPending(ChangelogManager::allEntries());
    WhatsNewSheet* sheet = nullptr;
    ASSERT_TRUE(UiWorld::waitFor([&] {
        sheet = host->window()->findChild<WhatsNewSheet*>();
        return sheet && sheet->isVisible();
    }));
    UiWorld::settle();
    const QString sheetShot = testing::ui::saveWidgetScreenshot(sheet, QStringLiteral("whats-new"));

    // Each picture must exist and be wider than 200 and taller than 100 pixels; the popover and
    // sheet pictures must also match their content widths exactly.
    for (const QString& shot : {advancedShot, aboutShot, sheetShot}) {
        ASSERT_FALSE(shot.isEmpty());
        const QImage image(shot);
        EXPECT_GT(image.width(), 200) << shot.toStdString();
        EXPECT_GT(image.height(), 100) << shot.toStdString();
    }
    EXPECT_EQ(QImage(advancedShot).width(), AdvancedPopover::contentWidth);
    EXPECT_EQ(QImage(sheetShot).width(), WhatsNewSheet::contentWidth);
}

}  // namespace
}  // namespace tirko
