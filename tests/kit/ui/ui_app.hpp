#pragma once

// The one QApplication of a widget test process. Widgets render offscreen unless the environment
// names another platform (the Xvfb path sets xcb for the process it starts).

#include <QApplication>

namespace tirko::testing::ui {

QApplication& uiApplication();

}  // namespace tirko::testing::ui
