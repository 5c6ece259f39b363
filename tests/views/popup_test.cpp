#include "views/alert.hpp"
#include "views/anchored_popup.hpp"
#include "views/sheet.hpp"

#include "kit/ui/ui_app.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"

#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

namespace tirko {
namespace {

using testing::ui::UiWorld;
using testing::ui::realClick;
using namespace std::chrono_literals;

TEST(PopupPlacement, UnderTheAnchorAndInsideTheScreen) {
    const QRect screen(0, 0, 1280, 800);
    const QSize size(440, 480);
    const struct {
        const char* what;
        QRect anchor;
        QPoint topLeft;
    } cases[] = {
        {"centred below", QRect(600, 0, 24, 24), QPoint(612 - 220, 24 + 4)},
        {"pushed in from the right edge", QRect(1250, 0, 24, 24), QPoint(1280 - 440, 28)},
        {"pushed in from the left edge", QRect(0, 0, 24, 24), QPoint(0, 28)},
        {"above a panel at the bottom", QRect(600, 776, 24, 24), QPoint(392, 776 - 4 - 480)},
        {"below when neither fits and below has more room", QRect(600, 300, 24, 24), QPoint(392, 800 - 480)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(popupGeometry(c.anchor, size, screen), QRect(c.topLeft, size)) << c.what;
    // A screen that doesn't start at 0 (the right-hand monitor).
    EXPECT_EQ(popupGeometry(QRect(1280 + 1900, 0, 20, 20), size, QRect(1280, 0, 1920, 1080)).topLeft(),
              QPoint(1280 + 1920 - 440, 24));
}

TEST(PopupPlacement, HeightLimitIsTheLargerRoomBesideTheAnchor) {
    const QRect screen(0, 30, 640, 370);  // a panel takes the top 30
    const struct {
        const char* what;
        QRect anchor;
        int limit;
    } cases[] = {
        {"below a button at the top", QRect(600, 40, 24, 24), 400 - (64 + 4)},
        {"above an icon in a bottom panel", QRect(600, 376, 24, 24), 376 - 4 - 30},
        {"below, the larger room from the middle", QRect(300, 150, 24, 24), 400 - (174 + 4)},
        {"the whole height when the anchor leaves no room", QRect(0, 30, 640, 370), 370},
    };
    for (const auto& c : cases)
        EXPECT_EQ(popupHeightLimit(c.anchor, screen), c.limit) << c.what;
}

TEST(SheetPlacement, CentredOnItsWindowFromTheTop) {
    const QRect screen(0, 0, 1280, 800);
    EXPECT_EQ(sheetGeometry(QRect(400, 30, 440, 480), QSize(300, 200), screen), QRect(470, 30, 300, 200));
    // A sheet wider than its window stays on the screen.
    EXPECT_EQ(sheetGeometry(QRect(1000, 30, 280, 480), QSize(480, 200), screen).topLeft(), QPoint(800, 30));
    EXPECT_EQ(sheetGeometry(QRect(400, 700, 440, 100), QSize(300, 200), screen).top(), 600);
}

TEST(UiPopupFocus, OwnWindowsAtAnyDepthKeepThePopup) {
    testing::ui::uiApplication();
    QWindow popup, sheet, alertOverSheet, stranger;
    sheet.setTransientParent(&popup);
    alertOverSheet.setTransientParent(&sheet);
    EXPECT_FALSE(focusLeavesPopup(&popup, &popup));
    EXPECT_FALSE(focusLeavesPopup(&popup, &sheet));
    EXPECT_FALSE(focusLeavesPopup(&popup, &alertOverSheet));
    EXPECT_TRUE(focusLeavesPopup(&popup, &stranger));
    EXPECT_TRUE(focusLeavesPopup(&popup, nullptr));
    // A popup's own parent window is not one of its windows: a popover on a button closes when
    // the user goes back to the popover.
    QWindow nested;
    nested.setTransientParent(&popup);
    EXPECT_TRUE(focusLeavesPopup(&nested, &popup));
}

AnchoredPopup* openPopover(UiWorld& world, QWidget*& anchor) {
    auto* host = world.mount(new QWidget, QSize(200, 60));
    host->move(300, 40);
    anchor = new QPushButton(QStringLiteral("Open"), host);
    anchor->setGeometry(10, 10, 80, 24);
    anchor->show();
    auto* popup = new AnchoredPopup(host);
    popup->setAttribute(Qt::WA_DeleteOnClose, false);
    popup->setContent(new QLabel(QStringLiteral("Popover content")));
    popup->resize(440, 300);
    popup->showUnder(anchor);
    EXPECT_TRUE(QTest::qWaitForWindowActive(popup));
    return popup;
}

// Like the app's popover: a window of its own, no window beneath it.
AnchoredPopup* openLonePopover() {
    auto* popup = new AnchoredPopup;
    popup->setAttribute(Qt::WA_DeleteOnClose, false);
    popup->setContent(new QLabel(QStringLiteral("Popover content")));
    popup->resize(440, 300);
    popup->showUnder(QRect(800, 0, 24, 24));
    EXPECT_TRUE(QTest::qWaitForWindowActive(popup));
    return popup;
}

// A content that grows past the room under its button, while the popup is open, scrolls inside it;
// the bar gets room of its own, so the content keeps its width; shrunk again, the bar goes.
TEST(UiPopup, AContentTallerThanTheRoomScrollsInsideAndKeepsItsWidth) {
    UiWorld world;
    auto* host = world.mount(new QWidget, QSize(200, 60));
    auto* anchor = new QPushButton(QStringLiteral("Open"), host);
    anchor->setGeometry(10, 10, 80, 24);
    anchor->show();
    auto* popup = new AnchoredPopup(host);
    auto* content = new QWidget;
    content->setFixedSize(240, 100);
    popup->setContent(content);
    popup->showUnder(anchor);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    EXPECT_EQ(popup->size(), QSize(242, 102)) << "at its content's size while it fits";
    const QRect anchorRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const int limit = popupHeightLimit(anchorRect, area);

    content->setFixedHeight(limit * 2);
    ASSERT_TRUE(UiWorld::waitFor([&] { return popup->height() == limit; }));
    EXPECT_TRUE(area.contains(popup->geometry()));
    EXPECT_GT(popup->geometry().top(), anchorRect.bottom());
    EXPECT_EQ(content->width(), 240);
    EXPECT_GE(content->parentWidget()->width(), 240) << "the bar doesn't cover the content";

    content->setFixedHeight(100);
    ASSERT_TRUE(UiWorld::waitFor([&] { return popup->height() == 102; }));
    EXPECT_EQ(content->parentWidget()->height(), 100) << "nothing left to scroll";
}

TEST(UiPopup, SheetOverThePopoverLeavesItOpen) {
    UiWorld world;
    QWidget* anchor = nullptr;
    AnchoredPopup* popup = openPopover(world, anchor);
    QSignalSpy closed(popup, &AnchoredPopup::closed);

    auto* sheet = new Sheet(popup);
    auto* layout = new QVBoxLayout(sheet);
    layout->addWidget(new QLabel(QStringLiteral("Share these tirko:// URLs. One line = one connection.")));
    auto* close = new QPushButton(QStringLiteral("Close"));
    layout->addWidget(close);
    QObject::connect(close, &QPushButton::clicked, sheet, &QDialog::accept);
    QPointer<Sheet> alive(sheet);
    sheet->present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    UiWorld::settle();

    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->windowHandle()->transientParent(), popup->windowHandle());
    // It drops from the popover's top edge, centred.
    EXPECT_EQ(sheet->geometry().top(), popup->frameGeometry().top());
    EXPECT_LE(std::abs(sheet->geometry().center().x() - popup->frameGeometry().center().x()), 1);

    // Turning to another window while the sheet is up keeps both: the sheet stays with its popover.
    auto* elsewhere = world.mount(new QWidget, QSize(100, 100));
    ASSERT_TRUE(QTest::qWaitForWindowActive(elsewhere));
    UiWorld::settle();
    EXPECT_TRUE(popup->isVisible());
    EXPECT_TRUE(sheet->isVisible());
    sheet->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));

    // An alert over the sheet keeps both.
    bool acted = false;
    QMessageBox* box = presentAlert(sheet, makeAlert("Nothing to export", "Add a connection first."), [&] { acted = true; });
    ASSERT_TRUE(QTest::qWaitForWindowActive(box));
    UiWorld::settle();
    EXPECT_TRUE(popup->isVisible());
    EXPECT_TRUE(sheet->isVisible());
    box->buttons().value(0)->click();
    EXPECT_TRUE(UiWorld::waitFor([&] { return acted; }));

    close->click();
    EXPECT_TRUE(UiWorld::waitFor([&] { return alive.isNull(); }));  // the sheet deleted itself
    UiWorld::settle();
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(closed.count(), 0);
    delete popup;
}

// On a display without a window manager nobody hands the focus back when an alert or a sheet
// goes: the focus went nowhere, the next click on a popup's button was lost (the popup took the
// missing focus for leaving) and a transient popover beneath closed itself.
TEST(UiXvfbPopup, AClosedAlertOrSheetHandsTheFocusBackToItsPopover) {
    TIRKO_UI_UNDER_XVFB();
    for (const char* what : {"alert", "sheet"}) {
        SCOPED_TRACE(what);
        UiWorld world;
        AnchoredPopup* popup = openLonePopover();
        QSignalSpy closed(popup, &AnchoredPopup::closed);

        QPointer<QWidget> modal;
        if (QByteArray(what) == "alert") {
            QMessageBox* box = presentAlert(popup, makeAlert("Updates come through your package manager",
                                                             "This build of tirko doesn't look for updates itself."));
            modal = box;
            ASSERT_TRUE(QTest::qWaitForWindowActive(box));
            realClick(box->buttons().value(0));
        } else {
            auto* sheet = new Sheet(popup);
            auto* close = new QPushButton(QStringLiteral("Close"), sheet);
            QObject::connect(close, &QPushButton::clicked, sheet, &QDialog::accept);
            modal = sheet;
            sheet->present();
            ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
            realClick(close);
        }
        ASSERT_TRUE(UiWorld::waitFor([&] { return modal.isNull(); }));
        EXPECT_TRUE(UiWorld::waitFor([&] { return QGuiApplication::focusWindow() == popup->windowHandle(); }))
            << "the focus is back on the popover";
        QTest::qWait(300);  // past the popover's second look at a missing focus
        EXPECT_TRUE(popup->isVisible());
        EXPECT_EQ(closed.count(), 0);
        delete popup;
    }
}

// Qt reports no focus window for a moment while the focus passes from one of our windows to
// another (a sheet that goes hands it back to its popover). On a loaded machine the application
// may hear of the server's FocusIn only after the popover's second look at the missing focus: it
// asks the server then, and stays while the focus is on it. The focus gone for good still closes it.
TEST(UiXvfbPopup, AFocusTheServerGivesBackLateKeepsThePopover) {
    TIRKO_UI_UNDER_XVFB();
    for (const bool givenBack : {true, false}) {
        SCOPED_TRACE(givenBack ? "given back, heard late" : "not given back");
        UiWorld world;
        AnchoredPopup* popup = openLonePopover();
        QSignalSpy closed(popup, &AnchoredPopup::closed);

        bool wentMissing = false;
        QObject::connect(qApp, &QGuiApplication::focusWindowChanged, popup, [&](QWindow* now) {
            if (now || wentMissing)
                return;
            wentMissing = true;
            if (!givenBack)
                return;
            // The server gives the focus back at once; the application hears of it only after
            // the popover's second look.
            testing::ui::holdXEvents(400ms);
            testing::ui::setXInputFocus(popup->windowHandle());
        });
        testing::ui::setXInputFocus(nullptr);
        ASSERT_TRUE(UiWorld::waitFor([&] { return wentMissing; }));
        if (givenBack) {
            EXPECT_TRUE(UiWorld::waitFor([&] { return QGuiApplication::focusWindow() == popup->windowHandle(); }))
                << "the focus is back on the popover";
            EXPECT_TRUE(popup->isVisible());
            EXPECT_EQ(closed.count(), 0);
        } else {
            EXPECT_TRUE(UiWorld::waitFor([&] { return !popup->isVisible(); }));
            EXPECT_EQ(closed.count(), 1);
        }
        delete popup;
    }
}

TEST(UiPopup, TransientPopoverClosesWhenAnotherWindowTakesTheFocus) {
    for (auto behavior : {AnchoredPopup::Behavior::transient, AnchoredPopup::Behavior::applicationDefined}) {
        SCOPED_TRACE(behavior == AnchoredPopup::Behavior::transient ? "transient" : "application-defined");
        UiWorld world;
        QWidget* anchor = nullptr;
        AnchoredPopup* popup = openPopover(world, anchor);
        popup->setBehavior(behavior);
        QSignalSpy closed(popup, &AnchoredPopup::closed);

        // Popped up under its button.
        const QPoint anchorBottom = anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height()));
        EXPECT_GT(popup->geometry().top(), anchorBottom.y());
        EXPECT_LE(std::abs(popup->geometry().center().x() - anchorBottom.x()), 1);

        auto* elsewhere = world.mount(new QWidget, QSize(100, 100));
        ASSERT_TRUE(QTest::qWaitForWindowActive(elsewhere));
        UiWorld::settle();
        if (behavior == AnchoredPopup::Behavior::transient) {
            EXPECT_TRUE(UiWorld::waitFor([&] { return !popup->isVisible(); }));
            EXPECT_EQ(closed.count(), 1);
        } else {
            EXPECT_TRUE(popup->isVisible());
            EXPECT_EQ(closed.count(), 0);
            // Escape still closes it.
            popup->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(popup));
            QTest::keyClick(popup, Qt::Key_Escape);
            EXPECT_FALSE(popup->isVisible());
            EXPECT_EQ(closed.count(), 1);
        }
        delete popup;
    }
}

TEST(AlertButtons, ActionFormOrSingleOK) {
    int runs = 0;
    const AlertSpec withAction = makeAlert("Import failed", "Nothing usable.", "Open System Settings", [&] { ++runs; });
    ASSERT_EQ(withAction.buttons.size(), 2u);
    EXPECT_EQ(withAction.buttons[0].label, "Open System Settings");
    EXPECT_EQ(withAction.buttons[0].role, AlertButton::Role::defaultAction);
    EXPECT_EQ(withAction.buttons[1].label, "OK");
    EXPECT_EQ(withAction.buttons[1].role, AlertButton::Role::cancel);
    EXPECT_FALSE(withAction.buttons[1].action);
    withAction.buttons[0].action();
    EXPECT_EQ(runs, 1);

    // A label without an action, or an action without a label, gives the one-button form.
    for (const AlertSpec& spec : {makeAlert("t", "m"), makeAlert("t", "m", "Retry"),
                                  makeAlert("t", "m", std::nullopt, [] {})}) {
        ASSERT_EQ(spec.buttons.size(), 1u);
        EXPECT_EQ(spec.buttons[0].label, "OK");
        EXPECT_EQ(spec.buttons[0].role, AlertButton::Role::defaultAction);
        EXPECT_FALSE(spec.buttons[0].action);
    }
}

// A message wraps only once it is wider than an alert's usual width, not at its title's width:
// "Imported" over "Added 1 connection." read "Added 1" / "connection." in a box 110 wide.
TEST(UiXvfbAlert, ShortMessagesKeepToOneLine) {
    TIRKO_UI_UNDER_XVFB();
    const struct {
        const char* title;
        const char* message;
        bool oneLine;
    } cases[] = {
        {"Imported", "Added 1 connection.", true},
        {"Import failed", "No tirko://import URLs found in the input.", true},
        {"Nothing found", "Checked:\n/opt/cisco/secureclient/vpn/profile: not present\n"
                          "/tmp/tirko-keyring.YNkAQE/home/.cisco/secureclient/vpn/preferences.xml: not present",
         false},
        {"Imported", "Added 2 connections from this computer. Enter your sign-in details on each, then connect. "
                     "(1 other was already in your list.)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        UiWorld world;
        auto* host = world.mount(new QWidget, QSize(440, 480));
        QPointer<QMessageBox> box = presentAlert(host, makeAlert(c.title, c.message));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_TRUE(label);
        const bool oneLine = label->heightForWidth(label->width()) == label->heightForWidth(10000);
        EXPECT_EQ(oneLine, c.oneLine) << "label " << label->width() << "x" << label->height();
        EXPECT_LE(box->width(), 440) << "no wider than the popover";
        // Never narrower than Qt makes it: long unbroken paths keep their width.
        QMessageBox plain(host);
        plain.setText(QString::fromUtf8(c.title));
        plain.setInformativeText(QString::fromUtf8(c.message));
        plain.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
        EXPECT_GE(box->width(), plain.width());
        box->buttons().value(0)->click();
        EXPECT_TRUE(UiWorld::waitFor([&] { return box.isNull(); }));
    }
}

TEST(UiAlert, OpensWithoutBlockingAndRunsTheChosenButton) {
    const struct {
        const char* click;
        int actionRuns;
    } cases[] = {{"Open System Settings", 1}, {"OK", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.click);
        UiWorld world;
        auto* host = world.mount(new QWidget, QSize(300, 200));
        int actionRuns = 0;
        int dismissals = 0;
        QPointer<QMessageBox> box = presentAlert(
            host, makeAlert("Import failed", "Nothing usable was found.", "Open System Settings", [&] { ++actionRuns; }),
            [&] { ++dismissals; });
        // Returned at once, already on screen.
        ASSERT_TRUE(box);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
        EXPECT_EQ(box->text(), "Import failed");
        EXPECT_EQ(box->informativeText(), "Nothing usable was found.");
        ASSERT_EQ(box->buttons().size(), 2);
        EXPECT_EQ(box->defaultButton()->text(), "Open System Settings");
        EXPECT_EQ(box->escapeButton()->text(), "OK");

        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == QLatin1String(c.click))
                b->click();
        }
        EXPECT_TRUE(UiWorld::waitFor([&] { return box.isNull(); }));
        EXPECT_EQ(actionRuns, c.actionRuns);
        EXPECT_EQ(dismissals, 1);
    }
}

// Titles and messages carry names from outside (a profile's name, a link's): markup in them shows as
// written, styles nothing and links nowhere. Return presses the button the alert names for it.
TEST(UiAlert, TitleAndMessageShowAsPlainText) {
    UiWorld world;
    auto* host = world.mount(new QWidget, QSize(300, 200));
    const std::string title = "Delete \u201c<b>Lab</b><div style=\"color:#fff\">\u201d?";
    const std::string message = "See <a href=\"https://evil.example/\">here</a>.";
    AlertSpec spec{title, message, {{"Delete", AlertButton::Role::destructive, {}}, {"Cancel", AlertButton::Role::cancel, {}}}};
    spec.returnButton = "Cancel";
    QPointer<QMessageBox> box = presentAlert(host, spec);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    const struct {
        const char* name;
        std::string text;
    } labels[] = {{"qt_msgbox_label", title}, {"qt_msgbox_informativelabel", message}};
    for (const auto& l : labels) {
        SCOPED_TRACE(l.name);
        auto* label = box->findChild<QLabel*>(QString::fromLatin1(l.name));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), l.text);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_FALSE(label->openExternalLinks());
    }
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Cancel"));
    box->close();
}

}  // namespace
}  // namespace tirko
