#pragma once

#include "model/keychain_helper.hpp"
#include "platform/secrets/secret_store.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tirko::testing {

// An in-memory secret store that can play a locked store or one that refuses to add, and records
// the calls it gets ("find pwd-1", "add pwd-1", "remove legacy pwd-1", ...) and the thread of each.
class FakeSecretStore final : public SecretStore {
public:
    enum class Operation { find, update, add, remove };
    enum class Place { any, current, legacy };

    Found find(const SecretItemKey& key) override;
    SecretStatus update(const SecretItemKey& key, const std::string& data) override;
    SecretStatus add(const SecretItemKey& key, const std::string& data) override;
    SecretStatus remove(const SecretItemKey& key) override;

    // Every call answers "locked" and changes nothing while set.
    void setLocked(bool locked);
    // add answers other(-1) and stores nothing while set.
    void setFailsToAdd(bool fails);
    // The operation answers status (changing nothing) for keys of the place; absent clears it.
    void setFailure(Operation operation, std::optional<SecretStatus> status, Place place = Place::any);

    // Direct access for arranging and checking, outside the recorded calls.
    void put(const SecretItemKey& key, std::string data);
    std::optional<std::string> item(const SecretItemKey& key) const;
    std::vector<SecretItemKey> keys() const;

    std::vector<std::string> calls() const;
    // The recorded calls made on `thread` (the main thread's, say, which must make none).
    std::vector<std::string> callsOn(std::thread::id thread) const;
    void clearCalls();

private:
    std::optional<SecretStatus> injected(Operation operation, const SecretItemKey& key);

    mutable std::mutex mutex_;
    std::map<SecretItemKey, std::string> items_;
    std::vector<std::string> calls_;
    std::vector<std::thread::id> callThreads_;
    bool locked_ = false;
    std::map<std::pair<Operation, Place>, SecretStatus> failures_;
};

// Puts a fresh fake behind KeychainHelper while it lives, then restores the previous store.
class FakeKeychain {
public:
    FakeKeychain();
    ~FakeKeychain();
    FakeKeychain(const FakeKeychain&) = delete;
    FakeKeychain& operator=(const FakeKeychain&) = delete;

    FakeSecretStore& store() { return *store_; }
    FakeSecretStore* operator->() { return store_.get(); }

private:
    std::shared_ptr<FakeSecretStore> store_;
    std::shared_ptr<SecretStore> previous_;
};

}  // namespace tirko::testing
