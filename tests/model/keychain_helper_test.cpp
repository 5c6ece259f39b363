/*
 * Checks KeychainHelper against FakeSecretStore, which records each call it receives as a line of
 * text and can be set to be locked, to fail an operation, or to fail to add. Each test or case
 * creates a FakeKeychain, arranges the store, captures the log, and then calls save, read or
 * deleteSecrets. The expected call lists pin the order of store operations: save tries update and
 * then add, read looks up the current item and then the legacy one, and a legacy value that is
 * found is copied and then removed. keychainLines checks every log line for another platform's
 * words before returning the keyring logger's texts.
 */
#include "model/keychain_helper.hpp"

#include "kit/core/fake_secret_store.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tirko {
namespace {

using testing::FakeKeychain;
using testing::FakeSecretStore;

using Failure = KeychainHelper::ReadFailure;
using Op = FakeSecretStore::Operation;
using Place = FakeSecretStore::Place;

constexpr const char* kAccount = "pwd-5B1C1A9E-6E0F-4C56-9D43-0F6A4D1B2C3E";
constexpr const char* kSecret = "throwaway-secret";

// Keys for the current and the legacy item of kAccount, built once and shared by every case below.
const SecretItemKey current = KeychainHelper::baseQuery(kAccount);
const SecretItemKey legacy = KeychainHelper::legacyQuery(kAccount);

// The lines a user reads in "View logs": in the keyring's words, never another platform's call
// names or status type.
std::vector<std::string> keychainLines(const log::Capture& capture) {
    // Scans the lines of every logger, not only the keyring's, so a foreign word anywhere in the
    // log fails the test.
    for (const auto& line : capture.lines()) {
        for (const char* foreign : {"SecItem", "OSStatus", "Keychain", "keychain"}) {
            EXPECT_EQ(line.logger.find(foreign), std::string::npos) << line.logger;
            EXPECT_EQ(line.text.find(foreign), std::string::npos) << line.text;
        }
    }
    return capture.texts("com.quenbrook.tirko.Keyring");
}

// The legacy key differs from the current one only in having no access group.
TEST(KeychainHelper, QueriesNameTheServiceAccountAndPlace) {
    EXPECT_EQ(current.service, "com.quenbrook.tirko");
    EXPECT_EQ(current.account, kAccount);
    EXPECT_EQ(current.accessGroup, "W7KX2RN5QT.com.quenbrook.tirko.shared");
    EXPECT_EQ(legacy.service, "com.quenbrook.tirko");
    EXPECT_EQ(legacy.account, kAccount);
    EXPECT_EQ(legacy.accessGroup, std::nullopt);
}

// The store is installed by the owner of the process; before that nothing is stored and reads fail
// with the status of a platform without a keychain.
TEST(KeychainHelper, WithoutAnInstalledStoreEveryCallFails) {
    // Leaves the helper with no store, whatever an earlier test installed.
    KeychainHelper::setStore(nullptr);
    log::Capture capture;
    EXPECT_FALSE(KeychainHelper::save(kSecret, kAccount).isOk());
    auto result = KeychainHelper::read(kAccount);
    EXPECT_EQ(result.value, std::nullopt);
    EXPECT_EQ(result.failure, Failure::other(-25291));
    EXPECT_EQ(KeychainHelper::lastReadFailure(), Failure::other(-25291));
    // deleteSecrets adds no log line; only the save and the read appear below.
    KeychainHelper::deleteSecrets(UUID::random());
    EXPECT_EQ(keychainLines(capture),
              (std::vector<std::string>{"Could not replace " + std::string(kAccount) +
                                            " in the keyring: no keyring is available",
                                        "Could not read " + std::string(kAccount) +
                                            " from the keyring: no keyring is available"}));
}

TEST(KeychainHelper, SaveAddsOnceThenReplaces) {
    FakeKeychain keychain;
    EXPECT_TRUE(KeychainHelper::save("first", kAccount).isOk());
    // The first save tries update, finds nothing to replace, and then adds.
    EXPECT_EQ(keychain->calls(), (std::vector<std::string>{"update " + std::string(kAccount), "add " + std::string(kAccount)}));

    keychain->clearCalls();
    EXPECT_TRUE(KeychainHelper::save("second", kAccount).isOk());
    // Once the item exists, update alone succeeds and no add follows.
    EXPECT_EQ(keychain->calls(), std::vector<std::string>{"update " + std::string(kAccount)});
    EXPECT_EQ(keychain->keys(), std::vector<SecretItemKey>{current});
    EXPECT_EQ(keychain->item(current), "second");

    // The empty text is stored as an item with empty data, not as a deletion.
    EXPECT_TRUE(KeychainHelper::save("", kAccount).isOk());
    EXPECT_EQ(keychain->item(current), "");
}

TEST(KeychainHelper, SaveReportsAndLogsFailuresWithoutTheValue) {
    const std::string account = kAccount;
    // Each case breaks one step of save. It names the store calls made before save gives up and
    // the single log line written.
    struct Case {
        const char* name;
        std::function<void(FakeSecretStore&)> arrange;
        bool existing;  // an older item is there before the save
        std::vector<std::string> calls;
        std::string log;
    } cases[] = {
        {"locked", [](auto& s) { s.setLocked(true); }, true, {"update " + account},
         "Could not replace " + account + " in the keyring: the keyring is locked"},
        {"update fails", [](auto& s) { s.setFailure(Op::update, SecretStatus::other(5)); }, true,
         {"update " + account}, "Could not replace " + account + " in the keyring: the Secret Service refused it (error 5)"},
        {"update not answered", [](auto& s) { s.setFailure(Op::update, SecretStatus::noAnswer(24)); }, true,
         {"update " + account}, "Could not replace " + account + " in the keyring: the Secret Service did not answer"},
        {"add fails", [](auto& s) { s.setFailsToAdd(true); }, false, {"update " + account, "add " + account},
         "Could not add " + account + " to the keyring: the Secret Service refused it (error -1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeychain keychain;
        if (c.existing) keychain->put(current, "older");
        c.arrange(keychain.store());
        log::Capture capture;
        // A failed update stops save at once, so add is reached only when there was nothing to
        // replace.
        EXPECT_FALSE(KeychainHelper::save(kSecret, kAccount).isOk());
        EXPECT_EQ(keychain->calls(), c.calls);
        EXPECT_EQ(keychainLines(capture), std::vector<std::string>{c.log});
        EXPECT_FALSE(capture.contains(kSecret));
        // Whatever was there stays.
        EXPECT_EQ(keychain->item(current), c.existing ? std::optional<std::string>("older") : std::nullopt);
    }
}

TEST(KeychainHelper, ReadCasesAndLegacyMove) {
    const std::string account = kAccount;
    const std::string failedLine = "Could not read " + account + " from the keyring: ";
    const std::string locked = failedLine + "the keyring is locked";
    // lookups is the path taken when the current find gives nothing usable and read falls through
    // to the legacy find. move extends that path with copying the legacy value into the current
    // place and then removing the legacy item.
    const std::vector<std::string> lookups = {"find " + account, "find legacy " + account};
    const std::vector<std::string> move = {"find " + account,   "find legacy " + account, "update " + account,
                                           "add " + account,    "remove legacy " + account};
    using Text = std::optional<std::string>;
    // Each case arranges the store and then checks the read's value and failure, the log, the
    // order of calls, and what the current and legacy places hold afterwards.
    struct Case {
        const char* name;
        std::function<void(FakeSecretStore&)> arrange;
        Text value;
        std::optional<Failure> failure;
        std::vector<std::string> logs;
        std::vector<std::string> calls;
        Text currentAfter;
        Text legacyAfter;
    } cases[] = {
        {"stored", [](auto& s) { s.put(current, kSecret); }, kSecret, {}, {}, {"find " + account}, kSecret, {}},
        {"stored empty", [](auto& s) { s.put(current, ""); }, "", {}, {}, {"find " + account}, "", {}},
        {"missing everywhere", [](auto&) {}, {}, {}, {}, lookups, {}, {}},
        {"locked", [](auto& s) { s.setLocked(true); }, {}, Failure::locked(), {locked}, lookups, {}, {}},
        {"other status", [](auto& s) { s.setFailure(Op::find, SecretStatus::other(7)); }, {}, Failure::other(7),
         {failedLine + "the Secret Service refused it (error 7)"}, lookups, {}, {}},
        // The legacy lookup would wait as long again on a store that does not answer.
        {"no answer", [](auto& s) { s.setFailure(Op::find, SecretStatus::noAnswer(24)); }, {}, Failure::noAnswer(24),
         {failedLine + "the Secret Service did not answer"}, {"find " + account}, {}, {}},
        {"not UTF-8", [](auto& s) { s.put(current, "\xff\xfe"); }, {}, Failure::other(0), {failedLine + "what it holds is not text"}, lookups,
         "\xff\xfe", {}},
        {"legacy only", [](auto& s) { s.put(legacy, kSecret); }, kSecret, {}, {}, move, kSecret, {}},
        {"legacy empty", [](auto& s) { s.put(legacy, ""); }, "", {}, {}, move, "", {}},
        {"current locked, legacy readable",
         [](auto& s) {
             // Only the current find is locked, so read falls back to the legacy item. It logs the
             // lock but returns the value with no failure.
             s.setFailure(Op::find, SecretStatus::locked(), Place::current);
             s.put(legacy, kSecret);
         },
         kSecret, {}, {locked}, move, kSecret, {}},
        {"legacy kept when its copy fails",
         [](auto& s) {
             // When add fails, the legacy remove is skipped, so the only copy survives; the read
             // still returns the value.
             s.put(legacy, kSecret);
             s.setFailsToAdd(true);
         },
         kSecret, {}, {"Could not add " + account + " to the keyring: the Secret Service refused it (error -1)"}, std::vector(move.begin(), move.end() - 1),
         {}, kSecret},
        {"legacy delete fails",
         [](auto& s) {
             s.put(legacy, kSecret);
             // A failed legacy remove is neither logged nor reported, and both copies are left in
             // place.
             s.setFailure(Op::remove, SecretStatus::other(9), Place::legacy);
         },
         kSecret, {}, {}, move, kSecret, kSecret},
        {"legacy not UTF-8", [](auto& s) { s.put(legacy, "\xc3"); }, {}, {}, {}, lookups, {}, "\xc3"},
        {"legacy unreadable after a locked read",
         [](auto& s) {
             // The legacy failure is neither logged nor reported; the result keeps the locked
             // failure of the current place.
             s.setFailure(Op::find, SecretStatus::locked(), Place::current);
             s.setFailure(Op::find, SecretStatus::other(3), Place::legacy);
         },
         {}, Failure::locked(), {locked}, lookups, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeychain keychain;
        c.arrange(keychain.store());
        // Clears the calls made while arranging, so only the calls made by read are compared.
        keychain->clearCalls();
        log::Capture capture;
        auto result = KeychainHelper::read(kAccount);
        EXPECT_EQ(result.value, c.value);
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(KeychainHelper::lastReadFailure(), c.failure);
        EXPECT_EQ(keychainLines(capture), c.logs);
        EXPECT_FALSE(capture.contains(kSecret));
        EXPECT_EQ(keychain->calls(), c.calls);
        // Unlocked before inspecting, so item can show what the locked store still holds.
        keychain->setLocked(false);
        EXPECT_EQ(keychain->item(current), c.currentAfter);
        EXPECT_EQ(keychain->item(legacy), c.legacyAfter);
    }
}

TEST(KeychainHelper, LastReadFailureDescribesOnlyTheNewestRead) {
    FakeKeychain keychain;
    keychain->setLocked(true);
    EXPECT_EQ(KeychainHelper::read(kAccount).failure, Failure::locked());
    EXPECT_EQ(KeychainHelper::lastReadFailure(), Failure::locked());

    keychain->setLocked(false);
    keychain->put(current, kSecret);
    EXPECT_EQ(KeychainHelper::read(kAccount).value, kSecret);
    EXPECT_EQ(KeychainHelper::lastReadFailure(), std::nullopt);

    // Failures compare equal only when both kind and code match.
    EXPECT_NE(Failure::other(0), Failure::locked());
    EXPECT_NE(Failure::other(1), Failure::other(2));
}

TEST(KeychainHelper, DeleteSecretsRemovesTheFiveItemsOfOneProfile) {
    FakeKeychain keychain;
    const auto id = *UUID::parse("5b1c1a9e-6e0f-4c56-9d43-0f6a4d1b2c3e");
    const auto other = *UUID::parse("00000000-0000-4000-8000-000000000001");
    const std::string idText = id.text();
    // A legacy key for the same account and a current key with a longer account must both survive,
    // so deletion matches the exact account in the current place only.
    std::vector<SecretItemKey> untouched = {KeychainHelper::legacyQuery("pwd-" + idText),
                                            KeychainHelper::baseQuery("pwd-" + idText + "-extra")};
    for (const char* prefix : {"pwd-", "totp-", "wgconf-", "cert-", "certpw-"}) {
        keychain->put(KeychainHelper::baseQuery(prefix + idText), "x");
        untouched.push_back(KeychainHelper::baseQuery(prefix + other.text()));
    }
    for (const auto& key : untouched) keychain->put(key, "x");
    std::sort(untouched.begin(), untouched.end());

    log::Capture capture;
    KeychainHelper::deleteSecrets(id);
    // One remove per prefix, in that order, with no lookup first.
    EXPECT_EQ(keychain->calls(),
              (std::vector<std::string>{"remove pwd-" + idText, "remove totp-" + idText, "remove wgconf-" + idText,
                                        "remove cert-" + idText, "remove certpw-" + idText}));
    EXPECT_EQ(keychain->keys(), untouched);

    // Again, now that nothing is there, and while locked: nothing visible, nothing logged.
    KeychainHelper::deleteSecrets(id);
    keychain->setLocked(true);
    // While locked, the removes cannot take effect, yet nothing is logged and the untouched items
    // stay.
    KeychainHelper::deleteSecrets(id);
    EXPECT_EQ(keychain->keys(), untouched);
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace tirko
