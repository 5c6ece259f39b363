#pragma once

// The pieces every optional section of a profile card is made of: a divider above, then a row
// padded 10 across (and 6 or 8 down) of a symbol, a column of lines and the rest of the width.
// A section decides in refresh() whether it shows; hiding it hides its divider too.

#include "views/buttons.hpp"
#include "views/style.hpp"

#include <QLabel>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <string_view>

class QAbstractButton;
class QHBoxLayout;
class QVBoxLayout;

namespace tirko {

class CardSection : public QWidget {
    Q_OBJECT

public:
    explicit CardSection(int verticalPadding, QWidget* parent = nullptr);

    // Reads the manager and shows or hides the section; also runs when the palette changes.
    virtual void refresh() = 0;

protected:
    // The padded area under the divider.
    QWidget* body() const { return body_; }
    void changeEvent(QEvent* event) override;

private:
    QWidget* divider_;
    QWidget* body_;
};

// A symbol drawn at the size of a text style, repainted in a new colour by setSymbol.
class SymbolLabel : public QLabel {
    Q_OBJECT

public:
    explicit SymbolLabel(TextStyle style, QWidget* parent = nullptr);
    void setSymbol(std::string_view symbol, SemanticColor color);
    QString symbol() const { return symbol_; }

private:
    TextStyle style_;
    QString symbol_;
    std::optional<SemanticColor> color_;
};

// A plain-text label in a text style and colour.
QLabel* makeTextLabel(TextStyle style, SemanticColor color, FontDesign design = FontDesign::standard,
                      QWidget* parent = nullptr);

// One line of selectable text cut at the end with "…" when it doesn't fit; text() is the whole.
class ElidedSelectableLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedSelectableLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    QString fullText() const { return full_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_;
};

// Wrapped text of at most maxLines lines, the last one cut with "…" when the text needs more.
class LineLimitedLabel : public QWidget {
    Q_OBJECT

public:
    explicit LineLimitedLabel(int maxLines, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }
    // The lines drawn at a width.
    QStringList linesAt(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int maxLines_;
    QString text_;
};

}  // namespace tirko
