#include "views/anchored_popup.hpp"

#include "views/style.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace tirko {

namespace {
constexpr int kGap = 4;
}

AnchoredPopup::AnchoredPopup(QWidget* parent) : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    Style::fillWindowBackground(this);
    // Decided a turn later: moving between two of our windows passes through "no focus" on some
    // window systems.
    connect(qApp, &QGuiApplication::focusWindowChanged, this,
            [this] { QTimer::singleShot(0, this, &AnchoredPopup::focusChanged); });
}

void AnchoredPopup::setContent(QWidget* content) {
    if (content_)
        content_->deleteLater();
    content_ = content;
    if (content)
        layout()->addWidget(content);
}

void AnchoredPopup::showUnder(QWidget* anchor) {
    if (!anchor)
        return;
    showUnder(QRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size()));
}

void AnchoredPopup::showUnder(const QRect& anchorInGlobal) {
    QScreen* screen = QGuiApplication::screenAt(anchorInGlobal.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!testAttribute(Qt::WA_Resized))
        adjustSize();
    const QRect area = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), size());
    setGeometry(popupGeometry(anchorInGlobal, size(), area));
    show();
    raise();
    activateWindow();
}

void AnchoredPopup::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QFrame::keyPressEvent(event);
}

void AnchoredPopup::closeEvent(QCloseEvent* event) {
    QFrame::closeEvent(event);
    if (event->isAccepted())
        emit closed();
}

void AnchoredPopup::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    Style::paintHairlineBorder(this);
}

void AnchoredPopup::focusChanged() {
    if (behavior_ != Behavior::transient || !isVisible())
        return;
    // A menu of ours is open (menus take the focus while they are up).
    if (QApplication::activePopupWidget())
        return;
    // A sheet or alert of ours is up: the popup stays with it, as the sheet can't outlive it.
    if (QWidget* modal = QApplication::activeModalWidget();
        modal && modal->windowHandle() && !focusLeavesPopup(windowHandle(), modal->windowHandle()))
        return;
    if (focusLeavesPopup(windowHandle(), QGuiApplication::focusWindow()))
        close();
}

QRect popupGeometry(const QRect& anchor, const QSize& size, const QRect& screen) {
    int x = anchor.left() + anchor.width() / 2 - size.width() / 2;
    x = std::max(screen.left(), std::min(x, screen.left() + screen.width() - size.width()));
    const int below = anchor.bottom() + 1 + kGap;
    const int roomBelow = screen.bottom() + 1 - below;
    const int roomAbove = anchor.top() - kGap - screen.top();
    int y = below;
    if (roomBelow < size.height() && roomAbove > roomBelow)
        y = anchor.top() - kGap - size.height();
    y = std::max(screen.top(), std::min(y, screen.top() + screen.height() - size.height()));
    return QRect(QPoint(x, y), size);
}

bool focusLeavesPopup(const QWindow* popup, const QWindow* focus) {
    if (!popup || !focus)
        return true;
    for (const QWindow* w = focus; w; w = w->transientParent()) {
        if (w == popup)
            return false;
    }
    return true;
}

}  // namespace tirko
