/*
 * Writes PNG pictures of a widget or of the primary screen into one folder, and compares colours
 * channel by channel. Both savers build their file name through screenshotPath, which cleans the
 * name and creates the folder on demand. Each returns the written file's path, or an empty string
 * when there is nothing to grab or the save fails.
 */
#include "kit/ui/screenshot.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QWidget>

#include <cstdlib>

namespace tirko::testing::ui {

QString screenshotDirectory() {
    const QString dir = QStringLiteral(TIRKO_UI_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    return dir;
}

QString screenshotPath(const QString& name) {
    QString safe = name;
    safe.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
    // "../x" becomes ".._x", then "_.._x": no hidden file and no climb out of the folder. An empty
    // name becomes "_".
    if (safe.isEmpty() || safe.startsWith(QLatin1Char('.')))
        safe.prepend(QLatin1Char('_'));
    return screenshotDirectory() + QLatin1Char('/') + safe + QStringLiteral(".png");
}

QString saveWidgetScreenshot(QWidget* widget, const QString& name) {
    if (!widget)
        return {};
    const QString path = screenshotPath(name);
    return widget->grab().save(path, "PNG") ? path : QString();
}

QString saveScreenScreenshot(const QString& name) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {};
    const QString path = screenshotPath(name);
    return screen->grabWindow(0).save(path, "PNG") ? path : QString();
}

// Alpha is not compared.
bool colorsNear(QColor a, QColor b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace tirko::testing::ui
