#include "views/anchored_popup.hpp"

#include "views/style.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidgetItem>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tirko {

namespace {

constexpr int kGap = 4;

// The application's X connection; none off X.
xcb_connection_t* xConnection() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The window of ours that has the X server's input focus; none when it is elsewhere, or off X.
// A round trip, so the focus requests we sent before it count.
QWindow* serverFocusWindow() {
    xcb_connection_t* c = xConnection();
    if (!c)
        return nullptr;
    const std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> reply(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
    if (!reply)
        return nullptr;
    for (QWindow* window : QGuiApplication::allWindows()) {
        // winId() would make a platform window for one that has none.
        if (window->handle() && static_cast<xcb_window_t>(window->winId()) == reply->focus)
            return window;
    }
    return nullptr;
}

}  // namespace

// The content at its own size up to a height limit; past it the content scrolls, and the bar gets
// room of its own beside it rather than covering its right edge. Draws nothing itself.
class FittingScrollArea final : public QScrollArea {
public:
    explicit FittingScrollArea(QWidget* content, QWidget* parent) : QScrollArea(parent) {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setWidgetResizable(true);
        viewport()->setAutoFillBackground(false);
        // Taking a widget makes it fill its background; the content keeps its own choice.
        const bool fills = content->autoFillBackground();
        setWidget(content);
        content->setAutoFillBackground(fills);
    }

    void setHeightLimit(int limit) {
        if (limit == limit_)
            return;
        limit_ = limit;
        updateGeometry();
    }

    QSize sizeHint() const override {
        QWidgetItem item(widget());
        const QSize own = item.sizeHint();
        const int height = item.hasHeightForWidth() ? item.heightForWidth(own.width()) : own.height();
        if (height <= limit_)
            return {own.width(), height};
        return {own.width() + verticalScrollBar()->sizeHint().width(), limit_};
    }
    // The popup's layout then widens the popup by the bar as the bar comes.
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool hasHeightForWidth() const override { return QWidgetItem(widget()).hasHeightForWidth(); }
    int heightForWidth(int width) const override {
        return std::min(QWidgetItem(widget()).heightForWidth(width), limit_);
    }

protected:
    bool viewportEvent(QEvent* event) override {
        // The content's size hints changed (it has no layout above it to tell): the popup's
        // layout asks this area again.
        if (event->type() == QEvent::LayoutRequest)
            updateGeometry();
        return QScrollArea::viewportEvent(event);
    }

private:
    int limit_ = QWIDGETSIZE_MAX;
};

AnchoredPopup::AnchoredPopup(QWidget* parent) : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    Style::fillWindowBackground(this);
    // Decided a turn later: moving between two of our windows passes through "no focus" on some
    // window systems.
    connect(qApp, &QGuiApplication::focusWindowChanged, this,
            [this] { QTimer::singleShot(0, this, [this] { focusChanged(false); }); });
    // Hidden with its window, it would come back unasked and leave its button's state behind.
    if (parent && parent->window())
        parent->window()->installEventFilter(this);
}

void AnchoredPopup::setContent(QWidget* content) {
    if (fitted_) {
        fitted_->deleteLater();
        fitted_ = nullptr;
    } else if (content_)
        content_->deleteLater();
    content_ = content;
    if (content)
        layout()->addWidget(content);
}

void AnchoredPopup::showUnder(QWidget* anchor) {
    if (!anchor)
        return;
    if (anchor_ != anchor) {
        if (anchor_)
            anchor_->removeEventFilter(this);
        anchor_ = anchor;
        anchor->installEventFilter(this);
    }
    showUnder(QRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size()));
}

bool AnchoredPopup::eventFilter(QObject* watched, QEvent* event) {
    if (watched == anchor_ && isVisible() &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)) {
        // The press that would toggle the popup again only closes it: otherwise the focus moving
        // to the button's window closes it and the click that follows opens it anew.
        close();
        return true;
    }
    if (parentWidget() && watched == parentWidget()->window() && event->type() == QEvent::Hide && isVisible())
        close();
    return QFrame::eventFilter(watched, event);
}

void AnchoredPopup::showEvent(QShowEvent* event) {
    // Before the window is mapped, so the window manager reads it with the window.
    skipTaskbarAndPager(this);
    ++shownCount_;
    QFrame::showEvent(event);
}

void AnchoredPopup::showUnder(const QRect& anchorInGlobal) {
    anchorRect_ = anchorInGlobal;
    if (!testAttribute(Qt::WA_Resized) || fitsContent_) {
        // Its height is the content's from now on: a content that changes its height (a note that
        // appears, a status line that wraps anew) resizes the popup, smaller as well as larger.
        fitsContent_ = true;
        fitContent();
        adjustSize();
    }
    // Placed at the size it shows with: the layout's minimum would otherwise grow it once shown,
    // past the room it was placed in (a short error's popup ran under a bottom panel).
    layout()->activate();
    setGeometry(placeUnderAnchor());
    show();
    raise();
    activateWindow();
}

void AnchoredPopup::fitContent() {
    if (!content_)
        return;
    if (!fitted_) {
        fitted_ = new FittingScrollArea(content_, this);
        layout()->addWidget(fitted_);
    }
    const QMargins frame = contentsMargins() + layout()->contentsMargins();
    fitted_->setHeightLimit(popupHeightLimit(anchorRect_, availableArea()) - frame.top() - frame.bottom());
}

QRect AnchoredPopup::availableArea() const {
    QScreen* screen = QGuiApplication::screenAt(anchorRect_.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(QPoint(0, 0), size());
}

QRect AnchoredPopup::placeUnderAnchor() const { return popupGeometry(anchorRect_, size(), availableArea()); }

bool AnchoredPopup::event(QEvent* event) {
    const bool handled = QFrame::event(event);
    // The layout has taken the content's new size hints by now; the width stays as first fitted.
    if (event->type() == QEvent::LayoutRequest && fitsContent_ && isVisible()) {
        const int height = hasHeightForWidth() ? heightForWidth(width()) : sizeHint().height();
        if (height > 0 && height != this->height())
            resize(width(), height);
    }
    return handled;
}

void AnchoredPopup::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // A popup above its anchor keeps its lower edge by it as it grows or shrinks.
    if (fitsContent_ && isVisible()) {
        const QRect placed = placeUnderAnchor();
        if (placed.topLeft() != pos())
            move(placed.topLeft());
    }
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
    if (!event->isAccepted())
        return;
    returnFocusToOwner(this);
    emit closed();
}

void AnchoredPopup::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    Style::paintHairlineBorder(this);
}

void AnchoredPopup::focusChanged(bool lookedAgain) {
    if (behavior_ != Behavior::transient || !isVisible())
        return;
    // A menu of ours is open (menus take the focus while they are up).
    if (QApplication::activePopupWidget())
        return;
    // A sheet or alert of ours is up: the popup stays with it, as the sheet can't outlive it.
    if (QWidget* modal = QApplication::activeModalWidget();
        modal && modal->windowHandle() && !focusLeavesPopup(windowHandle(), modal->windowHandle()))
        return;
    QWindow* focus = QGuiApplication::focusWindow();
    if (!focus && !lookedAgain) {
        // No focus may be a hand-over still under way: on X a closed popup's focus reaches the
        // window it belongs to only after a trip to the server. Look again a little later.
        QTimer::singleShot(150, this, [this, shown = shownCount_] {
            if (shown == shownCount_)  // not for a showing that has ended since
                focusChanged(true);
        });
        return;
    }
    // Still none: the server may have handed the focus to one of our windows while we, on a loaded
    // machine, have yet to hear of it. The focus event that follows decides again.
    if (!focus && !focusLeavesPopup(windowHandle(), serverFocusWindow()))
        return;
    if (focusLeavesPopup(windowHandle(), focus))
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

int popupHeightLimit(const QRect& anchor, const QRect& screen) {
    const int roomBelow = screen.bottom() + 1 - (anchor.bottom() + 1 + kGap);
    const int roomAbove = anchor.top() - kGap - screen.top();
    const int room = std::max(roomBelow, roomAbove);
    // An anchor as tall as the screen leaves no room either side: the popup may then cover it.
    return room > 0 ? room : screen.height();
}

void skipTaskbarAndPager(QWidget* window) {
    xcb_connection_t* c = xConnection();
    if (!window || !c)
        return;
    const auto id = static_cast<xcb_window_t>(window->winId());
    auto atom = [c](const char* name) -> xcb_atom_t {
        const auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                               &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    };
    const xcb_atom_t state = atom("_NET_WM_STATE");
    if (state == XCB_ATOM_NONE)
        return;
    // Keep what is there (Qt adds its own states to the list when it maps the window).
    std::vector<xcb_atom_t> atoms;
    const auto cookie = xcb_get_property(c, 0, id, state, XCB_ATOM_ATOM, 0, 1024);
    if (std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(xcb_get_property_reply(c, cookie, nullptr),
                                                                              &std::free);
        reply && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        atoms.assign(values, values + xcb_get_property_value_length(reply.get()) / sizeof(xcb_atom_t));
    }
    for (const char* name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        const xcb_atom_t wanted = atom(name);
        if (wanted != XCB_ATOM_NONE && std::find(atoms.begin(), atoms.end(), wanted) == atoms.end())
            atoms.push_back(wanted);
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, static_cast<uint32_t>(atoms.size()),
                        atoms.data());
    xcb_flush(c);
}

void returnFocusToOwner(QWidget* closing) {
    QWidget* owner = closing && closing->parentWidget() ? closing->parentWidget()->window() : nullptr;
    // Qt may have made the owner its active window already, or no window, on its own say: the X
    // server's focus is still on the window that goes, and falls to no one with it.
    const QWindow* focus = QGuiApplication::focusWindow();
    const QWidget* active = QApplication::activeWindow();
    const bool hasFocus = (focus && focus == closing->windowHandle()) ||
                          (active && (active == closing->window() || active == owner));
    if (owner && owner->isVisible() && hasFocus)
        owner->activateWindow();
}

void returnFocusOnHide(QWidget* window) {
    struct OnHide final : QObject {
        using QObject::QObject;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Hide)
                returnFocusToOwner(static_cast<QWidget*>(watched));
            return false;
        }
    };
    window->installEventFilter(new OnHide(window));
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
