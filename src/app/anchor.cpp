/*
 * Computes where the tray popover opens: an anchor rectangle and the screen edge it hangs from.
 * The anchor comes from the icon's rectangle, the pointer's position or a fixed point of the
 * visible area. Then the height available beside that anchor and the popover's rectangle are
 * worked out, kept inside the available area. The anchor functions are independent of one another.
 * roomFor and popoverGeometry only read the anchor they are given.
 */
#include "app/anchor.hpp"

#include <QStringList>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tirko {

namespace {

// This slack lets an icon overhang a screen by up to 2 pixels and still count as on it.
constexpr int kSlack = 2;
// This is the gap in pixels between the anchor and the popover's nearest side.
constexpr int kGap = 4;

QString rectText(const QRect& r) {
    // Integers print with one decimal, so 10 shows as 10.0.
    auto n = [](int v) { return QString::number(double(v), 'f', 1); };
    return QStringLiteral("(%1, %2, %3, %4)").arg(n(r.x()), n(r.y()), n(r.width()), n(r.height()));
}

// When high is below low (a popover larger than the area), low wins, so the popover is pinned to
// the area's top or left.
int clampInto(int value, int low, int high) { return std::max(low, std::min(value, high)); }

}  // namespace

std::optional<Anchor> anchorFor(bool visible, const QRect& icon, const std::vector<QRect>& screens) {
    if (!visible || icon.width() <= 0 || icon.height() <= 0)
        return std::nullopt;
    // Screens are tried in order. One that holds the icon but has no edge within reach lets later
    // screens try.
    for (const QRect& screen : screens) {
        if (!screen.adjusted(-kSlack, -kSlack, kSlack, kSlack).contains(icon))
            continue;
        // QRect's bottom() and right() are inclusive, so an icon flush with the bottom edge gives
        // 0. An icon overhanging within the slack gives a negative distance, which is the
        // smallest.
        const std::array<std::pair<int, ScreenEdge>, 4> distances{{
            {icon.top() - screen.top(), ScreenEdge::top},
            {screen.bottom() - icon.bottom(), ScreenEdge::bottom},
            {icon.left() - screen.left(), ScreenEdge::left},
            {screen.right() - icon.right(), ScreenEdge::right},
        }};
        // On a tie min_element keeps the first, so the order top, bottom, left, right breaks ties:
        // a corner icon at 0 from both top and left hangs from the top.
        const auto nearest = std::min_element(distances.begin(), distances.end(),
                                              [](const auto& a, const auto& b) { return a.first < b.first; });
        // Example: an icon 40 pixels from the top and farther from the other edges hangs from the
        // top. If its nearest edge were 65 pixels away, this screen would give no anchor.
        if (nearest->first <= kPanelReach)
            return Anchor{icon, nearest->second};
    }
    return std::nullopt;
}

QString anchorDescription(const std::optional<QRect>& icon, const std::vector<QRect>& screens) {
    QStringList list;
    for (const QRect& screen : screens)
        list << rectText(screen);
    return QStringLiteral("window=%1 screens=[%2]")
        .arg(icon ? rectText(*icon) : QStringLiteral("nil"), list.join(QLatin1Char(' ')));
}

Anchor fallbackAnchor(const QRect& visibleArea) {
    // On an area at x 0 that is 1920 wide, the anchor's x is 0 + 1920 - 24 = 1896.
    return Anchor{QRect(visibleArea.left() + visibleArea.width() - 24, visibleArea.top(), 1, 1), ScreenEdge::top};
}

std::optional<Anchor> pointerAnchor(QPoint pointer, const std::vector<QRect>& screens) {
    // Unlike anchorFor, the first screen holding the pointer always gives an anchor, with no
    // kPanelReach check.
    for (const QRect& screen : screens) {
        if (!screen.contains(pointer))
            continue;
        const std::array<std::pair<int, ScreenEdge>, 4> distances{{
            {pointer.y() - screen.top(), ScreenEdge::top},
            {screen.bottom() - pointer.y(), ScreenEdge::bottom},
            {pointer.x() - screen.left(), ScreenEdge::left},
            {screen.right() - pointer.x(), ScreenEdge::right},
        }};
        const auto nearest = std::min_element(distances.begin(), distances.end(),
                                              [](const auto& a, const auto& b) { return a.first < b.first; });
        return Anchor{QRect(pointer, QSize(1, 1)), nearest->second};
    }
    return std::nullopt;
}

int roomFor(const Anchor& anchor, const QRect& available) {
    const QRect& a = anchor.rect;
    switch (anchor.edge) {
    // Example: an area with top 0 and height 1000 and an anchor with top 10 and height 20 give
    // 1000 - (10 + 20 + 4) = 966.
    case ScreenEdge::top: return std::max(0, available.top() + available.height() - (a.top() + a.height() + kGap));
    // The room above the anchor is clamped to 0 when the anchor lies above the area.
    case ScreenEdge::bottom: return std::max(0, a.top() - kGap - available.top());
    case ScreenEdge::left:
    case ScreenEdge::right: break;
    }
    // Side anchors centre the popover vertically, so the whole height is counted.
    return available.height();
}

QRect popoverGeometry(const Anchor& anchor, const QSize& size, const QRect& available) {
    const QRect& a = anchor.rect;
    int x = 0;
    int y = 0;
    switch (anchor.edge) {
    case ScreenEdge::top:
        // Integer division centres odd sizes a pixel off. Example: an anchor with left 100 and
        // width 20 and a popover 300 wide give 110 - 150 = -40.
        x = a.left() + a.width() / 2 - size.width() / 2;
        y = a.top() + a.height() + kGap;
        break;
    case ScreenEdge::bottom:
        x = a.left() + a.width() / 2 - size.width() / 2;
        y = a.top() - kGap - size.height();
        break;
    case ScreenEdge::left:
        x = a.left() + a.width() + kGap;
        y = a.top() + a.height() / 2 - size.height() / 2;
        break;
    case ScreenEdge::right:
        x = a.left() - kGap - size.width();
        y = a.top() + a.height() / 2 - size.height() / 2;
        break;
    }
    // Clamping comes after placement, so near an area's end the popover slides along the edge and
    // may cover the anchor rather than leave the area. With an area whose left is 0, the -40 above
    // becomes 0.
    x = clampInto(x, available.left(), available.left() + available.width() - size.width());
    y = clampInto(y, available.top(), available.top() + available.height() - size.height());
    return QRect(QPoint(x, y), size);
}

}  // namespace tirko
