#pragma once

#include "platform/secrets/secret_store.hpp"
#include "support/uuid.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tirko {

// The profiles' secrets in the secret store, one item per secret under the account
// "<prefix><profile id>" with the prefixes "pwd-", "totp-", "wgconf-", "cert-" and "certpw-".
// Items found only in the legacy place are moved into the current store the first time they
// are read. All calls are synchronous (and may wait long on a store that stopped answering); none
// of them prompts the user.
class KeychainHelper {
public:
    KeychainHelper() = delete;

    static constexpr std::string_view service = "com.quenbrook.tirko";
    static constexpr std::string_view accessGroup = "W7KX2RN5QT.com.quenbrook.tirko.shared";

    // Why a read failed: the store was locked, did not answer in time, or any other failure with
    // its status (0 when the store answered but the data were not UTF-8 text).
    class ReadFailure {
    public:
        enum class Kind { other, locked, noAnswer };

        static ReadFailure other(int32_t status) { return ReadFailure(Kind::other, status); }
        static ReadFailure locked() { return ReadFailure(Kind::locked, 0); }
        static ReadFailure noAnswer(int32_t status) { return ReadFailure(Kind::noAnswer, status); }

        Kind kind() const { return kind_; }
        int32_t status() const { return status_; }  // of `other` and `noAnswer`; 0 for `locked`

        bool operator==(const ReadFailure&) const = default;

    private:
        ReadFailure(Kind kind, int32_t status) : kind_(kind), status_(status) {}
        Kind kind_;
        int32_t status_;
    };

    struct ReadResult {
        std::optional<std::string> value;
        // Absent with no value: there is no such secret. Set: the store could not be read.
        std::optional<ReadFailure> failure;
    };

    // The item of an account in the current store (with the access group).
    static SecretItemKey baseQuery(std::string_view account);
    // The same account in the legacy place (no access group).
    static SecretItemKey legacyQuery(std::string_view account);

    // Stores value under account, replacing what was there. Returns the store's answer; a failure
    // is logged with the account and the status, never the value.
    static SecretStatus save(std::string_view value, std::string_view account);

    // The stored text, or none with the reason; also kept as lastReadFailure().
    static ReadResult read(std::string_view account);

    // The failure of the newest read (absent after a successful read or a missing item).
    static std::optional<ReadFailure> lastReadFailure();
    // Why a read failed, in a user's words ("the keyring is locked").
    static std::string describe(const ReadFailure& failure);

    // Deletes the five items of a profile; missing items and failures are ignored.
    static void deleteSecrets(const UUID& id);

    // The store behind the helper, as installed. Until one is, every call fails with the status of
    // a platform without a keychain (-25291) and nothing is stored.
    static std::shared_ptr<SecretStore> store();
    // Installs the store: the application the Secret Service (platform/secrets), tests a fake or
    // the session's keyring; nullptr uninstalls it.
    static void setStore(std::shared_ptr<SecretStore> store);
};

}  // namespace tirko
