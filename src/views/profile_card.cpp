/*
 * Builds one profile's card: a summary row that floats over a slot so it can be pinned while the
 * list scrolls, then the problem, MFA, kill-switch and routes sections, then a hidden expanded
 * area that holds the editor. ProfileCardState holds the card's state. Its changed signal and many
 * manager signals all lead to refresh, which redraws the row, presents the sheets the state asks
 * for, passes a changed profile to the sections and shows or hides the expanded area. Focus runs
 * both ways: the state's requests move focus to registered field widgets, and application focus
 * changes are reported back to the state as the focused field.
 */
#include "views/profile_card.hpp"

#include "manager/vpn_manager.hpp"
#include "views/buttons.hpp"
#include "views/card_rules.hpp"
#include "views/card_summary.hpp"
#include "views/command_run_sheet.hpp"
#include "views/commands_manager_sheet.hpp"
#include "views/configuration_view.hpp"
#include "views/elided_label.hpp"
#include "views/mfa_prompt.hpp"
#include "views/problem_banner.hpp"
#include "views/routes_section.hpp"
#include "views/profile_editor.hpp"
#include "views/qr_scanner_sheet.hpp"
#include "views/status_presentation.hpp"
#include "views/sticky_row.hpp"
#include "views/style.hpp"
#include "views/views.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace tirko {

// The summary row: one tap target for expanding and collapsing; its buttons take their own clicks.
class SummaryRow : public QWidget {
    Q_OBJECT

public:
    explicit SummaryRow(QWidget* parent) : QWidget(parent) {}

signals:
    void tapped();
    void resized(int height);

protected:
    // Accepting the press keeps the release on this row instead of letting the press pass on to
    // the card.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton)
            event->accept();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // A tap counts only when released inside the row, so dragging off cancels it; child
        // buttons take their own clicks.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            emit tapped();
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // The card hands this height to the state on a later turn.
        emit resized(height());
    }
};

namespace {

// Left without a parent; the layout it is added to gives it one.
QLabel* captionLabel(TextStyle style, SemanticColor color) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    Style::setTextStyle(label, style);
    Style::setForeground(label, color);
    return label;
}

bool within(const QWidget* ancestor, const QWidget* widget) {
    // True for the widget itself or any descendant; false when either pointer is null.
    return widget && ancestor && (widget == ancestor || ancestor->isAncestorOf(widget));
}

// Whether `widget` takes typed text (a text field or text area one can edit).
bool takesText(const QWidget* widget) {
    // Only editable fields count; read-only text views are not typing targets.
    if (const auto* line = qobject_cast<const QLineEdit*>(widget))
        return !line->isReadOnly();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget))
        return !plain->isReadOnly();
    if (const auto* rich = qobject_cast<const QTextEdit*>(widget))
        return !rich->isReadOnly();
    return false;
}

}  // namespace

// --- status dot ------------------------------------------------------------------------------------

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }

void StatusDot::setColor(SemanticColor color) {
    color_ = color;
    update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Style::color(color_));
    // Fills the whole fixed 8×8 widget as a circle.
    p.drawEllipse(rect());
}

// --- card ------------------------------------------------------------------------------------------

ProfileCard::ProfileCard(VPNManager& vpn, VPNProfile profile, QWidget* parent, Choosers* choosers)
    : QFrame(parent), vpn_(vpn), state_(new ProfileCardState(vpn, std::move(profile), this)) {
    setObjectName(QStringLiteral("profileCard"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The row floats over its slot, so that it can be pinned while the card scrolls.
    rowSlot_ = new QWidget(this);
    column->addWidget(rowSlot_);
    // buildRow makes a SummaryRow, so this cast holds.
    row_ = static_cast<SummaryRow*>(buildRow());

    // The sections bring their dividers and decide themselves whether they show.
    sectionsProfile_ = state_->profile();
    banner_ = new ProblemBanner(vpn_, sectionsProfile_, this);
    prompt_ = new MFAPrompt(vpn_, sectionsProfile_, this);
    killSwitch_ = new KillSwitchNotice(vpn_, sectionsProfile_, this);
    routes_ = new RoutesSection(vpn_, sectionsProfile_, this);
    for (QWidget* section : std::initializer_list<QWidget*>{banner_, prompt_, killSwitch_, routes_})
        column->addWidget(section);
    // Registered like the editor's fields, so focus requests and focus reports also cover the code
    // field.
    setFocusTarget(Field::mfaCode, prompt_->codeField());

    expandedBox_ = new QWidget(this);
    auto* expandedColumn = new QVBoxLayout(expandedBox_);
    expandedColumn->setContentsMargins(0, 0, 0, 0);
    expandedColumn->setSpacing(0);
    expandedColumn->addWidget(makeDivider(expandedBox_));
    expandedArea_ = new QWidget(expandedBox_);
    expandedArea_->setObjectName(QStringLiteral("expandedArea"));
    auto* editorColumn = new QVBoxLayout(expandedArea_);
    editorColumn->setContentsMargins(10, 10, 10, 10);
    editorColumn->setSpacing(8);
    editor_ = new ProfileEditor(*state_, choosers, expandedArea_);
    editorColumn->addWidget(editor_);
    // Each editor field the state may ask to focus or may hear of as focused.
    for (Field field : {Field::name, Field::host, Field::username, Field::password, Field::wgConf, Field::splitRoutes,
                        Field::tunnelDomains})
        setFocusTarget(field, editor_->field(field));
    expandedColumn->addWidget(expandedArea_);
    // Hidden until the state is expanded; refresh sets it from then on.
    expandedBox_->setVisible(false);
    column->addWidget(expandedBox_);

    // Escape inside the expanded part collapses the card, as a tap on the row does.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), expandedBox_, nullptr, nullptr,
                                 Qt::WidgetWithChildrenShortcut);
    // The shortcut fires only while focus is inside the expanded box, which shows only when
    // expanded, so the toggle collapses.
    connect(escape, &QShortcut::activated, this, [this] { state_->toggleExpanded(); });
    // Ctrl+S does what the Save button does, only while it is shown and enabled.
    auto* saveShortcut = new QShortcut(QKeySequence::Save, this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(saveShortcut, &QShortcut::activated, this, [this] {
        // Ctrl+S therefore does nothing while the button is hidden or disabled.
        if (!saveButton_->isHidden() && saveButton_->isEnabled())
            state_->saveAndClose();
    });
    // The key as this desktop writes it, from the shortcut itself.
    saveButton_->setToolTip(QStringLiteral("Save and close (%1)").arg(saveShortcut->key().toString(QKeySequence::NativeText)));

    // Passes the card's scroll overshoot and height to the state.
    watcher_ = new CardScrollWatcher(this, [this](double overshoot, double height) {
        state_->updateCardScroll(overshoot, height);
    });
    connect(row_, &SummaryRow::resized, this, [this](int height) {
        // On a later turn: never from inside the layout pass that resized the row.
        QTimer::singleShot(0, this, [this, height] { state_->updateSummaryRowHeight(height); });
    });

    // A card outliving its manager (taken down first at the end of a test) stops drawing.
    connect(&vpn_, &QObject::destroyed, this, [this] { managerGone_ = true; });
    connect(state_, &ProfileCardState::changed, this, &ProfileCard::refresh);
    connect(state_, &ProfileCardState::focusRequested, this, &ProfileCard::moveFocusTo);
    // The connection is kept so the destructor can cut it.
    focusWatch_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { focusChanged(now); });
    // Every manager signal that can change the row or the sections leads to a full refresh of the
    // card.
    for (auto signal : {&VPNManager::statusesChanged, &VPNManager::errorsChanged, &VPNManager::connectionLostChanged,
                        &VPNManager::keychainLoadFailuresChanged, &VPNManager::keychainReadFailureChanged,
                        &VPNManager::fullTunnelOverridesChanged, &VPNManager::mfaChallengesChanged,
                        &VPNManager::appliedRoutesChanged, &VPNManager::killSwitchEnabledChanged, &VPNManager::killSwitchPendingChanged,
                        &VPNManager::ipv6RoutedViaTunnelChanged, &VPNManager::signInWindowsOpeningChanged,
                        &VPNManager::secretWritesChanged})
        connect(&vpn_, signal, this, &ProfileCard::refresh);
    refresh();
}

ProfileCard::~ProfileCard() {
    // A sheet still open hides while the card's children go, after the state has gone, and the
    // focus moves as it hides: stop watching the focus before that.
    disconnect(focusWatch_);
}

QWidget* ProfileCard::buildRow() {
    auto* row = new SummaryRow(this);
    row->setObjectName(QStringLiteral("summaryRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(8);

    chevron_ = new QLabel(row);
    chevron_->setFixedWidth(16);
    chevron_->setAlignment(Qt::AlignCenter);
    layout->addWidget(chevron_);
    dot_ = new StatusDot(row);
    layout->addWidget(dot_);
    name_ = new ElidedLabel(row);
    Style::setTextStyle(name_, TextStyle::subheadline, FontWeight::medium);
    Style::setForeground(name_, SemanticColor::primary);
    // Takes the row's spare width (stretch 1) but only one line of height; ElidedLabel shortens
    // the name when the width runs short.
    name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(name_, 1);

    // Status area: one of "Saved", the routing-mode menu, the status text.
    auto* saved = new QWidget(row);
    auto* savedLayout = new QHBoxLayout(saved);
    savedLayout->setContentsMargins(0, 0, 0, 0);
    savedLayout->setSpacing(3);
    auto* check = new QLabel(saved);
    check->setObjectName(QStringLiteral("savedCheck"));
    setLabelSymbol(check, "checkmark", TextStyle::caption2, SemanticColor::green);
    savedLayout->addWidget(check);
    savedText_ = captionLabel(TextStyle::caption2, SemanticColor::green);
    savedText_->setText(QStringLiteral("Saved"));
    savedLayout->addWidget(savedText_);
    saved_ = saved;
    layout->addWidget(saved_);

    routingButton_ = new QToolButton(row);
    // The menu is a child of its button.
    routingMenu_ = new QMenu(routingButton_);
    makeMenuButton(routingButton_, routingMenu_, false);
    layout->addWidget(routingButton_);

    status_ = captionLabel(TextStyle::caption2, SemanticColor::secondary);
    layout->addWidget(status_);

    saveButton_ = new QPushButton(QStringLiteral("Save"), row);
    // Clicking it leaves keyboard focus where it was.
    saveButton_->setFocusPolicy(Qt::NoFocus);
    connect(saveButton_, &QPushButton::clicked, this, [this] { state_->saveAndClose(); });
    layout->addWidget(saveButton_);

    commandsButton_ = new QToolButton(row);
    commandsMenu_ = new QMenu(commandsButton_);
    makeMenuButton(commandsButton_, commandsMenu_, true);
    commandsButton_->setToolTip(QStringLiteral("Run a saved command through this VPN"));
    layout->addWidget(commandsButton_);

    connectButton_ = new QPushButton(row);
    connectButton_->setObjectName(QStringLiteral("connectButton"));
    connectButton_->setFocusPolicy(Qt::NoFocus);
    // The click does what the button's form says it does, by the same rule that titles it.
    connect(connectButton_, &QPushButton::clicked, this, [this] {
        const ProfileCardState& s = *state_;
        // Uses the same connectButtonForm call as refresh, so the button does what its title says.
        if (connectButtonForm(s.status(), s.canConnect(), s.isExpanded(), s.draftDiffers()).disconnects)
            vpn_.userDisconnect(s.profile());
        else
            state_->connect();
    });
    layout->addWidget(connectButton_);

    // A tap anywhere on the row outside its buttons toggles the expanded state.
    connect(row, &SummaryRow::tapped, this, [this] { state_->toggleExpanded(); });
    return row;
}

QWidget* ProfileCard::summaryRow() const { return row_; }
QString ProfileCard::titleText() const { return name_->text(); }
// Reads empty while the status label is hidden, whatever text it still holds.
QString ProfileCard::statusText() const { return status_->isHidden() ? QString() : status_->text(); }

void ProfileCard::setFocusTarget(Field field, QWidget* widget) { focusTargets_[field] = widget; }

QWidget* ProfileCard::focusTarget(Field field) const {
    auto it = focusTargets_.find(field);
    // Null for an unregistered field or for a widget already deleted, since the map holds
    // QPointers.
    return it == focusTargets_.end() ? nullptr : it->second.data();
}

void ProfileCard::moveFocusTo(std::optional<Field> field) {
    // With no field asked for, the focus stays where it is.
    if (!field)
        return;
    QWidget* target = focusTarget(*field);
    // A hidden target, such as a collapsed editor or a hidden prompt, cannot take focus, so the
    // request is dropped.
    if (!target || !target->isVisible())
        return;
    if (*field == Field::mfaCode && typingInAnotherCard()) {
        // The code prompt waits for a click: the keys meant for that field would go to the
        // gateway as a code. The state learns where the focus really is.
        focusChanged(QApplication::focusWidget());
        return;
    }
    // OtherFocusReason, unlike a tab or click reason.
    target->setFocus(Qt::OtherFocusReason);
    // As a field the user tabs into: its text selected, so typing replaces "New Connection".
    if (auto* line = qobject_cast<QLineEdit*>(target))
        line->selectAll();
}

bool ProfileCard::typingInAnotherCard() const {
    QWidget* now = QApplication::focusWidget();
    // No editable focus, or focus inside this card, means no typing elsewhere.
    if (!takesText(now) || within(this, now))
        return false;
    // True only when the focused editable widget sits inside another ProfileCard; a field outside
    // every card returns false.
    for (QWidget* w = now->parentWidget(); w; w = w->parentWidget()) {
        if (qobject_cast<ProfileCard*>(w))
            return true;
    }
    return false;
}

void ProfileCard::focusChanged(QWidget* now) {
    if (!within(this, now)) {
        // Focus left the card (or went to none of its fields).
        if (state_->focusedField())
            state_->setFocusedField(std::nullopt);
        return;
    }
    std::optional<Field> field;
    // Every target that contains the focus is tried, and the last one in map order wins. Focus
    // inside the card but in no target reports no field.
    for (const auto& [candidate, target] : focusTargets_) {
        if (target && within(target, now))
            field = candidate;
    }
    state_->setFocusedField(field);
}

void ProfileCard::refreshCommandsMenu() {
    const auto& commands = state_->profile().scriptedCommands;
    // Rebuilt only when the commands changed or the menu is still empty. After a build the menu
    // always holds a separator and Manage, so an unchanged list is skipped from then on.
    if (commands == menuCommands_ && !commandsMenu_->isEmpty())
        return;
    menuCommands_ = commands;
    commandsMenu_->clear();
    for (const ScriptedCommand& command : commands) {
        QAction* item = commandsMenu_->addAction(qs(commandMenuTitle(command)));
        // Each item captures its command by value, so it runs the command as the menu showed it.
        connect(item, &QAction::triggered, this, [this, command] { state_->setRunCommand(command); });
    }
    commandsMenu_->addSeparator();
    QAction* manage = commandsMenu_->addAction(QStringLiteral("Manage commands…"));
    connect(manage, &QAction::triggered, this, [this] { state_->setShowCommandsManager(true); });
}

// The sheets are presented over the whole card's window, once each, while the state asks for them.
void ProfileCard::presentSheets() {
    // Each sheet is made once while the state asks for it; the stored pointer stops later
    // refreshes from making a second one.
    if (state_->showCommandsManager() && !commandsManagerSheet_) {
        auto* sheet = new CommandsManagerSheet(vpn_, state_->profile().id, this);
        commandsManagerSheet_ = sheet;
        connect(sheet, &QDialog::finished, this, [this, sheet] {
            // Cleared only if it still points at this sheet, so a late finish of an old sheet
            // cannot clear a newer one.
            if (commandsManagerSheet_ == sheet)
                commandsManagerSheet_ = nullptr;
            // Clearing the request lets a later ask present a fresh sheet.
            state_->setShowCommandsManager(false);
        });
        sheet->present();
    }
    if (state_->showQRScanner() && !qrScannerSheet_) {
        // The picked account's secret goes into the draft; the sheet closes itself.
        auto* sheet = new QRScannerSheet(
            [editor = QPointer<ProfileEditor>(editor_)](const OTPAccount& account) {
                if (editor)
                    editor->applyPickedAccount(account.secretBase32);
            },
            this);
        qrScannerSheet_ = sheet;
        connect(sheet, &QDialog::finished, this, [this, sheet] {
            if (qrScannerSheet_ == sheet)
                qrScannerSheet_ = nullptr;
            state_->setShowQRScanner(false);
        });
        sheet->present();
    }
    if (state_->runCommand() && !runSheet_) {
        // The saved profile and the command as they are now; later edits do not reach the run.
        auto* sheet = new CommandRunSheet(state_->profile(), *state_->runCommand(), this);
        runSheet_ = sheet;
        connect(sheet, &QDialog::finished, this, [this, sheet] {
            if (runSheet_ == sheet)
                runSheet_ = nullptr;
            state_->setRunCommand(std::nullopt);
        });
        sheet->present();
    }
}

void ProfileCard::refresh() {
    if (managerGone_)
        return;
    // Sheets go first, so a request from the state is presented on any refresh.
    presentSheets();
    const ProfileCardState& s = *state_;
    const VPNProfile& profile = s.profile();
    const ConnectionStatus status = s.status();
    const bool expanded = s.isExpanded();

    setLabelSymbol(chevron_, expanded ? "chevron.down" : "chevron.right", TextStyle::caption, SemanticColor::secondary);
    dot_->setColor(statusDotColor(status, vpn_.errors().contains(profile.id), vpn_.connectionLost().contains(profile.id)));
    name_->setText(qs(cardTitle(profile.name)));

    // statusArea picks one of saved, routing menu, text or unsaved. The two overrides below apply
    // only to non-empty text.
    StatusArea area =
        statusArea(s.flashSaved(), status, partialEnabled(profile), s.needsAttention(), s.hasUnsavedDraft());
    // While a sign-in window is opening, its notice replaces the status text.
    if (area.kind == StatusArea::Kind::text && !area.text.empty() && vpn_.signInWindowsOpening().contains(profile.id))
        area.text = signInWindowOpeningText;
    const bool reading = s.secretsBeingRead();
    // Checked after the sign-in case, so for a disconnected profile whose secrets are being read,
    // this text wins. It tells either that connecting waits for the secrets or that the keyring is
    // being read.
    if (area.kind == StatusArea::Kind::text && !area.text.empty() && reading &&
        status.kind() == ConnectionStatus::Case::disconnected)
        area.text = s.connectWaitsForSecrets() ? connectWaitsText : readingKeyringText;
    saved_->setVisible(area.kind == StatusArea::Kind::saved);
    routingButton_->setVisible(area.kind == StatusArea::Kind::routingMenu);
    const bool unsaved = area.kind == StatusArea::Kind::unsaved;
    // The unsaved case reuses the status label, in orange.
    status_->setVisible(area.kind == StatusArea::Kind::text || unsaved);
    status_->setText(qs(area.text));
    Style::setForeground(status_, unsaved ? SemanticColor::orange : SemanticColor::secondary);
    if (area.kind == StatusArea::Kind::routingMenu) {
        const RoutingModeMenu menu = tirko::routingModeMenu(vpn_.fullTunnelOverrides().contains(profile.id));
        routingButton_->setText(qs(menu.label));
        routingButton_->setFont(Style::font(TextStyle::caption2));
        // Room on the right for the menu's arrow, which would otherwise cover the label's end.
        keepButtonLook(routingButton_, [color = menu.color](Appearance appearance) {
            return QStringLiteral("QToolButton{border:none;background:transparent;padding:0px;"
                                  "padding-right:12px;font-size:%1px;color:%2;}"
                                  "QToolButton::menu-indicator{subcontrol-origin:padding;"
                                  "subcontrol-position:center right;}")
                .arg(Style::metrics(TextStyle::caption2).pixelSize)
                .arg(Style::color(color, appearance).name());
        });
        // Rebuilt on each refresh with one item; clearing deletes the old action along with its
        // connection.
        routingMenu_->clear();
        QAction* item = routingMenu_->addAction(qs(menu.item));
        // Captured as a bool, so the item does what its label said when the menu was built.
        const bool toFull = menu.itemSwitchesToFull;
        connect(item, &QAction::triggered, this, [this, toFull] {
            if (toFull)
                vpn_.switchToFullTunnel(state_->profile());
            else
                vpn_.switchToPartialTunnel(state_->profile());
        });
    }

    // Save shows only while expanded with a draft that differs; canSave alone decides whether it
    // is enabled.
    saveButton_->setVisible(expanded && s.draftDiffers());
    applyButtonStyle(saveButton_, ButtonStyle::borderedProminent, ControlSize::small);
    saveButton_->setEnabled(s.canSave());

    commandsButton_->setVisible(showsCommandsMenu(profile));
    // Visibility relative to the row, so this holds even while the card itself is hidden.
    if (commandsButton_->isVisibleTo(row_)) {
        setButtonSymbol(commandsButton_, "terminal", TextStyle::body, SemanticColor::secondary);
        refreshCommandsMenu();
    }

    const ConnectButtonForm form = connectButtonForm(status, s.canConnect(), expanded, s.draftDiffers());
    connectButton_->setText(qs(form.title));
    applyButtonStyle(connectButton_, form.style, ControlSize::small, form.role);
    setFaded(connectButton_, form.faded ? 0.55 : 1.0);
    // A faded button explains what is missing, adding the keychain text when the keychain failed.
    // A live connect button on an incomplete profile says that connecting waits. Otherwise there
    // is no tooltip.
    if (form.faded) {
        const auto keychainText = s.keychainFailed() ? std::optional(keychainFailureText(vpn_.keychainReadFailure()))
                                                     : std::nullopt;
        connectButton_->setToolTip(qs(missingFieldsHint(s.judgedProfile(), keychainText, reading).value_or("")));
    } else if (!form.disconnects && !s.isComplete()) {
        connectButton_->setToolTip(qs(connectWaitsHint));
    } else {
        connectButton_->setToolTip({});
    }

    // Sections get the profile only when it changed; each then refreshes itself.
    if (!(sectionsProfile_ == profile)) {
        sectionsProfile_ = profile;
        banner_->setProfile(profile);
        prompt_->setProfile(profile);
        killSwitch_->setProfile(profile);
        routes_->setProfile(profile);
    }
    // Passed on every refresh; the banner returns early when the value is unchanged.
    banner_->setEditNotStored(s.editNotStored() ? settingsSaveFailureText(vpn_.settingsTrouble()) : std::nullopt);
    // opening is true only on the refresh that first shows the box; opened carries whether it
    // happened inside handleAppear.
    const bool opening = expanded && expandedBox_->isHidden();
    expandedBox_->setVisible(expanded);

    placeRow();
    update();
    if (opening)
        emit opened(appearing_);
}

void ProfileCard::placeRow() {
    const int height = row_->sizeHint().height();
    // The slot takes the row's height, so the layout leaves room beneath the floating row.
    if (rowSlot_->height() != height)
        rowSlot_->setFixedHeight(height);
    // Rounded to whole pixels, so an offset of 3.5 places the row at 4.
    const int offset = int(std::lround(state_->stickyOffset()));
    row_->setGeometry(0, offset, width(), height);
    // Any positive offset means the row is pinned below the card's top. It then gets an opaque
    // background and a bottom divider, so the sections scrolling under it do not show through.
    const bool pinned = offset > 0;
    row_->setAutoFillBackground(pinned);
    if (pinned)
        Style::setBackground(row_, SemanticColor::controlBackground);
    if (!rowDivider_) {
        rowDivider_ = makeDivider(row_);
    }
    rowDivider_->setGeometry(0, height - 1, width(), 1);
    rowDivider_->setVisible(pinned);
    // Raised over the sections that share its area.
    row_->raise();
}

void ProfileCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1px border on pixel centres inside the widget, so it is
    // neither blurred nor clipped.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, 8, 8);
    p.fillPath(path, Style::color(SemanticColor::controlBackground));
    p.setPen(QPen(withOpacity(Style::color(SemanticColor::secondary), 0.2), 1));
    p.drawPath(path);
}

void ProfileCard::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // The row spans the card's width, so it is placed again on every resize.
    placeRow();
}

void ProfileCard::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // Only on the first show; later shows change nothing.
    if (!appeared_) {
        appeared_ = true;
        // A turn later: the manager marks a profile as new only after the list that holds it has
        // changed, and the list shows the card on that change.
        QTimer::singleShot(0, this, [this] {
            if (managerGone_)
                return;
            const bool wasExpanded = state_->isExpanded();
            // appearing_ is true only while handleAppear runs, so any opened emitted meanwhile
            // carries true.
            appearing_ = true;
            state_->handleAppear();
            appearing_ = false;
            // expandedOnAppear fires only when handleAppear expanded a collapsed card.
            if (!wasExpanded && state_->isExpanded())
                emit expandedOnAppear();
        });
    }
}

void ProfileCard::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    // Skipped until the row exists. On a palette change, symbols and style colours are set again
    // from the new palette.
    if (event->type() == QEvent::PaletteChange && row_)
        refresh();
}

}  // namespace tirko

#include "profile_card.moc"
