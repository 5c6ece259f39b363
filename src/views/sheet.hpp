#pragma once

// A sheet: a window-modal dialog that drops from the top of the window it belongs to (the popover,
// or a popup over it). Input to that window waits while the sheet is up; the window itself stays
// open, since the sheet is one of its own windows (see AnchoredPopup). The sheet goes with its window
// when that window hides, comes back over it when it shows again and moves with it.

#include <QDialog>
#include <QRect>
#include <QSize>

namespace tirko {

class Sheet : public QDialog {
    Q_OBJECT

public:
    // over: any widget of the window the sheet belongs to. The sheet deletes itself once closed.
    explicit Sheet(QWidget* over);

    // Opens the sheet without blocking; finished() tells when it is gone.
    void present();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    // Hidden because its window hid: it shows again with it.
    bool waitsForOwner_ = false;
};

// The sheet's place: centred on the window horizontally, its top at the window's top, kept inside
// the screen's available area.
QRect sheetGeometry(const QRect& window, const QSize& size, const QRect& screen);

}  // namespace tirko
