/*
 * Builds the What's New sheet and keeps it in step with the changelog manager's pending entries.
 * The sheet holds a header with the first entry's version, a scroll area with one block per entry
 * (title, caption and bullets), and a "Got it" button that accepts. presentPendingChangelog
 * attaches a Presenter that re-evaluates on pendingChanged and whenever the window is shown. It
 * opens a sheet, replaces it when the list size differs, or closes it when nothing is pending, and
 * marks the changelog seen only when the current sheet is dismissed.
 */
#include "views/whats_new_sheet.hpp"

#include "views/buttons.hpp"
#include "views/style.hpp"
#include "views/views.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace tirko {

namespace {

// At least 180 high, 280 when there is room, at most 380.
class ChangelogScrollArea final : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override { return {QScrollArea::sizeHint().width(), 280}; }
};

QLabel* label(const std::string& text, TextStyle style, SemanticColor color, QWidget* parent) {
    auto* l = new QLabel(qs(text), parent);
    Style::setTextStyle(l, style);
    Style::setForeground(l, color);
    return l;
}

QWidget* entryBlock(const ChangelogEntry& entry, QWidget* parent) {
    auto* block = new QWidget(parent);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* titleRow = new QHBoxLayout;
    // A long title wraps; the version and date keep their width.
    QLabel* title = label(entry.title, TextStyle::headline, SemanticColor::primary, block);
    title->setWordWrap(true);
    // Both the title and the caption are aligned on the baseline, so their first text lines sit
    // level.
    titleRow->addWidget(title, 1, Qt::AlignBaseline);
    QLabel* caption = label(changelogEntryCaption(entry), TextStyle::caption2, SemanticColor::secondary, block);
    caption->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    titleRow->addWidget(caption, 0, Qt::AlignBaseline);
    column->addLayout(titleRow);
    for (const std::string& bullet : entry.bullets) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        // The bullet is a separate top-aligned label, so wrapped lines of the text stay indented
        // past it.
        row->addWidget(label("•", TextStyle::callout, SemanticColor::secondary, block), 0, Qt::AlignTop);
        QLabel* text = label(bullet, TextStyle::callout, SemanticColor::primary, block);
        text->setWordWrap(true);
        row->addWidget(text, 1, Qt::AlignTop);
        column->addLayout(row);
    }
    return block;
}

}  // namespace

std::string whatsNewVersionText(const std::vector<ChangelogEntry>& entries) {
    // An empty list gives "tirko " with a trailing space and no version.
    return "tirko " + (entries.empty() ? std::string() : entries.front().version);
}

// With version "2.1", the caption begins "v2.1 · " and is followed by the date string as stored.
std::string changelogEntryCaption(const ChangelogEntry& entry) { return "v" + entry.version + " · " + entry.date; }

WhatsNewSheet::WhatsNewSheet(QWidget* over, std::vector<ChangelogEntry> entries, std::function<void()> onDismiss)
    : Sheet(over), entries_(std::move(entries)) {
    setFixedWidth(contentWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("What's New"), this);
    Style::setTextStyle(title, TextStyle::title2, FontWeight::semibold);
    header->addWidget(title, 0, Qt::AlignBaseline);
    header->addStretch(1);
    header->addWidget(label(whatsNewVersionText(entries_), TextStyle::caption, SemanticColor::secondary, this), 0,
                      Qt::AlignBaseline);
    column->addLayout(header);

    auto* scroll = new ChangelogScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setMinimumHeight(180);
    scroll->setMaximumHeight(380);
    auto* list = new QWidget(scroll);
    list->setObjectName(QStringLiteral("changelogEntries"));
    auto* blocks = new QVBoxLayout(list);
    blocks->setContentsMargins(0, 4, 0, 4);
    blocks->setSpacing(14);
    // The stretch after the blocks keeps a short list at the top of the scroll area instead of
    // spreading it out.
    for (const ChangelogEntry& entry : entries_) blocks->addWidget(entryBlock(entry, list));
    blocks->addStretch(1);
    scroll->setWidget(list);
    column->addWidget(scroll);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    gotIt_ = new QPushButton(QStringLiteral("Got it"), this);
    applyButtonStyle(gotIt_, ButtonStyle::borderedProminent);
    gotIt_->setDefault(true);
    buttons->addWidget(gotIt_);
    column->addLayout(buttons);
    connect(gotIt_, &QPushButton::clicked, this, &QDialog::accept);
    // finished fires for accept and reject alike, so any way of closing the sheet counts as a
    // dismissal.
    connect(this, &QDialog::finished, this, [onDismiss = std::move(onDismiss)] {
        if (onDismiss) onDismiss();
    });
}

void presentPendingChangelog(ChangelogManager& changelog, QWidget* over) {
    struct Presenter final : QObject {
        // Parented to over, so it lives as long as that widget; the filter watches over's window,
        // not over itself.
        Presenter(ChangelogManager& changelog, QWidget* over) : QObject(over), changelog(changelog), over(over) {
            over->window()->installEventFilter(this);
            connect(&changelog, &ChangelogManager::pendingChanged, this, &Presenter::update);
        }
        bool eventFilter(QObject*, QEvent* event) override {
            // Pending before the window was on screen: shown once it is.
            if (event->type() == QEvent::Show) QTimer::singleShot(0, this, &Presenter::update);
            // The filter never consumes the event; it only schedules update through a zero-delay
            // timer.
            return false;
        }
        void update() {
            const auto& pending = changelog.pending();
            // Nothing pending: a sheet still up is closed, and no new one opens.
            if (!pending) {
                if (sheet && sheet->isVisible()) sheet->close();
                return;
            }
            // Nothing opens while the window is hidden. A visible sheet with the same number of
            // entries is kept as it is, so a pendingChanged that brings an equal-sized list does
            // not reopen it.
            if (!over->window()->isVisible() || (sheet && sheet->isVisible() && sheet->entries().size() == pending->size()))
                return;
            if (sheet) {
                // A new list replaces the one up; the old one going doesn't mark anything seen.
                *superseded = true;
                sheet->close();
            }
            // Each sheet gets its own flag, captured by its dismiss callback, so flagging the old
            // sheet leaves the new one free to mark the changelog seen.
            superseded = std::make_shared<bool>(false);
            sheet = new WhatsNewSheet(over, *pending, [this, gone = superseded, self = QPointer<Presenter>(this)] {
                // self stops the callback from using a Presenter that has already been destroyed,
                // and gone stops a replaced sheet from marking the changelog seen.
                if (self && !*gone) changelog.markSeen();
            });
            sheet->present();
        }
        ChangelogManager& changelog;
        QWidget* over;
        QPointer<WhatsNewSheet> sheet;
        std::shared_ptr<bool> superseded = std::make_shared<bool>(false);
    };
    // The pointer isn't kept: over, as the QObject parent, owns the Presenter and deletes it.
    new Presenter(changelog, over);
}

}  // namespace tirko
