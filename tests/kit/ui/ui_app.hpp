#pragma once

// The one QApplication of a widget test process. Widgets render offscreen unless the environment
// names another platform (the Xvfb path sets xcb for the process it starts). Make it before anything
// that would make a plain QCoreApplication; the Qt kit's ensureQtApp() then uses this one.

#include <QApplication>

namespace tirko::testing::ui {

QApplication& uiApplication();

}  // namespace tirko::testing::ui
