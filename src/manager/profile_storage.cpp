// The stored profile list and the profiles' secrets: writing both, reading them back at start-up,
// and recovering secrets that could not be read then (timed retries and screen unlocks), until
// every one has been read.

#include "manager/profile_secrets.hpp"
#include "manager/vpn_manager.hpp"
#include "model/tunnel_export.hpp"

#include "appcore/serial_worker.hpp"

#include <nlohmann/json.hpp>

#include <QPointer>

#include <mutex>

#include <algorithm>

namespace tirko {

namespace {

// How the start-up line names the newest failure.
std::string describe(const std::optional<KeychainHelper::ReadFailure>& failure) {
    return failure ? KeychainHelper::describe(*failure) : "no reason given";
}

// "The keyring did not save this profile's password and TOTP secret (error -5). ..."; `retrying`:
// the timed retries run (they write what is not saved yet, whatever refused it).
std::string secretSaveFailureText(const std::vector<std::string_view>& prefixes, const SecretStatus& status,
                                  bool retrying) {
    std::string names;
    for (size_t i = 0; i < prefixes.size(); ++i) {
        if (i > 0) names += i + 1 == prefixes.size() ? " and " : ", ";
        names += secretName(prefixes[i]);
    }
    const bool several = prefixes.size() > 1;
    const char* them = several ? "them" : "it";
    // A locked or silent keyring is retried until it takes them; another refusal waits for the next change.
    if (status.kind() == SecretStatus::Kind::locked) {
        return "The keyring is locked and did not save this profile's " + names + ". tirko keeps " + them +
               " until you quit and saves " + them + " once the keyring unlocks.";
    }
    if (status.kind() == SecretStatus::Kind::noAnswer) {
        return "The keyring is not answering, so this profile's " + names + (several ? " are" : " is") +
               " not saved yet. tirko keeps " + them + " until you quit and saves " + them +
               " as soon as the keyring answers.";
    }
    const std::string refused =
        "The keyring did not save this profile's " + names + " (error " + std::to_string(status.code()) + "). ";
    if (retrying) {
        return refused + "tirko keeps " + them + " until you quit and tries again every few seconds, so " + them +
               (several ? " are" : " is") + " saved once the keyring takes " + them + ".";
    }
    return refused + "tirko keeps " + them + " until you quit and saves " + them + " again with the next change.";
}

constexpr auto retryDelay = std::chrono::seconds(3);
constexpr auto slowRetryDelay = std::chrono::seconds(10);
constexpr int quickRetries = 40;
// A healthy keyring answers well within this; a write still out after it is shown as not saved yet.
constexpr auto slowWriteGrace = std::chrono::seconds(1);

// A read of every secret the profile has, its primary one first and decisive.
VPNManager::SecretRead wholeSecretRead(VPNProfile& profile) {
    VPNManager::SecretRead read{profile.id, {}, true, {}};
    for (const auto& slot : secretSlots(profile)) read.prefixes.emplace_back(slot.prefix);
    return read;
}

// Reads from the store, off the main thread, in order. Once the store has not answered, the reads
// after it are not tried: each would wait as long again. They fail the same way.
void readFromStore(std::vector<VPNManager::SecretRead>& reads) {
    std::optional<KeychainHelper::ReadFailure> silent;
    for (auto& read : reads) {
        for (const auto& prefix : read.prefixes) {
            KeychainHelper::ReadResult result;
            if (silent) {
                result.failure = silent;
            } else {
                result = KeychainHelper::read(secretAccount(prefix, read.id));
                if (result.failure && result.failure->kind() == KeychainHelper::ReadFailure::Kind::noAnswer)
                    silent = result.failure;
            }
            const bool failed = !result.value && result.failure;
            read.results.emplace_back(std::move(result));
            // The primary secret decides whether the rest is worth reading.
            if (failed && read.whole && read.results.size() == 1) break;
        }
    }
}

}  // namespace

void VPNManager::defaultRunSecretWork(std::function<void()> work) {
    static SerialWorker worker;
    worker.post(std::move(work));
}

void VPNManager::runSecretWork(std::function<void()> work, std::function<void()> apply) {
    // Whether the runner ran the work in the caller: then its result is applied before this returns.
    struct Handover {
        std::mutex mutex;
        bool returned = false;
        bool done = false;
    };
    auto handover = std::make_shared<Handover>();
    QPointer<VPNManager> self(this);
    auto finish = std::make_shared<std::function<void()>>([self, apply = std::move(apply)] {
        if (self) apply();
    });
    env_.runSecretWork([work = std::move(work), handover, finish]() mutable {
        work();
        std::lock_guard lock(handover->mutex);
        handover->done = true;
        if (handover->returned) postToMain([finish = std::move(finish)] { (*finish)(); });
    });
    bool ranHere = false;
    {
        std::lock_guard lock(handover->mutex);
        handover->returned = true;
        ranHere = handover->done;
    }
    if (ranHere) (*finish)();
}

void VPNManager::exportLinks(std::vector<VPNProfile> profiles, bool includeSecrets,
                             std::function<void(TunnelExport::ExportedLinks)> done) {
    // Links that need nothing from the keyring do not queue behind it.
    if (std::none_of(profiles.begin(), profiles.end(),
                     [&](const VPNProfile& p) { return TunnelExport::linkReadsSecretStore(p, includeSecrets); })) {
        done(TunnelExport::exportLinks(profiles, includeSecrets));
        return;
    }
    auto links = std::make_shared<TunnelExport::ExportedLinks>();
    runSecretWork([profiles = std::move(profiles), includeSecrets,
                   links] { *links = TunnelExport::exportLinks(profiles, includeSecrets); },
                  [links, done = std::move(done)] { done(std::move(*links)); });
}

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
    writeUnsavedSecrets();
}

void VPNManager::writeUnsavedSecrets() {
    auto writes = std::make_shared<std::vector<SecretWrite>>();
    for (auto& profile : profiles_) {
        auto unsaved = unsavedSecrets_.find(profile.id);
        if (unsaved == unsavedSecrets_.end()) continue;
        const bool unknown = keychainLoadFailures_.contains(profile.id) || secretsLoading_.contains(profile.id);
        auto& inFlight = secretWrites_[profile.id];
        for (const auto& slot : secretSlots(profile)) {
            if (!unsaved->second.contains(slot.prefix)) continue;
            // What is stored was never read; only a typed value may replace it.
            if (unknown && slot.value->empty()) continue;
            // The same value on its way already.
            if (auto it = inFlight.find(slot.prefix); it != inFlight.end() && it->second == *slot.value) continue;
            inFlight.insert_or_assign(std::string(slot.prefix), *slot.value);
            writes->push_back({profile.id, std::string(slot.prefix), *slot.value, SecretStatus::ok()});
            // Typed over what could not be read: the typed value is the one that counts.
            if (auto unread = unreadSecrets_.find(profile.id); unread != unreadSecrets_.end()) {
                unread->second.erase(std::string(slot.prefix));
                if (unread->second.empty()) unreadSecrets_.erase(unread);
            }
        }
        if (inFlight.empty()) secretWrites_.erase(profile.id);
    }
    if (writes->empty()) {
        dropStoredSecretFailures();
        return;
    }
    emit secretWritesChanged();
    runSecretWork(
        [writes] {
            std::optional<SecretStatus> silent;
            for (auto& write : *writes) {
                write.status = silent ? *silent : KeychainHelper::save(write.value, secretAccount(write.prefix, write.id));
                if (write.status.kind() == SecretStatus::Kind::noAnswer) silent = write.status;
            }
        },
        [this, writes] { applySecretWrites(*writes); });
    if (secretWrites_.empty()) return;
    spawn(this, [self = QPointer<VPNManager>(this), &clock = env_.clock,
                 stop = lifetime_.get_token()]() -> QCoro::Task<> {
        co_await clock.sleep(slowWriteGrace, stop);
        if (self && !stop.stop_requested()) self->showSlowSecretWrites();
    });
}

void VPNManager::applySecretWrites(const std::vector<SecretWrite>& writes) {
    struct Refusal {
        std::vector<std::string_view> prefixes;
        SecretStatus status = SecretStatus::ok();
    };
    std::map<UUID, Refusal> refused;
    for (const auto& write : writes) {
        if (auto flight = secretWrites_.find(write.id); flight != secretWrites_.end()) {
            auto value = flight->second.find(write.prefix);
            if (value != flight->second.end() && value->second == write.value) flight->second.erase(value);
            if (flight->second.empty()) secretWrites_.erase(flight);
        }
        auto profile = std::find_if(profiles_.begin(), profiles_.end(), [&](const VPNProfile& p) { return p.id == write.id; });
        if (profile == profiles_.end()) continue;
        auto unsaved = unsavedSecrets_.find(write.id);
        if (unsaved == unsavedSecrets_.end() || !unsaved->second.contains(write.prefix)) continue;
        VPNProfile current = *profile;
        const auto fields = secretSlots(current);
        auto slot = std::find_if(fields.begin(), fields.end(), [&](const SecretSlot& s) { return s.prefix == write.prefix; });
        // Typed again meanwhile: the newer value is on its way.
        if (slot == fields.end() || *slot->value != write.value) continue;
        if (write.status.isOk()) {
            unsaved->second.erase(write.prefix);
            if (unsaved->second.empty()) unsavedSecrets_.erase(unsaved);
        } else {
            Refusal& refusal = refused[write.id];
            if (refusal.prefixes.empty()) refusal.status = write.status;
            refusal.prefixes.push_back(slot->prefix);
        }
    }

    emit secretWritesChanged();

    // Kept only until the user quits: written the moment the keyring takes it, not at the next change.
    const bool retry = std::any_of(refused.begin(), refused.end(), [](const auto& entry) {
        const auto kind = entry.second.status.kind();
        return kind == SecretStatus::Kind::locked || kind == SecretStatus::Kind::noAnswer;
    });
    if (retry) startKeychainUnlockWatch();
    for (const auto& [id, refusal] : refused) {
        // The watch, however it started, writes every refused secret until it is stored.
        std::string text = secretSaveFailureText(refusal.prefixes, refusal.status, keychainUnlockWatchRunning());
        logger().error("secrets of {} not saved: {}", id.text(), text);
        showSecretSaveFailure(id, std::move(text));
    }
    dropStoredSecretFailures();
}

void VPNManager::showSecretSaveFailure(const UUID& id, std::string text) {
    secretSaveFailures_.insert_or_assign(id, text);
    setEntry(errors_, &VPNManager::errorsChanged, id, std::move(text));
}

void VPNManager::showSlowSecretWrites() {
    for (const auto& [id, inFlight] : secretWrites_) {
        // A refusal already says what is not saved.
        if (secretSaveFailures_.contains(id)) continue;
        auto profile = std::find_if(profiles_.begin(), profiles_.end(), [&](const VPNProfile& p) { return p.id == id; });
        if (profile == profiles_.end()) continue;
        VPNProfile copy = *profile;
        std::vector<std::string_view> prefixes;
        for (const auto& slot : secretSlots(copy)) {
            if (inFlight.contains(slot.prefix)) prefixes.push_back(slot.prefix);
        }
        if (!prefixes.empty())
            showSecretSaveFailure(id, secretSaveFailureText(prefixes, SecretStatus::noAnswer(0), keychainUnlockWatchRunning()));
    }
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

    // The secrets come later: the window and the tray icon do not wait for the keyring.
    auto reads = std::make_shared<std::vector<SecretRead>>();
    for (auto& profile : profiles_) {
        SecretRead read = wholeSecretRead(profile);
        if (read.prefixes.empty()) continue;
        secretsLoading_.insert(profile.id);
        reads->push_back(std::move(read));
    }
    if (!reads->empty()) {
        runSecretWork([reads] { readFromStore(*reads); }, [this, reads] { applyLoadedSecrets(*reads); });
    }
    if (normalised) saveProfiles();
}

void VPNManager::applyLoadedSecrets(const std::vector<SecretRead>& reads) {
    std::vector<UUID> loaded;
    bool ended = false;
    for (const auto& read : reads) {
        if (!secretsLoading_.erase(read.id)) continue;  // deleted meanwhile
        ended = true;
        if (applySecretRead(read)) {
            loaded.push_back(read.id);
        } else {
            insertInto(keychainLoadFailures_, &VPNManager::keychainLoadFailuresChanged, read.id);
        }
    }
    if (!keychainLoadFailures_.empty()) {
        logger().error("Could not read the secrets of {} profile(s) from the keyring at start-up: {}",
                       keychainLoadFailures_.size(), describe(keychainReadFailure_));
    }
    if (!keychainLoadFailures_.empty() || !unreadSecrets_.empty()) startKeychainUnlockWatch();
    // Told once what was read is in the profiles and the failures are marked: a card that waited
    // for the read judges the profile as it is now.
    if (ended) emit secretsLoadingChanged();
    // Typed while the store was being read: written now that what is stored is known.
    if (!unsavedSecrets_.empty()) writeUnsavedSecrets();
    restoreDeferred(loaded);
}

bool VPNManager::applySecretRead(const SecretRead& read) {
    auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const VPNProfile& p) { return p.id == read.id; });
    if (it == profiles_.end()) return true;
    VPNProfile profile = *it;
    auto fields = secretSlots(profile);
    const auto typed = unsavedSecrets_.find(read.id);
    const bool unknown = keychainLoadFailures_.contains(read.id);
    // Typed while the stored ones were not known: newer than what is stored.
    auto keepsTyped = [&](const SecretSlot& slot) {
        return (typed != unsavedSecrets_.end() && typed->second.contains(slot.prefix)) ||
               (unknown && !slot.value->empty());
    };
    auto slotFor = [&](std::string_view prefix) {
        return std::find_if(fields.begin(), fields.end(), [&](const SecretSlot& s) { return s.prefix == prefix; });
    };
    bool changed = false;
    auto& unread = unreadSecrets_[read.id];
    for (size_t i = 0; i < read.results.size(); ++i) {
        const auto& result = read.results[i];
        auto slot = slotFor(read.prefixes[i]);
        if (slot == fields.end()) continue;  // the profile's kind changed meanwhile
        const bool failed = !result.value && result.failure;
        if (read.whole && slot == fields.begin() && failed && !keepsTyped(*slot)) {
            if (unread.empty()) unreadSecrets_.erase(read.id);
            assign(keychainReadFailure_, &VPNManager::keychainReadFailureChanged, result.failure);
            return false;
        }
        if (keepsTyped(*slot)) {
            unread.erase(read.prefixes[i]);
            continue;
        }
        if (failed) {
            unread.insert(read.prefixes[i]);  // kept as stored; never written empty
            continue;
        }
        unread.erase(read.prefixes[i]);
        const std::string value = result.value.value_or("");
        if (*slot->value != value) {
            *slot->value = value;
            changed = true;
        }
    }
    // A primary secret typed meanwhile leaves the others unread until they are read.
    if (read.whole && read.results.size() < read.prefixes.size()) {
        for (size_t i = read.results.size(); i < read.prefixes.size(); ++i) {
            auto slot = slotFor(read.prefixes[i]);
            if (slot != fields.end() && !keepsTyped(*slot)) unread.insert(read.prefixes[i]);
        }
    }
    if (unread.empty()) unreadSecrets_.erase(read.id);
    if (changed) update(profiles_, &VPNManager::profilesChanged, [&](auto&) { *it = std::move(profile); });
    return true;
}

void VPNManager::restoreDeferred(const std::vector<UUID>& readable) {
    std::set<UUID> ready;
    for (const auto& id : readable) {
        if (deferredAutoconnect_.erase(id)) ready.insert(id);
    }
    if (ready.empty() || !autoreconnectEnabled_) return;
    logger().info("autoconnect: keyring readable, restoring {} deferred profile(s)", ready.size());
    std::vector<VPNProfile> restore;
    for (const auto& profile : profiles_) {
        if (ready.contains(profile.id)) restore.push_back(profile);
    }
    restoreConnections(restore);
}

void VPNManager::readUnreadSecrets() {
    auto reads = std::make_shared<std::vector<SecretRead>>(unreadSecretReads());
    if (reads->empty()) return;
    runSecretWork([reads] { readFromStore(*reads); },
                  [this, reads] {
                      for (const auto& read : *reads) applySecretRead(read);
                  });
}

std::vector<VPNManager::SecretRead> VPNManager::unreadSecretReads() {
    std::vector<SecretRead> reads;
    for (auto entry = unreadSecrets_.begin(); entry != unreadSecrets_.end();) {
        const UUID id = entry->first;
        auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const VPNProfile& p) { return p.id == id; });
        if (it == profiles_.end()) {
            entry = unreadSecrets_.erase(entry);
            continue;
        }
        // Read whole once its primary secret is.
        if (keychainLoadFailures_.contains(id) || secretsLoading_.contains(id)) {
            ++entry;
            continue;
        }
        VPNProfile profile = *it;
        SecretRead read{id, {}, false, {}};
        std::set<std::string, std::less<>> left;
        for (const auto& slot : secretSlots(profile)) {
            if (!entry->second.contains(slot.prefix) || !slot.value->empty()) continue;
            read.prefixes.emplace_back(slot.prefix);
            left.insert(std::string(slot.prefix));
        }
        // What is left: the slots still unread. Typed ones, and those the profile's kind no longer has, go.
        entry->second = std::move(left);
        if (!read.prefixes.empty()) reads.push_back(std::move(read));
        entry = entry->second.empty() ? unreadSecrets_.erase(entry) : std::next(entry);
    }
    return reads;
}

std::vector<UUID> VPNManager::profilesWithUnsavedSecrets() const {
    std::vector<UUID> ids;
    for (const auto& profile : profiles_)
        if (unsavedSecrets_.contains(profile.id)) ids.push_back(profile.id);
    return ids;
}

bool VPNManager::secretsSettled() const {
    return keychainLoadFailures_.empty() && unreadSecrets_.empty() && unsavedSecrets_.empty();
}

bool VPNManager::retryKeychain() {
    // One retry at a time: a keyring that does not answer would only pile them up.
    if (keychainRetryRunning_) return false;
    if (!unsavedSecrets_.empty()) writeUnsavedSecrets();
    auto reads = std::make_shared<std::vector<SecretRead>>(unreadSecretReads());
    const size_t unmarkedReads = reads->size();
    for (auto& profile : profiles_) {
        if (!keychainLoadFailures_.contains(profile.id)) continue;
        SecretRead read = wholeSecretRead(profile);
        reads->push_back(std::move(read));
    }
    if (reads->empty()) {
        if (!secretsSettled()) return false;
        stopKeychainUnlockWatch();
        return true;
    }
    keychainRetryRunning_ = true;
    runSecretWork([reads] { readFromStore(*reads); },
                  [this, reads, unmarkedReads] {
                      keychainRetryRunning_ = false;
                      for (size_t i = 0; i < unmarkedReads; ++i) applySecretRead((*reads)[i]);
                      std::vector<UUID> recovered;
                      for (size_t i = unmarkedReads; i < reads->size(); ++i) {
                          const auto& read = (*reads)[i];
                          if (!keychainLoadFailures_.contains(read.id)) continue;  // deleted or typed meanwhile
                          if (applySecretRead(read)) recovered.push_back(read.id);
                      }
                      applyRecovered(recovered);
                  });
    return !keychainRetryRunning_ && secretsSettled();
}

void VPNManager::applyRecovered(const std::vector<UUID>& recovered) {
    if (!recovered.empty()) {
        update(keychainLoadFailures_, &VPNManager::keychainLoadFailuresChanged, [&](std::set<UUID>& marks) {
            for (const auto& id : recovered) marks.erase(id);
        });
        logger().info("keyring: recovered secrets for {} profile(s), {} still unreadable", recovered.size(),
                      keychainLoadFailures_.size());
        if (keychainLoadFailures_.empty()) assign(keychainReadFailure_, &VPNManager::keychainReadFailureChanged, std::nullopt);
    }
    if (secretsSettled()) stopKeychainUnlockWatch();
    restoreDeferred(recovered);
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
