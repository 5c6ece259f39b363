/*
 * Builds the Advanced popover. Its checkboxes and buttons write straight to the VPN,
 * launch-at-login and updater managers, and refresh reads every value back from them. Only clicks
 * write. The managers' change signals call refresh, which sets the boxes, the kill-switch status
 * row, the apply button and the popover's height. applyNow runs the kill switch's tunnel restart
 * as a coroutine guarded by a flag, and each showing of the popover asks the VPN manager to
 * re-read the kill-switch state.
 */
#include "views/advanced_popover.hpp"

#include "appcore/task.hpp"
#include "manager/launch_at_login.hpp"
#include "manager/vpn_manager.hpp"
#include "shell/update_service.hpp"
#include "views/buttons.hpp"
#include "views/configuration_view.hpp"
#include "views/views.hpp"
#include "views/wrapping_check_box.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace tirko {

// Active wins over pending, and pending over plain on or off; the text turns orange whenever a
// change is pending. For instance, active and pending together give the green lock with orange
// text, while enabled alone, with nothing active or pending, gives the open lock and "Inactive…"
// in secondary.
KillSwitchStatus killSwitchStatus(bool active, bool pending, bool enabled) {
    const SemanticColor textColor = pending ? SemanticColor::orange : SemanticColor::secondary;
    if (active) return {"lock.fill", SemanticColor::green, "Active. All traffic is confined to the VPN.", textColor};
    if (pending) {
        // Pending while enabled means the setting is on but the running tunnel lacks it; pending
        // while disabled means the tunnel still carries it.
        return {"exclamationmark.triangle.fill", SemanticColor::orange,
                enabled ? "Not applied yet. This full VPN connection started before the kill switch could be set."
                        : "Still applied to the running tunnel. Restart to remove it.",
                textColor};
    }
    return {"lock.open", SemanticColor::secondary,
            enabled ? "Inactive. No full VPN is connected."
                    : "Off. Traffic is not blocked if a full VPN connection drops.",
            textColor};
}

namespace {

// A sub-column with its own spacing (4 or 6 here), so the rows within a section sit closer
// together than the sections themselves, which the column spaces by 10.
QVBoxLayout* section(QVBoxLayout* column, int spacing) {
    auto* stack = new QVBoxLayout;
    stack->setSpacing(spacing);
    column->addLayout(stack);
    return stack;
}

QCheckBox* toggle(const char* text, QWidget* parent) {
    auto* box = new WrappingCheckBox(QString::fromUtf8(text), parent);
    Style::setTextStyle(box, TextStyle::caption);
    return box;
}

}  // namespace

AdvancedPopover::AdvancedPopover(VPNManager& vpn, UpdaterManager& updater, LaunchAtLoginManager& launchAtLogin,
                                 QWidget* parent)
    : QWidget(parent), vpn_(vpn), updater_(updater), launchAtLogin_(launchAtLogin) {
    setFixedWidth(contentWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);

    // Headings and notes are collected so refresh can set their colors on every call.
    auto heading = [this](QVBoxLayout* stack, const char* text) {
        auto* label = new QLabel(QString::fromUtf8(text), this);
        Style::setTextStyle(label, TextStyle::caption);
        headings_ << label;
        stack->addWidget(label);
    };
    auto note = [this](QVBoxLayout* stack, const char* text) {
        auto* label = new QLabel(QString::fromUtf8(text), this);
        Style::setTextStyle(label, TextStyle::caption2);
        label->setWordWrap(true);
        notes_ << label;
        stack->addWidget(label);
        return label;
    };

    auto* title = new QLabel(QStringLiteral("Advanced"), this);
    Style::setTextStyle(title, TextStyle::headline);
    column->addWidget(title);

    QVBoxLayout* startup = section(column, 4);
    heading(startup, "Startup");
    launchAtLoginToggle_ = toggle("Start tirko at login", this);
    startup->addWidget(launchAtLoginToggle_);
    // Its visibility follows the manager's requiresApproval in refresh; it starts out as a plain
    // label.
    approvalNote_ = new QLabel(QStringLiteral("Approval pending. Open System Settings → Login Items."), this);
    Style::setTextStyle(approvalNote_, TextStyle::caption2);
    approvalNote_->setWordWrap(true);
    startup->addWidget(approvalNote_);
    autoreconnectToggle_ = toggle("Auto-reconnect last session at launch", this);
    startup->addWidget(autoreconnectToggle_);
    note(startup, "Reconnects whichever profiles were connected when tirko last quit.");
    networkRestoreToggle_ = toggle("Reconnect when network comes back", this);
    startup->addWidget(networkRestoreToggle_);
    note(startup, "After sleep/wake or Wi-Fi loss, automatically reconnect tunnels that dropped on their own.");
    column->addWidget(makeDivider(this));

    QVBoxLayout* killSwitch = section(column, 6);
    heading(killSwitch, "Kill switch");
    killSwitchToggle_ = toggle("Block traffic outside the VPN on full VPN connections", this);
    killSwitch->addWidget(killSwitchToggle_);
    note(killSwitch,
         "When a full VPN is active, strictly all traffic is forced through the VPN. Partial VPN connections are "
         "unaffected.");
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(5);
    statusIcon_ = new QLabel(this);
    statusText_ = new QLabel(this);
    statusText_->setObjectName(QStringLiteral("killSwitchStatus"));
    Style::setTextStyle(statusText_, TextStyle::caption2);
    statusText_->setWordWrap(true);
    statusRow->addWidget(statusIcon_, 0, Qt::AlignVCenter);
    statusRow->addWidget(statusText_, 1, Qt::AlignVCenter);
    killSwitch->addLayout(statusRow);
    // Shown only while a kill-switch change is pending, and disabled while a restart runs; refresh
    // sets both.
    applyNow_ = new QPushButton(QStringLiteral("Apply now (reconnects tunnels)"), this);
    applyButtonStyle(applyNow_, ButtonStyle::bordered, ControlSize::small);
    killSwitch->addWidget(applyNow_, 0, Qt::AlignLeft);
    applyNote_ = note(killSwitch,
                      "Applying restarts the shared tunnel, so every connected profile signs in again. Takes about a "
                      "minute: VPN servers reject a sign-in that follows too soon after the previous session ended.");
    column->addWidget(makeDivider(this));

    QVBoxLayout* data = section(column, 6);
    heading(data, "Data channel (AnyConnect)");
    dtlsToggle_ = toggle("Use DTLS when the server offers it", this);
    data->addWidget(dtlsToggle_);
    note(data,
         "Carries data over UDP (DTLS) instead of TCP when available, for steadier throughput on lossy links. Falls "
         "back to TLS automatically. Applies on next connect.");
    column->addWidget(makeDivider(this));

    QVBoxLayout* updates = section(column, 4);
    heading(updates, "Updates");
    checkForUpdates_ = new QPushButton(QStringLiteral("Check for Updates…"), this);
    applyButtonStyle(checkForUpdates_, ButtonStyle::bordered, ControlSize::small);
    updates->addWidget(checkForUpdates_, 0, Qt::AlignLeft);
    automaticChecksToggle_ = toggle("Automatically check for updates", this);
    updates->addWidget(automaticChecksToggle_);

    // Only the user's clicks write; refresh() sets the boxes without a click.
    connect(launchAtLoginToggle_, &QCheckBox::clicked, this, [this](bool on) { launchAtLogin_.setEnabled(on); });
    connect(autoreconnectToggle_, &QCheckBox::clicked, this, [this](bool on) { vpn_.setAutoreconnectEnabled(on); });
    connect(networkRestoreToggle_, &QCheckBox::clicked, this,
            [this](bool on) { vpn_.setAutoReconnectOnNetworkRestore(on); });
    connect(killSwitchToggle_, &QCheckBox::clicked, this, [this](bool on) { vpn_.setKillSwitchEnabled(on); });
    connect(dtlsToggle_, &QCheckBox::clicked, this, [this](bool on) { vpn_.setDtlsEnabled(on); });
    connect(automaticChecksToggle_, &QCheckBox::clicked, this, [this](bool on) { updater_.setAutomaticallyChecks(on); });
    connect(checkForUpdates_, &QPushButton::clicked, this, [this] { updater_.checkForUpdates(); });
    connect(applyNow_, &QPushButton::clicked, this, &AdvancedPopover::applyNow);

    // The six signals must share one member-pointer type for this list to deduce. Every setting
    // change, made here or elsewhere, comes back through refresh.
    for (auto signal : {&VPNManager::autoreconnectEnabledChanged, &VPNManager::autoReconnectOnNetworkRestoreChanged,
                        &VPNManager::dtlsEnabledChanged, &VPNManager::killSwitchEnabledChanged,
                        &VPNManager::killSwitchActiveChanged, &VPNManager::killSwitchPendingChanged})
        connect(&vpn_, signal, this, &AdvancedPopover::refresh);
    connect(&launchAtLogin_, &LaunchAtLoginManager::isEnabledChanged, this, &AdvancedPopover::refresh);
    connect(&launchAtLogin_, &LaunchAtLoginManager::requiresApprovalChanged, this, &AdvancedPopover::refresh);
    connect(&updater_, &UpdaterManager::automaticallyChecksChanged, this, &AdvancedPopover::refresh);
    // Run once so the boxes show the managers' values before any signal arrives.
    refresh();
}

void AdvancedPopover::applyNow() {
    // A second click while a restart is running is ignored, on top of the button being disabled.
    if (applying_) return;
    // One restart at a time: the button stays disabled until this one has ended.
    applying_ = true;
    refresh();
    // The popover may be destroyed while the restart runs, so it is held through a QPointer and
    // checked after the await. The manager is bound by reference beforehand, so the awaited call
    // does not go through self.
    spawn(this, [self = QPointer<AdvancedPopover>(this), &vpn = vpn_]() -> QCoro::Task<> {
        co_await vpn.applyKillSwitch();
        if (!self) co_return;
        self->applying_ = false;
        self->refresh();
    });
}

void AdvancedPopover::refresh() {
    for (QLabel* label : headings_) Style::setForeground(label, SemanticColor::secondary);
    for (QLabel* label : notes_) Style::setForeground(label, SemanticColor::tertiary);

    launchAtLoginToggle_->setChecked(launchAtLogin_.isEnabled());
    approvalNote_->setVisible(launchAtLogin_.requiresApproval());
    Style::setForeground(approvalNote_, SemanticColor::orange);
    autoreconnectToggle_->setChecked(vpn_.autoreconnectEnabled());
    networkRestoreToggle_->setChecked(vpn_.autoReconnectOnNetworkRestore());
    killSwitchToggle_->setChecked(vpn_.killSwitchEnabled());
    dtlsToggle_->setChecked(vpn_.dtlsEnabled());
    automaticChecksToggle_->setChecked(updater_.automaticallyChecks());

    const KillSwitchStatus status =
        killSwitchStatus(vpn_.killSwitchActive(), vpn_.killSwitchPending(), vpn_.killSwitchEnabled());
    // The icon's side follows the caption2 text it sits beside, one pixel larger: an 11 px font
    // gives a 12 px icon.
    const int side = Style::metrics(TextStyle::caption2).pixelSize + 1;
    setLabelSymbol(statusIcon_, status.symbol, side, status.symbolColor);
    // The symbol's name is also kept as a property, so the symbol shown can be read back from the
    // label.
    statusIcon_->setProperty("symbol", qs(status.symbol));
    statusText_->setText(qs(status.text));
    Style::setForeground(statusText_, status.textColor);
    // The apply button and its note appear together, only while a change is pending.
    applyNow_->setVisible(vpn_.killSwitchPending());
    applyNote_->setVisible(vpn_.killSwitchPending());
    applyNow_->setEnabled(!applying_);
    // Wrapped notes are never cut: the height follows the texts at this width.
    layout()->activate();
    // Recomputed on every refresh, so showing or hiding the approval or apply notes grows or
    // shrinks the popover. Without height-for-width, the size hint's height is used instead.
    setFixedHeight(layout()->hasHeightForWidth() ? layout()->heightForWidth(contentWidth) : sizeHint().height());
}

void AdvancedPopover::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each opening asks the VPN manager to re-read the kill switch's state; if that changes it,
    // the kill-switch signals connected in the constructor refresh the view.
    vpn_.refreshKillSwitchState();
}

}  // namespace tirko
