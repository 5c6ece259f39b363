/*
 * Draws one line of text cut with an ellipsis to the widget's content width, centred vertically in
 * the content rectangle. The setters store the full text and the mode. displayedText elides again
 * on each call at the current width, so painting and readers see the same string. The size hints
 * ask for the whole text's width, accept as little as an ellipsis, and keep one line's height.
 */
#include "views/elided_label.hpp"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace tirko {

namespace {

// The ascent and the lower of the descent and the underscore's ink: some fonts draw "_" below
// their descent, where a line only as tall as the font would cut it off.
int lineHeight(const QFontMetrics& metrics) {
    // bottom() is inclusive, hence +1: for a font with descent 4 whose underscore box ends at y=5,
    // the line is ascent+6, not ascent+4.
    return metrics.ascent() + std::max(metrics.descent(), metrics.boundingRect(QLatin1Char('_')).bottom() + 1);
}

}  // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QFrame(parent) {
    // Fixed vertically, so layouts never stretch it past the one line that sizeHint asks for.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent) : ElidedLabel(parent) {
    text_ = text;
    mode_ = mode;
}

void ElidedLabel::setText(const QString& text) {
    // The same text needs no new layout or repaint.
    if (text == text_)
        return;
    text_ = text;
    // The width hint follows the text, so the layout hears of it before the repaint.
    updateGeometry();
    update();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
    mode_ = mode;
    // No updateGeometry here, because the mode changes neither size hint.
    update();
}

QString ElidedLabel::displayedText() const {
    // Uses the width inside the frame and margins; text that fits comes back unchanged.
    return fontMetrics().elidedText(text_, mode_, contentsRect().width());
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const QMargins m = contentsMargins();
    return {metrics.horizontalAdvance(text_) + m.left() + m.right(), lineHeight(metrics) + m.top() + m.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const QMargins m = contentsMargins();
    return {metrics.horizontalAdvance(QStringLiteral("…")) + m.left() + m.right(),
            lineHeight(metrics) + m.top() + m.bottom()};
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics = fontMetrics();
    const QRect area = contentsRect();
    // Centres the line box in the content rect, then drops by the ascent to the baseline. With a
    // content height of 20 and a line of 16, the box starts 2px below the top.
    const int baseline = area.top() + (area.height() - lineHeight(metrics)) / 2 + metrics.ascent();
    painter.drawText(QPoint(area.left(), baseline), displayedText());
}

}  // namespace tirko
