/*
 * Implements the rules that judge a profile for a card (complete, first or all missing fields,
 * savable, sticky row offset, merging a stored change into a draft) and the ProfileCardState that
 * holds a card's stored profile, its editable draft, its expansion and its transient flags. User
 * edits go through updateDraft() and the setters, which call markChanged() only on a real change;
 * save() and connect() hand the draft or stored profile to the VPNManager. The manager's signals
 * for MFA challenges, secret reads, keyring failures and settings trouble feed edge-detected
 * copies (wasReading_, secretsUnread_, lastHasMFAChallenge_, editNotStored_), which can retry a
 * waiting connect or pull in the stored profile. setProfile() merges newer stored profiles into a
 * draft that is being edited, so outside changes and the user's edits both survive.
 */
#include "views/profile_card_state.hpp"

#include "appcore/clock.hpp"
#include "appcore/task.hpp"
#include "manager/vpn_manager.hpp"
#include "support/log.hpp"
#include "views/card_rules.hpp"
#include "views/sticky_row.hpp"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace tirko {

namespace {

using Field = ProfileCardState::Field;

// Returns true only when the value really differs, so callers raise markChanged() just for actual
// changes.
template <class T>
bool assignIfChanged(T& target, T value) {
    if (target == value)
        return false;
    target = std::move(value);
    return true;
}

// The profile as a save would store it: the server address parsed, the route lists tidied.
VPNProfile normalized(VPNProfile profile) {
    profile.normalizeServerAddress();
    profile.normalizeTunnelDomains();
    profile.normalizeSplitRoutes();
    return profile;
}

}  // namespace

// --- rules -----------------------------------------------------------------------------------------

bool needsPassword(const VPNProfile& profile) {
    // False for any non-SSL configuration; e.g. an AnyConnect profile with a .p12 attached needs
    // no password, while another SSL provider with the same certificate still does.
    const auto* ssl = profile.config.sslVPN();
    // Only the AnyConnect engine shows the certificate at the handshake; the others post the
    // password field as it stands, whatever is attached.
    return ssl && (ssl->clientCertP12.empty() || profile.provider != ProviderType::anyConnect);
}

// Any configuration that is not SSL VPN is taken as WireGuard here, and only its configuration
// text counts.
bool isComplete(const VPNProfile& profile) {
    if (const auto* ssl = profile.config.sslVPN())
        return !ssl->host.empty() && !ssl->username.empty() && (!ssl->password.empty() || !needsPassword(profile));
    return !profile.config.wireguard()->confText.empty();
}

// Checks the same conditions as isComplete() in the order host, username, password, so it returns
// nullopt exactly when isComplete() is true.
std::optional<Field> firstMissingField(const VPNProfile& profile) {
    if (const auto* ssl = profile.config.sslVPN()) {
        if (ssl->host.empty())
            return Field::host;
        if (ssl->username.empty())
            return Field::username;
        if (ssl->password.empty() && needsPassword(profile))
            return Field::password;
        return std::nullopt;
    }
    if (profile.config.wireguard()->confText.empty())
        return Field::wgConf;
    return std::nullopt;
}

// These are the fields whose value may still arrive from the keyring, which is why Connect may
// wait on them.
bool isSecretField(Field field) { return field == Field::password || field == Field::wgConf; }

// Only SSL fields are ever reported: for a WireGuard draft the set is empty even when its
// configuration text is.
std::set<Field> missingFields(const VPNProfile& draft) {
    std::set<Field> missing;
    const auto* ssl = draft.config.sslVPN();
    if (!ssl)
        return missing;
    if (ssl->host.empty())
        missing.insert(Field::host);
    if (ssl->username.empty())
        missing.insert(Field::username);
    if (ssl->password.empty() && needsPassword(draft))
        missing.insert(Field::password);
    return missing;
}

// A host alone is enough to save, so a draft with a server but no username can be saved yet not
// connected.
bool canSave(const VPNProfile& draft) {
    if (const auto* ssl = draft.config.sslVPN())
        return !ssl->host.empty();
    return !draft.config.wireguard()->confText.empty();
}

// Zero while collapsed or before the row or overshoot are measured; otherwise capped so the row
// never leaves the card, e.g. row 40, overshoot 100, card 120 gives min(100, 80) = 80, the row
// resting on the card's bottom edge.
double stickyOffset(bool expanded, double summaryRowHeight, double cardOvershoot, double cardHeight) {
    if (!expanded || summaryRowHeight <= 0 || cardOvershoot <= 0)
        return 0;
    return std::min(cardOvershoot, cardHeight - summaryRowHeight);
}

// A field-by-field three-way merge: a field the user left as it was (draft equals before) takes
// the new stored value, an edited one keeps the draft's, e.g. draft host "a", before "a", after
// "b" gives "b", but draft "c" stays "c".
VPNProfile mergeStoredChange(const VPNProfile& draft, const VPNProfile& before, const VPNProfile& after) {
    VPNProfile merged = draft;
    auto take = [](auto& mine, const auto& was, const auto& now) {
        if (mine == was)
            mine = now;
    };
    take(merged.name, before.name, after.name);
    take(merged.provider, before.provider, after.provider);
    auto* mine = merged.config.sslVPN();
    const auto* was = before.config.sslVPN();
    const auto* now = after.config.sslVPN();
    if (mine && was && now) {
        take(mine->host, was->host, now->host);
        take(mine->port, was->port, now->port);
        take(mine->username, was->username, now->username);
        take(mine->password, was->password, now->password);
        take(mine->group, was->group, now->group);
        take(mine->totpSecret, was->totpSecret, now->totpSecret);
        take(mine->splitRoutes, was->splitRoutes, now->splitRoutes);
        take(mine->tunnelDomains, was->tunnelDomains, now->tunnelDomains);
        take(mine->clientCertName, was->clientCertName, now->clientCertName);
        take(mine->clientCertP12, was->clientCertP12, now->clientCertP12);
        take(mine->clientCertPassword, was->clientCertPassword, now->clientCertPassword);
        take(mine->partialEnabled, was->partialEnabled, now->partialEnabled);
    } else if (auto* wgMine = merged.config.wireguard(); wgMine && before.config.wireguard() && after.config.wireguard()) {
        const auto* wgWas = before.config.wireguard();
        const auto* wgNow = after.config.wireguard();
        take(wgMine->confText, wgWas->confText, wgNow->confText);
        take(wgMine->splitRoutes, wgWas->splitRoutes, wgNow->splitRoutes);
        take(wgMine->partialEnabled, wgWas->partialEnabled, wgNow->partialEnabled);
    } else {
        // The configuration changed its kind on one side: it goes as a whole.
        take(merged.config, before.config, after.config);
    }
    // Commands are saved by their own sheet, never by the card's draft.
    merged.scriptedCommands = after.scriptedCommands;
    return merged;
}

// --- the state ---------------------------------------------------------------------------------------

ProfileCardState::ProfileCardState(VPNManager& vpn, VPNProfile profile, QObject* parent)
    : QObject(parent),
      vpn_(vpn),
      clock_(vpn.clock()),
      profile_(std::move(profile)),
      draft_(profile_),
      splitRoutingOn_(partialEnabled(profile_)),
      lastHasMFAChallenge_(vpn.mfaChallenges().contains(profile_.id)) {
    // The constructor snapshots wasReading_ and secretsUnread_ so the handlers below react only to
    // changes after this point.
    QObject::connect(&vpn_, &VPNManager::mfaChallengesChanged, this, &ProfileCardState::mfaChallengesChanged);
    QObject::connect(&vpn_, &VPNManager::settingsTroubleChanged, this, &ProfileCardState::settingsTroubleChanged);
    QObject::connect(&vpn_, &VPNManager::secretsLoadingChanged, this, &ProfileCardState::secretsLoadingChanged);
    wasReading_ = vpn_.secretsLoading().contains(profile_.id);
    QObject::connect(&vpn_, &VPNManager::keychainLoadFailuresChanged, this,
                     &ProfileCardState::keychainLoadFailuresChanged);
    secretsUnread_ = keychainFailed();
}

// Each generated setter marks the state changed only when the new value differs.
#define TIRKO_SETTER(name, member, type)         \
    void ProfileCardState::name(type value) {    \
        if (assignIfChanged(member, std::move(value))) \
            markChanged();                       \
    }
TIRKO_SETTER(setSplitRoutingOn, splitRoutingOn_, bool)
TIRKO_SETTER(setShareBlob, shareBlob_, std::optional<std::string>)
TIRKO_SETTER(setShowQRScanner, showQRScanner_, bool)
TIRKO_SETTER(setShowCommandsManager, showCommandsManager_, bool)
TIRKO_SETTER(setRunCommand, runCommand_, std::optional<ScriptedCommand>)
TIRKO_SETTER(setPasswordRevealed, passwordRevealed_, bool)
TIRKO_SETTER(setTotpRevealed, totpRevealed_, bool)
#undef TIRKO_SETTER

void ProfileCardState::updateDraft(const std::function<void(VPNProfile&)>& edit) {
    // The edit runs on a copy, so an edit that changes nothing causes no markChanged().
    VPNProfile edited = draft_;
    edit(edited);
    if (assignIfChanged(draft_, std::move(edited)))
        markChanged();
}

ConnectionStatus ProfileCardState::status() const { return profileStatus(vpn_, profile_.id); }

bool ProfileCardState::needsAttention() const { return tirko::needsAttention(vpn_, profile_.id); }

bool ProfileCardState::hasMFAChallenge() const { return vpn_.mfaChallenges().contains(profile_.id); }

// "Saved" shows only while the flag is set and the profile's secrets are neither still being
// written nor refused by the store.
bool ProfileCardState::flashSaved() const {
    return flashSaved_ && !vpn_.secretsBeingWritten(profile_.id) && !vpn_.secretSaveFailures().contains(profile_.id);
}

bool ProfileCardState::keychainFailed() const { return vpn_.keychainLoadFailures().contains(profile_.id); }

// Kept from the manager's signals, not asked of it: a card's teardown (a focus change, say) may
// refresh it after the manager has gone.
bool ProfileCardState::secretsBeingRead() const { return wasReading_; }

bool ProfileCardState::isComplete() const { return tirko::isComplete(judgedProfile()); }

// An incomplete profile still allows Connect when the first missing field is a secret that a
// pending keyring read may supply.
bool ProfileCardState::canConnect() const {
    if (isComplete())
        return true;
    // What is missing may be in the keyring: Connect waits for the read.
    const auto missing = firstMissingField();
    return secretsBeingRead() && missing && isSecretField(*missing);
}

// Empty once complete; otherwise the missing fields are judged on the draft as typed.
std::set<Field> ProfileCardState::missingFields() const {
    if (isComplete())
        return {};
    return tirko::missingFields(draft_);
}

std::optional<Field> ProfileCardState::firstMissingField() const { return tirko::firstMissingField(judgedProfile()); }

bool ProfileCardState::canSave() const { return tirko::canSave(draft_); }

double ProfileCardState::stickyOffset() const {
    return tirko::stickyOffset(isExpanded_, summaryRowHeight_, cardOvershoot_, cardHeight_);
}

// --- actions -----------------------------------------------------------------------------------------

void ProfileCardState::normalizeDraft() {
    // Compares the normalized copy with the draft, so an already tidy draft raises no change.
    if (assignIfChanged(draft_, normalized(draft_)))
        markChanged();
}

// Normalizing first means a draft that differs from the stored profile only in formatting is not
// saved at all; a draft without a host is not saved either.
void ProfileCardState::save() {
    normalizeDraft();
    if (draft_ == profile_ || !canSave())
        return;

    // The save outlives the card: it belongs to the application, not to this object.
    QPointer<VPNManager> vpn(&vpn_);
    QPointer<ProfileCardState> self(this);
    // The draft is captured by value and both objects by QPointer, so the task reads nothing from
    // a destroyed card or manager.
    spawn([vpn, self, edited = draft_]() -> QCoro::Task<> {
        if (!vpn)
            co_return;
        // The edit is stored before the save's first wait: a settings file or a secret the store
        // refused to write is no "Saved" (the banner tells instead).
        auto apply = vpn->saveAndApply(edited);
        const bool written = !vpn->settingsTrouble().saveFailure;
        // editNotStored_ is flipped only when it disagrees with the outcome, so markChanged()
        // fires only when it actually changes.
        if (self && self->editNotStored_ == written) {
            self->editNotStored_ = !written;
            self->markChanged();
        }
        if (self && written && !vpn->secretSaveFailures().contains(edited.id)) {
            self->flashSaved_ = true;
            self->markChanged();
            Clock* clock = &self->clock_;
            // A second task clears the "Saved" flash after two seconds of the state's clock, if
            // the state still exists and the flag is still set.
            spawn([self, clock]() -> QCoro::Task<> {
                co_await clock->sleep(std::chrono::seconds(2));
                if (self && self->flashSaved_) {
                    self->flashSaved_ = false;
                    self->markChanged();
                }
            });
        }
        // Awaited last, so the stored-or-not report and the flash come before the apply finishes.
        co_await apply;
    });
}

// Unlike toggleExpanded(), this neither saves nor resets the draft.
void ProfileCardState::collapseOrExpandTo(bool expanded) {
    if (isExpanded_ == expanded)
        return;
    isExpanded_ = expanded;
    markChanged();
}

void ProfileCardState::saveAndKeepUnsaved() {
    save();
    // What could not be saved (no server yet) stays for the next expand instead of being dropped.
    unsavedDraft_ = draftDiffers() && !canSave();
}

// Starts from the stored profile unless an unsaved draft was kept; the kept flag is consumed
// either way, and callers raise markChanged().
void ProfileCardState::startEditing() {
    if (!unsavedDraft_) {
        draft_ = profile_;
        splitRoutingOn_ = partialEnabled(profile_);
    }
    unsavedDraft_ = false;
}

// Collapsing saves first; expanding starts editing and hides any revealed password or TOTP secret
// again.
void ProfileCardState::toggleExpanded() {
    if (isExpanded_)
        saveAndKeepUnsaved();
    isExpanded_ = !isExpanded_;
    if (isExpanded_) {
        startEditing();
        passwordRevealed_ = false;
        totpRevealed_ = false;
    }
    markChanged();
}

// Drops the draft and any kept unsaved draft and collapses without saving.
void ProfileCardState::cancelEditing() {
    draft_ = profile_;
    splitRoutingOn_ = partialEnabled(profile_);
    unsavedDraft_ = false;
    isExpanded_ = false;
    markChanged();
}

void ProfileCardState::saveAndClose() {
    saveAndKeepUnsaved();
    collapseOrExpandTo(false);
}

void ProfileCardState::connect() {
    // Judged as it would be saved and sent: a server of blanks is no server.
    if (isExpanded_)
        normalizeDraft();
    // Example: a host of spaces normalizes to empty, so the profile counts as incomplete even
    // though the raw field is not empty.
    if (!tirko::isComplete(normalized(judgedProfile()))) {
        const auto missing = tirko::firstMissingField(normalized(judgedProfile()));
        // connectWaits_ makes secretsLoadingChanged() call connect() again once the read ends.
        if (secretsBeingRead() && missing && isSecretField(*missing)) {
            // The stored secret is on its way: connect once it is here.
            if (!connectWaits_) {
                connectWaits_ = true;
                markChanged();
            }
            return;
        }
        // With a failed keyring read the card stays as it is; the banner explains instead of the
        // editor opening.
        if (!keychainFailed())
            expandAndFocusMissingField();
        return;
    }
    if (connectWaits_) {
        connectWaits_ = false;
        markChanged();
    }
    // The draft only while it is being edited: a collapsed card's unsaved draft is not what the
    // row connects.
    const bool editing = isExpanded_;
    if (editing) {
        save();
        collapseOrExpandTo(false);
    }
    // The draft is connected while editing and only when it differs from the stored profile.
    vpn_.connect(editing && draftDiffers() ? draft_ : profile_);
    emit connectStarted();
}

// Works whether or not the card is already open; the focus request comes 0.1 s later through the
// state's clock.
void ProfileCardState::expandAndFocusMissingField() {
    if (!isExpanded_) {
        startEditing();
        isExpanded_ = true;
        markChanged();
    }
    if (auto field = tirko::firstMissingField(normalized(judgedProfile())))
        focusLater(*field, 0.1);
}

// The field is recorded before focusRequested is emitted, so the state already agrees when the
// card moves the focus.
void ProfileCardState::focus(Field field) {
    setFocusedField(field);
    emit focusRequested(field);
}

void ProfileCardState::focusLater(Field field, double seconds) {
    QPointer<ProfileCardState> self(this);
    Clock* clock = &clock_;
    // Owned by this object and checked through the QPointer, so no focus is requested after the
    // state is gone.
    spawn(this, [self, clock, field, seconds]() -> QCoro::Task<> {
        co_await clock->sleep(tirko::seconds(seconds));
        if (self)
            self->focus(field);
    });
}

// --- reports -------------------------------------------------------------------------------------------

void ProfileCardState::handleAppear() {
    if (hasMFAChallenge())
        focusLater(Field::mfaCode, 0.05);
    // The manager's ids are cleared here, so a new or imported profile opens itself only on its
    // first appearance.
    if (vpn_.newlyAddedProfileID() == profile_.id) {
        collapseOrExpandTo(true);
        vpn_.clearNewlyAddedProfileID();
        focusLater(Field::name, 0.05);
    }
    if (vpn_.newlyImportedProfileID() == profile_.id) {
        collapseOrExpandTo(true);
        vpn_.clearNewlyImportedProfileID();
        if (auto field = firstMissingField())
            focusLater(*field, 0.05);
    }
}

void ProfileCardState::setProfile(VPNProfile profile) {
    if (profile == profile_)
        return;
    // While editing, or while an unsaved draft is kept, the draft is merged instead of replaced.
    if (isExpanded_ || unsavedDraft_) {
        // Keep what the user is editing, take what changed elsewhere (commands saved by their
        // sheet, routes learned by a connection); saving the old draft would undo those.
        VPNProfile merged = mergeStoredChange(draft_, profile_, profile);
        // The split-routing switch follows the merge only when the merged flag changed, so the
        // user's own toggle is otherwise kept.
        if (partialEnabled(merged) != partialEnabled(draft_))
            splitRoutingOn_ = partialEnabled(merged);
        draft_ = std::move(merged);
    } else {
        draft_ = profile;
        splitRoutingOn_ = partialEnabled(profile);
    }
    profile_ = std::move(profile);
    markChanged();
}

void ProfileCardState::setFocusedField(std::optional<Field> field) {
    if (field == focusedField_)
        return;
    focusedField_ = field;
    normalizeUnfocusedRouteFields(field);
    markChanged();
}

// The field in focus keeps its text exactly as typed; the caller raises markChanged().
void ProfileCardState::normalizeUnfocusedRouteFields(std::optional<Field> focus) {
    VPNProfile tidied = draft_;
    if (focus != Field::tunnelDomains)
        tidied.normalizeTunnelDomains();
    if (focus != Field::splitRoutes)
        tidied.normalizeSplitRoutes();
    draft_ = std::move(tidied);
}

void ProfileCardState::mfaChallengesChanged() {
    const bool now = hasMFAChallenge();
    // Only a newly appearing challenge moves the focus to the code field, not one that persists.
    if (now == lastHasMFAChallenge_)
        return;
    lastHasMFAChallenge_ = now;
    if (now)
        focusLater(Field::mfaCode, 0.05);
}

void ProfileCardState::keychainLoadFailuresChanged() {
    if (!assignIfChanged(secretsUnread_, keychainFailed()))
        return;
    // When the failure clears, the stored profile is taken again to get the secrets the retry
    // read.
    if (!secretsUnread_)
        takeStoredProfile();  // what the retry read
    markChanged();
}

bool ProfileCardState::takeStoredProfile() {
    const auto& profiles = vpn_.profiles();
    // False when the manager no longer lists the profile, e.g. it was deleted.
    auto stored = std::find_if(profiles.begin(), profiles.end(), [&](const VPNProfile& p) { return p.id == profile_.id; });
    if (stored == profiles.end())
        return false;
    setProfile(*stored);
    return true;
}

void ProfileCardState::secretsLoadingChanged() {
    const bool reading = vpn_.secretsLoading().contains(profile_.id);
    if (reading == wasReading_)
        return;
    wasReading_ = reading;
    // Only the end of a read does anything.
    if (reading)
        return;
    // What the read brought is the profile's now, whether or not the list has passed it on yet.
    if (!takeStoredProfile()) {
        connectWaits_ = false;  // deleted meanwhile
        return;
    }
    markChanged();
    if (!connectWaits_)
        return;
    connectWaits_ = false;
    // Unreadable: the banner says why, and Connect stays as it is for such a profile.
    if (keychainFailed() || status().kind() != ConnectionStatus::Case::disconnected) {
        markChanged();
        return;
    }
    connect();
}

void ProfileCardState::settingsTroubleChanged() {
    // Nothing to update unless this card's last edit was not stored.
    if (!editNotStored_)
        return;
    if (!vpn_.settingsTrouble().saveFailure)
        editNotStored_ = false;
    // Cleared, or the reason the card gives changed.
    markChanged();
}

void ProfileCardState::updateSummaryRowHeight(double height) {
    // Changes of half a pixel or less are ignored, e.g. 40.0 then 40.4 keeps 40.0 and causes no
    // redraw.
    if (std::abs(height - summaryRowHeight_) <= 0.5)
        return;
    summaryRowHeight_ = height;
    stickyLog().debug("state: summaryRowHeight={:.1f}", height);
    markChanged();
}

// Overshoot and height use the same half-pixel threshold, and both together raise a single
// markChanged().
void ProfileCardState::updateCardScroll(double overshoot, double height) {
    bool moved = false;
    if (std::abs(overshoot - cardOvershoot_) > 0.5) {
        cardOvershoot_ = overshoot;
        moved = true;
        stickyLog().debug("state: cardOvershoot={:.1f} expanded={} rowH={:.1f} offset={:.1f}", overshoot, isExpanded_,
                          summaryRowHeight_, stickyOffset());
    }
    if (std::abs(height - cardHeight_) > 0.5) {
        cardHeight_ = height;
        moved = true;
    }
    if (moved)
        markChanged();
}

}  // namespace tirko
