/*
 * Shows one profile's saved commands as rows with an inline editor below them, and stores the
 * edited list through the VPN manager on Save. CommandsManagerModel holds the draft and which row
 * is open. Each change of structure (add, open or close, remove, show) goes through the model and
 * then rebuild, which recreates all rows and refills the editor fields. Typing in a field changes
 * the open command in place through editCommand, which refreshes only that row and Save. The
 * header follows profilesChanged, and each show reloads the draft from the manager.
 */
#include "views/commands_manager_sheet.hpp"

#include "manager/vpn_manager.hpp"
#include "views/buttons.hpp"
#include "views/configuration_view.hpp"
#include "views/elided_label.hpp"
#include "views/style.hpp"
#include "views/views.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace tirko {

namespace {

// A caption above a rounded-border text field.
QLineEdit* fieldGroup(const QString& caption, const QString& placeholder, QBoxLayout* into, int width = 0,
                      int stretch = 0) {
    // The group has no parent until the layout adds it. A positive width fixes it; otherwise the
    // stretch decides.
    auto* group = new QWidget;
    auto* column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    column->addWidget(textLabel(caption, TextStyle::caption, SemanticColor::secondary, group));
    auto* field = new QLineEdit(group);
    field->setPlaceholderText(placeholder);
    column->addWidget(field);
    if (width > 0)
        group->setFixedWidth(width);
    into->addWidget(group, stretch);
    return field;
}

// The text can carry the locale's group separator; QLocale::toLongLong reads that back as the same
// number.
QString portText(int64_t port) { return QLocale().toString(static_cast<qlonglong>(port)); }

}  // namespace

CommandsManagerSheet::CommandsManagerSheet(VPNManager& vpn, UUID profileID, QWidget* over)
    : Sheet(over), vpn_(vpn), model_(profileID) {
    setObjectName(QStringLiteral("commandsManagerSheet"));
    setFixedSize(width, height);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* title = textLabel(QStringLiteral("Commands through VPN"), TextStyle::title3, SemanticColor::primary, this);
    Style::setTextStyle(title, TextStyle::title3, FontWeight::semibold);
    header->addWidget(title, 0, Qt::AlignBaseline);
    header->addStretch(1);
    name_ = textLabel(QString(), TextStyle::caption, SemanticColor::secondary, this);
    header->addWidget(name_, 0, Qt::AlignBaseline);
    column->addLayout(header);

    auto* help = textLabel(QStringLiteral("Commands run through a one-shot tunnel for this connection, with no "
                                          "system-wide routing and no admin prompt. Use IP literals (DNS through the "
                                          "tunnel isn't supported yet) and reference the local forward via $TARGET / "
                                          "$HOST / $PORT."),
                           TextStyle::caption, SemanticColor::secondary, this);
    help->setWordWrap(true);
    column->addWidget(help);

    empty_ = new QWidget(this);
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->setSpacing(8);
    emptyColumn->addStretch(1);
    auto* symbol = new QLabel(empty_);
    setLabelSymbol(symbol, "terminal", TextStyle::largeTitle, SemanticColor::secondary);
    emptyColumn->addWidget(symbol, 0, Qt::AlignHCenter);
    emptyColumn->addWidget(textLabel(QStringLiteral("No commands yet"), TextStyle::headline, SemanticColor::primary, empty_),
                           0, Qt::AlignHCenter);
    auto* emptyHint = textLabel(
        QStringLiteral("Add one to run a shell command through this VPN without a system-wide tunnel."),
        TextStyle::caption, SemanticColor::secondary, empty_);
    emptyHint->setAlignment(Qt::AlignHCenter);
    emptyHint->setWordWrap(true);
    emptyColumn->addWidget(emptyHint);
    emptyColumn->addStretch(1);
    // The empty state and the list share the stretch; rebuild shows only one of them.
    column->addWidget(empty_, 1);

    list_ = new QScrollArea(this);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* rowsBox = new QWidget;
    rowsColumn_ = new QVBoxLayout(rowsBox);
    rowsColumn_->setContentsMargins(0, 0, 0, 0);
    rowsColumn_->setSpacing(4);
    // The trailing stretch keeps rows at the top; rebuild inserts each row at its index, ahead of
    // the stretch.
    rowsColumn_->addStretch(1);
    list_->setWidget(rowsBox);
    column->addWidget(list_, 1);

    // The divider above the editor is shown and hidden together with the editor.
    editorDivider_ = makeDivider(this);
    column->addWidget(editorDivider_);
    editor_ = new QWidget(this);
    auto* editorColumn = new QVBoxLayout(editor_);
    editorColumn->setContentsMargins(0, 0, 0, 0);
    editorColumn->setSpacing(8);
    auto* fields = new QHBoxLayout;
    fields->setSpacing(8);
    nameField_ = fieldGroup(QStringLiteral("Name"), QStringLiteral("ssh dev-box"), fields, 0, 1);
    hostField_ = fieldGroup(QStringLiteral("Target host"), QStringLiteral("10.0.0.5"), fields, 140);
    portField_ = fieldGroup(QStringLiteral("Port"), QStringLiteral("22"), fields, 70);
    editorColumn->addLayout(fields);
    auto* commandRow = new QVBoxLayout;
    commandField_ = fieldGroup(QStringLiteral("Command"), QStringLiteral("/usr/bin/ssh -p $PORT user@127.0.0.1"),
                               commandRow);
    commandField_->setFont(Style::font(TextStyle::body, FontDesign::monospaced));
    editorColumn->addLayout(commandRow);
    // A word joiner keeps "-c" with its dash: line breaking may otherwise split it after the dash.
    auto* tip = textLabel(QStringLiteral("Tip: $HOST and $PORT are set to the local forward; $TARGET is "
                                         "\"127.0.0.1:$PORT\". Run via /bin/sh -\u2060c so shell features work."),
                          TextStyle::caption2, SemanticColor::tertiary, editor_);
    tip->setWordWrap(true);
    editorColumn->addWidget(tip);
    column->addWidget(editor_);

    column->addWidget(makeDivider(this));
    auto* buttons = new QHBoxLayout;
    add_ = new QPushButton(QStringLiteral("Add command"), this);
    applyButtonStyle(add_, ButtonStyle::bordered);
    setButtonSymbol(add_, "plus", TextStyle::body, SemanticColor::primary);
    add_->setAutoDefault(false);
    buttons->addWidget(add_);
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    applyButtonStyle(cancel_, ButtonStyle::bordered);
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    applyButtonStyle(save_, ButtonStyle::borderedProminent);
    save_->setDefault(true);
    buttons->addWidget(save_);
    column->addLayout(buttons);

    // addCommand opens the new row's editor, so rebuild fills the fields with its values.
    connect(add_, &QPushButton::clicked, this, [this] {
        model_.addCommand();
        rebuild();
        // Typing replaces the "New command" placeholder name.
        nameField_->setFocus();
        nameField_->selectAll();
    });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &CommandsManagerSheet::save);

    connect(nameField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { editCommand([&](ScriptedCommand& c) { c.name = utf8(text); }); });
    connect(hostField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { editCommand([&](ScriptedCommand& c) { c.targetHost = utf8(text); }); });
    connect(commandField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { editCommand([&](ScriptedCommand& c) { c.commandLine = utf8(text); }); });
    // A number in the user's locale, read whole: "8.080" where the point is the decimal separator is
    // no port (0, so Save stays off), not the 8 before the point.
    connect(portField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        bool ok = false;
        const qlonglong port = QLocale().toLongLong(text.trimmed(), &ok);
        editCommand([&](ScriptedCommand& c) { c.targetPort = ok ? port : 0; });
    });
    // A number is shown in the locale's form once typed; other text stays as typed to be mended.
    connect(portField_, &QLineEdit::editingFinished, this, [this] {
        bool ok = false;
        QLocale().toLongLong(portField_->text().trimmed(), &ok);
        // Only a number that parses is rewritten. For example, "8080" becomes "8,080" in a locale
        // that groups thousands, and toLongLong still reads it back as 8080.
        if (const auto& i = model_.editingIndex(); ok && i && *i < model_.draft().size())
            portField_->setText(portText(model_.draft()[*i].targetPort));
    });

    // The header follows renames; once the profile is gone it reads "Unnamed".
    connect(&vpn_, &VPNManager::profilesChanged, this, &CommandsManagerSheet::refreshHeader);
    // At this point nothing is loaded yet, so the empty state shows and Save is enabled for the
    // empty draft.
    rebuild();
}

void CommandsManagerSheet::showEvent(QShowEvent* event) {
    Sheet::showEvent(event);
    // Each show reloads the saved commands, which drops edits from an earlier show that were not
    // saved and closes the editor.
    model_.load(vpn_.profiles());
    rebuild();
}

QLabel* CommandsManagerSheet::rowTitle(int i) const {
    // Out-of-range indices give null.
    return i >= 0 && i < int(rows_.size()) ? rows_[std::size_t(i)].title : nullptr;
}
ElidedLabel* CommandsManagerSheet::rowDetail(int i) const {
    return i >= 0 && i < int(rows_.size()) ? rows_[std::size_t(i)].detail : nullptr;
}
QToolButton* CommandsManagerSheet::rowEditButton(int i) const {
    return i >= 0 && i < int(rows_.size()) ? rows_[std::size_t(i)].edit : nullptr;
}
QToolButton* CommandsManagerSheet::rowDeleteButton(int i) const {
    return i >= 0 && i < int(rows_.size()) ? rows_[std::size_t(i)].remove : nullptr;
}

void CommandsManagerSheet::rebuild() {
    // Later: a row's own button may be the one whose click rebuilds the rows.
    for (Row& row : rows_) {
        rowsColumn_->removeWidget(row.box);
        // The row is hidden at once, so it no longer shows while it waits for deletion.
        row.box->hide();
        row.box->deleteLater();
    }
    rows_.clear();
    const auto& draft = model_.draft();
    for (std::size_t i = 0; i < draft.size(); ++i) {
        Row row{};
        row.box = new QWidget;
        row.box->setObjectName(QStringLiteral("commandRow"));
        row.box->setAttribute(Qt::WA_StyledBackground);
        auto* layout = new QHBoxLayout(row.box);
        layout->setContentsMargins(10, 6, 10, 6);
        layout->setSpacing(8);
        row.icon = new QLabel(row.box);
        row.icon->setFixedWidth(16);
        row.icon->setAlignment(Qt::AlignCenter);
        layout->addWidget(row.icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        row.title = textLabel(QString(), TextStyle::subheadline, SemanticColor::primary, row.box);
        row.detail = new ElidedLabel(QString(), Qt::ElideRight, row.box);
        Style::setTextStyle(row.detail, TextStyle::caption2);
        Style::setForeground(row.detail, SemanticColor::secondary);
        texts->addWidget(row.title);
        texts->addWidget(row.detail);
        layout->addLayout(texts, 1);
        row.edit = new QToolButton(row.box);
        applyButtonStyle(row.edit, ButtonStyle::borderless);
        layout->addWidget(row.edit);
        row.remove = new QToolButton(row.box);
        applyButtonStyle(row.remove, ButtonStyle::borderless, ControlSize::regular, ButtonRole::destructive);
        setButtonSymbol(row.remove, "trash", TextStyle::body, SemanticColor::red);
        layout->addWidget(row.remove);
        // Each rebuild connects new rows with indices taken from the current draft, so after a
        // remove the remaining rows refer to their new positions.
        connect(row.edit, &QToolButton::clicked, this, [this, i] {
            model_.toggleEditing(i);
            rebuild();
        });
        connect(row.remove, &QToolButton::clicked, this, [this, i] {
            model_.removeCommand(i);
            rebuild();
        });
        // Inserting at i puts the row before the trailing stretch, in draft order.
        rowsColumn_->insertWidget(int(i), row.box);
        rows_.push_back(row);
        refreshRow(i);
    }
    empty_->setVisible(draft.empty());
    list_->setVisible(!draft.empty());

    const auto& editing = model_.editingIndex();
    // toggleEditing does not check the range, so the editor shows only for an index inside the
    // draft.
    const bool editorShown = editing && *editing < draft.size();
    editorDivider_->setVisible(editorShown);
    editor_->setVisible(editorShown);
    if (editorShown) {
        const ScriptedCommand& command = draft[*editing];
        nameField_->setText(qs(command.name));
        hostField_->setText(qs(command.targetHost));
        portField_->setText(portText(command.targetPort));
        commandField_->setText(qs(command.commandLine));
    }
    refreshHeader();
    refreshSave();
}

void CommandsManagerSheet::refreshRow(std::size_t i) {
    const Row& row = rows_.at(i);
    const ScriptedCommand& command = model_.draft().at(i);
    // Comparing the optional with i is false when no editor is open.
    const bool editing = model_.editingIndex() == i;
    setLabelSymbol(row.icon, editing ? "pencil" : "terminal", TextStyle::body, SemanticColor::secondary);
    row.title->setText(qs(commandRowTitle(command)));
    row.detail->setText(qs(commandRowDetail(command)));
    setButtonSymbol(row.edit, editing ? "chevron.up" : "pencil", TextStyle::body, SemanticColor::accent);
    Style::keepStyleSheet(row.box, [editing](Appearance appearance) {
        const QColor fill = editing ? withOpacity(Style::color(SemanticColor::accent, appearance), 0.08)
                                    : Style::color(SemanticColor::controlBackground, appearance);
        // The fill is written as rgba with alphaF, so the 0.08 opacity of the accent fill reaches
        // the style sheet.
        return QStringLiteral("QWidget#commandRow{background:rgba(%1,%2,%3,%4);border-radius:6px;}")
            .arg(fill.red())
            .arg(fill.green())
            .arg(fill.blue())
            .arg(fill.alphaF());
    });
}

void CommandsManagerSheet::refreshSave() { save_->setEnabled(model_.isDraftValid()); }

void CommandsManagerSheet::refreshHeader() { name_->setText(qs(model_.profileName(vpn_.profiles()))); }

void CommandsManagerSheet::editCommand(const std::function<void(ScriptedCommand&)>& edit) {
    const auto& editing = model_.editingIndex();
    // Edits are dropped when no editor is open or its index is past the draft.
    if (!editing || *editing >= model_.draft().size())
        return;
    edit(model_.command(*editing));
    // Only this row is refreshed, not rebuilt, so the field being typed in keeps its text and
    // caret.
    refreshRow(*editing);
    refreshSave();
}

void CommandsManagerSheet::save() {
    // Whichever way save is called, nothing happens while the draft is invalid.
    if (!save_->isEnabled())
        return;
    // When the profile is gone nothing is written, but the sheet still closes.
    if (auto updated = model_.savedProfile(vpn_.profiles()))
        vpn_.updateProfile(*updated);
    accept();
}

}  // namespace tirko
