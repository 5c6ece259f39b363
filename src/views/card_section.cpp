/*
 * Provides the building blocks of a profile card's optional sections. CardSection stacks a 1px
 * separator over a padded body widget in a zero-margin column and calls the subclass's refresh()
 * after each palette change, so colour-dependent content is rebuilt. SymbolLabel draws a symbol at
 * a text style's size and skips repeat draws; ElidedSelectableLabel keeps a full string and shows
 * it cut to the current width on every resize. LineLimitedLabel wraps its text to a line limit,
 * reports height for width, and paints the lines itself.
 */
#include "views/card_section.hpp"

#include "views/views.hpp"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QTextLayout>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace tirko {

// The divider and body are the only two children of the column, divider first.
CardSection::CardSection(int verticalPadding, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    divider_ = new QFrame(this);
    divider_->setObjectName(QStringLiteral("sectionDivider"));
    divider_->setFixedHeight(1);
    Style::setBackground(divider_, SemanticColor::separator);
    column->addWidget(divider_);
    body_ = new QWidget(this);
    column->addWidget(body_);
    // Subclasses give the body its layout; the padding is the section's.
    body_->setContentsMargins(10, verticalPadding, 10, verticalPadding);
}

void CardSection::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The base handler runs first, so the new palette is in place when refresh() reads colours.
    if (event->type() == QEvent::PaletteChange)
        refresh();
}

// The fixed square uses the same pixelSize + 2 side that setLabelSymbol draws at, so the picture
// fills the label exactly.
SymbolLabel::SymbolLabel(TextStyle style, QWidget* parent) : QLabel(parent), style_(style) {
    const int side = Style::metrics(style).pixelSize + 2;
    setFixedSize(side, side);
    setAlignment(Qt::AlignCenter);
}

// color_ is optional so the first call always draws, since no colour is stored yet.
void SymbolLabel::setSymbol(std::string_view symbol, SemanticColor color) {
    // The same drawing again would only repaint it (a new appearance redraws it by itself).
    if (color_ == color && symbol_ == qs(symbol))
        return;
    symbol_ = qs(symbol);
    color_ = color;
    setLabelSymbol(this, symbol, style_, color);
}

// Unlike textLabel, it takes no text and no wrap flag; the caller sets the text later.
QLabel* makeTextLabel(TextStyle style, SemanticColor color, FontDesign design, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    Style::setTextStyle(label, style, design);
    Style::setForeground(label, color);
    return label;
}

// The ignored horizontal policy lets layouts shrink the label below its text width, which is what
// makes elision happen.
ElidedSelectableLabel::ElidedSelectableLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// updateGeometry is needed because sizeHint is measured from the full text.
void ElidedSelectableLabel::setFullText(const QString& text) {
    full_ = text;
    elide();
    updateGeometry();
}

// The width of the whole unelided text plus 1px.
QSize ElidedSelectableLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(full_) + 1, metrics.height()};
}

// Zero minimum width, so the label can shrink to nothing.
QSize ElidedSelectableLabel::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void ElidedSelectableLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

// setText is called only when the elided string changes.
void ElidedSelectableLabel::elide() {
    const QString shown = QFontMetrics(font()).elidedText(full_, Qt::ElideRight, width());
    if (shown != text())
        setText(shown);
}

// Height-for-width policy so layouts ask heightForWidth once the width is known.
LineLimitedLabel::LineLimitedLabel(int maxLines, QWidget* parent) : QWidget(parent), maxLines_(maxLines) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Unchanged text returns early, skipping relayout and repaint.
void LineLimitedLabel::setText(const QString& text) {
    if (text == text_)
        return;
    text_ = text;
    updateGeometry();
    update();
}

// One line beyond maxLines is created only to learn whether text remains. With maxLines 2 and text
// needing three lines, more is set and the second line becomes the rest of the text from its
// start, elided to the width.
QStringList LineLimitedLabel::linesAt(int width) const {
    QStringList lines;
    if (text_.isEmpty() || width <= 0)
        return lines;
    QTextLayout layout(text_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    bool more = false;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // setLineWidth comes first so the extra line is laid out before the overflow check.
        if (lines.size() == maxLines_) {
            more = true;
            break;
        }
        lines << text_.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    if (more && !lines.isEmpty()) {
        // The last line shown takes the rest of the text, cut to the width.
        qsizetype lastStart = 0;
        // Summing the untrimmed lengths before the last line gives its start in text_; this is why
        // trimming runs afterwards.
        for (qsizetype i = 0; i + 1 < lines.size(); ++i)
            lastStart += lines[i].size();
        lines.back() = QFontMetrics(font()).elidedText(text_.mid(lastStart), Qt::ElideRight, width);
    }
    // Trailing spaces and newlines left by wrapping are dropped before drawing.
    for (QString& line : lines) {
        while (line.endsWith(QLatin1Char(' ')) || line.endsWith(QLatin1Char('\n')))
            line.chop(1);
    }
    return lines;
}

// Line count times line spacing: three lines at a 16px spacing give 48px; empty text or zero width
// gives 0.
int LineLimitedLabel::heightForWidth(int width) const {
    return int(linesAt(width).size()) * QFontMetrics(font()).lineSpacing();
}

QSize LineLimitedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const int oneLine = metrics.horizontalAdvance(text_) + 1;
    // Preferred width is the one-line width capped at 400px, with the height those lines need at
    // that width.
    return {std::min(oneLine, 400), heightForWidth(std::min(oneLine, 400))};
}

// An empty label has no minimum height, so it takes no space.
QSize LineLimitedLabel::minimumSizeHint() const { return {0, text_.isEmpty() ? 0 : QFontMetrics(font()).lineSpacing()}; }

// Baselines start at the font's ascent and step by line spacing, in the palette's WindowText
// colour.
void LineLimitedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics(font());
    int y = metrics.ascent();
    for (const QString& line : linesAt(width())) {
        painter.drawText(0, y, line);
        y += metrics.lineSpacing();
    }
}

}  // namespace tirko
