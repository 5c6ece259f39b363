/*
 * A Qt widget that edits a VPN profile's draft: name, protocol, the SSL-family fields (server,
 * port, username, group, password, TOTP secret, client certificate), the WireGuard configuration
 * text and the routing switch with its lists. It reaches its owner only through a Host of
 * callbacks. hostFor builds one over a ProfileCardState, and the constructor taking a state adds
 * the share callbacks and redraws on changed(). Each user edit goes through bindLine or edit(),
 * which hand a mutation to host_.updateDraft and then call refresh(). refresh() rewrites every
 * widget from the draft and the stored profile, and refreshing_ keeps the configuration editor's
 * own textChanged from writing back. Sharing runs through shareRequests_ into a ShareBlobSheet,
 * and a certificate bundle is parsed on a detached thread whose result is posted back behind a
 * QPointer.
 */
#include "views/profile_editor.hpp"

#include "appcore/task.hpp"
#include "gateway/client_identity.hpp"
#include "manager/vpn_manager.hpp"
#include "model/tunnel_export.hpp"
#include "views/alert.hpp"
#include "views/anchored_popup.hpp"
#include "views/buttons.hpp"
#include "views/card_rules.hpp"
#include "views/choosers.hpp"
#include "views/configuration_view.hpp"
#include "views/elided_label.hpp"
#include "views/style.hpp"
#include "views/totp_help_popover.hpp"
#include "views/transfer_sheets.hpp"
#include "views/views.hpp"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <openssl/crypto.h>

#include <set>
#include <span>
#include <thread>

namespace tirko {

namespace {

// The rounded-border text field, its outline red while `flagged`.
QString fieldStyleSheet(bool flagged, Appearance appearance, int radius = 5) {
    // A flagged field's border is the semantic red at 60% opacity, and an unflagged one uses the
    // separator color. Only the border depends on the flag, so a field that switches between the
    // two keeps its padding, background and text color.
    const QColor border = flagged ? withOpacity(Style::color(SemanticColor::red, appearance), 0.6)
                                  : Style::color(SemanticColor::separator, appearance);
    // One selector covers both QLineEdit and QPlainTextEdit, so the same sheet styles either kind
    // of field. The radius fills %2, and the default 5 gives a 5 px corner.
    return QStringLiteral("QLineEdit,QPlainTextEdit{border:1px solid %1;border-radius:%2px;padding:2px 4px;"
                          "background:%3;color:%4;}")
        .arg(styleSheetColor(border))
        .arg(radius)
        .arg(styleSheetColor(Style::color(SemanticColor::controlBackground, appearance)),
             styleSheetColor(Style::color(SemanticColor::primary, appearance)));
}

void styleField(QWidget* field, bool flagged) {
    // keepStyleSheet is given a builder of the appearance rather than a finished sheet. The flag
    // is captured by value, so the builder keeps the flag it was made with until styleField is
    // called again for that field.
    Style::keepStyleSheet(field, [flagged](Appearance appearance) { return fieldStyleSheet(flagged, appearance); });
}

QLabel* symbolLabel(std::string_view symbol, TextStyle style, SemanticColor color) {
    auto* label = new QLabel;
    setLabelSymbol(label, symbol, style, color);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // The label is as wide as the style's pixel size plus 2, so symbols placed beside text form a
    // fixed column. For example, a 12 px caption gives a 14 px label.
    label->setFixedWidth(Style::metrics(style).pixelSize + 2);
    return label;
}

QToolButton* borderedSymbolButton(std::string_view symbol, const QString& toolTip) {
    auto* button = new QToolButton;
    // An icon-only bordered button at regular size, used for the reveal, scan and help buttons;
    // its tooltip is its only text.
    applyButtonStyle(button, ButtonStyle::bordered, ControlSize::regular);
    setButtonSymbol(button, symbol, TextStyle::body, SemanticColor::primary);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setToolTip(toolTip);
    return button;
}

QVBoxLayout* column(QWidget* owner, int spacing) {
    // A zero-margin column installed on owner, so nested sections line up with the editor's own
    // edges instead of adding margins of their own.
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A secret field in plain text or masked, and its reveal button to match.
void showRevealed(QLineEdit* field, QToolButton* button, bool revealed) {
    // The echo mode is set on every call. Only the symbol and tooltip are skipped when they
    // already match, so each refresh does not re-render the icon.
    field->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
    const QString tip = revealed ? QStringLiteral("Hide") : QStringLiteral("Show");
    // The button is built with "eye" and the tip "Show", so for a masked field the first refresh
    // already matches and returns here.
    if (button->toolTip() == tip && !button->icon().isNull())
        return;
    setButtonSymbol(button, revealed ? "eye.slash" : "eye", TextStyle::body, SemanticColor::primary);
    button->setToolTip(tip);
}

// The secret fields' placeholders, and theirs while the stored secrets are being read.
const QString passwordPlaceholder = QStringLiteral("••••••••");
const QString totpPlaceholder = QStringLiteral("base32 secret, not the 6-digit code");
// These replace the password, TOTP and WireGuard placeholders: the first while the start-up
// keyring read runs, the second after that read failed. In either case an empty field is not taken
// as an empty stored secret.
const QString readingKeyringPlaceholder = QStringLiteral("Reading the keyring…");
const QString unreadKeyringPlaceholder = QStringLiteral("Not read from the keyring");

// A label above a required field: " (required)" in red while the field is empty.
void markLabel(QLabel* label, const QString& text, bool missing) {
    // ("Server", true) gives "Server (required)" in red, and ("Server", false) restores the plain
    // title in the secondary color. The same label is rewritten this way on every refresh.
    label->setText(missing ? text + QStringLiteral(" (required)") : text);
    Style::setForeground(label, missing ? SemanticColor::red : SemanticColor::secondary);
}

// In the popover's scrolling list a wheel step over a picker scrolls the list, as it does over the
// rest of the card, unless the picker has the keyboard focus: a step in passing must not change a
// profile's protocol (and collapsing the card would save it).
class WheelOnlyWithFocus : public QObject {
public:
    // Parented to the picker, the filter is deleted with it, so nothing needs to keep a pointer to
    // it.
    explicit WheelOnlyWithFocus(QWidget* picker) : QObject(picker) {
        picker->setFocusPolicy(Qt::StrongFocus);  // not WheelFocus: the wheel never gives it the focus
        picker->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only wheel events are held back, and only while the picker lacks the keyboard focus;
        // every other event passes straight through.
        if (event->type() != QEvent::Wheel || static_cast<QWidget*>(watched)->hasFocus())
            return false;
        // Ignored, it goes on to the widgets beneath: the list scrolls.
        event->ignore();
        // Returning true keeps the event away from the picker. Because the event is marked
        // ignored, Qt offers it to the parent widgets next.
        return true;
    }
};

// The thin bar on the leading side of the partial box.
class VerticalRule : public QWidget {
public:
    // Only the width is fixed; the layout sets the height, so the bar runs the full height of the
    // routes and host-name fields beside it.
    VerticalRule() { setFixedWidth(2); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // The color is looked up on each paint: the secondary color at 25% opacity, drawn with 1
        // px corners.
        p.setBrush(withOpacity(Style::color(SemanticColor::secondary), 0.25));
        p.drawRoundedRect(rect(), 1, 1);
    }
};

}  // namespace

// Delegates to the Host constructor with callbacks over state, then adds the three share
// callbacks, which need both the state and this editor's sheet. Every callback holds state by
// reference, so the state must outlive the editor.
ProfileEditor::ProfileEditor(ProfileCardState& state, Choosers* choosers, QWidget* parent)
    : ProfileEditor(hostFor(state), choosers, parent) {
    // The share sheet is up while the card holds its text; a sheet waiting for the keyring takes
    // the text when it comes.
    host_.share = [this, &state](std::string blob) {
        // The blob goes to the state first. If a sheet is already waiting, it receives the text;
        // otherwise a new sheet opens showing it.
        state.setShareBlob(blob);
        if (shareSheet_ && shareSheet_->waiting())
            shareSheet_->setBlob(qs(blob));
        else
            presentShareSheet(new ShareBlobSheet(qs(blob), this), state);
    };
    // Opens an empty sheet that waits for the link while the export is still running.
    host_.shareWaiting = [this, &state] { presentShareSheet(new ShareBlobSheet(this), state); };
    host_.shareFailed = [this, &state](std::string why) {
        // A failure with no waiting sheet still opens one, so the reason always has a sheet to
        // appear on. shareSheet_ is set by presentShareSheet before setFailure runs.
        if (!shareSheet_ || !shareSheet_->waiting())
            presentShareSheet(new ShareBlobSheet(this), state);
        shareSheet_->setFailure(qs(why));
    };
    // Connected after the callbacks are installed. From here on, any change of the card's state
    // redraws the editor.
    connect(&state, &ProfileCardState::changed, this, &ProfileEditor::refresh);
}

void ProfileEditor::presentShareSheet(ShareBlobSheet* sheet, ProfileCardState& state) {
    // shareSheet_ points to the new sheet before the old one closes. The old sheet's finished
    // handler therefore sees itself replaced, and leaves the blob and the pending request alone.
    QPointer<ShareBlobSheet> previous = shareSheet_;
    shareSheet_ = sheet;
    if (previous)
        previous->close();
    // finished fires however the sheet ends: closed by the user, or by close() from a later
    // presentShareSheet.
    connect(sheet, &QDialog::finished, this, [this, sheet, &state] {
        if (shareSheet_ != sheet && shareSheet_)
            return;  // replaced
        // Closed while it waited: the link that comes later is not wanted.
        if (sheet->waiting())
            shareRequests_.cancel();
        // Clearing the blob tells the card that no share sheet is up any more.
        state.setShareBlob(std::nullopt);
        shareSheet_ = nullptr;
    });
    sheet->present();
}

ProfileEditor::Host ProfileEditor::hostFor(ProfileCardState& state) {
    // Every callback captures state by reference and forwards to it, so the Host reads the card's
    // live draft and flags rather than a snapshot. share, shareWaiting and shareFailed stay empty
    // here and are filled in by the state constructor.
    Host h;
    h.profile = [&state]() -> const VPNProfile& { return state.profile(); };
    h.draft = [&state]() -> const VPNProfile& { return state.draft(); };
    h.updateDraft = [&state](const std::function<void(VPNProfile&)>& edit) { state.updateDraft(edit); };
    h.splitRoutingOn = [&state] { return state.splitRoutingOn(); };
    h.setSplitRoutingOn = [&state](bool on) { state.setSplitRoutingOn(on); };
    h.passwordRevealed = [&state] { return state.passwordRevealed(); };
    h.setPasswordRevealed = [&state](bool on) { state.setPasswordRevealed(on); };
    h.totpRevealed = [&state] { return state.totpRevealed(); };
    h.setTotpRevealed = [&state](bool on) { state.setTotpRevealed(on); };
    h.cancelEditing = [&state] { state.cancelEditing(); };
    // Deletion goes to the manager, keyed by the stored profile's id. The confirmation happens
    // earlier, in the action row's alert.
    h.deleteProfile = [&state] { state.vpn().deleteProfile(state.profile().id); };
    h.exportLink = [&state](bool includeSecrets, std::function<void(TunnelExport::ExportedLinks)> done) {
        // Only the stored profile is exported, never the draft, so unsaved edits do not appear in
        // a shared link.
        state.vpn().exportLinks({state.profile()}, includeSecrets, std::move(done));
    };
    // The card presents the commands and scanner sheets while its state asks for them.
    h.showCommandsManager = [&state] { state.setShowCommandsManager(true); };
    h.showQRScanner = [&state] { state.setShowQRScanner(true); };
    h.secretsBeingRead = [&state] { return state.secretsBeingRead(); };
    h.secretsUnread = [&state] { return state.secretsUnread(); };
    return h;
}

ProfileEditor::ProfileEditor(Host host, Choosers* choosers, QWidget* parent)
    : QWidget(parent), host_(std::move(host)), choosers_(choosers) {
    // Sections are built top to bottom in display order, and the fields that are never flagged are
    // styled once. refresh must come last, because it touches every widget built above.
    setObjectName(QStringLiteral("profileEditor"));
    auto* layout = column(this, 8);
    layout->addWidget(buildActionRow());
    layout->addWidget(makeDivider(this));
    layout->addWidget(buildNameRow());
    layout->addWidget(buildNote());
    layout->addWidget(buildSSLFields());
    layout->addWidget(buildWireGuardSection());
    layout->addWidget(buildRoutingSection());
    applyStyles();
    refresh();
}

template <class Edit>
void ProfileEditor::edit(Edit&& change) {
    // Every draft change the editor makes itself comes through here: the host applies the
    // mutation, then refresh redraws, so derived marks such as the red required labels follow at
    // once.
    host_.updateDraft(std::forward<Edit>(change));
    refresh();
}

// --- building ----------------------------------------------------------------------------------------

QWidget* ProfileEditor::buildActionRow() {
    auto* root = new QWidget(this);
    auto* layout = new QHBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    // Visibility is decided on each refresh by showsCancel, comparing the draft with the stored
    // profile.
    cancel_ = new QPushButton(QStringLiteral("Cancel"), root);
    applyButtonStyle(cancel_, ButtonStyle::bordered, ControlSize::small);
    connect(cancel_, &QPushButton::clicked, this, [this] { host_.cancelEditing(); });
    layout->addWidget(cancel_);
    layout->addStretch(1);

    // The title and visibility come from commandsButtonTitle in refresh. A Host without
    // showCommandsManager leaves the button disabled, and the click handler checks again.
    commands_ = new QPushButton(root);
    applyButtonStyle(commands_, ButtonStyle::bordered, ControlSize::small);
    commands_->setToolTip(QStringLiteral("Set up commands to run through this VPN"));
    connect(commands_, &QPushButton::clicked, this, [this] {
        if (host_.showCommandsManager)
            host_.showCommandsManager();
    });
    layout->addWidget(commands_);

    export_ = new QToolButton(root);
    auto* menu = new QMenu(export_);
    // The two menu actions differ only in includeSecrets: Share… exports without credentials, the
    // second with them.
    shareAction_ = menu->addAction(QStringLiteral("Share…"));
    exportWithCredentialsAction_ = menu->addAction(QStringLiteral("Export with credentials…"));
    connect(shareAction_, &QAction::triggered, this, [this] { share(false); });
    connect(exportWithCredentialsAction_, &QAction::triggered, this, [this] { share(true); });
    makeMenuButton(export_, menu, true);
    export_->setToolTip(QStringLiteral("Export this connection"));
    export_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    layout->addWidget(export_);

    delete_ = new QPushButton(root);
    applyButtonStyle(delete_, ButtonStyle::bordered, ControlSize::small, ButtonRole::destructive);
    delete_->setToolTip(QStringLiteral("Delete this connection"));
    // The title comes from the stored profile, not the draft. Only the alert's Delete button calls
    // host_.deleteProfile; Cancel does nothing.
    connect(delete_, &QPushButton::clicked, this, [this] {
        const VPNProfile& saved = host_.profile();
        AlertSpec spec{deleteConfirmationTitle(saved), deleteConfirmationMessage(), {}};
        spec.buttons.push_back({"Delete", AlertButton::Role::destructive, [this] { host_.deleteProfile(); }});
        spec.buttons.push_back({"Cancel", AlertButton::Role::cancel, {}});
        presentAlert(this, spec);
    });
    layout->addWidget(delete_);
    return root;
}

QWidget* ProfileEditor::buildNameRow() {
    auto* root = new QWidget(this);
    auto* layout = new QHBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* nameColumn = new QVBoxLayout;
    nameColumn->setSpacing(2);
    nameColumn->addWidget(textLabel(QStringLiteral("Name"), TextStyle::caption, SemanticColor::secondary));
    name_ = new QLineEdit(root);
    name_->setPlaceholderText(QStringLiteral("My VPN"));
    // Line breaks are stripped by bindLine, and the text goes straight into the draft's name.
    bindLine(name_, [](VPNProfile& d, std::string text) { d.name = std::move(text); });
    nameColumn->addWidget(name_);
    nameColumn->addStretch(1);

    auto* protocolColumn = new QVBoxLayout;
    protocolColumn->setSpacing(2);
    protocolColumn->addWidget(textLabel(QStringLiteral("Protocol"), TextStyle::caption, SemanticColor::secondary));
    protocol_ = new QComboBox(root);
    for (ProviderType type : allProviderTypes)
        protocol_->addItem(qs(providerDisplayName(type)), int(type));
    protocol_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    new WheelOnlyWithFocus(protocol_);
    // activated fires only on a user choice, not on refresh's setCurrentIndex, so a redraw never
    // changes the provider.
    connect(protocol_, &QComboBox::activated, this, [this](int index) {
        const auto type = ProviderType(protocol_->itemData(index).toInt());
        // The routing switch shows the partial flag of the configuration the change leaves, so what
        // it shows is what a save stores and the connection uses.
        VPNProfile changed = host_.draft();
        changeProvider(changed, type);
        // The switch is set before edit(), so the refresh that edit() runs already shows the
        // switch and the partial box for the new provider.
        host_.setSplitRoutingOn(partialEnabled(changed));
        edit([type](VPNProfile& d) { changeProvider(d, type); });
    });
    protocolColumn->addWidget(protocol_);
    protocolColumn->addStretch(1);

    layout->addLayout(nameColumn, 1);
    layout->addLayout(protocolColumn, 1);
    return root;
}

QWidget* ProfileEditor::buildNote() {
    // Hidden by refresh unless experimentalNote returns text for the draft's provider.
    note_ = new QWidget(this);
    auto* layout = new QHBoxLayout(note_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(symbolLabel("exclamationmark.triangle.fill", TextStyle::caption, SemanticColor::orange), 0,
                      Qt::AlignTop);
    noteText_ = textLabel({}, TextStyle::caption, SemanticColor::orange, true);
    layout->addWidget(noteText_, 1);
    return note_;
}

QWidget* ProfileEditor::buildSSLFields() {
    ssl_ = new QWidget(this);
    auto* layout = column(ssl_, 8);

    // Builds a caption and a line edit in a small column and hands both back through the reference
    // parameters. Members such as hostLabel_ and server_ are therefore set as a side effect,
    // before the returned layout is added.
    const auto labelled = [&](QLabel*& label, QLineEdit*& field, const QString& title, const QString& placeholder) {
        auto* box = new QVBoxLayout;
        box->setSpacing(2);
        label = textLabel(title, TextStyle::caption, SemanticColor::secondary);
        box->addWidget(label);
        field = new QLineEdit(ssl_);
        field->setPlaceholderText(placeholder);
        box->addWidget(field);
        box->addStretch(1);
        return box;
    };

    // Server and port.
    auto* serverRow = tightRow(8);
    serverRow->addLayout(labelled(hostLabel_, server_, QStringLiteral("Server"), QStringLiteral("vpn.example.com")), 1);
    auto* portBox = new QVBoxLayout;
    portBox->setSpacing(2);
    portBox->addWidget(textLabel(QStringLiteral("Port"), TextStyle::caption, SemanticColor::secondary));
    port_ = new QLineEdit(ssl_);
    port_->setPlaceholderText(QStringLiteral("443"));
    port_->setFixedWidth(64);
    portBox->addWidget(port_);
    portBox->addStretch(1);
    serverRow->addLayout(portBox, 0);
    layout->addLayout(serverRow);
    bindLine(server_, [](VPNProfile& d, std::string t) { BoundSSLVPN(d).setHost(std::move(t)); });
    // The port bypasses bindLine, so its text gets no line-break cleaning. It goes to setPortText,
    // and refresh leaves the field's text alone while it has focus and reads as the stored port.
    connect(port_, &QLineEdit::textEdited, this, [this](const QString& text) {
        edit([&](VPNProfile& d) { BoundSSLVPN(d).setPortText(utf8(text)); });
    });
    // Shown in the rule's form once the user has left it.
    port_->installEventFilter(this);

    // Username and group.
    auto* userRow = tightRow(8);
    userRow->addLayout(labelled(usernameLabel_, username_, QStringLiteral("Username"), QStringLiteral("username")), 1);
    userRow->addLayout(labelled(groupLabel_, group_, QStringLiteral("Group"), QStringLiteral("(optional)")), 1);
    layout->addLayout(userRow);
    bindLine(username_, [](VPNProfile& d, std::string t) { BoundSSLVPN(d).setUsername(std::move(t)); });
    bindLine(group_, [](VPNProfile& d, std::string t) { BoundSSLVPN(d).setGroup(std::move(t)); });

    // Password with its reveal button.
    auto* passwordBox = new QVBoxLayout;
    passwordBox->setSpacing(2);
    passwordLabel_ = textLabel(QStringLiteral("Password"), TextStyle::caption, SemanticColor::secondary);
    passwordBox->addWidget(passwordLabel_);
    auto* passwordRow = tightRow(6);
    password_ = new QLineEdit(ssl_);
    password_->setPlaceholderText(passwordPlaceholder);
    password_->setEchoMode(QLineEdit::Password);
    // Starts masked. Each refresh then applies the host's revealed flag through showRevealed.
    bindLine(password_, [](VPNProfile& d, std::string t) { BoundSSLVPN(d).setPassword(std::move(t)); });
    passwordReveal_ = borderedSymbolButton("eye", QStringLiteral("Show"));
    // The flag lives in the host, so it survives redraws; the refresh that follows swaps the echo
    // mode and the icon.
    connect(passwordReveal_, &QToolButton::clicked, this, [this] {
        host_.setPasswordRevealed(!host_.passwordRevealed());
        refresh();
    });
    passwordRow->addWidget(password_, 1);
    passwordRow->addWidget(passwordReveal_);
    passwordBox->addLayout(passwordRow);
    layout->addLayout(passwordBox);

    layout->addWidget(buildTOTPSection());
    layout->addWidget(buildCertificateSection());
    return ssl_;
}

QWidget* ProfileEditor::buildTOTPSection() {
    auto* root = new QWidget(ssl_);
    auto* layout = column(root, 2);
    layout->addWidget(
        textLabel(QStringLiteral("2FA automation (TOTP secret)"), TextStyle::caption, SemanticColor::secondary));

    auto* fieldRow = tightRow(6);
    totp_ = new QLineEdit(root);
    totp_->setPlaceholderText(totpPlaceholder);
    totp_->setEchoMode(QLineEdit::Password);
    // The TOTP secret is bound like the password. totpSecretIssue in refresh judges what lands in
    // the draft.
    bindLine(totp_, [](VPNProfile& d, std::string t) { BoundSSLVPN(d).setTotpSecret(std::move(t)); });
    totpReveal_ = borderedSymbolButton("eye", QStringLiteral("Show"));
    connect(totpReveal_, &QToolButton::clicked, this, [this] {
        host_.setTotpRevealed(!host_.totpRevealed());
        refresh();
    });
    scan_ = borderedSymbolButton("qrcode.viewfinder", QStringLiteral("Scan a TOTP QR code with the camera"));
    // Enabled in refresh only when the host can show the scanner; the click checks again for a
    // Host without one.
    connect(scan_, &QToolButton::clicked, this, [this] {
        if (host_.showQRScanner)
            host_.showQRScanner();
    });
    totpHelp_ = borderedSymbolButton("questionmark.circle", QStringLiteral("How does this work?"));
    connect(totpHelp_, &QToolButton::clicked, this, &ProfileEditor::showTOTPHelp);
    fieldRow->addWidget(totp_, 1);
    fieldRow->addWidget(totpReveal_);
    fieldRow->addWidget(scan_);
    fieldRow->addWidget(totpHelp_);
    layout->addLayout(fieldRow);

    auto* messageRow = tightRow(4);
    // In refresh, the icon shows and the message turns red only when totpSecretIssue reports a
    // problem. Otherwise the message is totpSecretMessage's text for no issue, in the tertiary
    // color.
    totpWarningIcon_ = symbolLabel("exclamationmark.triangle.fill", TextStyle::caption2, SemanticColor::red);
    totpMessage_ = textLabel({}, TextStyle::caption2, SemanticColor::tertiary, true);
    messageRow->addWidget(totpWarningIcon_, 0, Qt::AlignTop);
    messageRow->addWidget(totpMessage_, 1);
    layout->addLayout(messageRow);
    return root;
}

QWidget* ProfileEditor::buildCertificateSection() {
    auto* root = new QWidget(ssl_);
    auto* layout = column(root, 2);
    layout->addWidget(textLabel(QStringLiteral("Client certificate"), TextStyle::caption, SemanticColor::secondary));

    auto* nameRow = tightRow(6);
    // Middle elision keeps both the start and the end of a long file name visible.
    certName_ = new ElidedLabel(QString(), Qt::ElideMiddle, root);
    Style::setTextStyle(certName_, TextStyle::caption);
    certBusy_ = new QProgressBar(root);
    certBusy_->setObjectName(QStringLiteral("certificateBusy"));
    // A 0..0 range makes the bar an indeterminate busy bar. It is shown only while
    // readingCertificate_ holds a name.
    certBusy_->setRange(0, 0);
    certBusy_->setTextVisible(false);
    certBusy_->setFixedSize(48, 6);
    certImport_ = new QPushButton(root);
    applyButtonStyle(certImport_, ButtonStyle::bordered, ControlSize::small);
    connect(certImport_, &QPushButton::clicked, this, &ProfileEditor::importCertificate);
    certRemove_ = new QToolButton(root);
    applyButtonStyle(certRemove_, ButtonStyle::bordered, ControlSize::small);
    setButtonSymbol(certRemove_, "trash", TextStyle::caption, SemanticColor::primary);
    certRemove_->setToolTip(QStringLiteral("Remove the client certificate"));
    // Removal is an ordinary draft edit: it reaches the stored profile only when the card saves
    // the draft.
    connect(certRemove_, &QToolButton::clicked, this, [this] { edit([](VPNProfile& d) { removeCertificate(d); }); });
    nameRow->addWidget(certName_, 1);
    nameRow->addWidget(certBusy_);
    nameRow->addWidget(certImport_);
    nameRow->addWidget(certRemove_);
    layout->addLayout(nameRow);
    layout->addWidget(textLabel(QStringLiteral("Only for VPNs that require a certificate. Import a .p12 (certificate "
                                               "+ private key), exported from your certificate manager."),
                                TextStyle::caption2, SemanticColor::tertiary, true));
    return root;
}

QWidget* ProfileEditor::buildWireGuardSection() {
    wireGuard_ = new QWidget(this);
    auto* layout = column(wireGuard_, 2);
    layout->addWidget(
        textLabel(QStringLiteral("WireGuard configuration"), TextStyle::caption, SemanticColor::secondary));
    conf_ = new QPlainTextEdit(wireGuard_);
    conf_->setFont(Style::font(TextStyle::caption, FontDesign::monospaced));
    conf_->setMinimumHeight(140);
    conf_->setMaximumHeight(220);
    // No wrapping, so each configuration line stays on one row. The height is held between 140 and
    // 220 px, and the editor scrolls past that.
    conf_->setLineWrapMode(QPlainTextEdit::NoWrap);
    connect(conf_, &QPlainTextEdit::textChanged, this, [this] {
        // refresh's setPlainText emits textChanged as well. refreshing_ drops that echo, so a
        // redraw never writes the draft back through here.
        if (refreshing_)
            return;
        const std::string text = utf8(conf_->toPlainText());
        edit([&](VPNProfile& d) { setConfText(d, text); });
    });
    layout->addWidget(conf_);
    auto* caption = new QLabel(QStringLiteral("Paste the contents of a <code>wg-quick</code> <code>.conf</code> file "
                                              "(Interface + Peer sections)."),
                               wireGuard_);
    caption->setTextFormat(Qt::RichText);
    caption->setWordWrap(true);
    Style::setTextStyle(caption, TextStyle::caption2);
    Style::setForeground(caption, SemanticColor::tertiary);
    layout->addWidget(caption);
    return wireGuard_;
}

QWidget* ProfileEditor::buildRoutingSection() {
    auto* root = new QWidget(this);
    auto* layout = column(root, 3);

    partial_ = new QCheckBox(QStringLiteral("Use Partial VPN by default"), root);
    Style::setTextStyle(partial_, TextStyle::caption);
    Style::setForeground(partial_, SemanticColor::secondary);
    // clicked fires on user clicks only, not on refresh's setChecked. The switch is set on the
    // host, and applyPartialToggle adjusts the draft's routing to match.
    connect(partial_, &QCheckBox::clicked, this, [this](bool on) {
        host_.setSplitRoutingOn(on);
        edit([on](VPNProfile& d) { applyPartialToggle(d, on); });
    });
    layout->addWidget(partial_);

    // The partial box: a thin rule beside the networks and host names.
    partialBox_ = new QWidget(root);
    auto* boxRow = new QHBoxLayout(partialBox_);
    boxRow->setContentsMargins(4, 0, 0, 0);
    boxRow->setSpacing(8);
    boxRow->addWidget(new VerticalRule);
    auto* fields = new QVBoxLayout;
    fields->setSpacing(3);
    fields->addWidget(
        textLabel(QStringLiteral("Only use the VPN for these networks:"), TextStyle::caption2, SemanticColor::secondary));
    routes_ = new QLineEdit(partialBox_);
    // true marks a list field: line breaks that are typed or pasted become separators instead of
    // being dropped.
    bindLine(routes_, [](VPNProfile& d, std::string t) { setSplitRoutes(d, std::move(t)); }, true);
    // Enter normalises the whole routes list in the draft, and the refresh that follows shows the
    // normalised text in the field.
    connect(routes_, &QLineEdit::returnPressed, this, [this] { edit([](VPNProfile& d) { d.normalizeSplitRoutes(); }); });
    fields->addWidget(routes_);
    routesNote_ = new QWidget(partialBox_);
    auto* noteRow = new QHBoxLayout(routesNote_);
    noteRow->setContentsMargins(0, 0, 0, 0);
    noteRow->setSpacing(4);
    routesNoteIcon_ = symbolLabel("wand.and.stars", TextStyle::caption2, SemanticColor::blue);
    routesNoteText_ = textLabel({}, TextStyle::caption2, SemanticColor::secondary, true);
    noteRow->addWidget(routesNoteIcon_, 0, Qt::AlignTop);
    noteRow->addWidget(routesNoteText_, 1);
    fields->addWidget(routesNote_);
    domainsBlock_ = new QWidget(partialBox_);
    auto* domainsColumn = column(domainsBlock_, 3);
    domainsColumn->addWidget(
        textLabel(QStringLiteral("Also tunnel these hostnames:"), TextStyle::caption2, SemanticColor::secondary));
    domains_ = new QLineEdit(domainsBlock_);
    domains_->setPlaceholderText(QStringLiteral("Example: intranet.example.com,git.example.com"));
    bindLine(domains_, [](VPNProfile& d, std::string t) { setTunnelDomains(d, std::move(t)); }, true);
    // Enter normalises the host-name list the same way.
    connect(domains_, &QLineEdit::returnPressed, this,
            [this] { edit([](VPNProfile& d) { d.normalizeTunnelDomains(); }); });
    domainsColumn->addWidget(domains_);
    fields->addWidget(domainsBlock_);
    boxRow->addLayout(fields, 1);
    layout->addWidget(partialBox_);

    // Shown instead of the partial box while the switch is off; refresh toggles the two together.
    fullNote_ = new QWidget(root);
    auto* fullRow = new QHBoxLayout(fullNote_);
    fullRow->setContentsMargins(0, 0, 0, 0);
    fullRow->setSpacing(4);
    fullRow->addWidget(symbolLabel("lock.shield", TextStyle::caption2, SemanticColor::blue), 0, Qt::AlignTop);
    fullRow->addWidget(textLabel(QStringLiteral("Full VPN: every app is forced through the VPN. Enable the kill switch "
                                                "in Advanced to also block all traffic if the tunnel drops."),
                                 TextStyle::caption2, SemanticColor::secondary, true),
                       1);
    layout->addWidget(fullNote_);
    return root;
}

void ProfileEditor::bindLine(QLineEdit* field, std::function<void(VPNProfile&, std::string)> set, bool listField) {
    // Every line edit except the port is bound here. textEdited fires only for the user's own
    // typing or pasting, never for setText, so the writes made by refresh do not loop back.
    connect(field, &QLineEdit::textEdited, this, [this, field, set = std::move(set), listField](const QString& typed) {
        // The cursor position goes into cleaning, so it can say where the cursor belongs once
        // characters are removed or replaced.
        const EditedText cleaned = listField ? lineBreaksAsSeparators(typed, field->cursorPosition())
                                             : withoutLineBreaks(typed, field->cursorPosition());
        // The field is rewritten only when cleaning changed something. setText moves the cursor to
        // the end, so it is then put back at the position cleaning computed.
        if (cleaned.text != typed) {
            field->setText(cleaned.text);
            field->setCursorPosition(cleaned.cursor);
        }
        const std::string text = utf8(cleaned.text);
        // The draft receives the cleaned text, not what was typed, so the field and the draft
        // agree.
        edit([&](VPNProfile& d) { set(d, text); });
    });
}

// The popup was created with window() as its parent, so destroying the editor does not take it
// along. deleteLater removes it once control returns to the event loop.
ProfileEditor::~ProfileEditor() {
    // The help is a window of the popover it hangs from, not of the editor.
    if (helpPopup_)
        helpPopup_->deleteLater();
}

AnchoredPopup* ProfileEditor::totpHelpPopup() const { return helpPopup_; }

ShareBlobSheet* ProfileEditor::shareSheet() const { return shareSheet_; }

void ProfileEditor::showTOTPHelp() {
    // A popup is built only while helpPopup_ is empty. WA_DeleteOnClose makes Qt delete it when it
    // closes.
    if (!helpPopup_) {
        auto* popup = new AnchoredPopup(window());
        popup->setAttribute(Qt::WA_DeleteOnClose);
        popup->setObjectName(QStringLiteral("totpHelp"));
        popup->setContent(new TOTPHelpPopover(true));
        helpPopup_ = popup;
    }
    // Each call anchors the popup under the help button again.
    helpPopup_->showUnder(totpHelp_);
}

// --- actions -----------------------------------------------------------------------------------------

void ProfileEditor::share(bool includeSecrets) {
    // Three callbacks go to shareRequests_. The first starts the export through the host; the
    // second passes the links to share or the failure to shareFailed; the third calls
    // shareWaiting.
    shareRequests_.ask([this, includeSecrets](ShareRequests::Done done) { host_.exportLink(includeSecrets, std::move(done)); },
                       [this](TunnelExport::ExportedLinks made) {
                           // A result without a failure shares its links. A failure is passed on
                           // only if the host provides shareFailed.
                           if (!made.failure)
                               host_.share(std::move(made.links));
                           else if (host_.shareFailed)
                               host_.shareFailed(std::move(*made.failure));
                       },
                       [this] {
                           if (host_.shareWaiting)
                               host_.shareWaiting();
                       });
}

// Every early return (no chooser, a cancelled file dialog, an unopenable or unreadable file, a
// cancelled password prompt) leaves the draft and the certificate row as they were.
void ProfileEditor::importCertificate() {
    if (!choosers_)
        return;
    const std::optional<QString> path = choosers_->chooseFile(
        this, FileRequest{QStringLiteral("Choose a client certificate (.p12)"), {QStringLiteral("PKCS#12 (*.p12 *.pfx)")}, {}});
    if (!path || path->isEmpty())
        return;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QString name = QFileInfo(*path).fileName();
    // The size is checked before readAll, so an oversized file is rejected with an alert without
    // being loaded into memory.
    if (file.size() > kMaxCertificateFileBytes) {
        presentAlert(this, makeAlert(certificateRejectionTitle(CertificateRejection::tooLarge),
                                     certificateRejectionMessage(CertificateRejection::tooLarge, utf8(name))));
        return;
    }
    QByteArray bundle = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return;
    // The guard cleanses the bundle's bytes on every return from this function, including a
    // cancelled prompt. Once the bundle moves into the thread, the copy held there is wiped by the
    // main-thread callback instead.
    struct Wipe {
        QByteArray& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), size_t(bytes.size())); }
    } wipe{bundle};

    const std::optional<QString> password = choosers_->promptText(
        this, TextPromptRequest{QStringLiteral("Certificate password"),
                                QStringLiteral("Enter the password for %1. Leave blank if it has none.").arg(name),
                                {}, true, QStringLiteral("Import")});
    // nullopt means the prompt was cancelled. An empty string is accepted, as the password of a
    // bundle that has none.
    if (!password)
        return;
    const std::string passphrase = utf8(*password);
    // A bundle's key derivations may take seconds: it is read off the window's thread, which stays
    // responsive, and the outcome comes back here. Meanwhile the row says so.
    readingCertificate_ = name;
    refresh();
    // The editor may be destroyed during the read. The QPointer then becomes null, and the result
    // is dropped.
    QPointer<ProfileEditor> self(this);
    // The thread takes the bundle, passphrase and name by value and is detached, so it ends by
    // itself after posting its result.
    std::thread([self, bundle = std::move(bundle), passphrase, name]() mutable {
        const auto bytes = std::span(reinterpret_cast<const uint8_t*>(bundle.constData()), size_t(bundle.size()));
        ClientIdentityRead read = readClientIdentity(bytes, passphrase);
        // The result and the bundle move back to the main thread, where the widgets and the draft
        // may be touched.
        postToMain([self, bundle = std::move(bundle), passphrase, name, read = std::move(read)]() mutable {
            // Declared before the self check, so the bytes are cleansed even when the editor is
            // gone.
            struct Wipe {
                QByteArray& bytes;
                ~Wipe() { OPENSSL_cleanse(bytes.data(), size_t(bytes.size())); }
            } wipe{bundle};
            if (!self)
                return;
            // The busy state clears before any alert, so the row does not keep its busy bar behind
            // the message.
            self->readingCertificate_.reset();
            self->refresh();
            if (!read.identity) {
                // Any problem without a mapping of its own falls back to unreadable.
                CertificateRejection rejection = CertificateRejection::unreadable;
                if (read.problem == ClientIdentityProblem::wrongPassphrase)
                    rejection = CertificateRejection::wrongPassword;
                else if (read.problem == ClientIdentityProblem::noIdentity)
                    rejection = CertificateRejection::noPrivateKey;
                else if (read.problem == ClientIdentityProblem::excessiveIterations)
                    rejection = CertificateRejection::tooCostly;
                else if (read.problem == ClientIdentityProblem::unusableKey)
                    rejection = CertificateRejection::unsupportedKey;
                presentAlert(self, makeAlert(certificateRejectionTitle(rejection),
                                             certificateRejectionMessage(rejection, utf8(name))));
                return;
            }
            // Only a successful read reaches the draft: the file name, the bundle bytes and the
            // passphrase. The wipe runs after this, when the callback returns.
            self->edit([&](VPNProfile& d) {
                setCertificate(d, utf8(name), std::string_view(bundle.constData(), size_t(bundle.size())), passphrase);
            });
        });
    }).detach();
}

void ProfileEditor::applyPickedAccount(std::string_view secretBase32) {
    // Writes a picked account's base32 secret into the draft. The qualified name calls the free
    // function of that name, not this member.
    edit([&](VPNProfile& d) { tirko::applyPickedAccount(d, secretBase32); });
}

// --- reading the draft -------------------------------------------------------------------------------

void ProfileEditor::setFieldText(QLineEdit* field, const std::string& text) {
    const QString value = qs(text);
    // Writes only when the text differs. setText on an unchanged field would still move the cursor
    // to the end and drop a selection while the user types.
    if (field->text() != value)
        field->setText(value);
}

void ProfileEditor::refresh() {
    const VPNProfile& draft = host_.draft();
    const VPNProfile& saved = host_.profile();
    // refresh only reads the draft. refreshing_ marks the span in which widget signals come from
    // this code rather than from the user.
    refreshing_ = true;

    cancel_->setVisible(showsCancel(draft, saved));
    const std::optional<std::string> commandsTitle = commandsButtonTitle(saved);
    commands_->setVisible(commandsTitle.has_value());
    commands_->setText(qs(commandsTitle.value_or(std::string())));
    // Enabled only when the host provides the callback; with a bare Host, the button stays visible
    // but does nothing.
    commands_->setEnabled(bool(host_.showCommandsManager));

    setFieldText(name_, draft.name);
    protocol_->setCurrentIndex(protocol_->findData(int(draft.provider)));
    const std::optional<std::string> note = tirko::experimentalNote(draft.provider);
    note_->setVisible(note.has_value());
    noteText_->setText(qs(note.value_or(std::string())));

    // The draft's configuration kind chooses between the SSL fields and the WireGuard section;
    // exactly one of the two is shown.
    const bool wireGuard = draft.config.kind() == ProviderConfig::Kind::wireguard;
    ssl_->setVisible(!wireGuard);
    wireGuard_->setVisible(wireGuard);

    // The getters read a copy of the draft, so nothing done through the binder can reach the
    // host's draft.
    VPNProfile reading = draft;
    const BoundSSLVPN bound(reading);
    setFieldText(server_, bound.host());
    // Never under the cursor: "443" typed on the way to 4433 would show as the placeholder and
    // leave "3". While it reads as the stored port, the typed text stays.
    if (!(port_->hasFocus() && portFromText(utf8(port_->text())) == currentSSLConfig(draft).port))
        setFieldText(port_, bound.portText());
    setFieldText(username_, bound.username());
    setFieldText(group_, bound.group());
    setFieldText(password_, bound.password());
    setFieldText(totp_, bound.totpSecret());
    // An empty secret field says nothing of what is stored until the keyring has answered.
    const bool secretsBeingRead = host_.secretsBeingRead && host_.secretsBeingRead();
    // Unread is considered only while no read is running, so a running read wins. The placeholders
    // below follow the same order.
    const bool secretsUnread = !secretsBeingRead && host_.secretsUnread && host_.secretsUnread();
    const auto unknown = [&](const QString& otherwise) {
        return secretsBeingRead ? readingKeyringPlaceholder : secretsUnread ? unreadKeyringPlaceholder : otherwise;
    };
    password_->setPlaceholderText(unknown(passwordPlaceholder));
    totp_->setPlaceholderText(unknown(totpPlaceholder));
    conf_->setPlaceholderText(unknown(QString()));
    std::set<ProfileCardState::Field> missing = missingFields(draft);
    // While the keyring has not answered, an empty password is not marked as required, since a
    // stored one may exist. An empty host or username is still marked.
    if (secretsBeingRead || secretsUnread)
        missing.erase(ProfileCardState::Field::password);
    const auto mark = [&](QLabel* label, QLineEdit* field, const QString& title, ProfileCardState::Field target) {
        const bool flagged = missing.contains(target);
        markLabel(label, title, flagged);
        styleField(field, flagged);
    };
    mark(hostLabel_, server_, QStringLiteral("Server"), ProfileCardState::Field::host);
    mark(usernameLabel_, username_, QStringLiteral("Username"), ProfileCardState::Field::username);
    mark(passwordLabel_, password_, QStringLiteral("Password"), ProfileCardState::Field::password);

    const bool passwordRevealed = host_.passwordRevealed();
    const bool totpRevealed = host_.totpRevealed();
    showRevealed(password_, passwordReveal_, passwordRevealed);
    showRevealed(totp_, totpReveal_, totpRevealed);
    // The scan button is live only when the host can show the scanner.
    scan_->setEnabled(bool(host_.showQRScanner));

    const std::optional<TOTPSecretIssue> issue = totpSecretIssue(draft);
    // totp_ is styled on each refresh rather than in applyStyles, because its outline tracks the
    // secret's issue.
    styleField(totp_, issue.has_value());
    totpWarningIcon_->setVisible(issue.has_value());
    totpMessage_->setText(qs(totpSecretMessage(issue)));
    Style::setForeground(totpMessage_, issue ? SemanticColor::red : SemanticColor::tertiary);

    const std::string certName = certificateName(draft);
    const bool readingBundle = readingCertificate_.has_value();
    // While a bundle is being read, its file name shows in place of the certificate the draft
    // holds.
    if (readingBundle)
        certName_->setText(QStringLiteral("Reading %1…").arg(*readingCertificate_));
    else
        certName_->setText(certName.empty() ? QStringLiteral("None") : qs(certName));
    // Grey while the row is empty or a read is running; primary once a certificate name shows.
    Style::setForeground(certName_, certName.empty() || readingBundle ? SemanticColor::secondary : SemanticColor::primary);
    certBusy_->setVisible(readingBundle);
    // Reads "Replace…" when the draft already holds a certificate, otherwise "Import .p12…".
    certImport_->setText(certName.empty() ? QStringLiteral("Import .p12…") : QStringLiteral("Replace…"));
    certRemove_->setVisible(!certName.empty() && !readingBundle);
    // One read at a time: a second would race the first to the draft.
    certImport_->setEnabled(choosers_ != nullptr && !readingBundle);

    const QString conf = qs(confText(draft));
    // The texts are compared first. setPlainText resets the cursor and scroll position, so an
    // unchanged text is left alone.
    if (conf_->toPlainText() != conf)
        conf_->setPlainText(conf);

    const bool partial = host_.splitRoutingOn();
    // The checkbox follows the host's switch rather than the draft. A protocol change, a toggle
    // and cancelEditing each set the switch and the draft together.
    partial_->setChecked(partial);
    partialBox_->setVisible(partial);
    fullNote_->setVisible(!partial);
    setFieldText(routes_, splitRoutes(draft));
    routes_->setPlaceholderText(qs(routesPlaceholder(draft)));
    const RoutesNote routes = routesNote(draft);
    routesNote_->setVisible(routes != RoutesNote::none);
    // The wand icon shows only for the suggestion hint. The override note is drawn in the tertiary
    // color, and every other note in secondary.
    routesNoteIcon_->setVisible(routes == RoutesNote::suggestionHint);
    routesNoteText_->setText(qs(routesNoteText(routes)));
    Style::setForeground(routesNoteText_, routes == RoutesNote::overrideAllowedIPs ? SemanticColor::tertiary
                                                                                    : SemanticColor::secondary);
    // The host-name list belongs to the SSL family only; for WireGuard the partial box holds just
    // the routes field.
    domainsBlock_->setVisible(!wireGuard);
    setFieldText(domains_, tunnelDomains(draft));

    refreshing_ = false;
}

void ProfileEditor::applyStyles() {
    // These fields are never flagged, so they get the plain style once. Server, username, password
    // and TOTP are restyled by their flags on every refresh instead.
    for (QLineEdit* field : {name_, port_, group_, routes_, domains_})
        styleField(field, false);
    Style::keepStyleSheet(conf_, [](Appearance appearance) {
        // The configuration editor has its own sheet: a 4 px radius and a border of 30% secondary,
        // on the text background rather than the control background.
        const QColor border = withOpacity(Style::color(SemanticColor::secondary, appearance), 0.3);
        return QStringLiteral("QPlainTextEdit{border:1px solid %1;border-radius:4px;background:%2;color:%3;}")
            .arg(styleSheetColor(border), styleSheetColor(Style::color(SemanticColor::textBackground, appearance)),
                 styleSheetColor(Style::color(SemanticColor::primary, appearance)));
    });
    // The symbols are set once; refresh changes only these buttons' text and visibility.
    setButtonSymbol(export_, "square.and.arrow.up", TextStyle::body, SemanticColor::accent);
    setButtonSymbol(commands_, "terminal", TextStyle::caption, SemanticColor::primary);
    setButtonSymbol(delete_, "trash", TextStyle::caption, SemanticColor::red);
}

bool ProfileEditor::eventFilter(QObject* watched, QEvent* event) {
    // When the port loses focus, refresh replaces the typed text with the port's own form, which
    // it held back while the field had focus.
    if (watched == port_ && event->type() == QEvent::FocusOut)
        refresh();
    // The base result is returned, so the focus event still reaches the port.
    return QWidget::eventFilter(watched, event);
}

void ProfileEditor::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // refresh touches every widget, so it is skipped while name_ is still unset during
    // construction. Afterwards a palette change makes refresh apply the flagged outlines and label
    // colors again.
    if (event->type() == QEvent::PaletteChange && name_)
        refresh();
}

// --- focus targets -----------------------------------------------------------------------------------

QWidget* ProfileEditor::field(ProfileCardState::Field target) const {
    using Field = ProfileCardState::Field;
    // Maps a focus target to its widget, so the card can move the keyboard focus to it.
    switch (target) {
        case Field::name: return name_;
        case Field::host: return server_;
        case Field::username: return username_;
        case Field::password: return password_;
        case Field::wgConf: return conf_;
        case Field::splitRoutes: return routes_;
        case Field::tunnelDomains: return domains_;
        // The one-time code field has no widget in the editor, so the card receives nullptr for
        // it.
        case Field::mfaCode: return nullptr;
    }
    // Reached only for a value outside the enum, which also gets nullptr.
    return nullptr;
}

}  // namespace tirko
