/*
 * Runs KeychainHelper against a real keyring session through LibsecretStore and inspects the
 * results with an outside tool. The fixture starts the session, installs the store before each
 * test and removes it after. Each test gets a fresh account name built from a random UUID, so
 * tests never see each other's items. currentItems and legacyItems search by the attributes each
 * kind of item carries, so a test can tell where a save or a read has left the secret.
 */
#include "model/keychain_helper.hpp"

#include "platform/secrets/libsecret_store.hpp"

#include "kit/core/keyring_session.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

namespace keyring = testing::keyring;

using Failure = KeychainHelper::ReadFailure;

// KeychainHelper against the session's gnome-keyring.
class KeyringKeychainHelper : public keyring::SessionTest {
protected:
    void SetUp() override {
        keyring::SessionTest::SetUp();
        // The store is set through a static call, so it is shared by all later calls. TearDown
        // resets it to nullptr so it does not carry over into other tests.
        KeychainHelper::setStore(std::make_shared<LibsecretStore>());
    }
    void TearDown() override {
        KeychainHelper::setStore(nullptr);
        keyring::SessionTest::TearDown();
    }

    const UUID id = UUID::random();
    const std::string account = "pwd-" + id.text();

    // Matches all four attributes of an item written the current way, so an item that lacks the
    // access group is not counted.
    std::vector<keyring::ToolItem> currentItems() {
        return keyring::searchWithTool({{"xdg:schema", "com.quenbrook.tirko"},
                                        {"service", "com.quenbrook.tirko"},
                                        {"account", account},
                                        {"access-group", "W7KX2RN5QT.com.quenbrook.tirko.shared"}});
    }
    // Legacy items are found by their own schema and the account alone.
    std::vector<keyring::ToolItem> legacyItems() {
        return keyring::searchWithTool({{"xdg:schema", "com.quenbrook.tirko.Legacy"}, {"account", account}});
    }
};

TEST_F(KeyringKeychainHelper, SavingAgainReplacesTheOneItem) {
    EXPECT_TRUE(KeychainHelper::save("throwaway-1", account).isOk());
    EXPECT_TRUE(KeychainHelper::save("throwaway-2", account).isOk());
    auto items = currentItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, "throwaway-2");
    // Searching by account alone shows that no second item under another schema was left behind.
    EXPECT_EQ(keyring::searchWithTool({{"account", account}}).size(), 1u);
    EXPECT_EQ(KeychainHelper::read(account).value, "throwaway-2");
}

TEST_F(KeyringKeychainHelper, EmptyTextIsAStoredValue) {
    ASSERT_TRUE(KeychainHelper::save("", account).isOk());
    auto result = KeychainHelper::read(account);
    EXPECT_EQ(result.value, "");
    EXPECT_EQ(result.failure, std::nullopt);
    EXPECT_EQ(currentItems().size(), 1u);
}

TEST_F(KeyringKeychainHelper, NeverSavedAccountIsMissingQuietly) {
    log::Capture capture;
    auto result = KeychainHelper::read(account);
    EXPECT_EQ(result.value, std::nullopt);
    EXPECT_EQ(result.failure, std::nullopt);
    EXPECT_EQ(KeychainHelper::lastReadFailure(), std::nullopt);
    EXPECT_TRUE(capture.texts("com.quenbrook.tirko.Keyring").empty());
}

TEST_F(KeyringKeychainHelper, LockedKeyringIsReportedAndNothingIsOverwritten) {
    ASSERT_TRUE(KeychainHelper::save("throwaway-locked", account).isOk());
    keyring::lockDefaultCollection();
    log::Capture capture;

    auto result = KeychainHelper::read(account);
    EXPECT_EQ(result.value, std::nullopt);
    EXPECT_EQ(result.failure, Failure::locked());
    EXPECT_EQ(KeychainHelper::lastReadFailure(), Failure::locked());
    // While the keyring is locked, save fails instead of writing a new item. Both failures are
    // logged by account and never with the secret.
    EXPECT_FALSE(KeychainHelper::save("throwaway-other", account).isOk());
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.Keyring"),
              (std::vector<std::string>{"Could not read " + account + " from the keyring: the keyring is locked",
                                        "Could not replace " + account + " in the keyring: the keyring is locked"}));
    EXPECT_FALSE(capture.contains("throwaway"));

    // After unlocking, the first value is still there unchanged, and a successful read clears
    // lastReadFailure.
    keyring::unlockDefaultCollection();
    EXPECT_EQ(KeychainHelper::read(account).value, "throwaway-locked");
    EXPECT_EQ(KeychainHelper::lastReadFailure(), std::nullopt);
}

TEST_F(KeyringKeychainHelper, LegacyItemMovesIntoTheCurrentStore) {
    // Written by another client, the way an older item would sit in the keyring.
    ASSERT_TRUE(keyring::storeWithTool(
        {{"xdg:schema", "com.quenbrook.tirko.Legacy"}, {"service", "com.quenbrook.tirko"}, {"account", account}},
        "throwaway-legacy"));
    ASSERT_EQ(legacyItems().size(), 1u);
    ASSERT_TRUE(currentItems().empty());

    // One read returns the legacy secret and also moves it: the legacy item is gone and exactly
    // one current item holds the value.
    auto result = KeychainHelper::read(account);
    EXPECT_EQ(result.value, "throwaway-legacy");
    EXPECT_EQ(result.failure, std::nullopt);
    EXPECT_TRUE(legacyItems().empty());
    auto moved = currentItems();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].secret, "throwaway-legacy");
    EXPECT_EQ(keyring::searchWithTool({{"account", account}}).size(), 1u);

    // The next read finds it in the current store.
    EXPECT_EQ(KeychainHelper::read(account).value, "throwaway-legacy");
}

TEST_F(KeyringKeychainHelper, DataThatIsNotTextIsAFailure) {
    // Raw bytes are written through the store directly, bypassing save, so that read meets data
    // that is not text.
    ASSERT_EQ(KeychainHelper::store()->add(KeychainHelper::baseQuery(account), "\xff\xfe"), SecretStatus::ok());
    auto result = KeychainHelper::read(account);
    EXPECT_EQ(result.value, std::nullopt);
    EXPECT_EQ(result.failure, Failure::other(0));
}

TEST_F(KeyringKeychainHelper, DeleteSecretsRemovesTheProfilesItems) {
    const std::string idText = id.text();
    const UUID otherId = UUID::random();
    for (const char* prefix : {"pwd-", "totp-", "wgconf-", "cert-", "certpw-"}) {
        // Each prefix is saved for two profiles, so the test can show that deletion touches only
        // the one it is given.
        ASSERT_TRUE(KeychainHelper::save("throwaway", prefix + idText).isOk());
        ASSERT_TRUE(KeychainHelper::save("throwaway", prefix + otherId.text()).isOk());
    }
    // Removes the five prefixed items of id; the other profile's items must still read back
    // afterwards.
    KeychainHelper::deleteSecrets(id);
    EXPECT_TRUE(keyring::searchWithTool({{"xdg:schema", "com.quenbrook.tirko"}, {"account", account}}).empty());
    for (const char* prefix : {"pwd-", "totp-", "wgconf-", "cert-", "certpw-"}) {
        EXPECT_EQ(KeychainHelper::read(prefix + idText).value, std::nullopt) << prefix;
        EXPECT_EQ(KeychainHelper::read(prefix + otherId.text()).value, "throwaway") << prefix;
    }
    KeychainHelper::deleteSecrets(id);  // nothing left: nothing happens
}

}  // namespace
}  // namespace tirko
