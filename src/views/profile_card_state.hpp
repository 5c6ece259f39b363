#pragma once

// What a profile card holds and decides, without a widget: the stored profile as the list last
// gave it, the draft the editor edits, the card's flags (expanded, sheets, the "Saved" flash,
// revealed secrets), the geometry that pins the summary row, the focus target, and the card's
// actions (save, expand and collapse, connect). The sections under the summary row keep their own
// presentation state (the typed code, the open popovers). ProfileCard (profile_card.hpp)
// draws it; its sections and the editor read and change it through this object and redraw on
// changed().
//
// The editor edits the draft only through updateDraft(), which tells everyone that the draft
// changed. Focus moves the card decides (focus(), the delayed moves after appearing, expanding or
// a second-factor prompt) come out as focusRequested(); the widget gives the field's widget the
// focus and reports the focus back through setFocusedField().
//
// Delays (0.05 s before a focus move, 0.1 s after expanding to a missing field, the 2 s "Saved"
// flash) run on the manager's clock. Main thread only.

// The standard library's concepts are more than the meta-object compiler reads.
#ifndef Q_MOC_RUN
#include "model/profile.hpp"
#include "model/tunnel_records.hpp"
#include "support/uuid.hpp"
#endif

#include <QObject>

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace tirko {

class Clock;
class VPNManager;

class ProfileCardState : public QObject {
    Q_OBJECT

public:
    // The card's focus targets.
    enum class Field { name, host, username, password, wgConf, splitRoutes, tunnelDomains, mfaCode };

    ProfileCardState(VPNManager& vpn, VPNProfile profile, QObject* parent = nullptr);

    VPNManager& vpn() const { return vpn_; }

    // --- stored state ----------------------------------------------------------------------------

    const VPNProfile& profile() const { return profile_; }
    bool isExpanded() const { return isExpanded_; }
    const VPNProfile& draft() const { return draft_; }
    bool splitRoutingOn() const { return splitRoutingOn_; }
    const std::optional<std::string>& shareBlob() const { return shareBlob_; }
    bool showQRScanner() const { return showQRScanner_; }
    bool showCommandsManager() const { return showCommandsManager_; }
    const std::optional<ScriptedCommand>& runCommand() const { return runCommand_; }
    double cardOvershoot() const { return cardOvershoot_; }
    double cardHeight() const { return cardHeight_; }
    double summaryRowHeight() const { return summaryRowHeight_; }
    // Not while a secret of the save is on its way to the keyring or was refused (the banner says
    // so instead).
    bool flashSaved() const;
    // The last saved edit did not reach the settings file: the store failed to write it, and has
    // not written since. A save that gets through (this card's or another's) ends it.
    bool editNotStored() const { return editNotStored_; }
    bool passwordRevealed() const { return passwordRevealed_; }
    bool totpRevealed() const { return totpRevealed_; }
    const std::optional<Field>& focusedField() const { return focusedField_; }

    // Setters of the presentation flags; each tells changed() when the value moved.
    void setSplitRoutingOn(bool on);
    void setShareBlob(std::optional<std::string> blob);
    void setShowQRScanner(bool show);
    void setShowCommandsManager(bool show);
    void setRunCommand(std::optional<ScriptedCommand> command);
    void setPasswordRevealed(bool revealed);
    void setTotpRevealed(bool revealed);

    // The editor's one way to change the draft.
    void updateDraft(const std::function<void(VPNProfile&)>& edit);

    // --- derived values --------------------------------------------------------------------------

    ConnectionStatus status() const;
    bool needsAttention() const;
    bool hasMFAChallenge() const;
    bool keychainFailed() const;
    // The profile's stored secrets are being read (the start-up read has not come back): its empty
    // secret fields say nothing of what is stored.
    bool secretsBeingRead() const;
    // The start-up read of its secrets failed (a locked or silent keyring): what is stored is not
    // known until a retry reads it.
    bool secretsUnread() const { return secretsUnread_; }
    // The user's Connect waits for that read, and connects (or opens on what is missing) after it.
    bool connectWaitsForSecrets() const { return connectWaits_; }
    // Whether Connect can do its work: the profile is complete, or lacks only secrets being read.
    bool canConnect() const;
    // The draft while expanded, the stored profile while collapsed: what Connect is judged on.
    const VPNProfile& judgedProfile() const { return isExpanded_ ? draft_ : profile_; }
    bool draftDiffers() const { return !(draft_ == profile_); }
    // Collapsed over a draft that could not be saved (no server yet): the row says so, and the
    // next expand shows the draft again.
    bool hasUnsavedDraft() const { return unsavedDraft_; }
    bool isComplete() const;
    std::set<Field> missingFields() const;
    std::optional<Field> firstMissingField() const;
    bool canSave() const;
    double stickyOffset() const;

    // --- the card's actions ----------------------------------------------------------------------

    // Normalises the draft and, when it changed and can be saved, saves it and flashes "Saved".
    void save();
    void toggleExpanded();
    void saveAndClose();
    // Drops the edits (draft and routing switch back to the stored profile) and collapses, unsaved.
    void cancelEditing();
    // Saves and connects a profile complete once normalised; otherwise waits for the secrets
    // being read, or expands to the first missing field (not while the profile's secrets are
    // unreadable).
    void connect();
    void expandAndFocusMissingField();

    // Sets the focus target now.
    void focus(Field field);

    // --- what the card's widget and the list report ------------------------------------------------

    // Once, when the card is first shown.
    void handleAppear();
    // The list passes a newer stored profile.
    void setProfile(VPNProfile profile);
    // Where the keyboard focus is now (none: outside the card's fields).
    void setFocusedField(std::optional<Field> field);
    // Geometry reports; moves of 0.5 or less are ignored.
    void updateSummaryRowHeight(double height);
    void updateCardScroll(double overshoot, double height);

signals:
    // Any stored value above changed.
    void changed();
    // The card moved the focus to this field (none: away from every field).
    void focusRequested(std::optional<ProfileCardState::Field> field);
    // The user's Connect reached the manager.
    void connectStarted();

private:
    void markChanged() { emit changed(); }
    void focusLater(Field field, double seconds);
    void mfaChallengesChanged();
    void settingsTroubleChanged();
    void secretsLoadingChanged();
    void keychainLoadFailuresChanged();
    // Takes the manager's copy of the profile (what a read of its secrets brought); false when it
    // has been deleted.
    bool takeStoredProfile();
    void normalizeUnfocusedRouteFields(std::optional<Field> focus);
    // The draft as save() stores it.
    void normalizeDraft();
    void collapseOrExpandTo(bool expanded);
    // save(), keeping a draft it could not save as the unsaved draft.
    void saveAndKeepUnsaved();
    // The draft an expand starts from: the unsaved one when there is one, else the stored profile.
    void startEditing();

    VPNManager& vpn_;
    Clock& clock_;
    VPNProfile profile_;
    bool isExpanded_ = false;
    VPNProfile draft_;
    bool splitRoutingOn_ = false;
    std::optional<std::string> shareBlob_;
    bool showQRScanner_ = false;
    bool showCommandsManager_ = false;
    std::optional<ScriptedCommand> runCommand_;
    double cardOvershoot_ = 0;
    double cardHeight_ = 0;
    double summaryRowHeight_ = 0;
    bool flashSaved_ = false;
    bool editNotStored_ = false;
    bool passwordRevealed_ = false;
    bool totpRevealed_ = false;
    std::optional<Field> focusedField_;
    bool lastHasMFAChallenge_ = false;
    bool unsavedDraft_ = false;
    bool connectWaits_ = false;
    bool wasReading_ = false;
    bool secretsUnread_ = false;  // kept from the manager's signals, as wasReading_
};

// --- rules of the card, without the card ---------------------------------------------------------

// SSL family: host, username and password all non-empty, a client certificate standing in for the
// password where the engine presents it (AnyConnect; a gateway that asks for a password anyway says
// so at sign-in); WireGuard: the configuration text non-empty. A value of blanks counts as filled.
bool needsPassword(const VPNProfile& profile);
bool isComplete(const VPNProfile& profile);
// The first of host, username, password that is empty (SSL family), or wgConf (WireGuard).
std::optional<ProfileCardState::Field> firstMissingField(const VPNProfile& profile);
// Whether the field holds a secret (kept in the keyring, not in the stored list).
bool isSecretField(ProfileCardState::Field field);
// The draft's empty host, username and password (never for WireGuard).
std::set<ProfileCardState::Field> missingFields(const VPNProfile& draft);
// The server (SSL family) or configuration text (WireGuard) is non-empty.
bool canSave(const VPNProfile& draft);

// The summary row's offset while pinned: 0 unless expanded with a positive row height and a
// positive overshoot; then the overshoot, but never past the card's bottom.
double stickyOffset(bool expanded, double summaryRowHeight, double cardOvershoot, double cardHeight);

// The draft of an expanded card after the stored profile changed from `before` to `after`: what
// the user has not changed takes the stored change, what the user changed stays; the commands,
// which the card never edits, are always the stored ones.
VPNProfile mergeStoredChange(const VPNProfile& draft, const VPNProfile& before, const VPNProfile& after);

}  // namespace tirko
