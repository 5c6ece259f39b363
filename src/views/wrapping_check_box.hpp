#pragma once

// A checkbox whose label wraps onto as many lines as the width leaves it, instead of running past
// the edge: a fixed-width panel otherwise cuts a long label off, and the layout around it measures
// its neighbours at a width they don't get. The box sits beside the first line; the whole widget
// takes the click.

#include <QCheckBox>

namespace tirko {

class WrappingCheckBox : public QCheckBox {
    Q_OBJECT

public:
    explicit WrappingCheckBox(const QString& text, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    struct Metrics {
        int indicatorWidth;
        int indicatorHeight;
        int textLeft;  // from the widget's leading edge
        int lineBox;   // height of the first line's row
    };
    Metrics metrics() const;
    QRect textRect(int width) const;  // where the label's lines go, at this width (logical, left to right)
};

}  // namespace tirko
