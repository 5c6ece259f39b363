/*
 * Renders a sample profile card inside an AnchoredPopup on an Xvfb screen and checks the result
 * two ways. The card is built from the shared style helpers rather than the card view. The popup
 * is saved as a widget screenshot and as a screenshot of the whole screen. Both files must be more
 * than a trivial size, and their images must match the popup's and the screen's sizes. Pixel
 * checks then look for the status dot's green at its centre in each image, the control background
 * near the popup's bottom-right corner, and black on the screen far from the popup.
 */
#include "views/anchored_popup.hpp"
#include "views/buttons.hpp"
#include "views/elided_label.hpp"
#include "views/status_presentation.hpp"
#include "views/style.hpp"
#include "views/symbol_icon.hpp"
#include "views/views.hpp"

#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"

#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tirko {
namespace {

using testing::ui::colorsNear;
using testing::ui::UiWorld;

// Draws a filled, antialiased circle with no outline over its fixed 8 by 8 pixels, so the centre
// pixel carries the plain colour the test looks for.
class Dot : public QWidget {
public:
    explicit Dot(QColor color) : color_(color) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color_);
        p.drawEllipse(rect());
    }

private:
    QColor color_;
};

QLabel* symbolLabel(std::string_view symbol, TextStyle style, SemanticColor color) {
    auto* label = new QLabel;
    // The icon is two pixels larger than the text style's pixel size.
    const int side = Style::metrics(style).pixelSize + 2;
    label->setPixmap(QPixmap::fromImage(SymbolIcon::image(symbol, side, Style::color(color))));
    return label;
}

QLabel* text(const std::string& s, TextStyle style, SemanticColor color, FontDesign design = FontDesign::standard) {
    auto* label = new QLabel(qs(s));
    Style::setTextStyle(label, style, design);
    Style::setForeground(label, color);
    return label;
}

// A profile card as the popover will show it: summary row, then a routes section. Built from the
// shared pieces only; the card itself arrives with its own view.
struct SampleCard {
    QWidget* root;
    Dot* dot;
};

// The root fills its background with the control background, which the check near the popup's
// corner relies on. The dot is returned alongside so the test can find its centre.
SampleCard sampleCard() {
    auto* root = new QWidget;
    root->setAutoFillBackground(true);
    QPalette p = root->palette();
    p.setColor(QPalette::Window, Style::color(SemanticColor::controlBackground));
    root->setPalette(p);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* summary = new QHBoxLayout;
    summary->setContentsMargins(10, 8, 10, 8);
    summary->setSpacing(8);
    summary->addWidget(symbolLabel("chevron.down", TextStyle::caption, SemanticColor::secondary));
    // The dot takes the colour that statusDotColor gives a connected status with both flags false;
    // the pixel checks compare it against green.
    auto* dot = new Dot(Style::color(statusDotColor(ConnectionStatus::connected(), false, false)));
    summary->addWidget(dot);
    auto* name = new ElidedLabel(QStringLiteral("Office – Amsterdam"), Qt::ElideRight);
    Style::setTextStyle(name, TextStyle::subheadline, FontWeight::medium);
    summary->addWidget(name, 1);
    summary->addWidget(text(ConnectionStatus::connected().displayText(), TextStyle::caption2, SemanticColor::secondary));
    auto* disconnect = new QPushButton(QStringLiteral("Disconnect"));
    applyButtonStyle(disconnect, ButtonStyle::bordered, ControlSize::small, ButtonRole::destructive);
    summary->addWidget(disconnect);
    column->addLayout(summary);

    auto* divider = new QFrame;
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette dp = divider->palette();
    dp.setColor(QPalette::Window, Style::color(SemanticColor::separator));
    divider->setPalette(dp);
    column->addWidget(divider);

    auto* routes = new QHBoxLayout;
    routes->setContentsMargins(10, 6, 10, 6);
    routes->setSpacing(6);
    routes->addWidget(symbolLabel("checkmark.seal.fill", TextStyle::caption2, SemanticColor::green), 0, Qt::AlignTop);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    lines->addWidget(text("Routes from the server", TextStyle::caption2, SemanticColor::primary));
    lines->addWidget(text("10.0.0.0/8, 172.16.0.0/12", TextStyle::caption2, SemanticColor::secondary, FontDesign::monospaced));
    auto* traffic = new QHBoxLayout;
    traffic->addWidget(symbolLabel("arrow.up", TextStyle::caption2, SemanticColor::secondary));
    traffic->addWidget(text(formatFixed1(12.34) + " KB", TextStyle::caption2, SemanticColor::secondary, FontDesign::monospaced));
    traffic->addWidget(symbolLabel("arrow.down", TextStyle::caption2, SemanticColor::secondary));
    traffic->addWidget(text(formatFixed1(1234.5) + " KB", TextStyle::caption2, SemanticColor::secondary, FontDesign::monospaced));
    traffic->addStretch();
    lines->addLayout(traffic);
    routes->addLayout(lines, 1);
    column->addLayout(routes);
    // The stretch takes up the popup's spare height, so the bottom of the card is background only.
    column->addStretch();
    return {root, dot};
}

TEST(UiXvfbScreenshot, SampleCardInThePopoverOnTheScreen) {
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    auto* popup = new AnchoredPopup;
    // The popup is not deleted on close, so it stays alive until the explicit delete at the end.
    popup->setAttribute(Qt::WA_DeleteOnClose, false);
    SampleCard card = sampleCard();
    popup->setContent(card.root);
    popup->resize(440, 160);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Under where a status icon would sit, near the top right.
    popup->showUnder(QRect(screen.right() - 300, screen.top(), 22, 22));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    UiWorld::settle();
    QTest::qWait(200);  // the server composes the window

    const QString widgetShot = testing::ui::saveWidgetScreenshot(popup, QStringLiteral("sample-card"));
    const QString screenShot = testing::ui::saveScreenScreenshot(QStringLiteral("sample-card-screen"));
    ASSERT_FALSE(widgetShot.isEmpty());
    ASSERT_FALSE(screenShot.isEmpty());
    // Each file must exceed 2000 bytes, so neither can be empty or nearly so.
    EXPECT_GT(QFileInfo(widgetShot).size(), 2000);
    EXPECT_GT(QFileInfo(screenShot).size(), 2000);

    const QImage widgetImage(widgetShot);
    // The widget image is the popup's 440 by 160 logical size scaled by its device pixel ratio,
    // while the screen image matches the screen geometry.
    EXPECT_EQ(widgetImage.size(), QSize(440, 160) * widgetImage.devicePixelRatio());
    const QImage screenImage(screenShot);
    ASSERT_EQ(screenImage.size(), screen.size());

    // The dot's centre is the connected green, on the screen as in the widget's own rendering; the
    // card's background is the control background; the screen outside the popup is Xvfb's black.
    const QPoint dotInPopup = card.dot->mapTo(popup, card.dot->rect().center());
    const QPoint dotOnScreen = card.dot->mapToGlobal(card.dot->rect().center());
    const QColor green = Style::color(SemanticColor::green);
    EXPECT_TRUE(colorsNear(widgetImage.pixelColor(dotInPopup), green, 12))
        << widgetImage.pixelColor(dotInPopup).name().toStdString();
    EXPECT_TRUE(colorsNear(screenImage.pixelColor(dotOnScreen), green, 12))
        << screenImage.pixelColor(dotOnScreen).name().toStdString();
    // A point 8 pixels in from the popup's bottom-right corner, below the content, where only the
    // background shows.
    const QPoint background = popup->mapToGlobal(QPoint(popup->width() - 8, popup->height() - 8));
    EXPECT_TRUE(colorsNear(screenImage.pixelColor(background), Style::color(SemanticColor::controlBackground), 12))
        << screenImage.pixelColor(background).name().toStdString();
    // Five pixels in from the screen's bottom-left corner, away from a popup anchored near the top
    // right.
    EXPECT_TRUE(colorsNear(screenImage.pixelColor(QPoint(5, screen.height() - 5)), Qt::black, 12));
    // Needed because the popup was told not to delete itself on close.
    delete popup;
}

}  // namespace
}  // namespace tirko
