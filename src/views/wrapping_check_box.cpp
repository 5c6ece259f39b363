#include "views/wrapping_check_box.hpp"

#include <QFontMetrics>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

#include <algorithm>
#include <climits>

namespace tirko {

namespace {

constexpr int kTextFlags = Qt::TextWordWrap | Qt::TextShowMnemonic;
// The room a checkbox keeps after its label (the style's size for a checkbox adds it).
constexpr int kTrailingMargin = 4;

}  // namespace

WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    // As tall as its lines at the width it gets (a plain checkbox is fixed at one line).
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

WrappingCheckBox::Metrics WrappingCheckBox::metrics() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    const int indicatorWidth = style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, this);
    const int indicatorHeight = style()->pixelMetric(QStyle::PM_IndicatorHeight, &option, this);
    const int spacing = style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, this);
    // One line's row as a plain checkbox has it: the style's height for the box and one line.
    const int lineBox = QCheckBox::sizeHint().height();
    return {indicatorWidth, indicatorHeight, indicatorWidth + spacing, lineBox};
}

QRect WrappingCheckBox::textRect(int width) const {
    const Metrics m = metrics();
    const QFontMetrics fm(font());
    const int textWidth = std::max(1, width - m.textLeft - kTrailingMargin);
    const int textHeight = fm.boundingRect(QRect(0, 0, textWidth, INT_MAX / 4), kTextFlags, text()).height();
    return {m.textLeft, std::max(0, (m.lineBox - fm.height()) / 2), textWidth, textHeight};
}

int WrappingCheckBox::heightForWidth(int width) const {
    const Metrics m = metrics();
    const QRect text = textRect(width);
    // The space under the last line matches the space above the first.
    return std::max(m.lineBox, text.bottom() + 1 + text.top());
}

QSize WrappingCheckBox::sizeHint() const {
    const QSize oneLine = QCheckBox::sizeHint();
    return {oneLine.width(), heightForWidth(oneLine.width())};
}

QSize WrappingCheckBox::minimumSizeHint() const {
    const QFontMetrics fm(font());
    int widestWord = 0;
    for (const QString& word : text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
        widestWord = std::max(widestWord, fm.horizontalAdvance(word));
    const Metrics m = metrics();
    return {m.textLeft + widestWord + kTrailingMargin, m.lineBox};
}

void WrappingCheckBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const Metrics m = metrics();

    QStyleOptionButton box = option;
    box.rect = QStyle::visualRect(option.direction, rect(),
                                  QRect(0, (m.lineBox - m.indicatorHeight) / 2, m.indicatorWidth, m.indicatorHeight));
    painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, box);

    const QRect text = QStyle::visualRect(option.direction, rect(), textRect(width()));
    const int flags = int(QStyle::visualAlignment(option.direction, Qt::AlignLeft)) | Qt::AlignTop | kTextFlags;
    style()->drawItemText(&painter, text, flags, option.palette, isEnabled(), option.text, QPalette::WindowText);

    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = painter.fontMetrics().boundingRect(text, flags, option.text).adjusted(-1, 0, 1, 0) & rect();
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

bool WrappingCheckBox::hitButton(const QPoint& pos) const { return rect().contains(pos); }

}  // namespace tirko
