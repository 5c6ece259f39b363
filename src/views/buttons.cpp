/*
 * Builds Qt style sheets for four button looks and applies them to buttons, together with symbol
 * icons, plain-text labels and small layout helpers. buttonStyleSheet turns a style, size, role
 * and appearance into one sheet string, taking padding and font size from sizeMetrics and writing
 * every colour through styleSheetColor. applyButtonStyle hands that builder to keepButtonLook so
 * the sheet is rebuilt for each appearance, then sets the font and the flat, auto-raise and
 * default-button flags. The symbol helpers register per-appearance callbacks with Style::keepLook
 * under the key "symbol". makeSymbolButton and makeMenuButton chain these steps for two common
 * buttons.
 */
#include "views/buttons.hpp"

#include "views/symbol_icon.hpp"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

namespace tirko {

namespace {

// Pixel sizes of one control size: minHeight is the whole outer height, padding and the 1px
// borders included.
struct SizeMetrics {
    TextStyle text;
    int paddingV;
    int paddingH;
    int minHeight;
};

// A value outside the three enumerators falls through the switch to the trailing return, which
// gives the regular metrics.
SizeMetrics sizeMetrics(ControlSize size) {
    switch (size) {
    case ControlSize::small: return {TextStyle::caption, 1, 7, 18};
    case ControlSize::regular: return {TextStyle::body, 2, 10, 22};
    case ControlSize::large: return {TextStyle::body, 5, 14, 28};
    }
    return {TextStyle::body, 2, 10, 22};
}

}  // namespace

QString buttonStyleSheet(ButtonStyle style, ControlSize size, ButtonRole role, Appearance appearance) {
    const SizeMetrics m = sizeMetrics(size);
    // A destructive role turns accent red, so every later use of it (borderless text, the
    // prominent fill and border) is red too.
    const QColor accent = Style::color(role == ButtonRole::destructive ? SemanticColor::red : SemanticColor::accent,
                                       appearance);
    const QColor primary = Style::color(SemanticColor::primary, appearance);
    const QColor tertiary = Style::color(SemanticColor::tertiary, appearance);
    // Font size is written into the sheet in pixels, taken from the text style's metrics.
    const QString font = QStringLiteral("font-size:%1px;").arg(Style::metrics(m.text).pixelSize);
    QString sheet;
    switch (style) {
    case ButtonStyle::plain:
    case ButtonStyle::borderless: {
        // Plain keeps the colour its place gives it (the palette); borderless takes the accent.
        const QString color = style == ButtonStyle::borderless || role == ButtonRole::destructive
                                  ? QStringLiteral("color:%1;").arg(styleSheetColor(accent))
                                  : QString();
        // For a plain, non-destructive button %1 is empty, so its text colour comes from the
        // palette. Pressed shows primary at 10% opacity; disabled text uses tertiary.
        sheet = QStringLiteral("*{border:none;background:transparent;padding:0px;%1%2}"
                               "*:pressed{background:%3;border-radius:4px;}"
                               "*:disabled{color:%4;}")
                    .arg(color, font, styleSheetColor(withOpacity(primary, 0.1)), styleSheetColor(tertiary));
        break;
    }
    case ButtonStyle::bordered: {
        const QColor text = role == ButtonRole::destructive ? accent : primary;
        // QString::arg fills the lowest unused markers, so the three-string arg fills %1 to %3,
        // each int arg the next marker, and the last call %7 to %9. min-height removes the padding
        // and both 1px borders from the outer height: regular gives 22 - 2*2 - 2 = 16px, small 18
        // - 2 - 2 = 14px.
        sheet = QStringLiteral("*{border:1px solid %1;border-radius:5px;background:%2;color:%3;"
                               "padding:%4px %5px;min-height:%6px;%7}"
                               "*:pressed{background:%8;}"
                               "*:disabled{color:%9;}")
                    .arg(styleSheetColor(withOpacity(primary, 0.22)),
                         styleSheetColor(Style::color(SemanticColor::controlBackground, appearance)),
                         styleSheetColor(text))
                    .arg(m.paddingV)
                    .arg(m.paddingH)
                    .arg(m.minHeight - 2 * m.paddingV - 2)
                    .arg(font, styleSheetColor(withOpacity(primary, 0.12)), styleSheetColor(tertiary));
        break;
    }
    case ButtonStyle::borderedProminent:
        // %1 is used for both border and background, so the border blends into the fill. Pressed
        // is the accent darker(120); disabled is the accent at 40% opacity with no visible border.
        sheet = QStringLiteral("*{border:1px solid %1;border-radius:5px;background:%1;color:white;"
                               "padding:%2px %3px;min-height:%4px;%5}"
                               "*:pressed{background:%6;}"
                               "*:disabled{background:%7;border-color:transparent;}")
                    .arg(styleSheetColor(accent))
                    .arg(m.paddingV)
                    .arg(m.paddingH)
                    .arg(m.minHeight - 2 * m.paddingV - 2)
                    .arg(font, styleSheetColor(accent.darker(120)), styleSheetColor(withOpacity(accent, 0.4)));
        break;
    }
    return sheet;
}

// The prominent look's "color:white" above.
QColor prominentTextColor() { return QColor(Qt::white); }

// The icon is set once rather than kept per appearance, because the prominent text colour is the
// same in either appearance.
void setProminentButtonSymbol(QAbstractButton* button, std::string_view symbol, TextStyle style) {
    const int side = Style::metrics(style).pixelSize + 2;
    button->setIcon(SymbolIcon::icon(std::string(symbol), side, prominentTextColor()));
    button->setIconSize(QSize(side, side));
}

// Must run before keepButtonLook is called with a custom sheet, since that call replaces the look
// kept here.
void applyButtonStyle(QAbstractButton* button, ButtonStyle style, ControlSize size, ButtonRole role) {
    keepButtonLook(button, [style, size, role](Appearance appearance) {
        return buttonStyleSheet(style, size, role, appearance);
    });
    button->setFont(Style::font(sizeMetrics(size).text));
    // Tool buttons in the two chromeless looks only raise on hover.
    if (auto* tool = qobject_cast<QToolButton*>(button))
        tool->setAutoRaise(style == ButtonStyle::plain || style == ButtonStyle::borderless);
    if (auto* push = qobject_cast<QPushButton*>(button)) {
        push->setFlat(style == ButtonStyle::plain || style == ButtonStyle::borderless);
        // Return presses the prominent button, whichever button has the focus.
        push->setDefault(style == ButtonStyle::borderedProminent);
        // Both flags are cleared for every other look, so re-styling a prominent push button as
        // bordered stops it taking Return.
        push->setAutoDefault(style == ButtonStyle::borderedProminent);
    }
    // The arrow cursor is set explicitly for every button look.
    button->setCursor(Qt::ArrowCursor);
}

void keepButtonLook(QAbstractButton* button, std::function<QString(Appearance)> sheet) {
    Style::keepStyleSheet(button, std::move(sheet));
}

void setButtonSymbol(QAbstractButton* button, std::string_view symbol, TextStyle style, SemanticColor color) {
    // The icon is 2px larger than the text style's pixel size: a 13px style gives a 15px square.
    const int side = Style::metrics(style).pixelSize + 2;
    // The symbol is copied into a std::string because the string_view may not live as long as the
    // callback that redraws the icon.
    Style::keepLook(button, "symbol", [button, name = std::string(symbol), side, color](Appearance appearance) {
        button->setIcon(SymbolIcon::icon(name, side, Style::color(color, appearance)));
    });
    button->setIconSize(QSize(side, side));
}

void setLabelSymbol(QLabel* label, std::string_view symbol, TextStyle style, SemanticColor color) {
    setLabelSymbol(label, symbol, Style::metrics(style).pixelSize + 2, color);
}

void setLabelSymbol(QLabel* label, std::string_view symbol, int side, SemanticColor color) {
    // The device pixel ratio is read each time the callback runs, so the pixmap matches the
    // label's screen density.
    Style::keepLook(label, "symbol", [label, name = std::string(symbol), side, color](Appearance appearance) {
        label->setPixmap(
            QPixmap::fromImage(SymbolIcon::image(name, side, Style::color(color, appearance), label->devicePixelRatioF())));
    });
}

// Returns a plain, icon-only tool button; with a null parent the caller must take ownership.
QToolButton* makeSymbolButton(std::string_view symbol, TextStyle style, SemanticColor color, const QString& toolTip,
                              QWidget* parent) {
    auto* button = new QToolButton(parent);
    applyButtonStyle(button, ButtonStyle::plain);
    setButtonSymbol(button, symbol, style, color);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setToolTip(toolTip);
    return button;
}

// Replaces the sheet applyButtonStyle would keep with a borderless, regular-size, normal-role one
// restricted to QToolButton.
void makeMenuButton(QToolButton* button, QMenu* menu, bool indicatorHidden) {
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
    // Only the button: the menu is often its child, and a see-through background and the accent's
    // text would reach the menu's own window too.
    keepButtonLook(button, [indicatorHidden](Appearance appearance) {
        // Every '*' in the borderless sheet is a selector, so replacing them all stops the rules
        // from reaching other widgets such as the menu.
        QString sheet = buttonStyleSheet(ButtonStyle::borderless, ControlSize::regular, ButtonRole::normal, appearance)
                            .replace(QLatin1Char('*'), QLatin1String("QToolButton"));
        if (indicatorHidden)
            sheet += QStringLiteral("QToolButton::menu-indicator{image:none;width:0px;}");
        return sheet;
    });
    button->setAutoRaise(true);
}

// Opacity 1 or above removes any effect. Each lower value installs a new effect; Qt deletes the
// previous one when it is replaced.
void setFaded(QWidget* widget, double opacity) {
    if (opacity >= 1.0) {
        widget->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(opacity);
    widget->setGraphicsEffect(effect);
}

// Has no parent; it gets one when added to a layout or through the overload below. Plain text
// format shows markup literally.
QLabel* textLabel(const QString& text, TextStyle style, SemanticColor color, bool wrap) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    Style::setTextStyle(label, style);
    Style::setForeground(label, color);
    label->setWordWrap(wrap);
    return label;
}

QLabel* textLabel(const QString& text, TextStyle style, SemanticColor color, QWidget* parent) {
    auto* label = textLabel(text, style, color);
    label->setParent(parent);
    return label;
}

// Returned without a parent; it is owned once set on a widget or added to another layout.
QHBoxLayout* tightRow(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Alpha is written as a fraction with three decimals: opaque black gives "rgba(0,0,0,1.000)".
QString styleSheetColor(const QColor& color) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF(), 'f', 3));
}

}  // namespace tirko
