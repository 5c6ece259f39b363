// The status icon's picture and the popover's place.

#include "app/anchor.hpp"
#include "app/status_icon.hpp"

#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_app.hpp"

#include <QPainter>

#include <gtest/gtest.h>

namespace tirko {
namespace {

using Status = ConnectionStatus;

// Keys each status under a fresh random UUID, so equal statuses stay separate entries. The map
// orders by key, not by list order, so no case can rely on the order it lists statuses in.
std::map<UUID, ConnectionStatus> statuses(std::initializer_list<ConnectionStatus> list) {
    std::map<UUID, ConnectionStatus> map;
    for (const auto& s : list)
        map.emplace(UUID::random(), s);
    return map;
}

// Each case runs a table of status sets through chooseStatusIcon. The badge is the number of
// connected profiles, but only from two upward: one connected gives 0 and two give 2. The count
// stays 2 while a third profile is reconnecting. Any connecting, reconnecting or disconnecting
// status turns the state to connecting, and connected outranks failed.
TEST(StatusIconRules, FirstMatchingRuleAndBadgeFromTwoConnected) {
    const struct {
        const char* what;
        std::map<UUID, ConnectionStatus> statuses;
        StatusIconChoice expected;
    } cases[] = {
        {"none", {}, {TrayState::disconnected, "disconnected", 0}},
        {"one connected", statuses({Status::connected()}), {TrayState::connected, "connected", 0}},
        {"two connected", statuses({Status::connected(), Status::connected()}), {TrayState::connected, "connected", 2}},
        {"two connected, one reconnecting",
         statuses({Status::connected(), Status::connected(), Status::reconnecting()}),
         {TrayState::connecting, "connecting", 2}},
        {"connected and connecting", statuses({Status::connected(), Status::connecting()}),
         {TrayState::connecting, "connecting", 0}},
        {"disconnecting", statuses({Status::disconnecting()}), {TrayState::connecting, "connecting", 0}},
        {"failed and disconnected", statuses({Status::failed("x"), Status::disconnected()}),
         {TrayState::failed, "xmark.circle", 0}},
        {"connected beats failed", statuses({Status::failed("x"), Status::connected()}),
         {TrayState::connected, "connected", 0}},
        {"all disconnected", statuses({Status::disconnected(), Status::disconnected()}),
         {TrayState::disconnected, "disconnected", 0}},
    };
    // Streams the case's label into the failure message, so a failing row names itself.
    for (const auto& c : cases)
        EXPECT_EQ(chooseStatusIcon(c.statuses), c.expected) << c.what;
}

TEST(UiStatusIconImage, BadgeIsADiscWithTheCountPunchedOut) {
    testing::ui::uiApplication();
    // Both images are drawn at 44 px on the same state and tone and differ only in the badge
    // count, 0 against 3.
    const QImage plain = statusIconImage({TrayState::connected, "connected", 0}, PanelTone::light, 44);
    const QImage badged = statusIconImage({TrayState::connected, "connected", 3}, PanelTone::light, 44);
    ASSERT_EQ(badged.size(), QSize(44, 44));
    // The disc sits at the top right: 11/22 of the side, starting 10/22 from the right edge.
    const QRect disc(44 - 20, 0, 20, 20);
    int opaque = 0;
    int clear = 0;
    // QRect::bottom() and right() are inclusive (19 and 43), so the loops cover y 4 to 15 and x 28
    // to 39. That is a 12 by 12 inset of 144 samples that skips the disc's antialiased rim.
    for (int y = disc.top() + 4; y < disc.bottom() - 3; ++y) {
        for (int x = disc.left() + 4; x < disc.right() - 3; ++x) {
            const int alpha = qAlpha(badged.pixel(x, y));
            // Pixels with alpha between 40 and 200 count as neither opaque nor clear, so soft
            // edges of the digit sway neither total.
            opaque += alpha > 200;
            clear += alpha < 40;
        }
    }
    EXPECT_GT(opaque, 20) << "the disc is filled";
    EXPECT_GT(clear, 5) << "the digit shows through as transparent";
    // Guards against a badge count that draws nothing at all.
    EXPECT_NE(plain, badged);
    // Outside the disc the drawing is the same as without a badge.
    EXPECT_EQ(plain.pixel(8, 36), badged.pixel(8, 36));
}

TEST(UiStatusIconImage, EveryStateReadsOnLightAndDarkPanelsWhateverTheGuess) {
    testing::ui::uiApplication();
    // One light and one dark panel, with lightness near 236 and 43. Crossing them with both tone
    // guesses also covers an icon drawn for the wrong panel.
    const QColor panels[] = {QColor(236, 236, 236), QColor(43, 43, 43)};
    for (PanelTone guess : {PanelTone::light, PanelTone::dark}) {
        for (TrayState state : {TrayState::connected, TrayState::connecting, TrayState::disconnected, TrayState::failed}) {
            for (int badge : {0, 2}) {
                // The image name comes from TrayImage::name for the same state, so the choice
                // passed in matches what chooseStatusIcon would pair.
                const QImage icon = statusIconImage({state, std::string(TrayImage::name(state)), badge}, guess, 22);
                for (const QColor& panel : panels) {
                    SCOPED_TRACE(QStringLiteral("%1 drawing for a %2 panel, badge %3, on %4")
                                     .arg(QLatin1String(TrayImage::name(state)),
                                          guess == PanelTone::light ? QStringLiteral("light") : QStringLiteral("dark"))
                                     .arg(badge)
                                     .arg(panel.name())
                                     .toStdString());
                    // The icon is composited over an opaque panel colour, so the check measures
                    // what a viewer sees, not the icon's own alpha.
                    QImage shown(icon.size(), QImage::Format_ARGB32);
                    shown.fill(panel);
                    QPainter(&shown).drawImage(0, 0, icon);
                    // Pixels that stand out clearly from the panel draw the shape.
                    int standing = 0;
                    // A pixel counts when its HSL lightness differs from the panel's by at least
                    // 110 of 255. At least 40 such pixels are needed out of the 22 by 22 = 484.
                    for (int y = 0; y < shown.height(); ++y)
                        for (int x = 0; x < shown.width(); ++x)
                            standing += std::abs(shown.pixelColor(x, y).lightness() - panel.lightness()) >= 110;
                    EXPECT_GE(standing, 40);
                }
            }
        }
    }

    // For people to look at: each state with and without a badge, both drawings, at 44 pixels on
    // a light panel (top row) and a dark one (bottom row).
    const int side = 44, pad = 8;
    // There are 16 columns, from 2 guesses × 4 states × 2 badge values. The sheet is 16 × 52 + 8 =
    // 840 px wide, and each row band is 44 + 16 = 60 px tall.
    QImage sheet(16 * (side + pad) + pad, 2 * (side + 2 * pad), QImage::Format_ARGB32);
    QPainter painter(&sheet);
    for (int row = 0; row < 2; ++row) {
        painter.fillRect(QRect(0, row * (side + 2 * pad), sheet.width(), side + 2 * pad), panels[row]);
        int column = 0;
        for (PanelTone guess : {PanelTone::light, PanelTone::dark})
            for (TrayState state : {TrayState::connected, TrayState::connecting, TrayState::disconnected, TrayState::failed})
                for (int badge : {0, 2})
                    painter.drawImage(pad + (column++) * (side + pad), row * (side + 2 * pad) + pad,
                                      statusIconImage({state, std::string(TrayImage::name(state)), badge}, guess, side));
    }
    // Ends painting before the save, so the sheet is complete and no longer held by the painter.
    painter.end();
    EXPECT_TRUE(sheet.save(testing::ui::screenshotPath(QStringLiteral("tray-icons"))));
}

// The second screen begins at x 1280, where the first ends. An edge counts when the icon lies
// within a few pixels of it: y 2 at the top, 774 + 22 = 796 of 800 at the bottom, x 4 on the left,
// and 3170 + 24 = 3194 of 3200 on the right. Hidden, zero-width, mid-screen, off-screen and
// straddling icons (x 1270 to 1291 crosses 1280) give no anchor.
TEST(AnchorRules, IconNearAnEdgeOfAScreenAnchorsAwayFromThatEdge) {
    const std::vector<QRect> screens{QRect(0, 0, 1280, 800), QRect(1280, 0, 1920, 1080)};
    const struct {
        const char* what;
        bool visible;
        QRect icon;
        std::optional<Anchor> expected;
    } cases[] = {
        {"top panel", true, QRect(1200, 2, 22, 22), Anchor{QRect(1200, 2, 22, 22), ScreenEdge::top}},
        {"bottom panel", true, QRect(1200, 774, 22, 22), Anchor{QRect(1200, 774, 22, 22), ScreenEdge::bottom}},
        {"left panel", true, QRect(4, 400, 22, 22), Anchor{QRect(4, 400, 22, 22), ScreenEdge::left}},
        {"right panel of the second screen", true, QRect(3170, 500, 24, 24),
         Anchor{QRect(3170, 500, 24, 24), ScreenEdge::right}},
        {"hidden", false, QRect(1200, 2, 22, 22), std::nullopt},
        {"no size", true, QRect(1200, 2, 0, 22), std::nullopt},
        {"middle of a screen", true, QRect(600, 400, 22, 22), std::nullopt},
        {"off every screen", true, QRect(-100, -100, 22, 22), std::nullopt},
        {"across two screens", true, QRect(1270, 2, 22, 22), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(anchorFor(c.visible, c.icon, screens), c.expected) << c.what;
}

// The popover sits 4 px beyond the anchor on the side away from the edge and is centred on the
// anchor's middle, then clamped into the available area. Top: centre 1211 − 220 = 991 would
// overrun, so x clamps to 1280 − 440 = 840, and y = 2 + 22 + 4 = 28. Bottom: x = 611 − 220 = 391,
// y = 774 − 480 − 4 = 290. Left: x = 26 + 4 = 30, and y 111 − 240 clamps to 0. Right: x = 1254 −
// 440 − 4 = 810, y = 411 − 240 = 171.
TEST(AnchorRules, PopoverOpensAwayFromTheEdgeInsideTheAvailableArea) {
    const QRect available(0, 0, 1280, 800);
    const QSize size(440, 480);
    EXPECT_EQ(popoverGeometry({QRect(1200, 2, 22, 22), ScreenEdge::top}, size, available),
              QRect(840, 28, 440, 480));
    EXPECT_EQ(popoverGeometry({QRect(600, 774, 22, 22), ScreenEdge::bottom}, size, available),
              QRect(391, 290, 440, 480));
    EXPECT_EQ(popoverGeometry({QRect(4, 100, 22, 22), ScreenEdge::left}, size, available),
              QRect(30, 0, 440, 480));
    EXPECT_EQ(popoverGeometry({QRect(1254, 400, 22, 22), ScreenEdge::right}, size, available),
              QRect(810, 171, 440, 480));
    // The fallback anchor: flush with the top right of the visible area.
    const Anchor fallback = fallbackAnchor(QRect(0, 30, 1280, 770));
    // The fallback is a 1 px anchor at the area's top, 24 px in from its right (1280 − 24 = 1256).
    EXPECT_EQ(fallback, (Anchor{QRect(1256, 30, 1, 1), ScreenEdge::top}));
    // y = 30 + 1 + 4 = 35, and x clamps to 840 as in the top-panel case.
    EXPECT_EQ(popoverGeometry(fallback, size, QRect(0, 30, 1280, 770)), QRect(840, 35, 440, 480));
}

// A pointer becomes a 1 px anchor at its own position, against whichever edge of its screen is
// nearest. (640, 790) is 10 px from the bottom, and (3190, 500) is 10 px from the second screen's
// right edge at 3200.
TEST(AnchorRules, APointerAnchorsAtTheNearestEdgeOfItsScreenAndTheRoomIsWhatThatEdgeLeaves) {
    const std::vector<QRect> screens{QRect(0, 0, 1280, 800), QRect(1280, 0, 1920, 1080)};
    const struct {
        const char* what;
        QPoint pointer;
        std::optional<Anchor> expected;
    } cases[] = {
        {"bottom panel", QPoint(640, 790), Anchor{QRect(640, 790, 1, 1), ScreenEdge::bottom}},
        {"top panel", QPoint(640, 5), Anchor{QRect(640, 5, 1, 1), ScreenEdge::top}},
        {"left panel", QPoint(6, 400), Anchor{QRect(6, 400, 1, 1), ScreenEdge::left}},
        {"right panel of the second screen", QPoint(3190, 500), Anchor{QRect(3190, 500, 1, 1), ScreenEdge::right}},
        {"off every screen", QPoint(-5, -5), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pointerAnchor(c.pointer, screens), c.expected) << c.what;

    // The available area spans y 30 to 770.
    const QRect available(0, 30, 1280, 740);  // panels at the top and at the bottom
    EXPECT_EQ(roomFor({QRect(1200, 4, 22, 22), ScreenEdge::top}, available), 770 - 30);
    // Room for a bottom anchor is the pointer's y less the 4 px gap less the area's top: 790 − 4 −
    // 30 = 756.
    EXPECT_EQ(roomFor({QRect(640, 790, 1, 1), ScreenEdge::bottom}, available), 790 - 4 - 30);
    // A left anchor opens sideways, so its room is the whole available height.
    EXPECT_EQ(roomFor({QRect(6, 400, 1, 1), ScreenEdge::left}, available), 740);
    // An anchor at y 20 lies above the area's top, so 20 − 4 − 30 would be negative; the room
    // comes out as 0 instead.
    EXPECT_EQ(roomFor({QRect(600, 20, 22, 22), ScreenEdge::bottom}, available), 0) << "no room above";
}

// Rects print as four numbers with one decimal. A missing window prints as nil, and an empty
// screen list prints as [].
TEST(AnchorRules, DescriptionForTheLog) {
    EXPECT_EQ(anchorDescription(std::nullopt, {QRect(0, 0, 1280, 800), QRect(1280, 0, 1920, 1080)}),
              QStringLiteral("window=nil screens=[(0.0, 0.0, 1280.0, 800.0) (1280.0, 0.0, 1920.0, 1080.0)]"));
    EXPECT_EQ(anchorDescription(QRect(1200, 2, 22, 22), {}),
              QStringLiteral("window=(1200.0, 2.0, 22.0, 22.0) screens=[]"));
}

}  // namespace
}  // namespace tirko
