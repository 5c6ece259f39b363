// The popover as a display server shows it, with no tray on the desktop: the fallback anchor, and a
// picture of the screen under the build folder.

#include "app/menu_bar_manager.hpp"
#include "support/log.hpp"
#include "views/anchored_popup.hpp"
#include "views/configuration_view.hpp"

#include "app/app_world.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"

#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::ArrangedManager;
using testing::ManagerWorld;
using testing::ui::UiWorld;

void showAtFallback(ManagerWorld& managers, MenuBarManager& menuBar) {
    menuBar.showPopover();
    UiWorld::settle();
    for (auto waited = 0ms; waited < 3100ms && !menuBar.isPopoverShown(); waited += 50ms) {
        managers.clock.advance(50ms);
        UiWorld::settle();
    }
}

TEST(UiXvfbPopover, WithoutATrayItOpensAtTheTopRight) {
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    log::Capture capture;
    ManagerWorld managers;
    auto& vpn = managers.make<ArrangedManager>();
    auto item = StatusItem::forDesktop();
    ASSERT_NE(dynamic_cast<HiddenStatusItem*>(item.get()), nullptr) << "Xvfb has no tray";
    MenuBarManager menuBar(vpn, std::move(item), new ConfigurationView(vpn, {}), managers.clock);

    showAtFallback(managers, menuBar);
    ASSERT_TRUE(menuBar.isPopoverShown());
    ASSERT_TRUE(capture.contains("Status item never settled into a menu-bar slot (menu bar full?); using the "
                                 "fallback anchor. window=nil screens=[(0.0, 0.0, 1280.0, 800.0)]"));
    ASSERT_TRUE(UiWorld::waitFor([&] { return menuBar.popover().windowHandle()->isExposed(); }));
    UiWorld::settle();

    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = menuBar.popover().frameGeometry();
    EXPECT_EQ(frame.right(), available.right());
    EXPECT_LE(frame.top() - available.top(), 8);

    const QString path = testing::ui::saveScreenScreenshot(QStringLiteral("app-popover-top-right"));
    ASSERT_FALSE(path.isEmpty());
    const QImage screen(path);
    ASSERT_EQ(screen.size(), QSize(1280, 800));
    // The popover's background, not the empty screen's black, fills its place.
    EXPECT_NE(screen.pixelColor(frame.center()), screen.pixelColor(20, 780));

    // The same with profiles, the banner and a connected one, for people to look at.
    menuBar.popover().close();
    auto profiles = testing::numberedProfiles(3);
    vpn.setProfiles(profiles);
    vpn.setSystemImportNotice(2);
    vpn.setStatus(profiles[0].id, ConnectionStatus::connected());
    menuBar.togglePopover();
    ASSERT_TRUE(UiWorld::waitFor([&] { return menuBar.popover().windowHandle()->isExposed(); }));
    UiWorld::settle();
    EXPECT_FALSE(testing::ui::saveScreenScreenshot(QStringLiteral("app-popover-list")).isEmpty());
}

}  // namespace
}  // namespace tirko
