#pragma once

// The two sheets of sharing and importing "tirko://import" links: one shows links to copy, the
// other takes pasted ones.

#include "views/sheet.hpp"

#include <QString>

#include <functional>

class QPlainTextEdit;
class QPushButton;

namespace tirko {

// Shows the links (one per line) to select or copy. "Copy" puts them on the clipboard and reads
// "Copied" until the sheet closes.
class ShareBlobSheet : public Sheet {
    Q_OBJECT

public:
    static constexpr int width = 480;

    ShareBlobSheet(QString blob, QWidget* over);

    const QString& blob() const { return blob_; }
    bool copied() const { return copied_; }
    QPlainTextEdit* textView() const { return text_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* closeButton() const { return close_; }

private:
    QString blob_;
    bool copied_ = false;
    QPlainTextEdit* text_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* close_ = nullptr;
};

// Takes pasted links. "Import" (off while the text is blank) hands the text over as typed, then
// closes the sheet.
class ImportBlobSheet : public Sheet {
    Q_OBJECT

public:
    static constexpr int width = 480;

    ImportBlobSheet(std::function<void(const QString&)> onImport, QWidget* over);

    QPlainTextEdit* editor() const { return editor_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* importButton() const { return import_; }

private:
    void refresh();

    std::function<void(const QString&)> onImport_;
    QPlainTextEdit* editor_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* import_ = nullptr;
};

}  // namespace tirko
