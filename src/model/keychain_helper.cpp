/*
 * Reads, writes and deletes profile secrets through a replaceable SecretStore, logs failures and
 * remembers the outcome of the newest read. The process-wide state is the installed store and the
 * last read failure, kept in function-local statics behind one mutex. Each public call first takes
 * its own shared_ptr copy of the store through store(), so a setStore during a call does not
 * destroy the store that call is using. read() searches the current place first and then the
 * legacy place; a secret found only in the legacy place is written forward with save() before the
 * legacy item is removed.
 */
#include "model/keychain_helper.hpp"

#include "support/log.hpp"
#include "support/text.hpp"

#include <array>
#include <mutex>

namespace tirko {
namespace {

// deleteSecrets builds one account per entry by appending the profile id's text, so an item whose
// prefix is missing here outlives its profile.
constexpr std::array<std::string_view, 5> kAccountPrefixes = {"pwd-", "totp-", "wgconf-", "cert-", "certpw-"};

// One lock guards both statics below; as a function-local static it is constructed on first use,
// so it exists before any caller locks it.
std::mutex& stateMutex() {
    static std::mutex mutex;
    return mutex;
}
// Stands in until the owner of the process installs the real store: every call fails as the
// platform we stand in for does with no keychain at all (errSecNotAvailable), so nothing is lost
// or reported as stored.
class NoSecretStore final : public SecretStore {
public:
    static constexpr int32_t notAvailableCode = -25291;
    Found find(const SecretItemKey&) override { return {SecretStatus::other(notAvailableCode), {}}; }
    SecretStatus update(const SecretItemKey&, const std::string&) override { return SecretStatus::other(notAvailableCode); }
    SecretStatus add(const SecretItemKey&, const std::string&) override { return SecretStatus::other(notAvailableCode); }
    SecretStatus remove(const SecretItemKey&) override { return SecretStatus::other(notAvailableCode); }
};

std::shared_ptr<SecretStore>& installedStore() {
    static std::shared_ptr<SecretStore> store;
    return store;
}
// Shared by every account and thread, so it reflects whichever read finished last, not the read of
// a given account.
std::optional<KeychainHelper::ReadFailure>& lastFailure() {
    static std::optional<KeychainHelper::ReadFailure> failure;
    return failure;
}

void setLastFailure(std::optional<KeychainHelper::ReadFailure> failure) {
    std::lock_guard lock(stateMutex());
    lastFailure() = failure;
}

std::shared_ptr<spdlog::logger> keyringLog() { return log::app("Keyring"); }

// Why a call failed, for the log the user is shown; the Secret Service's own codes only as a number
// for whoever reads it further.
std::string reason(const SecretStatus& status) {
    switch (status.kind()) {
    case SecretStatus::Kind::ok: return "no failure";
    case SecretStatus::Kind::notFound: return "there is no such item";
    case SecretStatus::Kind::locked: return "the keyring is locked";
    case SecretStatus::Kind::noAnswer: return "the Secret Service did not answer";
    case SecretStatus::Kind::other: break;
    }
    // An other status carrying the placeholder's code means no store was installed, so -25291
    // gives "no keyring is available" instead of a numbered refusal.
    if (status.code() == NoSecretStore::notAvailableCode) return "no keyring is available";
    return "the Secret Service refused it (error " + std::to_string(status.code()) + ")";
}

}  // namespace

// Unlike reason(), this reads a ReadFailure. locked and noAnswer are tested before the status
// because locked carries 0, and an other failure with 0 means the data were not UTF-8.
std::string KeychainHelper::describe(const ReadFailure& failure) {
    if (failure.kind() == ReadFailure::Kind::locked) return "the keyring is locked";
    if (failure.kind() == ReadFailure::Kind::noAnswer) return "the Secret Service did not answer";
    if (failure.status() == 0) return "what it holds is not text";
    return "the Secret Service refused it (error " + std::to_string(failure.status()) + ")";
}

SecretItemKey KeychainHelper::baseQuery(std::string_view account) {
    return SecretItemKey{std::string(service), std::string(account), std::string(accessGroup)};
}

SecretItemKey KeychainHelper::legacyQuery(std::string_view account) {
    return SecretItemKey{std::string(service), std::string(account), std::nullopt};
}

std::shared_ptr<SecretStore> KeychainHelper::store() {
    std::lock_guard lock(stateMutex());
    auto& store = installedStore();
    if (!store) return std::make_shared<NoSecretStore>();
    return store;
}

void KeychainHelper::setStore(std::shared_ptr<SecretStore> store) {
    std::lock_guard lock(stateMutex());
    installedStore() = std::move(store);
}

std::optional<KeychainHelper::ReadFailure> KeychainHelper::lastReadFailure() {
    std::lock_guard lock(stateMutex());
    return lastFailure();
}

SecretStatus KeychainHelper::save(std::string_view value, std::string_view account) {
    auto secrets = store();
    const std::string data(value);
    const SecretItemKey key = baseQuery(account);
    // Update is tried first, and add runs only when update reports notFound, so an existing item
    // is replaced in place. Any other update failure is logged and returned without trying add.
    SecretStatus status = secrets->update(key, data);
    if (status.kind() == SecretStatus::Kind::notFound) {
        status = secrets->add(key, data);
        if (!status.isOk()) keyringLog()->error("Could not add {} to the keyring: {}", account, reason(status));
    } else if (!status.isOk()) {
        keyringLog()->error("Could not replace {} in the keyring: {}", account, reason(status));
    }
    // This is the status of add when add ran, otherwise the status of update.
    return status;
}

KeychainHelper::ReadResult KeychainHelper::read(std::string_view account) {
    auto secrets = store();
    std::optional<ReadFailure> failure;

    // Every outcome except success and noAnswer falls through to the legacy lookup below, and each
    // return path records lastFailure.
    SecretStore::Found found = secrets->find(baseQuery(account));
    std::optional<std::string> logged;
    switch (found.status.kind()) {
    case SecretStatus::Kind::ok:
        if (auto text = text::decodeUTF8(found.data)) {
            setLastFailure(std::nullopt);
            return {std::move(*text), std::nullopt};
        }
        // Data that are not valid UTF-8 count as a failure with status 0, which describe() turns
        // into the not-text message; the legacy place is still searched.
        failure = ReadFailure::other(0);
        logged = "what it holds is not text";
        break;
    case SecretStatus::Kind::notFound:
        // A missing item leaves failure empty, so a miss in both places reports no failure.
        break;
    case SecretStatus::Kind::locked:
        failure = ReadFailure::locked();
        logged = reason(found.status);
        break;
    case SecretStatus::Kind::noAnswer:
        failure = ReadFailure::noAnswer(found.status.code());
        logged = reason(found.status);
        break;
    case SecretStatus::Kind::other:
        failure = ReadFailure::other(found.status.code());
        logged = reason(found.status);
        break;
    }
    found.data.clear();
    if (logged) keyringLog()->error("Could not read {} from the keyring: {}", account, *logged);

    // A store that did not answer would keep the legacy lookup waiting as long again.
    if (found.status.kind() == SecretStatus::Kind::noAnswer) {
        setLastFailure(failure);
        return {std::nullopt, failure};
    }
    // A secret kept only in the legacy place moves into the current store. The legacy copy goes
    // only once the current store holds it, so a failed save loses nothing.
    SecretStore::Found legacy = secrets->find(legacyQuery(account));
    // A legacy item that fails to decode is ignored, and the failure from the current place
    // stands.
    if (legacy.status.isOk()) {
        if (auto text = text::decodeUTF8(legacy.data)) {
            setLastFailure(std::nullopt);
            // The text is returned even when save fails, and the status of remove is not checked.
            if (save(*text, account).isOk()) secrets->remove(legacyQuery(account));
            return {std::move(*text), std::nullopt};
        }
    }
    setLastFailure(failure);
    return {std::nullopt, failure};
}

void KeychainHelper::deleteSecrets(const UUID& id) {
    auto secrets = store();
    const std::string idText = id.text();
    // Only the current place (baseQuery) is searched; legacy copies are left alone, and each
    // status is dropped.
    for (auto prefix : kAccountPrefixes) secrets->remove(baseQuery(std::string(prefix) + idText));
}

}  // namespace tirko
