#pragma once

// The button looks the views name: plain (no chrome, the colour of its place), borderless (no
// chrome, accent colour), bordered, and bordered prominent (filled with the accent colour, the
// one button that Return presses); each in a small, regular or large control size. A destructive
// role turns the colour red.

#include "views/style.hpp"

#include <QString>

#include <functional>
#include <string_view>

class QAbstractButton;
class QHBoxLayout;
class QLabel;
class QMenu;
class QToolButton;
class QWidget;

namespace tirko {

enum class ButtonStyle { plain, borderless, bordered, borderedProminent };
enum class ButtonRole { normal, destructive };
enum class ControlSize { small, regular, large };

// The style sheet of one button look (a rule: tested without widgets).
QString buttonStyleSheet(ButtonStyle style, ControlSize size, ButtonRole role, Appearance appearance);

void applyButtonStyle(QAbstractButton* button, ButtonStyle style, ControlSize size = ControlSize::regular,
                      ButtonRole role = ButtonRole::normal);
// A button's own style sheet, made for each appearance (replaces the look applyButtonStyle kept).
void keepButtonLook(QAbstractButton* button, std::function<QString(Appearance)> sheet);

// The symbol as the button's icon, sized to the text style, in the colour given.
void setButtonSymbol(QAbstractButton* button, std::string_view symbol, TextStyle style, SemanticColor color);
// The text colour of the bordered prominent look, the same in either appearance.
QColor prominentTextColor();
// The symbol on a bordered prominent button, in its text colour.
void setProminentButtonSymbol(QAbstractButton* button, std::string_view symbol, TextStyle style);
// The symbol as a label's picture, the same way.
void setLabelSymbol(QLabel* label, std::string_view symbol, TextStyle style, SemanticColor color);
// The same at a side of its own, in pixels.
void setLabelSymbol(QLabel* label, std::string_view symbol, int side, SemanticColor color);

// A label of plain text (never read as rich text) in a text style and colour.
QLabel* textLabel(const QString& text, TextStyle style, SemanticColor color, bool wrap = false);
QLabel* textLabel(const QString& text, TextStyle style, SemanticColor color, QWidget* parent);
// A row without margins.
QHBoxLayout* tightRow(int spacing);
// A colour as style sheets write it: "rgba(r,g,b,alpha)".
QString styleSheetColor(const QColor& color);

// A plain button showing only a symbol, with a tooltip (the "help text").
QToolButton* makeSymbolButton(std::string_view symbol, TextStyle style, SemanticColor color, const QString& toolTip,
                              QWidget* parent = nullptr);

// A borderless button that opens `menu` on press; the menu arrow hidden when asked.
void makeMenuButton(QToolButton* button, QMenu* menu, bool indicatorHidden);

// Draws the widget at the given opacity (1 draws it normally again).
void setFaded(QWidget* widget, double opacity);

}  // namespace tirko
