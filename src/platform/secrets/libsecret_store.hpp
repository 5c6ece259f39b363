#pragma once

#include "platform/secrets/secret_store.hpp"

#include <mutex>

namespace tirko {

// The Secret Service of the desktop session (over D-Bus, through libsecret).
//
// An item carries the attributes "service", "account" and, in the current store, "access-group";
// its schema name ("xdg:schema") is the service name for the current store and the service name
// plus ".Legacy" for the legacy place, so a search of one place never matches the other.
// New items go into the session's default collection.
//
// Nothing here prompts: a locked item or collection answers "locked". When no Secret Service is
// reachable every call answers "other" with the backend's error code; there is no other place
// the data would go. A service that takes the call but does not answer within D-Bus's time limit
// (25 s) yields "noAnswer".
class LibsecretStore final : public SecretStore {
public:
    Found find(const SecretItemKey& key) override;
    SecretStatus update(const SecretItemKey& key, const std::string& data) override;
    SecretStatus add(const SecretItemKey& key, const std::string& data) override;
    SecretStatus remove(const SecretItemKey& key) override;

private:
    std::mutex mutex_;  // one conversation with the service at a time
};

}  // namespace tirko
