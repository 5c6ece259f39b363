/*
 * Implements the sheet's life around its owner's window. The constructor parents the dialog to
 * that window and installs an event filter on it. present() sizes, places and opens the sheet
 * without blocking. The filter hides the sheet with the window, presents it again one turn after
 * the window shows, and re-places it on each move or resize. sheetGeometry does the placing
 * arithmetic apart from any widget.
 */
#include "views/sheet.hpp"

#include "views/anchored_popup.hpp"
#include "views/style.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <algorithm>

namespace tirko {

// With no widget given, the dialog has no parent, so no filter is installed and place() returns at
// once.
Sheet::Sheet(QWidget* over) : QDialog(over ? over->window() : nullptr, Qt::Dialog | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    Style::fillWindowBackground(this);
    returnFocusOnHide(this);
    // Left on the screen without its window, a sheet ended up behind the window when that came
    // back, and still held all input to it.
    if (QWidget* owner = parentWidget())
        owner->window()->installEventFilter(this);
}

void Sheet::present() {
    adjustSize();
    place();
    open();
    raise();
    activateWindow();
}

void Sheet::place() {
    QWidget* owner = parentWidget();
    if (!owner)
        return;
    const QRect window = owner->window()->frameGeometry();
    QScreen* screen = owner->window()->screen();
    // Without a screen, the area is the window's frame grown to hold the sheet at its top-left, so
    // the clamp keeps the sheet over the window.
    const QRect area = screen ? screen->availableGeometry() : window.united(QRect(window.topLeft(), size()));
    setGeometry(sheetGeometry(window, size(), area));
}

bool Sheet::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Hide:
        if (isVisible()) {
            waitsForOwner_ = true;
            hide();
        }
        break;
    case QEvent::Show:
        // After the window's own showing has raised it.
        if (waitsForOwner_)
            QTimer::singleShot(0, this, [this] {
                // Several shows can queue several of these calls; the flag lets only the first one
                // present the sheet, and none does if the window hid again in the meantime.
                if (!waitsForOwner_ || !parentWidget() || !parentWidget()->window()->isVisible())
                    return;
                waitsForOwner_ = false;
                present();
            });
        break;
    case QEvent::Move:
    case QEvent::Resize:
        if (isVisible())
            place();
        break;
    default: break;
    }
    return QDialog::eventFilter(watched, event);
}

void Sheet::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    Style::paintHairlineBorder(this);
}

QRect sheetGeometry(const QRect& window, const QSize& size, const QRect& screen) {
    // Example: window left 100, width 800, sheet width 300 gives x = 100 + 400 - 150 = 350; a
    // window at left 1800 would give 2050, which a screen 1920 wide pulls back to 1620.
    int x = window.left() + window.width() / 2 - size.width() / 2;
    x = std::max(screen.left(), std::min(x, screen.left() + screen.width() - size.width()));
    // The top follows the window's top, clamped the same way; because max is taken last, a sheet
    // taller than the screen starts at the screen's top.
    int y = std::max(screen.top(), std::min(window.top(), screen.top() + screen.height() - size.height()));
    return QRect(QPoint(x, y), size);
}

}  // namespace tirko
