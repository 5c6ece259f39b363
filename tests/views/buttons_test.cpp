/*
 * Tests for the button helpers: buttonStyleSheet must choose text colour from style and role and
 * font size from control size, a Return key in a presented Sheet must click its borderedProminent
 * button even while another button has focus, and the symbol, menu and fading helpers must set
 * tooltip, icon, popup mode and opacity effect. The UI tests mount widgets in a UiWorld and let
 * events settle before asserting.
 */
#include "views/buttons.hpp"
#include "views/sheet.hpp"

#include "kit/ui/ui_world.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tirko {
namespace {

using testing::ui::UiWorld;

TEST(ButtonLooks, ColourFollowsStyleAndRole) {
    // Both colour prefixes stop before the alpha, so the checks pass whatever alpha the sheet
    // writes.
    const QString accent = QStringLiteral("color:rgba(0,122,255,");
    const QString red = QStringLiteral("color:rgba(255,59,48,");
    // The lambda fixes regular size and light appearance, so only style and role vary across the
    // colour checks.
    const auto sheet = [](ButtonStyle s, ButtonRole r) {
        return buttonStyleSheet(s, ControlSize::regular, r, Appearance::light);
    };
    // Plain takes the colour of its place; borderless the accent; destructive turns either red.
    EXPECT_FALSE(sheet(ButtonStyle::plain, ButtonRole::normal).section(QLatin1Char('}'), 0, 0).contains(QStringLiteral("color:")));
    EXPECT_TRUE(sheet(ButtonStyle::borderless, ButtonRole::normal).contains(accent));
    EXPECT_TRUE(sheet(ButtonStyle::plain, ButtonRole::destructive).contains(red));
    EXPECT_TRUE(sheet(ButtonStyle::bordered, ButtonRole::destructive).contains(red));
    EXPECT_TRUE(sheet(ButtonStyle::borderedProminent, ButtonRole::normal).contains(QStringLiteral("color:white")));
    // The control sizes differ in text size.
    EXPECT_TRUE(buttonStyleSheet(ButtonStyle::bordered, ControlSize::small, ButtonRole::normal, Appearance::light)
                    .contains(QStringLiteral("font-size:11px")));
    EXPECT_TRUE(buttonStyleSheet(ButtonStyle::bordered, ControlSize::large, ButtonRole::normal, Appearance::dark)
                    .contains(QStringLiteral("font-size:13px")));
}

TEST(UiButtons, ReturnInASheetPressesItsProminentButton) {
    UiWorld world;
    auto* host = world.mount(new QWidget, QSize(440, 300));
    auto* sheet = new Sheet(host);
    auto* row = new QHBoxLayout(sheet);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    auto* import = new QPushButton(QStringLiteral("Import"));
    applyButtonStyle(cancel, ButtonStyle::bordered);
    applyButtonStyle(import, ButtonStyle::borderedProminent);
    row->addWidget(cancel);
    row->addWidget(import);
    int imports = 0;
    QObject::connect(import, &QPushButton::clicked, [&] { ++imports; });
    QObject::connect(import, &QPushButton::clicked, sheet, &QDialog::accept);
    // QPointer turns null once the sheet is destroyed, which the final waitFor relies on to see
    // the accepted sheet go away.
    QPointer<Sheet> alive(sheet);
    sheet->present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));

    // With focus on Cancel, Return cannot reach Import through focus, so a count of one shows the
    // sheet routed it to the prominent button.
    cancel->setFocus();
    UiWorld::settle();
    ASSERT_TRUE(cancel->hasFocus());
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_EQ(imports, 1);
    EXPECT_TRUE(UiWorld::waitFor([&] { return alive.isNull(); }));
}

TEST(UiButtons, SymbolMenuButtonAndFading) {
    UiWorld world;
    auto* host = world.mount(new QWidget, QSize(200, 60));
    QToolButton* gear = makeSymbolButton("gearshape", TextStyle::caption, SemanticColor::secondary,
                                         QStringLiteral("Advanced settings"), host);
    EXPECT_EQ(gear->toolTip(), QStringLiteral("Advanced settings"));
    EXPECT_FALSE(gear->icon().isNull());
    EXPECT_TRUE(gear->autoRaise());

    auto* menu = new QMenu(host);
    menu->addAction(QStringLiteral("Share all…"));
    auto* transfer = new QToolButton(host);
    // With true passed, the check expects an instant popup and a stylesheet that hides the menu
    // indicator image.
    makeMenuButton(transfer, menu, true);
    EXPECT_EQ(transfer->popupMode(), QToolButton::InstantPopup);
    EXPECT_TRUE(transfer->styleSheet().contains(QStringLiteral("menu-indicator{image:none")));

    setFaded(gear, 0.55);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(gear->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.55);
    // At full opacity the effect is removed entirely rather than kept at 1.0.
    setFaded(gear, 1.0);
    EXPECT_EQ(gear->graphicsEffect(), nullptr);
}

}  // namespace
}  // namespace tirko
