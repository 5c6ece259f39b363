// The status icon and its popover over the real connection manager: when the popover shows, where,
// what closes it and what keeps it open, and the icon's picture as statuses change.

#include "app/menu_bar_manager.hpp"
#include "appcore/notification_bus.hpp"
#include "support/log.hpp"
#include "views/anchored_popup.hpp"

#include "app/app_world.hpp"
#include "kit/ui/ui_world.hpp"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <gtest/gtest.h>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::ArrangedManager;
using testing::FakeStatusItem;
using testing::ManagerWorld;
using testing::ui::UiWorld;

class UiMenuBar : public ::testing::Test {
protected:
    void SetUp() override {
        vpn = &managers.make<ArrangedManager>();
        auto owned = std::make_unique<FakeStatusItem>();
        item = owned.get();
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        item->rect = QRect(screen.right() - 100, screen.top(), 22, 22);
        auto* content = new QLabel(QStringLiteral("content"));
        menuBar = std::make_unique<MenuBarManager>(*vpn, std::move(owned), content, managers.clock);
        UiWorld::settle();
    }
    void TearDown() override { menuBar.reset(); }

    // Advances virtual time in poll-sized steps, letting the main loop run between them.
    void advance(std::chrono::milliseconds total) {
        for (auto done = 0ms; done < total; done += 10ms) {
            managers.clock.advance(10ms);
            UiWorld::settle();
        }
    }

    UiWorld world;
    ManagerWorld managers;
    ArrangedManager* vpn = nullptr;
    FakeStatusItem* item = nullptr;
    std::unique_ptr<MenuBarManager> menuBar;
    log::Capture capture;
};

TEST_F(UiMenuBar, ShowsOnceTheIconReportedTheSamePlaceFiveTimes) {
    menuBar->showPopover();
    UiWorld::settle();
    advance(190ms);
    EXPECT_FALSE(menuBar->isPopoverShown()) << "four readings are not enough";
    advance(20ms);
    ASSERT_TRUE(menuBar->isPopoverShown());
    const QRect shown = menuBar->popover().geometry();
    EXPECT_EQ(menuBar->popover().content()->width(), MenuBarManager::popoverWidth);
    EXPECT_GT(shown.top(), item->rect.bottom()) << "below the icon of a top panel";
}

TEST_F(UiMenuBar, TheShownPopoverFollowsTheIconWhenItMoves) {
    struct Case {
        const char* name;
        bool reopenedAtOnce;
    };
    const QRect home = item->rect;
    for (const auto& c : {Case{"first presentation", false}, Case{"closed and opened again in one turn", true}}) {
        SCOPED_TRACE(c.name);
        item->rect = home;
        item->click();
        if (c.reopenedAtOnce) {
            // The closed presentation's watch is still winding down when the new one starts.
            item->click();
            item->click();
        }
        ASSERT_TRUE(menuBar->isPopoverShown());
        const QRect before = menuBar->popover().geometry();
        item->rect.moveLeft(300);
        advance(MenuBarManager::anchorPoll + 20ms);
        const QRect after = menuBar->popover().geometry();
        EXPECT_NE(after, before);
        EXPECT_LE(std::abs(after.center().x() - item->rect.center().x()), 1) << "centred under the icon again";
        EXPECT_EQ(after.top(), before.top());
        item->click();
        UiWorld::settle();
        ASSERT_FALSE(menuBar->isPopoverShown());
    }
}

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
    EXPECT_FALSE(capture.contains("never settled"));
}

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
    EXPECT_EQ(shown.right(), available.right());
    EXPECT_LE(shown.top() - available.top(), 8);
}

TEST_F(UiMenuBar, DismissDuringTheSettleWaitCancelsTheShow) {
    menuBar->showPopover();
    UiWorld::settle();
    advance(100ms);
    NotificationBus::shared().post(dismissPopoverNotification);
    UiWorld::settle();
    advance(3500ms);
    EXPECT_FALSE(menuBar->isPopoverShown());
    EXPECT_FALSE(capture.contains("never settled"));

    menuBar->togglePopover();
    ASSERT_TRUE(menuBar->isPopoverShown()) << "a click presents at once";
    NotificationBus::shared().post(dismissPopoverNotification);
    UiWorld::settle();
    EXPECT_FALSE(menuBar->isPopoverShown());
}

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
    UiWorld::waitFor([&] { return QGuiApplication::focusWindow() == other->windowHandle(); }, 1000ms);
    UiWorld::settle();
    EXPECT_TRUE(menuBar->isPopoverShown());

    vpn->setMFA(a, "Code again?");  // the same profile: no second reveal
    vpn->setMFA(b, "Code?");
    UiWorld::settle();
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.MenuBar").size(), 2u);
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.MenuBar").back(),
              "MFA code needed by 1 profile(s); revealing the popover");

    vpn->setMFA(a, std::nullopt);
    vpn->setMFA(b, std::nullopt);
    UiWorld::settle();
    EXPECT_EQ(menuBar->popover().behavior(), AnchoredPopup::Behavior::transient);
    vpn->setMFA(a, "Once more");  // cleared before, so it reveals again
    UiWorld::settle();
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.MenuBar").size(), 3u);
}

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

}  // namespace
}  // namespace tirko
