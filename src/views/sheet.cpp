#include "views/sheet.hpp"

#include "views/anchored_popup.hpp"
#include "views/style.hpp"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace tirko {

Sheet::Sheet(QWidget* over) : QDialog(over ? over->window() : nullptr, Qt::Dialog | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    Style::fillWindowBackground(this);
    returnFocusOnHide(this);
}

void Sheet::present() {
    adjustSize();
    if (QWidget* owner = parentWidget()) {
        const QRect window = owner->window()->frameGeometry();
        QScreen* screen = owner->window()->screen();
        const QRect area = screen ? screen->availableGeometry() : window.united(QRect(window.topLeft(), size()));
        setGeometry(sheetGeometry(window, size(), area));
    }
    open();
    raise();
    activateWindow();
}

void Sheet::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    Style::paintHairlineBorder(this);
}

QRect sheetGeometry(const QRect& window, const QSize& size, const QRect& screen) {
    int x = window.left() + window.width() / 2 - size.width() / 2;
    x = std::max(screen.left(), std::min(x, screen.left() + screen.width() - size.width()));
    int y = std::max(screen.top(), std::min(window.top(), screen.top() + screen.height() - size.height()));
    return QRect(QPoint(x, y), size);
}

}  // namespace tirko
