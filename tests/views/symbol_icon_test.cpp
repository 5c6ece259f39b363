/*
 * Renders the symbol artwork and the tray images, then checks their pixels. For each named symbol
 * the test queries SymbolIcon for existence, resource path, a tinted image at a device pixel
 * ratio, and an icon. coverage() then counts the image's opaque pixels and those that stray from
 * the tint. All listed symbols are drawn onto a contact sheet saved as a screenshot. Tray images
 * for each state are drawn for light and dark panels and compared pixel by pixel for the same
 * shape with contrasting strokes. Each test first calls uiApplication() before any drawing.
 */
#include "views/symbol_icon.hpp"

#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_app.hpp"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <string>

namespace tirko {
namespace {

// Every symbol the popover, its cards, sheets and popovers name, and the status item's fallbacks.
const char* const kSymbolsTheViewsUse[] = {
    "arrow.down", "arrow.triangle.branch", "arrow.up", "arrow.up.arrow.down.circle",
    "arrow.up.arrow.down.circle.fill", "checkmark", "checkmark.seal.fill", "chevron.down", "chevron.right",
    "chevron.up", "ellipsis.circle", "exclamationmark.triangle.fill", "eye", "eye.slash", "gearshape", "globe",
    "info.circle", "key.fill", "list.bullet", "lock.fill", "lock.open", "lock.open.trianglebadge.exclamationmark",
    "lock.shield", "menubar.dock.rectangle", "pencil", "person.2", "plus", "plus.circle", "power",
    "qrcode.viewfinder", "questionmark.circle", "sparkles", "square.and.arrow.down.on.square",
    "square.and.arrow.up", "square.and.arrow.up.on.square", "terminal", "trash", "video.slash",
    "video.slash.fill", "wand.and.stars", "xmark", "xmark.circle",
};

struct Coverage {
    int opaque = 0;      // pixels at least half covered
    int offColour = 0;   // covered pixels of another colour than the tint
};

// The image is converted to ARGB32 so that pixelColor reads a known format. Pixels with alpha
// below 128 count as uncovered.
Coverage coverage(const QImage& image, QColor tint) {
    Coverage c;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QColor px = argb.pixelColor(x, y);
            if (px.alpha() < 128)
                continue;
            ++c.opaque;
            // A tolerance of 2 per channel allows small rounding differences on edge pixels while
            // still catching a second colour.
            if (std::abs(px.red() - tint.red()) > 2 || std::abs(px.green() - tint.green()) > 2 ||
                std::abs(px.blue() - tint.blue()) > 2)
                ++c.offColour;
        }
    }
    return c;
}

TEST(UiSymbolIcon, EverySymbolTheViewsNameHasArtwork) {
    testing::ui::uiApplication();
    const QColor tint(0, 122, 255);
    for (const char* name : kSymbolsTheViewsUse) {
        SCOPED_TRACE(name);
        // ASSERT ends the whole test at the first name without artwork, since the checks that
        // follow would be meaningless.
        ASSERT_TRUE(SymbolIcon::has(name));
        EXPECT_EQ(SymbolIcon::resourcePath(name), QStringLiteral(":/symbols/%1.svg").arg(QLatin1String(name)));
        // Size 32 at device pixel ratio 2.0 gives 64×64 physical pixels.
        const QImage image = SymbolIcon::image(name, 32, tint, 2.0);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(64, 64));
        EXPECT_EQ(image.devicePixelRatio(), 2.0);
        const Coverage c = coverage(image, tint);
        // Something is drawn, it isn't a filled square, and all of it takes the tint.
        EXPECT_GT(c.opaque, 64 * 64 / 50);
        // With 4096 pixels, coverage must exceed 81 (about 2%) and stay below 3072 (75%).
        EXPECT_LT(c.opaque, 64 * 64 * 3 / 4);
        EXPECT_EQ(c.offColour, 0);
        EXPECT_FALSE(SymbolIcon::icon(name, 16, tint).isNull());
    }
    // No artwork lies around that nothing names.
    EXPECT_EQ(SymbolIcon::names().size(), std::size(kSymbolsTheViewsUse));

    // A contact sheet of the artwork at two sizes, for people to look at.
    const int columns = 8, cell = 56;
    // Ceiling division: the 42 names fill 6 rows of 8, giving a 448×336 sheet.
    const int rows = int((std::size(kSymbolsTheViewsUse) + columns - 1) / columns);
    QImage sheet(columns * cell, rows * cell, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    int i = 0;
    for (const char* name : kSymbolsTheViewsUse) {
        // Within each 56-pixel cell, the 32-pixel image spans 4 to 36 and the 14-pixel image spans
        // 38 to 52, so they never overlap.
        const QPoint at((i % columns) * cell, (i / columns) * cell);
        painter.drawImage(at + QPoint(4, 4), SymbolIcon::image(name, 32, Qt::black));
        painter.drawImage(at + QPoint(38, 38), SymbolIcon::image(name, 14, Qt::black));
        ++i;
    }
    // Painting must end before the image is saved.
    painter.end();
    EXPECT_TRUE(sheet.save(testing::ui::screenshotPath(QStringLiteral("symbols")), "PNG"));
}

TEST(UiSymbolIcon, UnknownOrMalformedNamesGiveNothing) {
    testing::ui::uiApplication();
    // Empty, near-miss, wrong-case, path-like, extension-bearing, trailing-slash and leading-space
    // names are all rejected, so names must match exactly.
    for (const char* name : {"", "gear", "GEARSHAPE", "../tray/connected-dark", "gearshape.svg", "plus/", " plus"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SymbolIcon::has(name));
        EXPECT_TRUE(SymbolIcon::image(name, 16, Qt::black).isNull());
        EXPECT_TRUE(SymbolIcon::icon(name, 16, Qt::black).isNull());
    }
    // A size of zero gives a null image even for a known name.
    EXPECT_TRUE(SymbolIcon::image("plus", 0, Qt::black).isNull());
}

TEST(UiTrayImage, EachStateIsDrawnForLightAndDarkPanels) {
    testing::ui::uiApplication();
    for (TrayState state : {TrayState::connected, TrayState::connecting, TrayState::disconnected, TrayState::failed}) {
        SCOPED_TRACE(std::string(TrayImage::name(state)));
        // Both tones are drawn at 22 pixels and converted to ARGB32 for pixel reads.
        const QImage onLight = TrayImage::image(state, PanelTone::light, 22).convertToFormat(QImage::Format_ARGB32);
        const QImage onDark = TrayImage::image(state, PanelTone::dark, 22).convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(onLight.isNull());
        ASSERT_FALSE(onDark.isNull());
        // Dark strokes for light panels, light strokes for dark ones, the same shape in both.
        int lightCovered = 0, darkCovered = 0;
        for (int y = 0; y < 22; ++y) {
            for (int x = 0; x < 22; ++x) {
                const QColor a = onLight.pixelColor(x, y), b = onDark.pixelColor(x, y);
                // An alpha difference of at most 1 per pixel means both tones draw the same shape.
                EXPECT_LE(std::abs(a.alpha() - b.alpha()), 1);
                // Only strongly opaque pixels (alpha over 200) are colour-checked: strokes must
                // have lightness below 80 on light panels and above 200 on dark ones.
                if (a.alpha() > 200) {
                    ++lightCovered;
                    EXPECT_LT(a.lightness(), 80);
                }
                if (b.alpha() > 200) {
                    ++darkCovered;
                    EXPECT_GT(b.lightness(), 200);
                }
            }
        }
        EXPECT_GT(lightCovered, 20);
        // Equal covered counts confirm the shape matches across tones, and over 20 covered pixels
        // means something is drawn.
        EXPECT_EQ(lightCovered, darkCovered);
        EXPECT_FALSE(TrayImage::icon(state, PanelTone::dark).isNull());
    }
    // The four states look different from each other.
    const QImage connected = TrayImage::image(TrayState::connected, PanelTone::light, 22);
    // QImage equality compares pixels, so each other state must differ from connected in at least
    // one pixel.
    for (TrayState other : {TrayState::connecting, TrayState::disconnected, TrayState::failed})
        EXPECT_NE(connected, TrayImage::image(other, PanelTone::light, 22));
    EXPECT_NE(TrayImage::image(TrayState::disconnected, PanelTone::light, 22),
              TrayImage::image(TrayState::failed, PanelTone::light, 22));
    // toneFor chooses from the panel background: near-black 30 gives dark and near-white 230 gives
    // light.
    EXPECT_EQ(TrayImage::toneFor(QColor(30, 30, 30)), PanelTone::dark);
    EXPECT_EQ(TrayImage::toneFor(QColor(230, 230, 230)), PanelTone::light);
}

}  // namespace
}  // namespace tirko
