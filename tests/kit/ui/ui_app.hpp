#pragma once

// The one QApplication of a widget test process. Widgets render offscreen unless the environment
// names another platform (the Xvfb path sets xcb for the process it starts). Make it before anything
// that would make a plain QCoreApplication; the Qt kit's ensureQtApp() then uses this one.

#include <QApplication>
#include <QPalette>

namespace tirko::testing::ui {

QApplication& uiApplication();

// The desktop's theme, light (the one every test starts in) or dark as a platform theme hands it
// over: every role of the palette. Given to QApplication::setPalette, it is a change of theme.
QPalette lightPalette();
QPalette darkPalette();

}  // namespace tirko::testing::ui
