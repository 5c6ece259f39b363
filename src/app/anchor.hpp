#pragma once

// Where the popover opens. The status icon's rectangle is an anchor when it lies on a screen, close
// to one of its edges (a panel may sit at any edge); the popover then opens away from that edge.
// Without such a rectangle the anchor is a point 24 pixels left of the right end of the top of the
// visible area of the screen under the mouse.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>
#include <vector>

namespace tirko {

enum class ScreenEdge { top, bottom, left, right };

struct Anchor {
    QRect rect;
    ScreenEdge edge = ScreenEdge::top;
    bool operator==(const Anchor&) const = default;
};

// How far from a screen edge a panel's icon may sit.
inline constexpr int kPanelReach = 64;

// The icon's rectangle as an anchor: none unless it is visible, not empty, inside one of the screens
// (2 pixels of slack) and within kPanelReach of one of that screen's edges (the nearest one wins).
std::optional<Anchor> anchorFor(bool visible, const QRect& icon, const std::vector<QRect>& screens);

// For the log: "window=(x, y, width, height)" or "window=nil", then " screens=[" with each screen's
// rectangle in the same form, separated by one space, then "]".
QString anchorDescription(const std::optional<QRect>& icon, const std::vector<QRect>& screens);

// The fallback anchor: 1 by 1 at 24 pixels left of the visible area's right end, at its top.
Anchor fallbackAnchor(const QRect& visibleArea);

// Where the pointer was when an icon whose place the tray doesn't tell was clicked: 1 by 1 there,
// hanging from the nearest edge of the screen under it (the panel the icon sits in). None off
// every screen.
std::optional<Anchor> pointerAnchor(QPoint pointer, const std::vector<QRect>& screens);

// The most height a popover hanging from the anchor has inside the available area.
int roomFor(const Anchor& anchor, const QRect& available);

// The popover's place: away from the anchor's edge (below a top panel's icon, above a bottom one's,
// beside a side one's), centred on the anchor along that edge, kept inside the available area.
QRect popoverGeometry(const Anchor& anchor, const QSize& size, const QRect& available);

}  // namespace tirko
