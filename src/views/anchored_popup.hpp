#pragma once

// A frameless window that opens under its anchor (a button, or the status icon's rectangle) and,
// while transient, closes when the user turns to a window that isn't its own. Its own windows are
// those it is the transient parent of, at any depth: sheets and alerts over it, its menus, popovers
// opened from its buttons. A Qt::Popup would close as soon as one of those opened, hence a tool
// window with our own close rule. It stays out of task bars and pagers, closes with the window it
// belongs to, and a press on the button it opened under closes it (that press opens nothing).

#include <QFrame>
#include <QPointer>
#include <QRect>
#include <QSize>

class QWindow;

namespace tirko {

class FittingScrollArea;

class AnchoredPopup : public QFrame {
    Q_OBJECT

public:
    // transient: closes when focus leaves for a window not its own (or leaves the application),
    // unless one of its sheets or alerts is up; applicationDefined: stays until closed by code or
    // Escape.
    enum class Behavior { transient, applicationDefined };

    // parent: the window the popup belongs to (the popover, for a popover on one of its buttons);
    // none for a popup of its own, such as the status icon's popover.
    explicit AnchoredPopup(QWidget* parent = nullptr);

    // Takes ownership; the content fills the popup.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }

    void setBehavior(Behavior behavior) { behavior_ = behavior; }
    Behavior behavior() const { return behavior_; }

    // Opens (or moves) the popup under the anchor and gives it the focus; at the size it was given,
    // or else at its content's, whose height it then follows while open (staying by the anchor).
    // A content taller than the room beside the anchor scrolls inside the popup, so the popup
    // stays on the screen. A press on the anchor widget while the popup is up closes it.
    void showUnder(QWidget* anchor);
    void showUnder(const QRect& anchorInGlobal);

signals:
    // The popup went away: closed by code, by Escape, or by focus leaving it.
    void closed();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRect placeUnderAnchor() const;
    QRect availableArea() const;
    void fitContent();
    void focusChanged(bool lookedAgain);

    QPointer<QWidget> content_;
    // Holds the content once the popup fits it: it scrolls what the room can't take.
    QPointer<FittingScrollArea> fitted_;
    QPointer<QWidget> anchor_;
    QRect anchorRect_;
    bool fitsContent_ = false;
    Behavior behavior_ = Behavior::transient;
    // Counts the showings, so a look at the focus meant for one that ended is dropped.
    unsigned shownCount_ = 0;
};

// The popup's place: horizontally centred under the anchor, a few pixels below it, kept inside the
// screen's available area; above the anchor when it doesn't fit below and fits better above (a
// panel at the bottom of the screen).
QRect popupGeometry(const QRect& anchor, const QSize& size, const QRect& screen);

// The most height a popup by the anchor has inside the screen's available area: the room below it
// or, when larger, the room above (where popupGeometry then puts a popup that doesn't fit below).
int popupHeightLimit(const QRect& anchor, const QRect& screen);

// Whether moving the focus to `focus` leaves the popup: false while focus is on the popup or on a
// window whose chain of transient parents reaches it; true for no focus (another application).
bool focusLeavesPopup(const QWindow* popup, const QWindow* focus);

// A window of ours that goes while it has the focus hands the focus back to the window it belongs
// to, when that is still shown. Without a window manager nobody else does: the focus would go
// nowhere, a transient popover beneath would take that for leaving, and the next click on a
// popup's button would be lost. Call while `closing` is still shown.
void returnFocusToOwner(QWidget* closing);
// Makes `window` do returnFocusToOwner() itself whenever it hides (sheets and alerts).
void returnFocusOnHide(QWidget* window);

// Asks an X window manager to leave the widget's window out of task bars and pagers; call before
// the window is mapped (window managers drop the hint when a window is withdrawn). Nothing on other
// window systems.
void skipTaskbarAndPager(QWidget* window);

}  // namespace tirko
