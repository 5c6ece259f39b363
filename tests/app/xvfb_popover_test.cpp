// The popover as a display server shows it, with no tray on the desktop: the fallback anchor, and a
// picture of the screen under the build folder.

#include "app/menu_bar_manager.hpp"
#include "support/log.hpp"
#include "views/anchored_popup.hpp"
#include "views/card_rules.hpp"
#include "views/configuration_view.hpp"
#include "views/profile_card.hpp"
#include "views/profile_list_view.hpp"
#include "views/problem_banner.hpp"
#include "views/routes_section.hpp"
#include "views/style.hpp"
#include "views/whats_new_sheet.hpp"
#include "shell/changelog.hpp"

#include "app/app_world.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_app.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWindow>

#include <QCursor>
#include <QPointer>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QtGui/qguiapplication_platform.h>
#include <QtTest/QTest>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::ArrangedManager;
using testing::ManagerWorld;
using testing::ui::UiWorld;

void useDarkPalette() { QApplication::setPalette(testing::ui::darkPalette()); }

// The names in the window's _NET_WM_STATE, as a window manager reads them.
QStringList netWmStates(QWidget* window) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return {};
    xcb_connection_t* c = x11->connection();
    auto intern = [c](const char* name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr), &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    };
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c,
                               xcb_get_property(c, 0, xcb_window_t(window->winId()), intern("_NET_WM_STATE"),
                                                XCB_ATOM_ATOM, 0, 64),
                               nullptr),
        &std::free);
    QStringList names;
    if (!reply || reply->format != 32)
        return names;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i) {
        std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> name(
            xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atoms[i]), nullptr), &std::free);
        if (name)
            names << QString::fromLatin1(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
    }
    return names;
}

void waitShown(MenuBarManager& menuBar) {
    ASSERT_TRUE(UiWorld::waitFor([&] { return menuBar.popover().windowHandle()->isExposed(); }));
    UiWorld::settle();
    QTest::qWait(200);  // the first paint
}

// The lightness of the text drawn in a label (its darkest or lightest pixel, whichever stands out
// from the label's background) against that background.
int textContrast(const QImage& screen, QWidget* label, int factor) {
    const QRect r(label->mapToGlobal(QPoint(0, 0)) * factor, label->size() * factor);
    const int background = screen.pixelColor(r.topLeft()).lightness();
    int most = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            most = std::max(most, std::abs(screen.pixelColor(x, y).lightness() - background));
    return most;
}

// A status icon in a panel along the bottom of the screen, near its right end.
std::unique_ptr<testing::FakeStatusItem> iconInABottomPanel() {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    auto item = std::make_unique<testing::FakeStatusItem>();
    item->rect = QRect(screen.right() - 120, screen.bottom() - 24, 22, 22);
    return item;
}

// Profiles (twenty unless given) in the popover, opened by the toggle over a bottom panel and shown.
struct ProfilesOverABottomPanel {
    explicit ProfilesOverABottomPanel(std::vector<VPNProfile> profiles = testing::numberedProfiles(20)) {
        vpn.setProfiles(std::move(profiles));
        view = new ConfigurationView(vpn, {});
        auto owned = iconInABottomPanel();
        item = owned.get();
        menuBar.emplace(vpn, std::move(owned), view, managers.clock);
        menuBar->togglePopover();
        waitShown(*menuBar);
    }

    UiWorld world;
    ManagerWorld managers;
    ArrangedManager& vpn = managers.make<ArrangedManager>();
    ConfigurationView* view = nullptr;
    testing::FakeStatusItem* item = nullptr;
    std::optional<MenuBarManager> menuBar;
};

// The scale factor a test body runs at under Xvfb (1 unless rerunAtEachScale() set another); 0 in
// the parent process, which runs none.
int scaleOfThisRun() {
    if (!testing::ui::inXvfbChild())
        return 0;
    const char* scale = std::getenv("TIRKO_TEST_SCALE");
    return scale ? std::atoi(scale) : 1;
}

// Runs the current test under Xvfb at 1x and at 2x (QT_SCALE_FACTOR) and reports each run; why
// it could not run, when it could not.
std::optional<std::string> rerunAtEachScale() {
    for (const char* factor : {"1", "2"}) {
        SCOPED_TRACE(factor);
        qputenv("TIRKO_TEST_SCALE", factor);
        qputenv("QT_SCALE_FACTOR", factor);
        const auto run = testing::ui::rerunThisTestUnderXvfb();
        qunsetenv("QT_SCALE_FACTOR");
        qunsetenv("TIRKO_TEST_SCALE");
        if (!run.skipReason.empty())
            return run.skipReason;
        EXPECT_EQ(run.exitCode, 0) << run.output;
    }
    return std::nullopt;
}

// In the parent: runs the test at each scale and ends it there; in the child: `factor` is the scale.
#define TIRKO_UNDER_XVFB_AT_EACH_SCALE(factor)             \
    const int factor = scaleOfThisRun();                   \
    if (factor == 0) {                                     \
        if (const auto skip = rerunAtEachScale())          \
            GTEST_SKIP() << *skip;                         \
        return;                                            \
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

    menuBar.showPopover();
    UiWorld::settle();
    ASSERT_TRUE(menuBar.isPopoverShown()) << "at once: there is no tray to wait for";
    EXPECT_TRUE(capture.contains("No tray on this desktop; the popover opens at the fallback anchor. window=nil "
                                 "screens=[(0.0, 0.0, 1280.0, 800.0)]"));
    EXPECT_FALSE(capture.contains("never settled"));
    ASSERT_TRUE(UiWorld::waitFor([&] { return menuBar.popover().windowHandle()->isExposed(); }));
    UiWorld::settle();

    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = menuBar.popover().frameGeometry();
    EXPECT_EQ(frame.right(), available.right());
    EXPECT_LE(frame.top() - available.top(), 8);

    // No task-bar button or pager entry for it, nor for a popup opened from one of its buttons.
    auto* view = qobject_cast<ConfigurationView*>(menuBar.popover().content());
    auto* popup = new AnchoredPopup(&menuBar.popover());
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setContent(new QLabel(QStringLiteral("Advanced")));
    popup->showUnder(view->advancedButton());
    ASSERT_TRUE(UiWorld::waitFor([&] { return popup->windowHandle()->isExposed(); }));
    for (QWidget* window : {static_cast<QWidget*>(&menuBar.popover()), static_cast<QWidget*>(popup)}) {
        const QStringList states = netWmStates(window);
        EXPECT_TRUE(states.contains(QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR"))) << states.join(' ').toStdString();
        EXPECT_TRUE(states.contains(QStringLiteral("_NET_WM_STATE_SKIP_PAGER"))) << states.join(' ').toStdString();
    }
    popup->close();
    UiWorld::settle();
    QTest::qWait(200);
    ASSERT_TRUE(menuBar.isPopoverShown()) << "closing its popup leaves the popover up";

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
    waitShown(menuBar);
    EXPECT_FALSE(testing::ui::saveScreenScreenshot(QStringLiteral("app-popover-list")).isEmpty());
    EXPECT_EQ(menuBar.popover().frameGeometry().top(), frame.top()) << "under the same anchor, taller";
}

// A panel at the bottom with the icon in it, at 1x and at 2x on a screen of 1280 by 800 pixels (640
// by 400 points): the popover hangs above the icon through the change from the onboarding to the
// list, and at 2x the list gives up what doesn't fit. Light and dark pictures.
TEST(UiXvfbPopover, OverABottomPanelItHangsAboveTheIconAndFitsTheScreen) {
    TIRKO_UNDER_XVFB_AT_EACH_SCALE(factor);
    UiWorld world;
    ManagerWorld managers;
    auto& vpn = managers.make<ArrangedManager>();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ASSERT_EQ(screen.size(), QSize(1280, 800) / factor);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();

    // The desktop's theme as the application starts in it, and a change of it while it runs: the
    // cards' action buttons then look as in a start in the new theme.
    const QPalette light = QApplication::palette();
    std::map<bool, std::vector<QString>> startedFaces;
    for (const char* appearance : {"light", "dark", "switched-to-dark", "switched-to-light"}) {
        SCOPED_TRACE(appearance);
        const bool switched = QByteArray(appearance).startsWith("switched");
        const bool dark = QByteArray(appearance).endsWith("dark");
        if (dark != switched)
            useDarkPalette();
        else
            QApplication::setPalette(light);
        vpn.setProfiles({});
        auto owned = iconInABottomPanel();
        testing::FakeStatusItem* item = owned.get();
        auto* view = new ConfigurationView(vpn, {});
        MenuBarManager menuBar(vpn, std::move(owned), view, managers.clock);
        item->click();
        waitShown(menuBar);
        const QString name = QStringLiteral("app-popover-bottom-panel-%1x-%2").arg(factor).arg(QLatin1String(appearance));
        EXPECT_FALSE(testing::ui::saveScreenScreenshot(name + QStringLiteral("-onboarding")).isEmpty());
        {
            // At 2x the onboarding is taller than the room: its steps scroll, its buttons stay.
            const QRect frame = menuBar.popover().frameGeometry();
            EXPECT_EQ(frame.bottom(), item->rect.top() - 5) << "the onboarding hangs just above the icon";
            EXPECT_TRUE(available.contains(frame)) << "inside the screen's available area";
            QPushButton* add = view->profileList()->addConnectionButton();
            const QRect addRect(add->mapToGlobal(QPoint(0, 0)), add->size());
            EXPECT_TRUE(frame.contains(addRect)) << "the onboarding's \"Add Connection\" is on the screen";
            EXPECT_EQ(QApplication::widgetAt(addRect.center()), add) << "and nothing covers it";
            auto* steps = view->profileList()->onboarding()->findChild<QScrollArea*>();
            ASSERT_NE(steps, nullptr);
            QLabel* last = testing::ui::findByText<QLabel>(
                steps, QStringLiteral("Has a friend already set up tirko? Ask them to share the connection with you, "
                                      "then use \"Import from URL…\" below."));
            ASSERT_NE(last, nullptr);
            steps->ensureWidgetVisible(last, 0, 0);
            UiWorld::settle();
            const QRect lastRect(last->mapToGlobal(QPoint(0, 0)), last->size());
            EXPECT_TRUE(QRect(steps->viewport()->mapToGlobal(QPoint(0, 0)), steps->viewport()->size()).contains(lastRect))
                << "the last step can be scrolled to";
            EXPECT_TRUE(frame.contains(lastRect));
            steps->verticalScrollBar()->setValue(0);
            QTest::mouseClick(add, Qt::LeftButton);
            UiWorld::settle();
            ASSERT_EQ(vpn.profiles().size(), 1u) << "a click on it adds a connection";
            EXPECT_EQ(vpn.profiles()[0].name, "New Connection");
        }

        if (switched && dark)
            useDarkPalette();
        else if (switched)
            QApplication::setPalette(light);
        // The first profiles arrive while it is up: the list takes the onboarding's place.
        auto profiles = testing::numberedProfiles(12);
        vpn.setProfiles(profiles);
        vpn.setStatus(profiles[0].id, ConnectionStatus::connected());
        UiWorld::settle();
        QTest::qWait(200);
        const QRect frame = menuBar.popover().frameGeometry();
        EXPECT_EQ(frame.bottom(), item->rect.top() - 5) << "just above the icon";
        EXPECT_TRUE(available.contains(frame)) << "inside the screen's available area";
        QPushButton* add = view->addConnectionButton();
        const QRect addRect(add->mapToGlobal(QPoint(0, 0)), add->size());
        EXPECT_TRUE(frame.contains(addRect)) << "\"Add Connection\" is on the screen";
        EXPECT_GT(view->profileList()->list()->height(), 0);
        const QString path = testing::ui::saveScreenScreenshot(name + QStringLiteral("-list"));
        ASSERT_FALSE(path.isEmpty());
        const QImage shot(path);
        // The header's summary and the toolbar's button read in either appearance, and the button
        // is of the appearance's kind (no white face on a dark popover).
        QWidget* summary = view->findChild<QWidget*>(QStringLiteral("summary"));
        ASSERT_NE(summary, nullptr);
        EXPECT_GE(textContrast(shot, summary, factor), 90) << "summary";
        EXPECT_GE(textContrast(shot, add, factor), 90) << "Add Connection";
        const int face = shot.pixelColor((addRect.left() + 8) * factor, addRect.center().y() * factor).lightness();
        EXPECT_EQ(face < 128, dark) << "the button's face, lightness " << face;
        std::vector<QString> faces;
        for (const VPNProfile& profile : profiles) {
            QPushButton* action = view->profileList()->card(profile.id)->connectButton();
            const QPoint at(3, action->height() / 2);
            if (!action->visibleRegion().contains(at))
                continue;
            faces.push_back(action->text() + QLatin1Char(' ') +
                            shot.pixelColor(action->mapToGlobal(at) * factor).name(QColor::HexArgb));
        }
        EXPECT_GE(faces.size(), 3u);
        if (switched) {
            EXPECT_EQ(faces, startedFaces[dark]) << "the action buttons' faces, as after a start in the theme";
        } else {
            startedFaces[dark] = faces;
        }
        menuBar.popover().close();
        UiWorld::settle();
        vpn.setProfiles({});
    }
}

// The screen with a cross where the pointer is, for people to look at.
void saveScreenWithPointer(const QString& name) {
    const QString path = testing::ui::saveScreenScreenshot(name);
    ASSERT_FALSE(path.isEmpty());
    QImage shot(path);
    QPainter painter(&shot);
    painter.setPen(QPen(Qt::red, 2));
    const QPoint at = QCursor::pos();
    painter.drawLine(at - QPoint(10, 0), at + QPoint(10, 0));
    painter.drawLine(at - QPoint(0, 10), at + QPoint(0, 10));
    painter.end();
    ASSERT_TRUE(shot.save(path, "PNG"));
}

// Moves the X server's pointer (at 1x).
void movePointer(QPoint at) {
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"),
                                {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())}),
              0);
}

// The card the widget under the pointer belongs to; none when it is outside every card.
ProfileCard* cardUnderPointer() {
    for (QWidget* w = QApplication::widgetAt(QCursor::pos()); w; w = w->parentWidget()) {
        if (auto* card = qobject_cast<ProfileCard*>(w))
            return card;
    }
    return nullptr;
}

// Whether the widget under the pointer is `widget` or inside it.
bool underPointer(QWidget* widget) {
    QWidget* under = QApplication::widgetAt(QCursor::pos());
    return under && (under == widget || widget->isAncestorOf(under));
}

// What the list shows of `widget`: its rectangle on the screen, cut to the list's viewport.
QRect shownPart(QWidget* widget, QScrollArea* list) {
    const QRect viewport(list->viewport()->mapToGlobal(QPoint(0, 0)), list->viewport()->size());
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()) & viewport;
}

// Profiles with a server, a user name and a password: Connect connects them.
std::vector<VPNProfile> completeProfiles(int count) {
    auto profiles = testing::numberedProfiles(count);
    for (VPNProfile& profile : profiles) {
        profile.config.sslVPN()->host = "vpn.example.com";
        profile.config.sslVPN()->username = "ann";
        profile.config.sslVPN()->password = "pw";
    }
    return profiles;
}

AppliedRoutesReport serverRoutes() {
    AppliedRoutesReport routes;
    routes.source = AppliedRoutesReport::Source::server;
    routes.routes = {"10.0.0.0/8", "172.16.0.0/12"};
    routes.dnsSuffixes = {"corp"};
    return routes;
}

// Connected, with its routes shown; or disconnected, without them.
void setConnected(ArrangedManager& vpn, const UUID& id, bool connected) {
    vpn.setStatus(id, connected ? ConnectionStatus::connected() : ConnectionStatus::disconnected());
    if (connected)
        vpn.setAppliedRoutes(id, serverRoutes());
}

// The connection's answer to a click on the card's Connect or Disconnect, as it arrives a moment
// later (after the manager's own first steps of a connect, which take the old routes away).
void answerTheCardsButton(ArrangedManager& vpn, ProfileCard* card) {
    const UUID id = card->state().profile().id;
    auto connected = std::make_shared<bool>(profileStatus(vpn, id).kind() == ConnectionStatus::Case::connected);
    QObject::connect(card->connectButton(), &QPushButton::clicked, &vpn, [&vpn, id, connected] {
        *connected = !*connected;
        QTimer::singleShot(100, &vpn, [&vpn, id, now = *connected] { setConnected(vpn, id, now); });
    });
}

// Lets a change reach the screen.
void painted() {
    UiWorld::settle();
    QTest::qWait(300);
    UiWorld::settle();
}

// Over a bottom panel the popover hangs above its icon, so a change of its height moves every row
// above the change. A click that changes the lower card (Disconnect takes its routes away, Connect
// brings them) leaves the pointer on that card: the popover keeps its size while the pointer is
// in it, and takes its new one when the pointer leaves, still hanging above the icon.
TEST(UiXvfbPopover, OverABottomPanelTheRowClickedStaysUnderThePointer) {
    TIRKO_UI_UNDER_XVFB();
    const auto profiles = completeProfiles(2);
    ProfilesOverABottomPanel popover(profiles);
    ArrangedManager& vpn = popover.vpn;
    MenuBarManager& menuBar = *popover.menuBar;
    ConfigurationView* view = popover.view;
    for (const VPNProfile& profile : profiles)
        setConnected(vpn, profile.id, true);
    painted();
    ProfileCard* upper = view->profileList()->card(profiles[0].id);
    ProfileCard* lower = view->profileList()->card(profiles[1].id);
    ASSERT_TRUE(upper && lower);
    ASSERT_EQ(lower->connectButton()->text(), QStringLiteral("Disconnect"));
    const int anchoredBottom = popover.item->rect.top() - 5;
    ASSERT_EQ(menuBar.popover().frameGeometry().bottom(), anchoredBottom);
    const int fullHeight = menuBar.popover().height();

    answerTheCardsButton(vpn, lower);
    movePointer(lower->connectButton()->mapToGlobal(lower->connectButton()->rect().center()));
    QTest::qWait(200);
    saveScreenWithPointer(QStringLiteral("app-popover-bottom-panel-before-disconnect"));
    // A click on the card's button; once its routes come or go, the pointer is still over that button.
    const auto clickAndStayOnTheButton = [&](bool routesShown, const char* action, const QString& screenshot) {
        testing::ui::realClick(lower->connectButton());
        ASSERT_TRUE(UiWorld::waitFor([&] { return lower->routesSection()->isVisible() == routesShown; }));
        painted();
        saveScreenWithPointer(screenshot);
        EXPECT_EQ(cardUnderPointer(), lower) << "after " << action << " the pointer is over another card";
        EXPECT_EQ(QApplication::widgetAt(QCursor::pos()), lower->connectButton()) << "and still over its button";
    };
    clickAndStayOnTheButton(false, "Disconnect", QStringLiteral("app-popover-bottom-panel-after-disconnect"));
    // The other way: Connect brings the routes back.
    clickAndStayOnTheButton(true, "Connect", QStringLiteral("app-popover-bottom-panel-after-connect"));

    // Out of the popover, it settles at the size its content needs, above the icon.
    testing::ui::realClick(lower->connectButton());
    ASSERT_TRUE(UiWorld::waitFor([&] { return lower->routesSection()->isHidden(); }));
    movePointer(QPoint(5, 5));
    EXPECT_TRUE(UiWorld::waitFor([&] { return menuBar.popover().height() < fullHeight; }))
        << "the popover kept the routes' room after the pointer left";
    UiWorld::settle();
    EXPECT_EQ(menuBar.popover().frameGeometry().bottom(), anchoredBottom);
    EXPECT_TRUE(lower->routesSection()->isHidden());
    saveScreenWithPointer(QStringLiteral("app-popover-bottom-panel-settled"));
}

// Over a bottom panel, what the user opens shows whole at once, with the pointer still in the
// popover: the first connection added from the onboarding, one added from the toolbar, a card
// opened by a click on its row in a short list and in a long one. The popover grows upwards as far
// as the list may, and a long list scrolls the card into view. After the open, a change nobody
// asked for above the card (another card's routes going and coming) leaves what is under the
// pointer where it is.
TEST(UiXvfbPopover, OverABottomPanelWhatTheUserOpensShowsWholeWithThePointerInside) {
    TIRKO_UI_UNDER_XVFB();
    enum class Click { onboardingsAdd, toolbarsAdd, lowestRow };
    struct Case {
        const char* name;
        int profiles;
        Click click;
    };
    for (const Case& c : {Case{"onboarding", 0, Click::onboardingsAdd}, Case{"toolbar", 1, Click::toolbarsAdd},
                          Case{"row-of-three", 3, Click::lowestRow}, Case{"row-of-twenty", 20, Click::lowestRow}}) {
        SCOPED_TRACE(c.name);
        movePointer(QPoint(5, 5));
        const auto profiles = completeProfiles(c.profiles);
        ProfilesOverABottomPanel popover(profiles);
        ArrangedManager& vpn = popover.vpn;
        MenuBarManager& menuBar = *popover.menuBar;
        ProfileListView* list = popover.view->profileList();
        // The first card is connected: its routes can go and come while the opened card shows.
        if (!profiles.empty())
            setConnected(vpn, profiles[0].id, true);
        painted();
        const int anchoredBottom = popover.item->rect.top() - 5;
        ASSERT_EQ(menuBar.popover().frameGeometry().bottom(), anchoredBottom);

        ProfileCard* opened = nullptr;
        switch (c.click) {
        case Click::onboardingsAdd:
            testing::ui::realClick(list->addConnectionButton());
            break;
        case Click::toolbarsAdd:
            testing::ui::realClick(popover.view->addConnectionButton());
            break;
        case Click::lowestRow:
            // The lowest row the list shows whole.
            for (const VPNProfile& profile : profiles) {
                ProfileCard* card = list->card(profile.id);
                QWidget* row = card->summaryRow();
                if (shownPart(row, list->list()).height() == row->height())
                    opened = card;
            }
            ASSERT_NE(opened, nullptr);
            testing::ui::realClick(opened->summaryRow());
            break;
        }
        if (!opened) {
            ASSERT_TRUE(UiWorld::waitFor([&] { return vpn.profiles().size() == profiles.size() + 1; }));
            opened = list->card(vpn.profiles().back().id);
            ASSERT_NE(opened, nullptr);
        }
        ASSERT_TRUE(UiWorld::waitFor([&] { return opened->expandedArea()->isVisible(); }));
        painted();
        saveScreenWithPointer(QStringLiteral("app-popover-bottom-panel-open-%1").arg(QLatin1String(c.name)));

        const QRect frame = menuBar.popover().frameGeometry();
        ASSERT_TRUE(frame.contains(QCursor::pos())) << "the pointer is in the popover";
        EXPECT_EQ(frame.bottom(), anchoredBottom) << "still hanging above the icon";
        EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(frame));
        QScrollArea* scroll = list->list();
        const int viewport = scroll->viewport()->height();
        EXPECT_GE(viewport, std::min(opened->height() + 16, ProfileListView::maxListHeight))
            << "the list did not grow as far as it may: the card's " << opened->height() << " px in " << viewport;
        EXPECT_EQ(shownPart(opened, scroll).height(), std::min(opened->height(), viewport))
            << "the card is not shown whole (or as much of it as the list can show)";
        EXPECT_EQ(shownPart(opened->summaryRow(), scroll).height(), opened->summaryRow()->height())
            << "its row is out of sight";

        if (profiles.empty())
            continue;
        QWidget* under = QApplication::widgetAt(QCursor::pos());
        ASSERT_NE(under, nullptr);
        const QPoint underAt = under->mapToGlobal(QPoint(0, 0));
        for (bool connected : {false, true}) {
            SCOPED_TRACE(connected ? "the first card's routes came back" : "the first card's routes went");
            setConnected(vpn, profiles[0].id, connected);
            ASSERT_TRUE(UiWorld::waitFor(
                [&] { return list->card(profiles[0].id)->routesSection()->isVisible() == connected; }));
            painted();
            EXPECT_EQ(QApplication::widgetAt(QCursor::pos()), under) << "another widget is under the pointer";
            EXPECT_EQ(under->mapToGlobal(QPoint(0, 0)), underAt) << "what was under the pointer moved";
        }
    }
}

// The list scrolled to its end, or to its middle, over a bottom panel: Disconnect on a low card
// takes its routes away and Connect brings them back, and the pointer stays on that card's button.
TEST(UiXvfbPopover, OverABottomPanelInAScrolledListTheButtonClickedStaysUnderThePointer) {
    TIRKO_UI_UNDER_XVFB();
    for (const bool atEnd : {true, false}) {
        const QString where = atEnd ? QStringLiteral("end") : QStringLiteral("middle");
        SCOPED_TRACE(where.toStdString());
        movePointer(QPoint(5, 5));
        const auto profiles = completeProfiles(20);
        ProfilesOverABottomPanel popover(profiles);
        ArrangedManager& vpn = popover.vpn;
        ProfileListView* list = popover.view->profileList();
        for (const VPNProfile& profile : profiles)
            setConnected(vpn, profile.id, true);
        painted();
        QScrollBar* bar = list->list()->verticalScrollBar();
        ASSERT_GT(bar->maximum(), 0);
        bar->setValue(atEnd ? bar->maximum() : bar->maximum() / 2);
        painted();

        // The lowest card whose button the list shows whole.
        ProfileCard* low = nullptr;
        for (const VPNProfile& profile : profiles) {
            ProfileCard* card = list->card(profile.id);
            if (shownPart(card->connectButton(), list->list()).size() == card->connectButton()->size())
                low = card;
        }
        ASSERT_NE(low, nullptr);
        answerTheCardsButton(vpn, low);
        for (const bool routesShown : {false, true}) {
            const char* action = routesShown ? "Connect" : "Disconnect";
            SCOPED_TRACE(action);
            testing::ui::realClick(low->connectButton());
            ASSERT_TRUE(UiWorld::waitFor([&] { return low->routesSection()->isVisible() == routesShown; }));
            painted();
            saveScreenWithPointer(QStringLiteral("app-popover-bottom-panel-scrolled-%1-after-%2")
                                      .arg(where, QString::fromLatin1(action).toLower()));
            EXPECT_EQ(cardUnderPointer(), low) << "the pointer is over another card";
            EXPECT_EQ(QApplication::widgetAt(QCursor::pos()), low->connectButton()) << "and no longer over the button";
        }
    }
}

// Save on a card whose row is pinned at the top of the scrolled list (the card's top scrolled out
// of sight) closes the card with its row still under the pointer, and what the save says in sight:
// "✓ Saved", or the banner saying the locked keyring did not take the password. The list scrolled
// to its end and to its middle.
TEST(UiXvfbPopover, OverABottomPanelSaveOnAPinnedRowKeepsTheRowUnderThePointerAndTheAnswerInSight) {
    TIRKO_UI_UNDER_XVFB();
    for (const bool atEnd : {true, false}) {
        for (const bool keyringLocked : {false, true}) {
            const QString name = QStringLiteral("%1-%2").arg(atEnd ? QStringLiteral("end") : QStringLiteral("middle"),
                                                            keyringLocked ? QStringLiteral("keyring-locked")
                                                                          : QStringLiteral("saved"));
            SCOPED_TRACE(name.toStdString());
            movePointer(QPoint(5, 5));
            const auto profiles = completeProfiles(20);
            ProfilesOverABottomPanel popover(profiles);
            ProfileListView* list = popover.view->profileList();
            QScrollBar* bar = list->list()->verticalScrollBar();
            // Near the end, the last card but one; in the middle, the tenth.
            ProfileCard* card = list->card(profiles[atEnd ? 18 : 9].id);
            card->state().toggleExpanded();
            card->state().updateDraft([](VPNProfile& draft) { draft.config.sslVPN()->password = "new password"; });
            painted();
            ASSERT_TRUE(card->saveButton()->isVisible());
            bar->setValue(atEnd ? bar->maximum() : card->y() + 120);
            ASSERT_TRUE(UiWorld::waitFor([&] { return card->summaryRow()->y() > 0; })) << "the row is not pinned";
            painted();
            if (atEnd) {
                ASSERT_EQ(bar->value(), bar->maximum());
            }
            const QPoint rowAt = card->summaryRow()->mapToGlobal(QPoint(0, 0));
            ASSERT_EQ(rowAt.y(), list->list()->viewport()->mapToGlobal(QPoint(0, 0)).y()) << "pinned at the top";
            popover.managers.secrets->setLocked(keyringLocked);

            testing::ui::realClick(card->saveButton());
            ASSERT_TRUE(UiWorld::waitFor([&] { return !card->expandedArea()->isVisible(); }));
            QWidget* answer = keyringLocked ? static_cast<QWidget*>(card->problemBanner()) : card->savedLabel();
            ASSERT_TRUE(UiWorld::waitFor([&] { return answer->isVisible(); }));
            painted();
            saveScreenWithPointer(QStringLiteral("app-popover-bottom-panel-pinned-save-%1").arg(name));
            EXPECT_TRUE(underPointer(card->summaryRow())) << "the row is no longer under the pointer";
            EXPECT_EQ(card->summaryRow()->mapToGlobal(QPoint(0, 0)), rowAt) << "the row moved";
            EXPECT_EQ(shownPart(answer, list->list()).size(), answer->size()) << "what the save says is out of sight";
        }
    }
}

// Whether the screen shows `widget` as it renders itself now: what a user sees is what its state
// says (a scroll bar's thumb where its value puts it).
bool drawnAsItsState(QWidget* widget, int factor) {
    // Rendered in its place in its window: a bar with a clear track shows what is beneath it.
    QWidget* window = widget->window();
    const QImage own = window->grab(QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()))
                           .toImage()
                           .convertToFormat(QImage::Format_RGB32);
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    const QRect r(widget->mapToGlobal(QPoint(0, 0)) * factor, widget->size() * factor);
    if (own.size() != r.size())
        return false;
    for (int y = 0; y < r.height(); ++y)
        for (int x = 0; x < r.width(); ++x)
            if (!testing::ui::colorsNear(own.pixelColor(x, y), screen.pixelColor(r.left() + x, r.top() + y), 8))
                return false;
    return true;
}

// The list's scroll bar and the wheel in the popover as it opens at launch over a bottom panel (at
// the fallback place first, then by the icon once the tray has it), at 1x and at 2x: the thumb is
// drawn where the list is, and the wheel scrolls the list over a card's text and over the bar.
TEST(UiXvfbPopover, TheListsBarShowsWhereTheListIsAndTheWheelScrollsIt) {
    TIRKO_UNDER_XVFB_AT_EACH_SCALE(factor);
    UiWorld world;
    ManagerWorld managers;
    auto& vpn = managers.make<ArrangedManager>();
    auto owned = iconInABottomPanel();
    testing::FakeStatusItem* item = owned.get();
    item->visible = false;  // the tray has not placed the icon yet
    auto profiles = testing::numberedProfiles(20);
    vpn.setProfiles(profiles);
    for (const VPNProfile& profile : profiles)
        vpn.setError(profile.id, "refused by the gateway");
    auto* view = new ConfigurationView(vpn, {});
    MenuBarManager menuBar(vpn, std::move(owned), view, managers.clock);
    menuBar.showPopover();
    for (int i = 0; i < 80 && !menuBar.isPopoverShown(); ++i) {
        managers.clock.advance(std::chrono::milliseconds(50));
        UiWorld::settle();
    }
    waitShown(menuBar);
    item->visible = true;
    for (int i = 0; i < 4; ++i) {
        managers.clock.advance(MenuBarManager::anchorPoll);
        UiWorld::settle();
    }
    ASSERT_EQ(menuBar.popover().frameGeometry().bottom(), item->rect.top() - 5) << "moved to the icon";
    view->profileList()->card(profiles[0].id)->state().toggleExpanded();

    QScrollArea* list = view->profileList()->list();
    QScrollBar* bar = list->verticalScrollBar();
    const auto painted = [&] {
        UiWorld::settle();
        QTest::qWait(300);
        UiWorld::settle();
    };
    painted();
    ASSERT_TRUE(bar->isVisible());
    ASSERT_GT(bar->maximum(), 0);
    ASSERT_EQ(bar->value(), 0);
    EXPECT_TRUE(drawnAsItsState(bar, factor)) << "at the top";
    EXPECT_FALSE(testing::ui::saveScreenScreenshot(QStringLiteral("app-popover-list-bar-%1x-top").arg(factor)).isEmpty());

    // Over a card's text, then over the bar.
    QWidget* text = view->profileList()->card(profiles[0].id)->problemBanner();
    testing::ui::realWheel(text, 3);
    EXPECT_TRUE(UiWorld::waitFor([&] { return bar->value() > 0; })) << "the wheel over a card did not scroll";
    const int overText = bar->value();
    testing::ui::realWheel(bar, 3);
    EXPECT_TRUE(UiWorld::waitFor([&] { return bar->value() > overText; })) << "the wheel over the bar did not scroll";
    painted();
    EXPECT_TRUE(drawnAsItsState(bar, factor)) << "scrolled to " << bar->value();

    bar->setValue(bar->maximum());
    painted();
    EXPECT_TRUE(drawnAsItsState(bar, factor)) << "at the end";
    EXPECT_FALSE(testing::ui::saveScreenScreenshot(QStringLiteral("app-popover-list-bar-%1x-end").arg(factor)).isEmpty());
    testing::ui::realWheel(list->viewport(), -3);
    EXPECT_TRUE(UiWorld::waitFor([&] { return bar->value() < bar->maximum(); })) << "the wheel up did not scroll";
}

// A sheet over the popover ("What's New" at launch) goes when the icon's click closes the popover
// and comes back over it when the popover opens again. Left on the screen alone, it ended up behind
// the popover that came back, and as the popover's sheet it still kept the wheel and every click
// from the list, with nothing in sight to say why.
TEST(UiXvfbPopover, ASheetOverThePopoverGoesAndComesBackWithIt) {
    TIRKO_UI_UNDER_XVFB();
    ProfilesOverABottomPanel popover;
    MenuBarManager& menuBar = *popover.menuBar;
    ConfigurationView* view = popover.view;
    QPointer<WhatsNewSheet> sheet = new WhatsNewSheet(view, ChangelogManager::allEntries(), {});
    sheet->present();
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->windowHandle() && sheet->windowHandle()->isExposed(); }));
    UiWorld::settle();
    const auto onTop = [&] {
        QWidget* shown = QApplication::widgetAt(sheet->mapToGlobal(sheet->rect().center()));
        return shown && shown->window() == sheet;
    };
    ASSERT_TRUE(onTop());

    menuBar.togglePopover();
    ASSERT_TRUE(UiWorld::waitFor([&] { return !menuBar.isPopoverShown(); }));
    UiWorld::settle();
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(sheet->isVisible()) << "the sheet stayed on the screen without its popover";

    menuBar.togglePopover();
    waitShown(menuBar);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); })) << "the sheet did not come back";
    UiWorld::settle();
    QTest::qWait(200);
    EXPECT_TRUE(onTop()) << "the sheet is behind the popover";
    EXPECT_EQ(sheet->frameGeometry().top(), menuBar.popover().frameGeometry().top()) << "not over the popover";
    EXPECT_FALSE(testing::ui::saveScreenScreenshot(QStringLiteral("app-popover-sheet-after-reopen")).isEmpty());
}

// The list's thumb is what stands out on its bar: the track around it is the list's own background.
// Drawn as the plain style draws it, the thumb was paler than the popover and the rest of the track
// a grey bar beneath it, which read as a thumb at the bottom while the list was at its top.
TEST(UiXvfbPopover, TheListsThumbStandsOutFromItsTrack) {
    TIRKO_UNDER_XVFB_AT_EACH_SCALE(factor);
    ProfilesOverABottomPanel popover;
    QScrollArea* list = popover.view->profileList()->list();
    QScrollBar* bar = list->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    ASSERT_EQ(bar->value(), 0);
    ASSERT_GT(bar->maximum(), 0);

    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const auto lightness = [&](QWidget* widget, QPoint at) {
        return screen.pixelColor(widget->mapToGlobal(at) * factor).lightness();
    };
    // The thumb covers the top of the track at the list's top; the end of the track is bare.
    const int x = bar->width() / 2;
    const int thumb = lightness(bar, QPoint(x, bar->height() / 8));
    const int track = lightness(bar, QPoint(x, bar->height() * 7 / 8));
    const int background = lightness(list->viewport(), QPoint(3, list->viewport()->height() / 2));
    EXPECT_GE(std::abs(thumb - track), 40) << "thumb " << thumb << ", track " << track;
    EXPECT_LE(std::abs(track - background), 8) << "the bare track " << track << " on the list's " << background;
    EXPECT_FALSE(testing::ui::saveScreenScreenshot(QStringLiteral("app-popover-list-thumb-%1x").arg(factor)).isEmpty());
}

// The card whose rectangle is nearest the point of the list's content: in a gap, the card below.
ProfileCard* cardNearest(ProfileListView* list, const std::vector<VPNProfile>& profiles, QPoint global) {
    const int y = list->list()->widget()->mapFromGlobal(global).y();
    ProfileCard* nearest = nullptr;
    int best = 0;
    for (const VPNProfile& profile : profiles) {
        ProfileCard* card = list->card(profile.id);
        const int distance = y < card->y() ? card->y() - y : std::max(0, y - card->geometry().bottom());
        if (!nearest || distance <= best) {
            nearest = card;
            best = distance;
        }
    }
    return nearest;
}

// A wheel step over a bottom panel moves the list wherever in it the pointer rests: on the 6 px
// between two cards, on the room left under the rows after a Save at the list's end, and all the
// way from the list's end back to its top. The list holds still only what changes unasked: a card
// out of sight that gains or loses its routes after the step leaves the rows the step brought
// under the pointer where they are. A step is checked with the pointer on a gap or the room before
// it, and after it, where the list is left by the step.
TEST(UiXvfbPopover, OverABottomPanelEveryWheelStepMovesTheListWhereverThePointerRests) {
    TIRKO_UI_UNDER_XVFB();
    movePointer(QPoint(5, 5));
    const auto profiles = completeProfiles(18);
    ProfilesOverABottomPanel popover(profiles);
    ArrangedManager& vpn = popover.vpn;
    ProfileListView* list = popover.view->profileList();
    QScrollArea* scroll = list->list();
    QWidget* cards = scroll->widget();
    QScrollBar* bar = scroll->verticalScrollBar();
    painted();
    ASSERT_GT(bar->maximum(), 0);

    // A change nobody asked for, in a card the list does not show.
    std::map<UUID, bool> connected;
    const auto unaskedChange = [&] {
        for (const VPNProfile& profile : {profiles.back(), profiles.front()}) {
            if (!shownPart(list->card(profile.id), scroll).isEmpty())
                continue;
            setConnected(vpn, profile.id, connected[profile.id] = !connected[profile.id]);
            painted();
            return;
        }
        FAIL() << "every card is in sight";
    };
    const auto shown = [&](QPoint at) { return shownPart(cards, scroll).contains(cards->mapToGlobal(at)); };
    // `steps` wheel steps at `at` (in the cards' host) move the list, and what they brought under
    // the pointer stays there through a change elsewhere.
    int step = 0;  // how far the last step moved the list
    const auto wheelMoves = [&](QPoint at, int steps, const char* where, bool endsOnBlank = false) {
        SCOPED_TRACE(where);
        ASSERT_TRUE(shown(at));
        const int before = bar->value();
        testing::ui::realWheel(cards, at, steps);
        ASSERT_TRUE(UiWorld::waitFor([&] { return bar->value() != before; })) << "the wheel did not move the list";
        const int moved = bar->value();
        step = std::abs(moved - before);
        painted();
        const int after = bar->value();
        EXPECT_EQ(after, moved) << "the list went back from where the wheel took it, " << before << " to " << moved;
        EXPECT_EQ(after < before, steps < 0) << "from " << before << " to " << after;
        if (endsOnBlank) {
            ASSERT_EQ(QApplication::widgetAt(QCursor::pos()), cards) << "the step left the pointer on a card";
        }
        ProfileCard* near = cardNearest(list, profiles, QCursor::pos());
        const QPoint nearAt = near->summaryRow()->mapToGlobal(QPoint(0, 0));
        unaskedChange();
        EXPECT_EQ(near->summaryRow()->mapToGlobal(QPoint(0, 0)), nearAt)
            << "a change out of sight moved the rows the wheel brought: the list at " << bar->value()
            << ", wheeled from " << before << " to " << after;
    };
    const auto gapBelow = [&](ProfileCard* card) {
        return QPoint(card->x() + card->width() / 2, card->geometry().bottom() + 4);
    };

    // The pointer comes in over a card; a step over its row tells how far a step goes.
    ProfileCard* upper = list->card(profiles[2].id);
    movePointer(upper->summaryRow()->mapToGlobal(upper->summaryRow()->rect().center()));
    painted();
    const QPoint onRow = cards->mapFromGlobal(QCursor::pos());
    wheelMoves(onRow, 1, "down on a card");
    ASSERT_GT(step, 0);

    // On a gap between two cards, and where a step brings one under the pointer.
    ProfileCard* gapAbove = cardNearest(list, profiles, QCursor::pos());
    ASSERT_EQ(QApplication::widgetAt(cards->mapToGlobal(gapBelow(gapAbove))), cards) << "not a gap between two cards";
    wheelMoves(gapBelow(gapAbove), 1, "down on the gap");
    saveScreenWithPointer(QStringLiteral("app-popover-bottom-panel-wheel-gap"));
    for (const int direction : {-1, 1}) {
        ASSERT_GE(direction < 0 ? bar->value() : bar->maximum() - bar->value(), step) << "no room for a whole step";
        ProfileCard* card = cardNearest(list, profiles, QCursor::pos());
        wheelMoves(gapBelow(card) - QPoint(0, direction * step), direction,
                   direction > 0 ? "down onto a gap" : "up onto a gap", true);
    }
    saveScreenWithPointer(QStringLiteral("app-popover-bottom-panel-wheel-onto-gap"));

    // Saved at the list's end: the last card closes and leaves room under the rows.
    ProfileCard* last = list->card(profiles.back().id);
    last->state().toggleExpanded();
    last->state().updateDraft([](VPNProfile& draft) { draft.config.sslVPN()->password = "new password"; });
    painted();
    bar->setValue(bar->maximum());
    painted();
    ASSERT_TRUE(last->saveButton()->isVisible());
    testing::ui::realClick(last->saveButton());
    ASSERT_TRUE(UiWorld::waitFor([&] { return !last->expandedArea()->isVisible(); }));
    painted();
    const QPoint blank(last->x() + last->width() / 2, last->geometry().bottom() + step + 20);
    ASSERT_TRUE(shown(blank)) << "not room for a step under the rows";
    ASSERT_EQ(QApplication::widgetAt(cards->mapToGlobal(blank)), cards);
    saveScreenWithPointer(QStringLiteral("app-popover-bottom-panel-wheel-after-save"));
    wheelMoves(blank, -1, "up on the room under the rows", true);
    saveScreenWithPointer(QStringLiteral("app-popover-bottom-panel-wheel-room-after-save"));

    // From there back to the top, the pointer resting where it is.
    QWidget* firstRow = list->card(profiles.front().id)->summaryRow();
    for (int i = 0; i < 60 && bar->value() > 0; ++i) {
        const int before = bar->value();
        testing::ui::realWheel(cards, cards->mapFromGlobal(QCursor::pos()), -1);
        UiWorld::waitFor([&] { return bar->value() != before; }, 2s);
        painted();
        ASSERT_LT(bar->value(), before) << "a step up did not move the list, at step " << i;
    }
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(shownPart(firstRow, scroll).size(), firstRow->size()) << "the first profile is out of sight";
    saveScreenWithPointer(QStringLiteral("app-popover-bottom-panel-wheel-back-at-top"));
}

}  // namespace
}  // namespace tirko
