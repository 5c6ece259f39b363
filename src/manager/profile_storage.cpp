// The stored profile list and the profiles' secrets: writing both, reading them back at start-up,
// and recovering secrets that could not be read then (timed retries and screen unlocks), until
// every one has been read.

#include "manager/profile_secrets.hpp"
#include "manager/vpn_manager.hpp"

#include <nlohmann/json.hpp>

#include <QPointer>

#include <algorithm>

namespace tirko {

namespace {

// How the start-up line names the newest failure.
std::string describe(const std::optional<KeychainHelper::ReadFailure>& failure) {
    if (!failure) return "nil";
    if (failure->kind() == KeychainHelper::ReadFailure::Kind::locked) return "locked";
    return "other(" + std::to_string(failure->status()) + ")";
}

// "The keyring did not save this profile's password and TOTP secret (error -5). ..."
std::string secretSaveFailureText(const std::vector<std::string_view>& prefixes, const SecretStatus& status) {
    std::string names;
    for (size_t i = 0; i < prefixes.size(); ++i) {
        if (i > 0) names += i + 1 == prefixes.size() ? " and " : ", ";
        names += secretName(prefixes[i]);
    }
    const char* them = prefixes.size() > 1 ? "them" : "it";
    // A locked keyring is retried until it unlocks; another refusal waits for the next change.
    if (status.kind() == SecretStatus::Kind::locked) {
        return "The keyring is locked and did not save this profile's " + names + ". tirko keeps " + them +
               " until you quit and saves " + them + " once the keyring unlocks.";
    }
    return "The keyring did not save this profile's " + names + " (error " + std::to_string(status.code()) +
           "). tirko keeps " + them + " until you quit and saves " + them + " again with the next change.";
}

constexpr auto retryDelay = std::chrono::seconds(3);
constexpr auto slowRetryDelay = std::chrono::seconds(10);
constexpr int quickRetries = 40;

}  // namespace

void VPNManager::saveProfiles() {
    std::optional<std::string> text;
    try {
        text = nlohmann::json(profiles_).dump();
    } catch (const nlohmann::json::exception&) {
        text.reset();  // the stored list stays as it was
    }
    if (text) {
        if (unreadableStoredList_) keepUnreadableStoredList();
        env_.settings.set(profilesKey, Bytes(text->begin(), text->end()));
    }

    struct Refusal {
        std::vector<std::string_view> prefixes;
        SecretStatus status = SecretStatus::ok();
    };
    std::map<UUID, Refusal> refused;
    for (auto& profile : profiles_) {
        const bool marked = keychainLoadFailures_.contains(profile.id);
        auto unread = unreadSecrets_.find(profile.id);
        auto unsaved = unsavedSecrets_.find(profile.id);
        for (const auto& slot : secretSlots(profile)) {
            const bool unknown = marked || (unread != unreadSecrets_.end() && unread->second.contains(slot.prefix));
            // What is stored was never read; only a typed value may replace it.
            if (unknown && slot.value->empty()) continue;
            const SecretStatus status = KeychainHelper::save(*slot.value, secretAccount(slot.prefix, profile.id));
            if (unread != unreadSecrets_.end()) unread->second.erase(std::string(slot.prefix));
            // Written again as it was stored, a refusal loses nothing.
            if (unsaved == unsavedSecrets_.end() || !unsaved->second.contains(slot.prefix)) continue;
            if (status.isOk()) {
                unsaved->second.erase(std::string(slot.prefix));
            } else {
                Refusal& refusal = refused[profile.id];
                if (refusal.prefixes.empty()) refusal.status = status;
                refusal.prefixes.push_back(slot.prefix);
            }
        }
        if (unread != unreadSecrets_.end() && unread->second.empty()) unreadSecrets_.erase(unread);
        if (unsaved != unsavedSecrets_.end() && unsaved->second.empty()) unsavedSecrets_.erase(unsaved);
    }

    bool locked = false;
    for (const auto& [id, refusal] : refused) {
        std::string text = secretSaveFailureText(refusal.prefixes, refusal.status);
        logger().error("secrets of {} not saved: {}", id.text(), text);
        secretSaveFailures_.insert_or_assign(id, text);
        setEntry(errors_, &VPNManager::errorsChanged, id, std::move(text));
        if (refusal.status.kind() == SecretStatus::Kind::locked) locked = true;
    }
    dropStoredSecretFailures();
    // Kept only until the user quits: written the moment the keyring takes it, not at the next change.
    if (locked) startKeychainUnlockWatch();
}

void VPNManager::saveUnsavedSecrets() {
    for (auto entry = unsavedSecrets_.begin(); entry != unsavedSecrets_.end();) {
        auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const VPNProfile& p) { return p.id == entry->first; });
        if (it == profiles_.end()) {
            entry = unsavedSecrets_.erase(entry);
            continue;
        }
        VPNProfile profile = *it;
        for (const auto& slot : secretSlots(profile)) {
            if (entry->second.contains(slot.prefix) &&
                KeychainHelper::save(*slot.value, secretAccount(slot.prefix, profile.id)).isOk()) {
                entry->second.erase(std::string(slot.prefix));
            }
        }
        entry = entry->second.empty() ? unsavedSecrets_.erase(entry) : std::next(entry);
    }
    dropStoredSecretFailures();
}

void VPNManager::dropStoredSecretFailures() {
    for (auto failure = secretSaveFailures_.begin(); failure != secretSaveFailures_.end();) {
        if (unsavedSecrets_.contains(failure->first)) {
            ++failure;
            continue;
        }
        const UUID id = failure->first;
        const std::string text = std::move(failure->second);
        failure = secretSaveFailures_.erase(failure);
        if (auto error = errors_.find(id); error != errors_.end() && error->second == text)
            removeEntry(errors_, &VPNManager::errorsChanged, id);
    }
}

void VPNManager::noteTypedSecrets(const VPNProfile* before, VPNProfile edited) {
    VPNProfile previous = before ? *before : VPNProfile{};
    const auto earlier = before ? secretSlots(previous) : std::vector<SecretSlot>{};
    for (const auto& slot : secretSlots(edited)) {
        auto was = std::find_if(earlier.begin(), earlier.end(), [&](const SecretSlot& s) { return s.prefix == slot.prefix; });
        const std::string_view old = was == earlier.end() ? std::string_view() : std::string_view(*was->value);
        if (*slot.value != old) unsavedSecrets_[edited.id].insert(std::string(slot.prefix));
    }
}

void VPNManager::clearError(const UUID& id) {
    if (auto failure = secretSaveFailures_.find(id); failure != secretSaveFailures_.end()) {
        setEntry(errors_, &VPNManager::errorsChanged, id, failure->second);
    } else {
        removeEntry(errors_, &VPNManager::errorsChanged, id);
    }
}

void VPNManager::keepUnreadableStoredList() {
    std::string key(unreadableProfilesKey);
    // An earlier copy is never replaced.
    for (int n = 2; env_.settings.contains(key); ++n) key = std::string(unreadableProfilesKey) + "." + std::to_string(n);
    env_.settings.set(key, std::move(*unreadableStoredList_));
    unreadableStoredList_.reset();
    logger().error("stored profile list could not be read; kept it under \"{}\" before replacing it", key);
}

void VPNManager::loadProfiles() {
    std::vector<VPNProfile> loaded;
    if (auto stored = env_.settings.value(profilesKey)) {
        bool decoded = false;
        if (const auto* data = std::get_if<Bytes>(&*stored)) {
            try {
                loaded = nlohmann::json::parse(data->begin(), data->end()).get<std::vector<VPNProfile>>();
                decoded = true;
            } catch (const nlohmann::json::exception&) {
                loaded.clear();
            }
        }
        // The list starts empty, but what was stored is not lost with the next save.
        if (!decoded) unreadableStoredList_ = std::move(*stored);
    }
    bool normalised = false;
    for (auto& profile : loaded) {
        if (profile.normalizeServerAddress()) normalised = true;
    }
    assign(profiles_, &VPNManager::profilesChanged, std::move(loaded));

    for (size_t i = 0; i < profiles_.size(); ++i) {
        if (!readSecrets(i)) insertInto(keychainLoadFailures_, &VPNManager::keychainLoadFailuresChanged, profiles_[i].id);
    }
    if (!keychainLoadFailures_.empty()) {
        logger().error("Keychain read failed for {} profile(s) at startup ({})", keychainLoadFailures_.size(),
                       describe(keychainReadFailure_));
    }
    if (!keychainLoadFailures_.empty() || !unreadSecrets_.empty()) startKeychainUnlockWatch();
    if (normalised) saveProfiles();
}

bool VPNManager::readSecrets(size_t index) {
    VPNProfile profile = profiles_.at(index);
    auto fields = secretSlots(profile);
    if (fields.empty()) return true;

    const auto& primary = fields.front();
    auto read = KeychainHelper::read(secretAccount(primary.prefix, profile.id));
    if (!read.value && read.failure) {
        assign(keychainReadFailure_, &VPNManager::keychainReadFailureChanged, read.failure);
        return false;
    }
    *primary.value = read.value.value_or("");

    const bool marked = keychainLoadFailures_.contains(profile.id);
    auto& unread = unreadSecrets_[profile.id];
    for (size_t i = 1; i < fields.size(); ++i) {
        const auto& slot = fields[i];
        // Typed while the profile's secrets were unreadable: newer than what is stored.
        if (marked && !slot.value->empty()) continue;
        auto secondary = KeychainHelper::read(secretAccount(slot.prefix, profile.id));
        if (!secondary.value && secondary.failure) {
            unread.insert(std::string(slot.prefix));  // kept as stored; never written empty
            continue;
        }
        *slot.value = secondary.value.value_or("");
        unread.erase(std::string(slot.prefix));
    }
    if (unread.empty()) unreadSecrets_.erase(profile.id);

    update(profiles_, &VPNManager::profilesChanged, [&](auto& list) { list.at(index) = std::move(profile); });
    return true;
}

void VPNManager::rereadUntypedSecrets(VPNProfile& profile) {
    auto& unread = unreadSecrets_[profile.id];
    for (const auto& slot : secretSlots(profile)) {
        if (!slot.value->empty()) continue;
        auto read = KeychainHelper::read(secretAccount(slot.prefix, profile.id));
        if (!read.value && read.failure) {
            unread.insert(std::string(slot.prefix));
            continue;
        }
        *slot.value = read.value.value_or("");
        unread.erase(std::string(slot.prefix));
    }
    if (unread.empty()) unreadSecrets_.erase(profile.id);
}

void VPNManager::fillUnreadSecrets() {
    for (auto entry = unreadSecrets_.begin(); entry != unreadSecrets_.end();) {
        const UUID id = entry->first;
        auto& unread = entry->second;
        auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const VPNProfile& p) { return p.id == id; });
        if (it == profiles_.end()) {
            entry = unreadSecrets_.erase(entry);
            continue;
        }
        if (keychainLoadFailures_.contains(id)) {
            ++entry;  // read whole once its primary secret is
            continue;
        }
        VPNProfile profile = *it;
        bool filled = false;
        std::set<std::string, std::less<>> left;
        for (const auto& slot : secretSlots(profile)) {
            if (!unread.contains(slot.prefix) || !slot.value->empty()) continue;
            auto read = KeychainHelper::read(secretAccount(slot.prefix, id));
            if (!read.value && read.failure) {
                left.insert(std::string(slot.prefix));
                continue;
            }
            *slot.value = read.value.value_or("");
            filled = true;
        }
        // What is left: the slots still unread. Typed ones, and those the profile's kind no longer has, go.
        unread = std::move(left);
        if (filled) update(profiles_, &VPNManager::profilesChanged, [&](auto&) { *it = std::move(profile); });
        entry = unread.empty() ? unreadSecrets_.erase(entry) : std::next(entry);
    }
}

bool VPNManager::retryKeychain() {
    if (!unsavedSecrets_.empty()) saveUnsavedSecrets();
    fillUnreadSecrets();
    if (keychainLoadFailures_.empty()) {
        if (!unreadSecrets_.empty() || !unsavedSecrets_.empty()) return false;
        stopKeychainUnlockWatch();
        return true;
    }
    std::vector<UUID> recovered;
    for (size_t i = 0; i < profiles_.size(); ++i) {
        const UUID id = profiles_[i].id;
        if (keychainLoadFailures_.contains(id) && readSecrets(i)) recovered.push_back(id);
    }
    if (recovered.empty()) return false;

    update(keychainLoadFailures_, &VPNManager::keychainLoadFailuresChanged, [&](std::set<UUID>& marks) {
        for (const auto& id : recovered) marks.erase(id);
    });
    logger().info("keychain: recovered secrets for {} profile(s), {} still unreadable", recovered.size(),
                  keychainLoadFailures_.size());
    if (keychainLoadFailures_.empty()) {
        assign(keychainReadFailure_, &VPNManager::keychainReadFailureChanged, std::nullopt);
        if (unreadSecrets_.empty() && unsavedSecrets_.empty()) stopKeychainUnlockWatch();
    }

    std::set<UUID> ready;
    for (const auto& id : recovered) {
        if (deferredAutoconnect_.erase(id)) ready.insert(id);
    }
    if (!ready.empty() && autoreconnectEnabled_) {
        logger().info("autoconnect: keychain readable, restoring {} deferred profile(s)", ready.size());
        std::vector<VPNProfile> restore;
        for (const auto& profile : profiles_) {
            if (ready.contains(profile.id)) restore.push_back(profile);
        }
        restoreConnections(restore);
    }
    return keychainLoadFailures_.empty() && unreadSecrets_.empty() && unsavedSecrets_.empty();
}

void VPNManager::startKeychainUnlockWatch() {
    if (keychainRetryTask_) return;
    QPointer<VPNManager> self(this);
    Clock& clock = env_.clock;
    keychainRetryTask_ = spawn(this, [self, &clock](std::stop_token stop) -> QCoro::Task<> {
        if (stop.stop_requested()) co_return;
        int attempts = 0;
        co_await clock.sleep(retryDelay, stop);
        for (;;) {
            if (!self || stop.stop_requested()) co_return;
            const bool done = self->retryKeychain();
            if (done || stop.stop_requested()) co_return;
            ++attempts;
            const Clock::Duration delay =
                attempts < quickRetries ? Clock::Duration(retryDelay) : Clock::Duration(slowRetryDelay);
            co_await clock.sleep(delay, stop);
        }
    });
    if (env_.sessionEvents) {
        keychainUnlockObservers_.push_back(
            QObject::connect(env_.sessionEvents, &SessionEvents::sessionUnlocked, this, [this] {
                spawn(this, [self = QPointer<VPNManager>(this)]() -> QCoro::Task<> {
                    if (self) self->retryKeychain();
                    co_return;
                });
            }));
    }
}

void VPNManager::stopKeychainUnlockWatch() {
    if (keychainRetryTask_) {
        keychainRetryTask_->cancel();
        keychainRetryTask_.reset();
    }
    for (const auto& observer : keychainUnlockObservers_) QObject::disconnect(observer);
    keychainUnlockObservers_.clear();
}

}  // namespace tirko
