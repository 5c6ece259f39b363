#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace tirko {

// Outcome of one secret-store call. The codes of "not found" and "locked" are fixed so that logs
// and messages show the same number whatever the backend; "other" carries the backend's own code.
class SecretStatus {
public:
    enum class Kind { ok, notFound, locked, noAnswer, other };

    static constexpr int32_t notFoundCode = -25300;
    static constexpr int32_t lockedCode = -25308;

    static SecretStatus ok() { return SecretStatus(Kind::ok, 0); }
    static SecretStatus notFound() { return SecretStatus(Kind::notFound, notFoundCode); }
    // The store refused because it is locked; nothing asks the user to unlock it.
    static SecretStatus locked() { return SecretStatus(Kind::locked, lockedCode); }
    // The store did not answer in time (its service hangs); the code is the backend's.
    static SecretStatus noAnswer(int32_t code) { return SecretStatus(Kind::noAnswer, code); }
    static SecretStatus other(int32_t code) { return SecretStatus(Kind::other, code); }

    Kind kind() const { return kind_; }
    int32_t code() const { return code_; }
    bool isOk() const { return kind_ == Kind::ok; }

    bool operator==(const SecretStatus&) const = default;

private:
    SecretStatus(Kind kind, int32_t code) : kind_(kind), code_(code) {}
    Kind kind_;
    int32_t code_;
};

// Names one stored secret: a password item of a service and an account. Items with an access
// group form the current store; items without one are the legacy place. A key matches only
// items of exactly its place, so the two never mix.
struct SecretItemKey {
    std::string service;
    std::string account;
    std::optional<std::string> accessGroup;

    auto operator<=>(const SecretItemKey&) const = default;
};

// A store of small secrets, one per key. Every call is synchronous and never prompts the user; a
// call may wait long on a service that stopped answering, so the application makes none on its
// main thread.
// Data are bytes held in a std::string; the store does not interpret them.
class SecretStore {
public:
    struct Found {
        SecretStatus status;
        std::string data;  // only meaningful when status is ok
    };

    virtual ~SecretStore() = default;

    // The data of the item: ok, notFound, locked or other.
    virtual Found find(const SecretItemKey& key) = 0;
    // Replaces the data of an existing item; notFound when there is none (nothing is added).
    virtual SecretStatus update(const SecretItemKey& key, const std::string& data) = 0;
    // Stores a new item (one that already exists is replaced, never doubled).
    virtual SecretStatus add(const SecretItemKey& key, const std::string& data) = 0;
    // Deletes the item; notFound when there is none.
    virtual SecretStatus remove(const SecretItemKey& key) = 0;
};

}  // namespace tirko
