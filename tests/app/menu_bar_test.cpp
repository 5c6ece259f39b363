// The status icon and its popover over the real connection manager: when the popover shows, where,
// what closes it and what keeps it open, and the icon's picture as statuses change.

#include "app/menu_bar_manager.hpp"
#include "appcore/notification_bus.hpp"
#include "support/log.hpp"
#include "views/anchored_popup.hpp"
#include "views/configuration_view.hpp"

#include "app/app_world.hpp"
#include "kit/ui/ui_world.hpp"

#include <QCoreApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::ArrangedManager;
using testing::FakeStatusItem;
using testing::ManagerWorld;
using testing::namedProfile;
using testing::ui::UiWorld;

// Each test runs the real MenuBarManager over an ArrangedManager whose state the test sets, a
// FakeStatusItem the test moves, and the manager's virtual clock, so settle waits and polls run
// only when `advance` moves time.
class UiMenuBar : public ::testing::Test {
protected:
    void SetUp() override {
        // The ManagerWorld owns the connection manager; `vpn` only points at it.
        vpn = &managers.make<ArrangedManager>();
        auto owned = std::make_unique<FakeStatusItem>();
        // The raw pointer is taken before ownership moves into the MenuBarManager, and stays valid
        // only while that manager lives; a test that rebuilds the manager must take it again.
        item = owned.get();
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // A 22×22 icon 100 pixels from the right edge of the screen's top row: on a 1920×1080
        // screen at the origin, x from 1819 to 1840 and y from 0 to 21, as in a top panel.
        item->rect = QRect(screen.right() - 100, screen.top(), 22, 22);
        content = new QLabel(QStringLiteral("content"));
        content->setFixedHeight(120);
        menuBar = std::make_unique<MenuBarManager>(*vpn, std::move(owned), content, managers.clock);
        // Lets the events queued by the construction run before the test begins.
        UiWorld::settle();
    }
    // Ends the manager here, while `capture`, which is declared after it and so destroyed before
    // it, still takes what it logs on the way out.
    void TearDown() override { menuBar.reset(); }

    // Advances virtual time in poll-sized steps, letting the main loop run between them.
    void advance(std::chrono::milliseconds total) {
        // The loop rounds up to whole 10ms steps, so the clock never moves less than `total`;
        // 190ms takes 19 steps, each followed by a settle so timers due in that step fire.
        for (auto done = 0ms; done < total; done += 10ms) {
            managers.clock.advance(10ms);
            UiWorld::settle();
        }
    }

    // The UI world is declared first so it is destroyed last, after every widget the other members
    // hold.
    UiWorld world;
    ManagerWorld managers;
    ArrangedManager* vpn = nullptr;
    FakeStatusItem* item = nullptr;
    QLabel* content = nullptr;
    std::unique_ptr<MenuBarManager> menuBar;
    log::Capture capture;
};

// A requested show waits for five equal readings of the icon's place: after 190ms it has fewer,
// after 210ms it shows.
TEST_F(UiMenuBar, ShowsOnceTheIconReportedTheSamePlaceFiveTimes) {
    menuBar->showPopover();
    UiWorld::settle();
    advance(190ms);
    EXPECT_FALSE(menuBar->isPopoverShown()) << "four readings are not enough";
    advance(20ms);
    ASSERT_TRUE(menuBar->isPopoverShown());
    const QRect shown = menuBar->popover().geometry();
    EXPECT_EQ(menuBar->popover().content()->width(), MenuBarManager::popoverWidth);
    // The icon's bottom row is 21, so a popover hung from a top panel starts below it.
    EXPECT_GT(shown.top(), item->rect.bottom()) << "below the icon of a top panel";
}

TEST_F(UiMenuBar, TheShownPopoverFollowsTheIconWhenItMoves) {
    struct Case {
        const char* name;
        bool reopenedAtOnce;
    };
    const QRect home = item->rect;
    // The second case closes and reopens within one turn, with no settle between, so a watch from
    // the closed presentation may still be running when the new one starts.
    for (const auto& c : {Case{"first presentation", false}, Case{"closed and opened again in one turn", true}}) {
        SCOPED_TRACE(c.name);
        // Puts the icon back where the fixture set it, since the previous case moved it.
        item->rect = home;
        item->click();
        if (c.reopenedAtOnce) {
            // The closed presentation's watch is still winding down when the new one starts.
            item->click();
            item->click();
        }
        // A click shows the popover at once, with no settle wait and no advance needed.
        ASSERT_TRUE(menuBar->isPopoverShown());
        const QRect before = menuBar->popover().geometry();
        item->rect.moveLeft(300);
        // One poll interval plus a margin, so the watch reads the moved icon at least once.
        advance(MenuBarManager::anchorPoll + 20ms);
        const QRect after = menuBar->popover().geometry();
        EXPECT_NE(after, before);
        EXPECT_LE(std::abs(after.center().x() - item->rect.center().x()), 1) << "centred under the icon again";
        // Only the x position changes, so the vertical place holds.
        EXPECT_EQ(after.top(), before.top());
        item->click();
        UiWorld::settle();
        ASSERT_FALSE(menuBar->isPopoverShown());
    }
}

// Timeline: equal readings from 0 to 120ms; the move restarts the count; at 220ms the icon reads
// empty for 50ms, which also restarts it; from 270ms another 150ms is too little, and 250ms is
// enough, like the 210ms of the first test.
TEST_F(UiMenuBar, AMoveRestartsTheCountAndAnEmptyReadingToo) {
    menuBar->showPopover();
    UiWorld::settle();
    advance(120ms);
    item->rect.translate(-30, 0);
    advance(100ms);
    item->visible = false;
    advance(50ms);
    item->visible = true;
    advance(150ms);
    EXPECT_FALSE(menuBar->isPopoverShown());
    advance(100ms);
    EXPECT_TRUE(menuBar->isPopoverShown());
    // All of it takes 520ms, far short of the 3s fallback, so no "never settled" line is logged.
    EXPECT_FALSE(capture.contains("never settled"));
}

// An invisible icon never gives a reading, so the popover shows only when the three-second
// fallback fires: not at 2900ms, but by 3100ms.
TEST_F(UiMenuBar, AnIconWithoutAPlaceFallsBackAfterThreeSecondsAtTheTopRight) {
    item->visible = false;
    menuBar->showPopover();
    UiWorld::settle();
    advance(2900ms);
    EXPECT_FALSE(menuBar->isPopoverShown());
    advance(200ms);
    ASSERT_TRUE(menuBar->isPopoverShown());
    const auto lines = capture.texts("com.quenbrook.tirko.MenuBar");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Status item never settled into a menu-bar slot (menu bar full?); using the "
                                     "fallback anchor. window=nil screens=[("))
        << lines[0];
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect shown = menuBar->popover().geometry();
    // The fallback anchor puts the popover flush with the right edge of the available area and
    // within 8 pixels of its top.
    EXPECT_EQ(shown.right(), available.right());
    EXPECT_LE(shown.top() - available.top(), 8);
}

// With `tellsPlace` false no place is awaited, so the popover opens at the fallback at once; which
// line is logged depends only on whether the item is visible.
TEST_F(UiMenuBar, WithoutATrayOrItsPlaceThePopoverOpensAtOnceAndSaysSoOnce) {
    const struct {
        const char* what;
        bool visible;
        const char* line;
    } cases[] = {
        {"no tray", false, "No tray on this desktop; the popover opens at the fallback anchor. window=nil screens=[("},
        {"a tray that tells no places", true,
         "The tray does not tell where the status icon is; the popover opens at the fallback anchor. window=nil "
         "screens=[("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Ends the previous manager before the capture is cleared, so nothing it logs on its way
        // out counts against this case.
        menuBar.reset();
        capture.clear();
        auto owned = std::make_unique<FakeStatusItem>();
        item = owned.get();
        item->visible = c.visible;
        // Both cases set `tellsPlace` false; only `visible` tells them apart.
        item->tellsPlace = false;
        menuBar = std::make_unique<MenuBarManager>(*vpn, std::move(owned), new QLabel(QStringLiteral("content")),
                                                   managers.clock);
        // Two shows, yet the assertion below expects one line: the manager says it once for its
        // lifetime.
        for (int show = 0; show < 2; ++show) {
            menuBar->showPopover();
            UiWorld::settle();
            ASSERT_TRUE(menuBar->isPopoverShown()) << "no settle wait for a place that never comes";
            menuBar->popover().close();
        }
        std::vector<log::Line> lines;
        for (const auto& line : capture.lines())
            if (line.logger == "com.quenbrook.tirko.MenuBar")
                lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u) << "once per run";
        EXPECT_EQ(lines[0].level, spdlog::level::info);
        EXPECT_TRUE(lines[0].text.starts_with(c.line)) << lines[0].text;
    }
}

// The popover hangs from the anchor's edge with a 5-pixel gap: from a top-panel icon at rows 0 to
// 21 its top is row 26, and above a bottom-panel anchor its bottom is 5 rows above the anchor's
// top; a height change keeps that edge fixed.
TEST_F(UiMenuBar, ThePopoverHangsFromItsAnchorsEdgeWhenItsHeightChanges) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const struct {
        const char* what;
        QRect icon;  // empty: the tray doesn't tell, the click's pointer anchors
        QPoint pointer;
        ScreenEdge edge;
    } cases[] = {
        {"icon in a bottom panel", QRect(screen.center().x() - 11, screen.bottom() - 21, 22, 22), {}, ScreenEdge::bottom},
        {"icon in a top panel", QRect(screen.center().x() - 11, screen.top(), 22, 22), {}, ScreenEdge::top},
        {"pointer in a bottom panel", {}, QPoint(screen.center().x(), screen.bottom() - 10), ScreenEdge::bottom},
        {"pointer in a top panel", {}, QPoint(screen.center().x(), screen.top() + 10), ScreenEdge::top},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        item->rect = c.icon;
        // An empty icon rect stands for a tray that doesn't tell, and then the click's pointer is
        // the anchor.
        item->tellsPlace = !c.icon.isEmpty();
        // Resets the height that the previous case raised to 380.
        content->setFixedHeight(120);
        item->click(c.pointer);
        UiWorld::settle();
        ASSERT_TRUE(menuBar->isPopoverShown());
        // A pointer anchor is a 1×1 rect at the click's point.
        const QRect anchor = c.icon.isEmpty() ? QRect(c.pointer, QSize(1, 1)) : c.icon;
        auto hangs = [&](const QRect& shown) {
            if (c.edge == ScreenEdge::bottom)
                EXPECT_EQ(shown.bottom(), anchor.top() - 5) << "just above the anchor";
            else
                EXPECT_EQ(shown.top(), anchor.bottom() + 5) << "just below the anchor";
            EXPECT_LE(std::abs(shown.center().x() - anchor.center().x()), 1);
            EXPECT_TRUE(available.contains(shown));
        };
        const QRect before = menuBar->popover().geometry();
        hangs(before);
        content->setFixedHeight(380);  // the onboarding gives way to a taller list
        UiWorld::settle();
        const QRect after = menuBar->popover().geometry();
        // The content grows from 120 to 380, and the popover grows by the same 260.
        EXPECT_EQ(after.height(), before.height() + 260);
        hangs(after);
        // A second click with the same pointer toggles the shown popover closed.
        item->click(c.pointer);
        UiWorld::settle();
        ASSERT_FALSE(menuBar->isPopoverShown());
    }
}

// A dismiss posted during the wait cancels the pending show: even past the 3s fallback nothing
// shows and nothing is logged.
TEST_F(UiMenuBar, DismissDuringTheSettleWaitCancelsTheShow) {
    menuBar->showPopover();
    UiWorld::settle();
    advance(100ms);
    NotificationBus::shared().post(dismissPopoverNotification);
    UiWorld::settle();
    advance(3500ms);
    EXPECT_FALSE(menuBar->isPopoverShown());
    EXPECT_FALSE(capture.contains("never settled"));

    // `togglePopover` presents at once, and the same notification then closes an open popover.
    menuBar->togglePopover();
    ASSERT_TRUE(menuBar->isPopoverShown()) << "a click presents at once";
    NotificationBus::shared().post(dismissPopoverNotification);
    UiWorld::settle();
    EXPECT_FALSE(menuBar->isPopoverShown());
}

// Clicks toggle at once; a second `showPopover` restarts the wait, so 150ms after it nothing shows
// and 210ms after it the popover does.
TEST_F(UiMenuBar, ClickTogglesAndANewShowReplacesAPendingOne) {
    item->click();
    EXPECT_TRUE(menuBar->isPopoverShown());
    item->click();
    EXPECT_FALSE(menuBar->isPopoverShown());
    menuBar->showPopover();
    UiWorld::settle();
    advance(100ms);
    menuBar->showPopover();  // starts the wait over
    UiWorld::settle();
    advance(150ms);
    EXPECT_FALSE(menuBar->isPopoverShown());
    advance(60ms);
    EXPECT_TRUE(menuBar->isPopoverShown());
}

// A prompt for a profile pins the popover and starts a show through the settle wait; each profile
// reveals once until its prompt is cleared.
TEST_F(UiMenuBar, ASecondFactorPromptRevealsAndPinsThePopoverOncePerProfile) {
    const UUID a = UUID::random();
    const UUID b = UUID::random();
    vpn->setMFA(a, "Code?");
    UiWorld::settle();
    EXPECT_EQ(menuBar->popover().behavior(), AnchoredPopup::Behavior::applicationDefined);
    EXPECT_TRUE(menuBar->isShowPending());
    advance(250ms);
    ASSERT_TRUE(menuBar->isPopoverShown());
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.MenuBar"),
              std::vector<std::string>{"MFA code needed by 1 profile(s); revealing the popover"});

    // Focus leaving for another application does not close a pinned popover.
    auto* other = world.mount(new QLabel(QStringLiteral("elsewhere")));
    other->activateWindow();
    // Waits in real time, up to one second, for the other window to take focus before checking the
    // popover.
    UiWorld::waitFor([&] { return QGuiApplication::focusWindow() == other->windowHandle(); }, 1000ms);
    UiWorld::settle();
    EXPECT_TRUE(menuBar->isPopoverShown());

    // A new prompt for profile a, whose prompt is still set, logs nothing; only b's first prompt
    // adds the second line.
    vpn->setMFA(a, "Code again?");  // the same profile: no second reveal
    vpn->setMFA(b, "Code?");
    UiWorld::settle();
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.MenuBar").size(), 2u);
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.MenuBar").back(),
              "MFA code needed by 1 profile(s); revealing the popover");

    vpn->setMFA(a, std::nullopt);
    vpn->setMFA(b, std::nullopt);
    UiWorld::settle();
    // With no prompt left the popover is transient again, closing as it normally would.
    EXPECT_EQ(menuBar->popover().behavior(), AnchoredPopup::Behavior::transient);
    vpn->setMFA(a, "Once more");  // cleared before, so it reveals again
    UiWorld::settle();
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.MenuBar").size(), 3u);
}

// The session's counters are fetched only while the popover shows, once at once when it opens and
// then on each tick.
TEST_F(UiMenuBar, ASessionsCountsWaitWhileThePopoverIsHiddenAndComeTheMomentItShows) {
    const VPNProfile profile = namedProfile("Work");
    auto& live = managers.control.live(profile.id);
    live.report = AppliedRoutesReport{};
    // The test expects the second of these counters, 200, back as `bytesReceived`.
    live.stats = UnifiedIPC::TrafficCounters{100, 200};
    vpn->setProfiles({profile});
    vpn->ensureBackend(profile.id);
    UiWorld::settle();
    managers.control.publish(profile.id, ConnectionStatus::connected());
    UiWorld::settle();
    // The first applied-routes report is fetched within 50ms of the connected status.
    advance(50ms);  // the first report starts the session monitor
    ASSERT_EQ(live.reportFetchTimes.size(), 1u);

    EXPECT_FALSE(vpn->statisticsShown()) << "a popover not yet shown shows no counts";
    advance(4s);
    // Four seconds with the popover hidden fetch no counts at all.
    EXPECT_EQ(live.statsFetches, 0);

    item->click();
    ASSERT_TRUE(menuBar->isPopoverShown());
    UiWorld::settle();
    EXPECT_TRUE(vpn->statisticsShown());
    EXPECT_EQ(live.statsFetches, 1) << "the counts at once, not at the next tick";
    EXPECT_EQ(vpn->sessionStats().at(profile.id).bytesReceived, 200u);
    advance(2s);
    // A tick within the next 2s fetches once more.
    EXPECT_EQ(live.statsFetches, 2);

    item->click();
    UiWorld::settle();
    ASSERT_FALSE(menuBar->isPopoverShown());
    EXPECT_FALSE(vpn->statisticsShown());
    advance(4s);
    // Once it closes, four seconds bring no further fetch.
    EXPECT_EQ(live.statsFetches, 2);
}

// Two connected profiles give the connected icon with a count of 2, and every change sets a fresh
// picture on the item.
TEST_F(UiMenuBar, TheIconFollowsTheStatuses) {
    const UUID a = UUID::random();
    const UUID b = UUID::random();
    EXPECT_EQ(menuBar->iconChoice().name, "disconnected");
    const int before = item->iconSets;
    vpn->setStatus(a, ConnectionStatus::connected());
    vpn->setStatus(b, ConnectionStatus::connected());
    UiWorld::settle();
    EXPECT_EQ(menuBar->iconChoice(), (StatusIconChoice{TrayState::connected, "connected", 2}));
    EXPECT_GT(item->iconSets, before);
    EXPECT_FALSE(item->lastIcon.isNull());
}

// The application ends with its popover up and the pointer in it, Quit after Quit: the manager ends
// the popover while both are whole (the list lets go of its hold, the counts stop) and hears
// nothing of its end afterwards, when it is no popover any more.
TEST(UiMenuBarEnd, EndingWithThePopoverShownEndsItWhole) {
    // Repeats three times with a fresh status item, view and manager each round, over one
    // connection manager with 18 profiles for a long list.
    UiWorld world;
    ManagerWorld managers;
    auto& vpn = managers.make<ArrangedManager>();
    vpn.setProfiles(testing::numberedProfiles(18));
    for (int quit = 0; quit < 3; ++quit) {
        SCOPED_TRACE(quit);
        auto item = std::make_unique<FakeStatusItem>();
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        item->rect = QRect(screen.right() - 120, screen.bottom() - 24, 22, 22);
        // The QPointer turns null when the view is deleted, which shows whether it ended with the
        // popover.
        QPointer<ConfigurationView> view = new ConfigurationView(vpn, {});
        auto menuBar = std::make_unique<MenuBarManager>(vpn, std::move(item), view, managers.clock);
        menuBar->togglePopover();
        UiWorld::settle();
        ASSERT_TRUE(menuBar->isPopoverShown());
        ASSERT_TRUE(vpn.statisticsShown());
        const QPointF inside(20, 20);
        // Sends an enter event so the pointer counts as inside the popover when the manager ends.
        QEnterEvent enter(inside, inside, menuBar->popover().mapToGlobal(inside));
        QCoreApplication::sendEvent(&menuBar->popover(), &enter);

        menuBar.reset();
        EXPECT_FALSE(view) << "the popover's content outlived it";
        EXPECT_FALSE(vpn.statisticsShown()) << "counts are fetched for a popover that is gone";
        // Runs whatever the ending queued before the next round builds another manager.
        UiWorld::settle();
    }
}

// The item the desktop's tray shows, as Qt reports clicks on it.
TEST(UiTrayStatusItem, ShowsOnlyWithItsPictureAndADoubleClickIsOneClick) {
    UiWorld world;
    // Static because the handler lambda captures nothing, as a plain function pointer for
    // `qInstallMessageHandler` must; it is cleared since it outlives a single run of the test.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg)
            warnings << text;
    });
    TrayStatusItem item;
    // The item stays hidden until a picture is set; showing it earlier makes Qt warn "No Icon
    // set".
    EXPECT_FALSE(item.trayIcon()->isVisible()) << "not before it has a picture";
    item.setIcon(QIcon(QPixmap::fromImage(statusIconImage({TrayState::disconnected, "disconnected", 0}, PanelTone::light))),
                 QStringLiteral("VPN"));
    EXPECT_TRUE(item.trayIcon()->isVisible());
    // Restores the previous handler before the checks, so later output is handled as before.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.filter(QStringLiteral("No Icon set")).isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();

    using Reason = QSystemTrayIcon::ActivationReason;
    const struct {
        const char* what;
        std::vector<Reason> reasons;
        int clicks;
    } cases[] = {
        {"one click", {QSystemTrayIcon::Trigger}, 1},
        {"a double-click: its first click, then the double-click", {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick}, 1},
        {"two clicks apart", {QSystemTrayIcon::Trigger, QSystemTrayIcon::Trigger}, 2},
        {"the context button", {QSystemTrayIcon::Context}, 0},
        {"the middle button", {QSystemTrayIcon::MiddleClick}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int clicks = 0;
        // One connection per case, dropped after it, so clicks never carry over into the next
        // case.
        auto counting = QObject::connect(&item, &StatusItem::activated, [&] { ++clicks; });
        // Emits the tray icon's own signal, as Qt does when the desktop reports an activation.
        for (Reason reason : c.reasons)
            emit item.trayIcon()->activated(reason);
        QObject::disconnect(counting);
        EXPECT_EQ(clicks, c.clicks);
    }
    // The activation point is the pointer's position at the click.
    EXPECT_EQ(item.activationPoint(), QCursor::pos()) << "the pointer at the click";
}

}  // namespace
}  // namespace tirko
