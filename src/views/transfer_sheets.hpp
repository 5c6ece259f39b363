#pragma once

// The two sheets of sharing and importing "tirko://import" links: one shows links to copy, the
// other takes pasted ones.

#include "views/sheet.hpp"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tirko::TunnelExport {
struct ExportedLinks;
}

namespace tirko {

// Shows the links (one per line) to select or copy. "Copy" puts them on the clipboard and reads
// "Copied" until the sheet closes. Links that wait for the keyring come later: until then the
// sheet says it waits, with a busy sign, and its "Cancel" closes it.
class ShareBlobSheet : public Sheet {
    Q_OBJECT

public:
    static constexpr int width = 480;

    ShareBlobSheet(QString blob, QWidget* over);
    // The sheet of links not made yet, waiting for the keyring until setBlob().
    explicit ShareBlobSheet(QWidget* over);

    const QString& blob() const { return blob_; }
    bool waiting() const { return waiting_; }
    // The links have come: the sheet shows them.
    void setBlob(QString blob);
    // None were made: the sheet says why, with nothing to copy.
    void setFailure(QString why);
    const QString& failure() const { return failure_; }
    bool copied() const { return copied_; }
    QPlainTextEdit* textView() const { return text_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* closeButton() const { return close_; }

private:
    void build();
    void refresh();

    QString blob_;
    QString failure_;
    bool waiting_ = false;
    bool copied_ = false;
    QLabel* caption_ = nullptr;
    QWidget* busy_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* close_ = nullptr;
};

// A view's requests for links to share, one standing at a time: the links come at once or later
// (from the keyring); later ones are shown only while their request stands, neither cancelled nor
// replaced by a newer one, and never once the owner is gone.
class ShareRequests {
public:
    using Done = std::function<void(TunnelExport::ExportedLinks)>;
    // Asks `make` for the links: `show` gets them, before this returns when they come at once;
    // otherwise `wait` runs before this returns and `show` follows when they come.
    void ask(const std::function<void(Done)>& make, Done show, const std::function<void()>& wait);
    // The standing request's links, when they come, are dropped.
    void cancel() { ++*current_; }

private:
    std::shared_ptr<uint64_t> current_ = std::make_shared<uint64_t>(0);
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
