/*
 * Maps text styles to fixed pixel sizes and weights, and semantic colours to a light and dark
 * pair. It also keeps appearance-dependent looks alive across theme changes. keepLook stores one
 * look per widget and aspect in a KeptLooks child object, applies it at once, and on first use
 * installs an application-wide AppearanceWatch. On a palette change, that watch reapplies every
 * kept look, style sheets first. The setForeground and setBackground overloads taking a colour by
 * value drop the kept look, so a later theme change can't overwrite the fixed colour.
 */
#include "views/style.hpp"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <unordered_map>
#include <vector>

namespace tirko {

TextStyleMetrics Style::metrics(TextStyle style) {
    switch (style) {
    case TextStyle::largeTitle: return {26, FontWeight::regular};
    case TextStyle::title: return {22, FontWeight::regular};
    case TextStyle::title2: return {17, FontWeight::regular};
    case TextStyle::title3: return {15, FontWeight::regular};
    case TextStyle::headline: return {13, FontWeight::semibold};
    case TextStyle::body: return {13, FontWeight::regular};
    case TextStyle::callout: return {12, FontWeight::regular};
    case TextStyle::subheadline: return {12, FontWeight::regular};
    case TextStyle::footnote: return {11, FontWeight::regular};
    case TextStyle::caption: return {11, FontWeight::regular};
    case TextStyle::caption2: return {10, FontWeight::regular};
    }
    // Body's size and weight, for a value none of the cases names.
    return {13, FontWeight::regular};
}

namespace {

QFont::Weight qtWeight(FontWeight weight) {
    switch (weight) {
    case FontWeight::regular: return QFont::Normal;
    case FontWeight::medium: return QFont::Medium;
    case FontWeight::semibold: return QFont::DemiBold;
    case FontWeight::bold: return QFont::Bold;
    }
    return QFont::Normal;
}

// One colour per appearance: {light, dark}.
struct ColorPair {
    QRgb light;
    QRgb dark;
};

ColorPair colorPair(SemanticColor color) {
    switch (color) {
    case SemanticColor::primary: return {qRgba(0, 0, 0, 217), qRgba(255, 255, 255, 217)};
    case SemanticColor::secondary: return {qRgba(0, 0, 0, 128), qRgba(255, 255, 255, 140)};
    case SemanticColor::tertiary: return {qRgba(0, 0, 0, 77), qRgba(255, 255, 255, 64)};
    case SemanticColor::red: return {qRgb(255, 59, 48), qRgb(255, 69, 58)};
    case SemanticColor::orange: return {qRgb(255, 149, 0), qRgb(255, 159, 10)};
    case SemanticColor::yellow: return {qRgb(255, 204, 0), qRgb(255, 214, 10)};
    case SemanticColor::green: return {qRgb(40, 205, 65), qRgb(50, 215, 75)};
    case SemanticColor::blue: return {qRgb(0, 122, 255), qRgb(10, 132, 255)};
    case SemanticColor::accent: return {qRgb(0, 122, 255), qRgb(10, 132, 255)};
    case SemanticColor::separator: return {qRgba(0, 0, 0, 26), qRgba(255, 255, 255, 26)};
    case SemanticColor::windowBackground: return {qRgb(236, 236, 236), qRgb(50, 50, 50)};
    case SemanticColor::controlBackground: return {qRgb(255, 255, 255), qRgb(30, 30, 30)};
    case SemanticColor::textBackground: return {qRgb(255, 255, 255), qRgb(30, 30, 30)};
    case SemanticColor::headerBackground: return {qRgb(246, 246, 246), qRgb(42, 42, 42)};
    }
    return {qRgb(0, 0, 0), qRgb(255, 255, 255)};
}

}  // namespace

QFont Style::font(TextStyle style, FontDesign design) { return font(style, metrics(style).weight, design); }

QFont Style::font(TextStyle style, FontWeight weight, FontDesign design) {
    // Either base font keeps the desktop's family; the pixel size set next replaces whatever size
    // it had.
    QFont f = design == FontDesign::monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont)
                                               : QApplication::font();
    f.setPixelSize(metrics(style).pixelSize);
    f.setWeight(qtWeight(weight));
    return f;
}

QColor Style::color(SemanticColor color, Appearance appearance) {
    const ColorPair pair = colorPair(color);
    return QColor::fromRgba(appearance == Appearance::dark ? pair.dark : pair.light);
}

QColor Style::color(SemanticColor color) { return Style::color(color, currentAppearance()); }

Appearance Style::appearanceOfBackground(const QColor& background) {
    // Lightness runs 0 to 255, so 127 and below count as dark: the light window colour (236, 236,
    // 236) is light and the dark one (50, 50, 50) dark.
    return background.lightness() < 128 ? Appearance::dark : Appearance::light;
}

Appearance Style::appearance(const QPalette& palette) {
    QColor window = palette.color(QPalette::Window);
    // A see-through background (a borderless button's) shows the application's behind it.
    if (window.alpha() == 0)
        window = QApplication::palette().color(QPalette::Window);
    return appearanceOfBackground(window);
}

Appearance Style::currentAppearance() { return appearance(QApplication::palette()); }

namespace {

// The looks kept for one widget: a child of it, so it goes with it.
class KeptLooks : public QObject {
public:
    // The registry holds one keeper per widget; emplace leaves an existing entry alone, which
    // keepLook avoids by looking the widget up first.
    explicit KeptLooks(QWidget* widget) : QObject(widget), widget_(widget) { all().emplace(widget, this); }
    // Being the widget's child, the keeper is destroyed with it and takes the widget's registry
    // entry away.
    ~KeptLooks() override { all().erase(widget_); }

    static std::unordered_map<const QWidget*, KeptLooks*>& all() {
        static std::unordered_map<const QWidget*, KeptLooks*> keepers;
        return keepers;
    }
    static KeptLooks* of(const QWidget* widget) {
        auto it = all().find(widget);
        return it == all().end() ? nullptr : it->second;
    }

    // Style sheets, or every other look.
    void apply(Appearance appearance, bool styleSheets) {
        // A look may keep another one (a style sheet's polish runs its view's refresh).
        const auto looks = looks_;
        // Iterating a copy keeps the loop valid while a look calls keepLook and inserts or
        // replaces an entry in looks_.
        for (const auto& [aspect, look] : looks) {
            // Each pass runs one kind only: style-sheet looks when styleSheets is true, all other
            // aspects otherwise.
            if ((aspect == kStyleSheet) == styleSheets)
                look(appearance);
        }
    }

    static constexpr std::string_view kStyleSheet = "styleSheet";

    // Ordered by aspect name; the transparent comparator lets dropLook search with a string_view.
    std::map<std::string, std::function<void(Appearance)>, std::less<>> looks_;

private:
    const QWidget* widget_;
};

// The application hears of a new palette (the desktop's theme) before any widget does: every kept
// look is made again for it then, and the widgets' own refreshes that follow agree with it.
class AppearanceWatch : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // As an application-wide filter it sees every object's events, so only the application's
        // own palette change counts.
        if (event->type() == QEvent::ApplicationPaletteChange && watched == qApp) {
            const Appearance appearance = Style::currentAppearance();
            // Widgets are collected under guards before any look runs, since running looks can add
            // or remove registry entries while it would be walked.
            std::vector<QPointer<QWidget>> widgets;
            for (const auto& [widget, keeper] : KeptLooks::all())
                widgets.emplace_back(const_cast<QWidget*>(widget));
            // Style sheets first: a new one polishes its widget's children again, which puts back
            // the palettes they had when it was set, so their own colours come after.
            for (const bool styleSheets : {true, false}) {
                for (const QPointer<QWidget>& widget : widgets) {
                    // A widget deleted meanwhile reads as null and is skipped; a live one is
                    // looked up again in case its keeper has gone.
                    if (KeptLooks* keeper = widget ? KeptLooks::of(widget) : nullptr)
                        keeper->apply(appearance, styleSheets);
                }
            }
        }
        // Returning false lets the palette change go on to its usual handling.
        return false;
    }
};

void watchAppearance() {
    // One watch for the whole application, made on first use; with no application object yet
    // nothing is installed, and the next keepLook tries again.
    static QPointer<AppearanceWatch> watch;
    if (watch || !qApp)
        return;
    watch = new AppearanceWatch(qApp);
    qApp->installEventFilter(watch);
}

}  // namespace

void Style::keepLook(QWidget* widget, std::string_view aspect, std::function<void(Appearance)> look) {
    watchAppearance();
    KeptLooks* keeper = KeptLooks::of(widget);
    if (!keeper)
        keeper = new KeptLooks(widget);
    // Applied from a copy: applying may keep a new look for the same aspect.
    const auto apply = look;
    keeper->looks_.insert_or_assign(std::string(aspect), std::move(look));
    // The look runs once now, so the widget matches the current appearance without waiting for a
    // theme change.
    apply(currentAppearance());
}

void Style::dropLook(QWidget* widget, std::string_view aspect) {
    if (KeptLooks* keeper = KeptLooks::of(widget)) {
        // Dropping an aspect never kept, or on a widget without a keeper, does nothing.
        if (auto it = keeper->looks_.find(aspect); it != keeper->looks_.end())
            keeper->looks_.erase(it);
    }
}

void Style::keepStyleSheet(QWidget* widget, std::function<QString(Appearance)> sheet) {
    keepLook(widget, KeptLooks::kStyleSheet, [widget, sheet = std::move(sheet)](Appearance appearance) {
        const QString wanted = sheet(appearance);
        // Setting equal text would still repolish and put the children's palettes back to those
        // from when the sheet was first set.
        if (widget->styleSheet() != wanted)
            widget->setStyleSheet(wanted);
    });
}

void Style::setTextStyle(QWidget* widget, TextStyle style, FontDesign design) {
    widget->setFont(font(style, design));
}

void Style::setTextStyle(QWidget* widget, TextStyle style, FontWeight weight, FontDesign design) {
    widget->setFont(font(style, weight, design));
}

namespace {

void paintForeground(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    // Active and inactive groups both get the colour, so text keeps it when the window loses
    // focus; the disabled group is left alone.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Active, role, color);
        palette.setColor(QPalette::Inactive, role, color);
    }
    widget->setPalette(palette);
}

void paintBackground(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
}

}  // namespace

void Style::setForeground(QWidget* widget, SemanticColor color, double opacity) {
    keepLook(widget, "foreground", [widget, color, opacity](Appearance appearance) {
        paintForeground(widget, withOpacity(Style::color(color, appearance), opacity));
    });
}

void Style::setForeground(QWidget* widget, const QColor& color) {
    dropLook(widget, "foreground");
    paintForeground(widget, color);
}

void Style::setBackground(QWidget* widget, SemanticColor color, double opacity) {
    // Without autofill, the palette's window colour is not painted behind a child widget.
    widget->setAutoFillBackground(true);
    keepLook(widget, "background", [widget, color, opacity](Appearance appearance) {
        paintBackground(widget, withOpacity(Style::color(color, appearance), opacity));
    });
}

void Style::setBackground(QWidget* widget, const QColor& color) {
    dropLook(widget, "background");
    widget->setAutoFillBackground(true);
    paintBackground(widget, color);
}

void Style::fillWindowBackground(QWidget* window) { setBackground(window, SemanticColor::windowBackground); }

void Style::paintHairlineBorder(QWidget* window) {
    QPainter painter(window);
    painter.setPen(withOpacity(color(SemanticColor::primary), 0.25));
    // Shrunk by one pixel so the pen's right and bottom edges fall inside the widget.
    painter.drawRect(window->rect().adjusted(0, 0, -1, -1));
}

QColor withOpacity(QColor color, double opacity) {
    // Example: secondary in light has alpha 128/255, about 0.502; opacity 0.5 gives about 0.251.
    // An opacity above 1 can raise alpha, but never past 1.
    color.setAlphaF(float(std::clamp(color.alphaF() * opacity, 0.0, 1.0)));
    return color;
}

std::string formatDecimal(int64_t value) {
    // 24 characters hold any int64 in decimal: at most 19 digits plus a sign.
    std::array<char, 24> buffer{};
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

std::string formatFixed1(double value) {
    // Wide enough for the largest double in fixed notation.
    std::array<char, 330> buffer{};
    // One decimal in fixed notation: 1234.56 gives "1234.6" and -2 gives "-2.0".
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 1);
    return std::string(buffer.data(), result.ptr);
}

}  // namespace tirko
