#pragma once

// Pictures of what a test showed, as PNG files under the build folder's ui-screenshots/, for people
// to look at. Tests assert on the files' size and a few pixels, never on their whole look.

#include <QColor>
#include <QImage>
#include <QString>

class QWidget;

namespace tirko::testing::ui {

// The folder (created on demand).
QString screenshotDirectory();

// The widget as it renders itself (works offscreen); returns the file's path, empty on failure.
QString saveWidgetScreenshot(QWidget* widget, const QString& name);
// The whole primary screen as the display server shows it (needs a real display: the Xvfb path).
QString saveScreenScreenshot(const QString& name);

// name → "<folder>/<name>.png", with characters outside [A-Za-z0-9._-] replaced by "_".
QString screenshotPath(const QString& name);

// Each of the colours' red, green and blue lies within `tolerance` of the other's (anti-aliasing,
// the display server's colour depth).
bool colorsNear(QColor a, QColor b, int tolerance);

}  // namespace tirko::testing::ui
