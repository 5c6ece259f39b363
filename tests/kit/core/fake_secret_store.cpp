/*
 * An in-memory SecretStore for tests. Each store operation takes the mutex, then injected records
 * the call's text and thread and may answer a forced status: locked, or a failure set for that
 * operation and key place. Only when nothing is forced does the operation act on the items map.
 * Setters and the direct accessors take the same mutex but are never recorded. FakeKeychain
 * installs a fresh store in KeychainHelper for as long as it lives.
 */
#include "kit/core/fake_secret_store.hpp"

namespace tirko::testing {
namespace {

const char* operationName(FakeSecretStore::Operation operation) {
    switch (operation) {
    case FakeSecretStore::Operation::find: return "find";
    case FakeSecretStore::Operation::update: return "update";
    case FakeSecretStore::Operation::add: return "add";
    case FakeSecretStore::Operation::remove: return "remove";
    }
    // Reached only for a value outside the four named operations.
    return "?";
}

}  // namespace

// Must be called with mutex_ held. Calls are recorded even when they go on to answer locked or an
// injected failure.
std::optional<SecretStatus> FakeSecretStore::injected(Operation operation, const SecretItemKey& key) {
    // A key without an access group is marked legacy, as in "remove legacy pwd-1".
    calls_.push_back(std::string(operationName(operation)) + (key.accessGroup ? " " : " legacy ") + key.account);
    callThreads_.push_back(std::this_thread::get_id());
    // Locked takes precedence over any injected failure.
    if (locked_) return SecretStatus::locked();
    // The key's own place is checked before any, so a failure set for that place overrides one set
    // for all places.
    for (Place place : {key.accessGroup ? Place::current : Place::legacy, Place::any}) {
        auto it = failures_.find({operation, place});
        if (it != failures_.end()) return it->second;
    }
    return std::nullopt;
}

SecretStore::Found FakeSecretStore::find(const SecretItemKey& key) {
    std::lock_guard lock(mutex_);
    if (auto status = injected(Operation::find, key)) return {*status, {}};
    auto it = items_.find(key);
    if (it == items_.end()) return {SecretStatus::notFound(), {}};
    return {SecretStatus::ok(), it->second};
}

SecretStatus FakeSecretStore::update(const SecretItemKey& key, const std::string& data) {
    std::lock_guard lock(mutex_);
    if (auto status = injected(Operation::update, key)) return *status;
    auto it = items_.find(key);
    if (it == items_.end()) return SecretStatus::notFound();
    it->second = data;
    return SecretStatus::ok();
}

SecretStatus FakeSecretStore::add(const SecretItemKey& key, const std::string& data) {
    std::lock_guard lock(mutex_);
    if (auto status = injected(Operation::add, key)) return *status;
    // Overwrites an existing item; update instead needs the item to exist and answers notFound
    // otherwise.
    items_[key] = data;
    return SecretStatus::ok();
}

SecretStatus FakeSecretStore::remove(const SecretItemKey& key) {
    std::lock_guard lock(mutex_);
    if (auto status = injected(Operation::remove, key)) return *status;
    return items_.erase(key) ? SecretStatus::ok() : SecretStatus::notFound();
}

void FakeSecretStore::setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

void FakeSecretStore::setFailsToAdd(bool fails) {
    // Sets other(-1) for any place; false clears only the any-place add failure.
    setFailure(Operation::add, fails ? std::optional(SecretStatus::other(-1)) : std::nullopt);
}

void FakeSecretStore::setFailure(Operation operation, std::optional<SecretStatus> status, Place place) {
    std::lock_guard lock(mutex_);
    if (status)
        failures_.insert_or_assign({operation, place}, *status);
    else
        failures_.erase({operation, place});
}

// Bypasses injected, so locking and failures do not apply and nothing is recorded.
void FakeSecretStore::put(const SecretItemKey& key, std::string data) {
    std::lock_guard lock(mutex_);
    items_[key] = std::move(data);
}

std::optional<std::string> FakeSecretStore::item(const SecretItemKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::vector<SecretItemKey> FakeSecretStore::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<SecretItemKey> out;
    for (const auto& [key, data] : items_) out.push_back(key);
    return out;
}

std::vector<std::string> FakeSecretStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeSecretStore::callsOn(std::thread::id thread) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (size_t i = 0; i < calls_.size(); ++i)
        if (callThreads_[i] == thread) out.push_back(calls_[i]);
    return out;
}

void FakeSecretStore::clearCalls() {
    std::lock_guard lock(mutex_);
    // Both lists are cleared together to keep them aligned by index.
    calls_.clear();
    callThreads_.clear();
}

// previous_ is read before setStore so the destructor can put it back.
FakeKeychain::FakeKeychain()
    : store_(std::make_shared<FakeSecretStore>()), previous_(KeychainHelper::store()) {
    KeychainHelper::setStore(store_);
}

FakeKeychain::~FakeKeychain() {
    KeychainHelper::setStore(previous_);
}

}  // namespace tirko::testing
