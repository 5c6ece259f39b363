#pragma once

// The measurements that pin an expanded card's summary row while the list scrolls: how far the
// card's top lies above the top of the visible part of the enclosing scroll area (the overshoot,
// negative while the top is still in view) and the card's height. The watcher follows the scroll
// area's scrolling and the card's own moves and resizes, and reports on a later turn, never from
// inside a layout pass. Debug lines go to the "Sticky" category.

#include <QObject>
#include <QPointer>
#include <QScrollArea>

#include <functional>

class QWidget;

namespace spdlog {
class logger;
}

namespace tirko {

// The "Sticky" category, shared with the card state's debug lines.
spdlog::logger& stickyLog();

class CardScrollWatcher : public QObject {
    Q_OBJECT

public:
    using Report = std::function<void(double overshoot, double height)>;

    // Watches `card` (not owned; the watcher is its child) and reports through `report`.
    CardScrollWatcher(QWidget* card, Report report);

    // The scroll area being followed; none until the card sits inside one.
    QScrollArea* scrollArea() const { return area_; }
    // Measures now and reports on a later turn.
    void report();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void wireUp();

    QWidget* card_;
    Report report_;
    QPointer<QScrollArea> area_;
    QPointer<QWidget> content_;
    QMetaObject::Connection scrolled_;
};

}  // namespace tirko
