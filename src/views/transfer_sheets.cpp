#include "views/transfer_sheets.hpp"

#include "model/tunnel_export.hpp"

#include "views/buttons.hpp"
#include "views/style.hpp"
#include "views/views.hpp"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tirko {

namespace {

QLabel* captionLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    Style::setTextStyle(label, TextStyle::caption);
    Style::setForeground(label, SemanticColor::secondary);
    label->setWordWrap(true);
    return label;
}

// The monospaced text area with its thin rounded border, at its ideal height (the sheet does not
// resize, so its least and most heights never come into play).
QPlainTextEdit* textArea(QWidget* parent) {
    auto* area = new QPlainTextEdit(parent);
    area->setFont(Style::font(TextStyle::caption, FontDesign::monospaced));
    // A link is one long word: break it anywhere rather than scroll sideways.
    area->setWordWrapMode(QTextOption::WrapAnywhere);
    area->setFixedHeight(220);
    // The style sheet is given as a function of the appearance rather than as a fixed string; the
    // border is the secondary colour at 30% opacity.
    Style::keepStyleSheet(area, [](Appearance appearance) {
        const QColor border = withOpacity(Style::color(SemanticColor::secondary, appearance), 0.3);
        return QStringLiteral("QPlainTextEdit{border:1px solid rgba(%1,%2,%3,%4);border-radius:4px;"
                              "background:%5;padding:8px;}")
            .arg(border.red())
            .arg(border.green())
            .arg(border.blue())
            .arg(border.alphaF())
            .arg(Style::color(SemanticColor::textBackground, appearance).name());
    });
    return area;
}

QVBoxLayout* sheetColumn(QWidget* sheet) {
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    return column;
}

}  // namespace

ShareBlobSheet::ShareBlobSheet(QString blob, QWidget* over) : Sheet(over), blob_(std::move(blob)) { build(); }

// The waiting form starts with an empty blob; the refresh() at the end of build() shows the
// waiting caption, the busy bar and the Cancel button.
ShareBlobSheet::ShareBlobSheet(QWidget* over) : Sheet(over), waiting_(true) { build(); }

void ShareBlobSheet::build() {
    setObjectName(QStringLiteral("shareSheet"));
    setFixedWidth(width);
    auto* column = sheetColumn(this);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    caption_ = captionLabel(QString(), this);
    top->addWidget(caption_, 1);
    auto* busy = new QProgressBar(this);
    busy->setObjectName(QStringLiteral("shareBusy"));
    // A 0..0 range turns the bar into an indeterminate busy indicator with no progress value.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(48, 6);
    busy_ = busy;
    top->addWidget(busy_, 0, Qt::AlignVCenter);
    column->addLayout(top);

    text_ = textArea(this);
    text_->setReadOnly(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    column->addWidget(text_);

    auto* row = new QHBoxLayout;
    copy_ = new QPushButton(QStringLiteral("Copy"), this);
    applyButtonStyle(copy_, ButtonStyle::bordered);
    close_ = new QPushButton(this);
    row->addWidget(copy_);
    row->addStretch(1);
    row->addWidget(close_);
    column->addLayout(row);

    connect(copy_, &QPushButton::clicked, this, [this] {
        // Guarded here as well as disabled by refresh(). Once copied_ is set, the button keeps
        // reading "Copied", because refresh() sets only its enabled state and never its text.
        if (waiting_ || !failure_.isEmpty())
            return;
        QClipboard* clipboard = QApplication::clipboard();
        clipboard->clear();
        clipboard->setText(blob_);
        copied_ = true;
        copy_->setText(QStringLiteral("Copied"));
    });
    // Closing a waiting sheet cancels: the links that come later are dropped with it.
    connect(close_, &QPushButton::clicked, this, [this] {
        if (waiting_)
            reject();
        else
            accept();
    });
    refresh();
}

void ShareBlobSheet::setBlob(QString blob) {
    blob_ = std::move(blob);
    // refresh() treats any non-empty failure_ as the failed state, so it must be cleared for the
    // links to show.
    failure_.clear();
    waiting_ = false;
    refresh();
}

void ShareBlobSheet::setFailure(QString why) {
    // refresh() detects failure only by non-empty text, so an empty reason leaves the sheet in the
    // links state with an empty blob.
    blob_.clear();
    failure_ = std::move(why);
    waiting_ = false;
    refresh();
}

void ShareBlobSheet::refresh() {
    const bool failed = !failure_.isEmpty();
    // In every line below, waiting wins over failure and failure wins over links.
    caption_->setText(waiting_  ? QStringLiteral("Waiting for the keyring…")
                      : failed ? QStringLiteral("No link was made")
                               : QStringLiteral("Share these tirko:// URLs. One line = one connection."));
    busy_->setVisible(waiting_);
    text_->setPlainText(waiting_ ? QStringLiteral("The links come as soon as the keyring answers.")
                        : failed ? failure_
                                 : blob_);
    text_->setEnabled(!waiting_);
    // Links break anywhere; a sentence breaks between words.
    text_->setWordWrapMode(failed || waiting_ ? QTextOption::WordWrap : QTextOption::WrapAnywhere);
    copy_->setEnabled(!waiting_ && !failed);
    close_->setText(waiting_ ? QStringLiteral("Cancel") : QStringLiteral("Close"));
    applyButtonStyle(close_, waiting_ ? ButtonStyle::bordered : ButtonStyle::borderedProminent);
}

void ShareRequests::ask(const std::function<void(Done)>& make, Done show, const std::function<void()>& wait) {
    // Taking a new number makes every earlier request stale, exactly as cancel() does.
    const uint64_t request = ++*current_;
    struct Arrival {
        bool returned = false;
        std::optional<TunnelExport::ExportedLinks> early;
    };
    auto arrival = std::make_shared<Arrival>();
    make([current = std::weak_ptr<uint64_t>(current_), request, arrival, show](TunnelExport::ExportedLinks links) {
        // An answer given while make() is still running is stored rather than shown, so show
        // always runs after make returns; the stored links are shown below without the counter
        // check.
        if (!arrival->returned) {
            arrival->early = std::move(links);
            return;
        }
        // A late answer is shown only while its number is still the counter's value. Once the
        // ShareRequests is destroyed, the weak pointer fails to lock and the answer is dropped.
        const auto standing = current.lock();
        if (standing && *standing == request)
            show(std::move(links));
    });
    arrival->returned = true;
    if (arrival->early) {
        show(std::move(*arrival->early));
        return;
    }
    // Reached only when make() did not answer before returning; the callback handles the later
    // answer.
    wait();
}

ImportBlobSheet::ImportBlobSheet(std::function<void(const QString&)> onImport, QWidget* over)
    : Sheet(over), onImport_(std::move(onImport)) {
    setObjectName(QStringLiteral("importSheet"));
    setFixedWidth(width);
    auto* column = sheetColumn(this);
    column->addWidget(captionLabel(QStringLiteral("Paste tirko:// URL(s). One per line."), this));

    editor_ = textArea(this);
    column->addWidget(editor_);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    applyButtonStyle(cancel_, ButtonStyle::bordered);
    import_ = new QPushButton(QStringLiteral("Import"), this);
    applyButtonStyle(import_, ButtonStyle::borderedProminent);
    row->addWidget(cancel_);
    row->addWidget(import_);
    column->addLayout(row);

    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(import_, &QPushButton::clicked, this, [this] {
        if (!import_->isEnabled())
            return;
        // The text as typed: the link reader trims each line itself.
        const QString text = editor_->toPlainText();
        if (onImport_)
            onImport_(text);
        // The callback runs before accept(), so the sheet is still open while it runs.
        accept();
    });
    connect(editor_, &QPlainTextEdit::textChanged, this, &ImportBlobSheet::refresh);
    refresh();
    editor_->setFocus();
}

void ImportBlobSheet::refresh() {
    // Whitespace-only text counts as blank, so "  \n" keeps Import off, while non-blank text is
    // still passed on untrimmed.
    import_->setEnabled(!editor_->toPlainText().trimmed().isEmpty());
}

}  // namespace tirko
