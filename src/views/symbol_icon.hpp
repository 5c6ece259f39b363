#pragma once

// Pictures: the symbol names the views use ("gearshape", "xmark.circle", …) drawn from our own SVG
// artwork in the Qt resources, never from the desktop's icon theme (which differs per desktop and
// would make tests depend on it). The artwork is black on transparent; a symbol is painted in the
// colour of its place, like a template image.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

#include <string>
#include <string_view>
#include <vector>

namespace tirko {

class SymbolIcon {
public:
    // Every symbol name there is artwork for, sorted.
    static std::vector<std::string> names();
    static bool has(std::string_view name);
    // ":/symbols/<name>.svg"; empty when there is no artwork of that name.
    static QString resourcePath(std::string_view name);

    // The symbol in `color`, pixelSize square, for a device pixel ratio; a null image when the name
    // is unknown.
    static QImage image(std::string_view name, int pixelSize, const QColor& color, qreal devicePixelRatio = 1.0);
    // An icon with the same drawing for every mode; null when the name is unknown.
    static QIcon icon(std::string_view name, int pixelSize, const QColor& color);
};

// The status icon's pictures. Each state has one drawing for light panels (dark strokes) and one
// for dark panels (light strokes), since a tray icon can't follow the panel's colour by itself.
enum class TrayState { connected, connecting, disconnected, failed };
enum class PanelTone { light, dark };

class TrayImage {
public:
    static std::string_view name(TrayState state);  // "connected", "connecting", …
    // ":/tray/<state>-<tone>.svg"
    static QString resourcePath(TrayState state, PanelTone tone);
    static QImage image(TrayState state, PanelTone tone, int pixelSize, qreal devicePixelRatio = 1.0);
    static QIcon icon(TrayState state, PanelTone tone);
    // Dark panels get the light drawing. Desktops don't tell applications their panel's colour;
    // the window colour of the palette is the best guess there is.
    static PanelTone toneFor(const QColor& panelBackground);
};

}  // namespace tirko
