#pragma once

// Fonts and colours by meaning: the text styles and semantic colours the views name, mapped to
// fixed pixel sizes and to one colour per light or dark appearance. Fixed sizes keep the 440-pixel
// popover's layout the same on every desktop; the family follows the desktop's own UI font.

#include <QColor>
#include <QFont>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class QPalette;
class QWidget;

namespace tirko {

enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    subheadline,
    body,
    callout,
    footnote,
    caption,
    caption2,
};

enum class FontWeight { regular, medium, semibold, bold };
enum class FontDesign { standard, monospaced };

enum class Appearance { light, dark };

enum class SemanticColor {
    primary,    // body text
    secondary,  // captions, inactive symbols
    tertiary,   // hints under fields
    red,
    orange,
    yellow,
    green,
    blue,
    accent,             // prominent buttons, links
    separator,          // dividers, thin borders
    windowBackground,   // popover and sheets
    controlBackground,  // text fields, cards
    textBackground,     // scrolling text areas
    headerBackground,   // the popover's header strip
};

struct TextStyleMetrics {
    int pixelSize;
    FontWeight weight;
};

class Style {
public:
    static TextStyleMetrics metrics(TextStyle style);

    // weight overrides the style's own weight when given ("caption, medium weight").
    static QFont font(TextStyle style, FontDesign design = FontDesign::standard);
    static QFont font(TextStyle style, FontWeight weight, FontDesign design = FontDesign::standard);

    static QColor color(SemanticColor color, Appearance appearance);
    // The colour in the application's current appearance.
    static QColor color(SemanticColor color);

    // Dark when the background colour is dark (lightness under half).
    static Appearance appearanceOfBackground(const QColor& background);
    // Dark when the palette's window colour is dark; a see-through one goes by the application's.
    static Appearance appearance(const QPalette& palette);
    // The desktop's appearance (the application's palette): the one every look is made for. A
    // widget's own palette can't tell it, as the colours set on it (and a style sheet's) stay.
    static Appearance currentAppearance();

    // A look baked from colours (a style sheet, colours set on a palette, a symbol's picture) is
    // made for one appearance. Kept here, it is applied now and again in the new appearance each
    // time the desktop's appearance changes, as long as the widget lives. `aspect` names what the
    // look sets: a later look for the same aspect replaces the one kept before.
    static void keepLook(QWidget* widget, std::string_view aspect, std::function<void(Appearance)> look);
    // Stops keeping the look of an aspect (its colour is given by value from now on).
    static void dropLook(QWidget* widget, std::string_view aspect);
    // The widget's own style sheet, made for each appearance the same way. It is set only when it
    // changed, as setting one polishes the widget anew.
    static void keepStyleSheet(QWidget* widget, std::function<QString(Appearance)> sheet);

    // Font of the text style on a widget.
    static void setTextStyle(QWidget* widget, TextStyle style, FontDesign design = FontDesign::standard);
    static void setTextStyle(QWidget* widget, TextStyle style, FontWeight weight,
                             FontDesign design = FontDesign::standard);
    // Foreground (text and symbol) colour of a label or button; opacity multiplies the colour's own.
    // A semantic colour follows the appearance; a colour given by value stays.
    static void setForeground(QWidget* widget, SemanticColor color, double opacity = 1.0);
    static void setForeground(QWidget* widget, const QColor& color);
    // A background filled with `color` (the palette's window colour), the same way.
    static void setBackground(QWidget* widget, SemanticColor color, double opacity = 1.0);
    static void setBackground(QWidget* widget, const QColor& color);

    // A popover's or sheet's own background: the window colour of the appearance.
    static void fillWindowBackground(QWidget* window);
    // The popover's or sheet's thin border, drawn from its paintEvent over what the frame painted.
    static void paintHairlineBorder(QWidget* window);
};

// `color` with its alpha multiplied by opacity (0...1).
QColor withOpacity(QColor color, double opacity);

// Numbers inside texts, whatever the locale: "-1234", and "%.1f" ("1234.5", "0.1", "-2.0").
std::string formatDecimal(int64_t value);
std::string formatFixed1(double value);

// The typographic characters the texts use, for code that assembles them.
inline constexpr std::string_view kEllipsis = "…";
inline constexpr std::string_view kApostrophe = "’";
inline constexpr std::string_view kBullet = "•";
inline constexpr std::string_view kArrow = "→";
inline constexpr std::string_view kMiddleDot = "·";

}  // namespace tirko
