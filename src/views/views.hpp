#pragma once

// Views: how every window, popover, sheet and card of the app is built.
//
// 1. Rules are functions. Every rule of a view (which text, which colour, visible or not, enabled
//    or not, which case wins) is a plain function from values to values: no widget, no signal, no
//    manager. It returns std::string (UTF-8) or one of the small enums of style.hpp, and is tested
//    with a table of cases. status_presentation.hpp shows the shape.
//
// 2. Widgets are thin. A widget builds its children once and has one refresh() that reads the
//    connection manager's current state, calls the rule functions and writes the results into its
//    children (texts, visibility, enabled state, colours). It calls refresh() from the manager's
//    change signals and once in its constructor. Only state the user is in the middle of (drafts,
//    open popovers and sheets, focus) lives in the widget.
//
// 3. Services come in through the constructor: the connection manager, the other services and the
//    Choosers (choosers.hpp). Nothing below main() reaches for a single instance, so tests build a
//    view over their own manager, settings and secret store.
//
// 4. Looks come from one place: fonts and colours from Style (a text style and a semantic colour,
//    never a raw size or hex value), pictures from SymbolIcon (our own artwork, never the desktop's
//    icon theme), buttons from buttons.hpp. Colours follow the desktop's appearance (light or
//    dark): what the helpers set from a semantic colour (text and fill colours, button looks,
//    symbols) is kept with the widget and made again when the appearance changes (Style::keepLook);
//    colours painted or picked in refresh() are read then, so refresh() also runs on
//    QEvent::PaletteChange. Counts and decimals inside texts go through formatDecimal /
//    formatFixed1, which ignore the locale.
//
// 5. Presentations: a popover is an AnchoredPopup under its button; a sheet is a Sheet over the
//    window it belongs to (it never closes the popover beneath); an alert is presentAlert(). None of
//    them blocks: they open, and report through callbacks. Anything that would ask the user
//    synchronously (a file, a password) goes through the injected Choosers, so tests script it.
//
// 6. Texts are the ones the product shows, byte for byte, in UTF-8 sources ("…", "’", "•", "→"
//    typed as themselves). Animations are left out, or a plain property animation where it makes
//    a change of state readable.
//
// Tests: rule tables are unit tests; widget tests are suites named Ui* (offscreen platform), and
// what offscreen can't show runs under Xvfb through the harness in tests/kit/ui.

#include <QString>

#include <string>
#include <string_view>

namespace tirko {

// UTF-8 text of a rule function into a widget and back.
inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
inline std::string utf8(const QString& text) { return text.toStdString(); }

}  // namespace tirko
