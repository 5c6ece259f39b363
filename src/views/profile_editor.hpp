#pragma once

// The profile editor: the lower part of an expanded profile card. It edits the card's draft
// through the rules of profile_editor_rules.hpp and keeps no profile of its own: it reads the
// draft and the saved profile from its host and writes every edit back at once. The host calls
// refresh() whenever the draft or the saved profile changes by other means.
//
// Top to bottom: the action row (Cancel, Commands, export menu, Delete), a divider, name and
// protocol, the experimental note, the connection fields (SSL family: server, port, username,
// group, password, second-factor secret, client certificate; WireGuard: the configuration text),
// and the routing section.

#ifndef Q_MOC_RUN
#include "views/profile_editor_rules.hpp"
#include "views/transfer_sheets.hpp"
#endif

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace tirko {

class AnchoredPopup;
class Choosers;
class ElidedLabel;
class ShareBlobSheet;

class ProfileEditor : public QWidget {
    Q_OBJECT

public:
    // What the editor uses of its card. Empty optional actions leave their button disabled.
    struct Host {
        std::function<const VPNProfile&()> profile;  // the saved profile
        std::function<const VPNProfile&()> draft;
        std::function<void(const std::function<void(VPNProfile&)>&)> updateDraft;
        std::function<bool()> splitRoutingOn;  // the routing switch's own value
        std::function<void(bool)> setSplitRoutingOn;
        std::function<bool()> passwordRevealed;
        std::function<void(bool)> setPasswordRevealed;
        std::function<bool()> totpRevealed;
        std::function<void(bool)> setTotpRevealed;
        std::function<void()> cancelEditing;
        std::function<void()> deleteProfile;         // after the user confirmed
        // The saved profile's link, with its stored credentials or not, to `done` once made (the
        // keyring's calls never run on the main thread).
        std::function<void(bool includeSecrets, std::function<void(TunnelExport::ExportedLinks)> done)> exportLink;
        std::function<void(std::string)> share;      // presents the share sheet with these links
        // Shows that the links wait for the keyring (optional); share() follows when they come.
        std::function<void()> shareWaiting;
        std::function<void(std::string)> shareFailed;  // says why no link was made (optional)
        std::function<void()> showCommandsManager;   // optional
        std::function<void()> showQRScanner;         // optional
        // Whether the saved profile's secrets are still being read from the keyring (optional).
        std::function<bool()> secretsBeingRead;
        // Whether the keyring failed to give them (optional): what is stored is not known either.
        std::function<bool()> secretsUnread;
    };

    // choosers: where a certificate file and its password are asked; none leaves the import off.
    ProfileEditor(Host host, Choosers* choosers, QWidget* parent = nullptr);
    // Over a card's state: its draft, flags and actions; refreshed on every change of the state.
    ProfileEditor(ProfileCardState& state, Choosers* choosers, QWidget* parent = nullptr);
    ~ProfileEditor() override;

    // Reads the draft and the saved profile into every field.
    void refresh();
    // The share sheet's text for the saved profile: its link, with the stored credentials or not.
    // One that waits for the keyring shows so until it comes, unless cancelShare() came first.
    void share(bool includeSecrets);
    void cancelShare() { shareRequests_.cancel(); }
    // The share sheet while it is up (in a card).
    ShareBlobSheet* shareSheet() const;
    // Asks for a .p12 file and its password through the Choosers and attaches it to the draft.
    void importCertificate();
    // The picked account's secret into the draft, as "base32:" + its base32 text.
    void applyPickedAccount(std::string_view secretBase32);

    // The text field of a focus target; null for the code field, which is the card's.
    QWidget* field(ProfileCardState::Field target) const;

    // Parts the card and tests reach.
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* commandsButton() const { return commands_; }
    QToolButton* exportButton() const { return export_; }
    QAction* shareAction() const { return shareAction_; }
    QAction* exportWithCredentialsAction() const { return exportWithCredentialsAction_; }
    QPushButton* deleteButton() const { return delete_; }
    QLineEdit* nameField() const { return name_; }
    QComboBox* protocolPicker() const { return protocol_; }
    QWidget* experimentalNote() const { return note_; }
    QLabel* experimentalNoteText() const { return noteText_; }
    QWidget* sslFields() const { return ssl_; }
    QLineEdit* hostField() const { return server_; }
    QLineEdit* portField() const { return port_; }
    QLineEdit* usernameField() const { return username_; }
    QLineEdit* groupField() const { return group_; }
    QLineEdit* passwordField() const { return password_; }
    QToolButton* passwordRevealButton() const { return passwordReveal_; }
    QLabel* serverLabel() const { return hostLabel_; }
    QLabel* usernameLabel() const { return usernameLabel_; }
    QLabel* passwordLabel() const { return passwordLabel_; }
    QLineEdit* totpField() const { return totp_; }
    QToolButton* totpRevealButton() const { return totpReveal_; }
    QToolButton* scanButton() const { return scan_; }
    QToolButton* totpHelpButton() const { return totpHelp_; }
    QLabel* totpMessage() const { return totpMessage_; }
    // The TOTP help while it is open.
    AnchoredPopup* totpHelpPopup() const;
    QLabel* totpWarningIcon() const { return totpWarningIcon_; }
    ElidedLabel* certificateNameLabel() const { return certName_; }
    // Shown while a chosen bundle is being read.
    QProgressBar* certificateBusyIndicator() const { return certBusy_; }
    QPushButton* certificateImportButton() const { return certImport_; }
    QToolButton* certificateRemoveButton() const { return certRemove_; }
    QWidget* wireGuardSection() const { return wireGuard_; }
    QPlainTextEdit* confTextField() const { return conf_; }
    QCheckBox* partialToggle() const { return partial_; }
    QWidget* partialBox() const { return partialBox_; }
    QWidget* fullVPNNote() const { return fullNote_; }
    QLineEdit* routesField() const { return routes_; }
    QWidget* routesNoteRow() const { return routesNote_; }
    QLabel* routesNoteLabel() const { return routesNoteText_; }
    QLineEdit* domainsField() const { return domains_; }

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildActionRow();
    QWidget* buildNameRow();
    QWidget* buildNote();
    QWidget* buildSSLFields();
    QWidget* buildTOTPSection();
    QWidget* buildCertificateSection();
    QWidget* buildWireGuardSection();
    QWidget* buildRoutingSection();

    // One edit of the draft, written back through the host.
    template <class Edit>
    void edit(Edit&& change);
    // Wires a single-line field: line breaks removed as typed or pasted, then the binding's setter.
    void bindLine(QLineEdit* field, std::function<void(VPNProfile&, std::string)> set, bool listField = false);
    void setFieldText(QLineEdit* field, const std::string& text);
    void applyStyles();
    void showTOTPHelp();
    static Host hostFor(ProfileCardState& state);
    // Presents the sheet as the card's share sheet, in place of the one up.
    void presentShareSheet(ShareBlobSheet* sheet, ProfileCardState& state);

    Host host_;
    Choosers* choosers_;
    bool refreshing_ = false;

    QPushButton* cancel_ = nullptr;
    QPushButton* commands_ = nullptr;
    QToolButton* export_ = nullptr;
    QAction* shareAction_ = nullptr;
    QAction* exportWithCredentialsAction_ = nullptr;
    QPushButton* delete_ = nullptr;
    QLineEdit* name_ = nullptr;
    QComboBox* protocol_ = nullptr;
    QWidget* note_ = nullptr;
    QLabel* noteText_ = nullptr;
    QWidget* ssl_ = nullptr;
    QLineEdit* server_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* group_ = nullptr;
    QLineEdit* password_ = nullptr;
    QToolButton* passwordReveal_ = nullptr;
    QLabel* hostLabel_ = nullptr;
    QLabel* usernameLabel_ = nullptr;
    QLabel* groupLabel_ = nullptr;
    QLabel* passwordLabel_ = nullptr;
    QLineEdit* totp_ = nullptr;
    QToolButton* totpReveal_ = nullptr;
    QToolButton* scan_ = nullptr;
    QToolButton* totpHelp_ = nullptr;
    QPointer<AnchoredPopup> helpPopup_;
    QPointer<ShareBlobSheet> shareSheet_;
    ShareRequests shareRequests_;
    QLabel* totpMessage_ = nullptr;
    QLabel* totpWarningIcon_ = nullptr;
    ElidedLabel* certName_ = nullptr;
    QProgressBar* certBusy_ = nullptr;
    QPushButton* certImport_ = nullptr;
    QToolButton* certRemove_ = nullptr;
    // The file whose bundle is being read off the window's thread, while it is.
    std::optional<QString> readingCertificate_;
    QWidget* wireGuard_ = nullptr;
    QPlainTextEdit* conf_ = nullptr;
    QCheckBox* partial_ = nullptr;
    QWidget* partialBox_ = nullptr;
    QWidget* fullNote_ = nullptr;
    QLineEdit* routes_ = nullptr;
    QWidget* routesNote_ = nullptr;
    QLabel* routesNoteIcon_ = nullptr;
    QLabel* routesNoteText_ = nullptr;
    QWidget* domainsBlock_ = nullptr;
    QLineEdit* domains_ = nullptr;
};

}  // namespace tirko
