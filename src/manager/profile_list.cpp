// Changes of the profile list: add, delete, update, append imported profiles, and the import of
// the vendor client's saved connections (on demand and once at first launch).

#include "manager/profile_secrets.hpp"
#include "manager/vpn_manager.hpp"

#include <algorithm>

namespace tirko {

// Returns the appended profile itself, fresh id included, after marking it as newly added and
// saving.
VPNProfile VPNManager::addProfile() {
    VPNProfile profile;  // "New Connection", AnyConnect on port 443, partial VPN, fresh id
    update(profiles_, &VPNManager::profilesChanged, [&](auto& list) { list.push_back(profile); });
    assign(newlyAddedProfileID_, &VPNManager::newlyAddedProfileIDChanged, profile.id);
    saveProfiles();
    return profile;
}

void VPNManager::deleteProfile(const UUID& id) {
    // Disconnecting comes first, and then the secret delete is queued on the secret runner.
    disconnectBackend(id);
    // Behind any write of its secrets still on its way.
    runSecretWork([id] { KeychainHelper::deleteSecrets(id); }, [] {});
    removeEntry(fullTunnelOverrides_, &VPNManager::fullTunnelOverridesChanged, id);
    backends_.erase(id);

    statusTasks_.erase(id);  // a follower ends with its subscription
    mfaTasks_.erase(id);
    ssoTasks_.erase(id);
    // Cancelled tasks are stopped before the entries they write are removed below.
    cancelTask(monitorTasks_, id);
    cancelTask(domainRouteTasks_, id);
    lastPushedDomainRoutes_.erase(id);
    cancelTask(reconnectTasks_, id);

    removeEntry(statuses_, &VPNManager::statusesChanged, id);
    switchReconnects_.erase(id);
    disconnectsAsked_.erase(id);
    removeEntry(errors_, &VPNManager::errorsChanged, id);
    removeEntry(mfaChallenges_, &VPNManager::mfaChallengesChanged, id);
    removeEntry(ssoChallenges_, &VPNManager::ssoChallengesChanged, id);
    removeEntry(appliedRoutes_, &VPNManager::appliedRoutesChanged, id);
    removeEntry(sessionStats_, &VPNManager::sessionStatsChanged, id);
    removeEntry(connectionLost_, &VPNManager::connectionLostChanged, id);
    hasBeenConnected_.erase(id);
    // The stored id sets are rewritten only when the id was in them.
    if (linkAddedProfiles_.erase(id)) storeLinkAddedProfiles();
    if (signOnProfiles_.erase(id)) storeSignOnProfiles();
    signOnThisAttempt_.erase(id);
    signInFailures_.erase(id);
    removeEntry(signInWindowsOpening_, &VPNManager::signInWindowsOpeningChanged, id);
    removeEntry(keychainLoadFailures_, &VPNManager::keychainLoadFailuresChanged, id);
    unreadSecrets_.erase(id);
    unsavedSecrets_.erase(id);
    secretSaveFailures_.erase(id);
    // Erasing from secretsLoading_ makes a start-up read still on its way skip this profile when
    // it lands.
    const bool wasLoading = secretsLoading_.erase(id) > 0;
    secretWrites_.erase(id);

    // The profile leaves the list after all its state, and secretsLoadingChanged follows the list
    // change, so a listener no longer finds it.
    update(profiles_, &VPNManager::profilesChanged,
           [&](auto& list) { std::erase_if(list, [&](const VPNProfile& p) { return p.id == id; }); });
    if (wasLoading) emit secretsLoadingChanged();
    saveProfiles();
}

void VPNManager::updateProfile(const VPNProfile& profile) {
    // noteTypedSecrets compares the old and new secret fields before the replacement and marks
    // each changed one unsaved. An unknown id changes nothing in the list, but the save still
    // runs.
    auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const VPNProfile& p) { return p.id == profile.id; });
    if (it != profiles_.end()) {
        noteTypedSecrets(&*it, profile);
        update(profiles_, &VPNManager::profilesChanged, [&](auto&) { *it = profile; });
    }
    if (hasPrimarySecret(profile) && keychainLoadFailures_.contains(profile.id)) {
        // The user typed some secrets of a profile whose stored ones were never read: the others
        // are read back (the save writes only what was typed).
        if (it != profiles_.end()) {
            // The copy now holds the edited profile, and its empty secret fields are the unread
            // ones. E.g. a typed password with empty TOTP and certificate fields marks totp-,
            // cert- and certpw- unread.
            VPNProfile copy = *it;
            auto& unread = unreadSecrets_[profile.id];
            for (const auto& slot : secretSlots(copy)) {
                if (slot.value->empty()) unread.insert(std::string(slot.prefix));
            }
            if (unread.empty()) unreadSecrets_.erase(profile.id);
        }
        // The failure mark goes first because unreadSecretReads passes over ids still marked. The
        // watch starts while any unread entries remain.
        removeEntry(keychainLoadFailures_, &VPNManager::keychainLoadFailuresChanged, profile.id);
        readUnreadSecrets();
        if (!unreadSecrets_.empty()) startKeychainUnlockWatch();
    }
    saveProfiles();
}

std::vector<VPNProfile> VPNManager::addProfiles(std::vector<VPNProfile> profiles) {
    // An empty import still saves, writing any pending secrets, and returns the empty list.
    if (profiles.empty()) {
        saveProfiles();
        return profiles;
    }
    for (const auto& profile : profiles) {
        // Its secrets that hold text are written by the save below.
        removeEntry(keychainLoadFailures_, &VPNManager::keychainLoadFailuresChanged, profile.id);
        // With no earlier profile, every secret field that holds text counts as typed and so as
        // unsaved.
        noteTypedSecrets(nullptr, profile);
        update(profiles_, &VPNManager::profilesChanged, [&](auto& list) { list.push_back(profile); });
    }
    saveProfiles();
    // Only a single import is announced as newly imported.
    if (profiles.size() == 1) assign(newlyImportedProfileID_, &VPNManager::newlyImportedProfileIDChanged, profiles.front().id);
    return profiles;
}

void VPNManager::markAddedByLink(const UUID& id) {
    // A repeated id writes nothing.
    if (linkAddedProfiles_.insert(id).second) storeLinkAddedProfiles();
}

namespace {

// Rewrites the whole set under the key, with the ids in the set's order.
void storeIDs(SettingsStore& settings, std::string_view key, const std::set<UUID>& set) {
    std::vector<std::string> ids;
    for (const UUID& id : set) ids.push_back(id.text());
    settings.set(key, std::move(ids));
}

}  // namespace

void VPNManager::storeLinkAddedProfiles() { storeIDs(env_.settings, linkAddedIDsKey, linkAddedProfiles_); }
void VPNManager::storeSignOnProfiles() { storeIDs(env_.settings, signOnIDsKey, signOnProfiles_); }

VPNManager::SystemImportResult VPNManager::importSystemProfiles(SystemProfileImporter::ScanReport report) {
    SystemImportResult result;
    // found counts every candidate, while added holds only what makeProfiles returned against the
    // current list, so the two can differ.
    result.found = static_cast<int64_t>(report.candidates.size());
    auto made = SystemProfileImporter::makeProfiles(report.candidates, profiles_);
    if (!made.empty()) result.added = addProfiles(std::move(made));
    result.report = std::move(report);
    return result;
}

void VPNManager::runFirstLaunchSystemImport() {
    // A missing flag counts as not yet tried.
    if (env_.settings.boolValue(didAttemptSystemImportKey).value_or(false)) return;
    // Set before the scan: the import is tried once per installation, whatever comes of it.
    env_.settings.set(didAttemptSystemImportKey, true);
    // An installation that already has profiles is not scanned here, and with the flag already set
    // this path never scans it later.
    if (!profiles_.empty()) return;

    // The environment's scan, when set, is used in place of SystemProfileImporter::scan.
    const auto report = env_.scanSystemProfiles ? env_.scanSystemProfiles() : SystemProfileImporter::scan();
    auto made = SystemProfileImporter::makeProfiles(report.candidates, profiles_);
    if (made.empty()) return;
    const auto count = static_cast<int64_t>(made.size());
    addProfiles(std::move(made));
    // The notice carries how many profiles were added.
    assign(systemImportNotice_, &VPNManager::systemImportNoticeChanged, count);
    logger().info("first-run system import added {} profile(s)", count);
}

}  // namespace tirko
