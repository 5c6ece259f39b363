/*
 * Finds the scroll area around a card and keeps measuring the card against its viewport. The
 * filter on the card, and once wired on the area's content widget, calls wireUp when the card is
 * shown, reparented or still unattached, and report when something moves. wireUp drops old
 * hookups, finds the nearest QScrollArea ancestor, watches its content and scroll bar, and
 * measures once; report defers the callback by a zero-delay timer.
 */
#include "views/sticky_row.hpp"

#include "support/log.hpp"

#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

namespace tirko {

spdlog::logger& stickyLog() {
    static const auto logger = log::app("Sticky");
    return *logger;
}

namespace {

// The walk starts at the parent, so a card that is itself a scroll area isn't taken for its own
// enclosing one.
QScrollArea* enclosingScrollArea(QWidget* widget) {
    for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(parent))
            return area;
    }
    return nullptr;
}

}  // namespace

CardScrollWatcher::CardScrollWatcher(QWidget* card, Report report)
    : QObject(card), card_(card), report_(std::move(report)) {
    card_->installEventFilter(this);
}

bool CardScrollWatcher::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ParentChange:
    case QEvent::Show:
        if (watched == card_)
            wireUp();
        break;
    case QEvent::LayoutRequest:
        // A layout pass can be the first sign that the card now sits in an area, so only a watcher
        // that isn't wired yet retries here.
        if (watched == card_ && !area_)
            wireUp();
        break;
    case QEvent::Move:
    case QEvent::Resize:
        // The card moves inside the list when cards above it grow; the list's content moves when
        // it scrolls.
        if (area_)
            report();
        else if (watched == card_)
            wireUp();
        break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

void CardScrollWatcher::wireUp() {
    // Old hookups go first so a reparented card never reports against the area it left.
    QObject::disconnect(scrolled_);
    if (content_)
        content_->removeEventFilter(this);
    area_ = nullptr;
    content_ = nullptr;
    // A hidden or windowless card stays unwired; the next Show tries again.
    if (!card_->window() || !card_->isVisible())
        return;
    QScrollArea* area = enclosingScrollArea(card_);
    if (!area || !area->widget()) {
        stickyLog().debug("wireUp: no enclosing scroll view yet");
        return;
    }
    stickyLog().debug("wireUp: observing clip view");
    area_ = area;
    content_ = area->widget();
    content_->installEventFilter(this);
    scrolled_ = connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { report(); });
    report();
}

void CardScrollWatcher::report() {
    if (!area_)
        return;
    QWidget* viewport = area_->viewport();
    const QRect inViewport(card_->mapTo(viewport, QPoint(0, 0)), card_->size());
    // Example: a card whose top maps to viewport y = -40 gives overshoot 40, its top 40 pixels
    // scrolled out of view; at y = 25 it gives -25.
    const double overshoot = -inViewport.top();
    const double height = inViewport.height();
    const double clipMinY = area_->verticalScrollBar()->value();
    stickyLog().debug("report: overshoot={:.1f} height={:.1f} clipMinY={:.1f}", overshoot, height, clipMinY);
    // The values are captured now and delivered later, so the receiver can change layouts without
    // re-entering the pass that caused the move; with the watcher as context, the call is dropped
    // if the watcher is destroyed first.
    QTimer::singleShot(0, this, [this, overshoot, height] {
        if (report_)
            report_(overshoot, height);
    });
}

}  // namespace tirko
