/*
 * Checks LibsecretStore against a real Secret Service keyring: an item's add, find, update and
 * remove, byte-exact round trips of secret data, keys with and without an access group kept apart,
 * answers while the default collection is locked, and answers when no session bus can be reached.
 * The keyring tests share a fixture that gives each test its own account name, because items of
 * earlier tests stay in the session's keyring. The tests cross-check the store's answers with
 * keyring::searchWithTool, an outside client that searches by attributes.
 */
#include "platform/secrets/libsecret_store.hpp"

#include "kit/core/keyring_session.hpp"
#include "support/uuid.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tirko {
namespace {

namespace keyring = testing::keyring;

using Kind = SecretStatus::Kind;

class KeyringLibsecretStore : public keyring::SessionTest {
protected:
    // A fresh account per test: items of earlier tests stay in the session's keyring.
    const std::string account = "test-" + UUID::random().text();
    // current carries an access group and legacy has none; the tests expect the two to be separate
    // items under different schemas.
    const SecretItemKey current{"com.quenbrook.tirko", account, "W7KX2RN5QT.com.quenbrook.tirko.shared"};
    const SecretItemKey legacy{"com.quenbrook.tirko", account, std::nullopt};
    LibsecretStore store;

    // Searches by account alone, so it counts this test's items under any schema or access group.
    std::vector<keyring::ToolItem> itemsOfAccount() { return keyring::searchWithTool({{"account", account}}); }
};

TEST_F(KeyringLibsecretStore, LifeOfAnItem) {
    // Before any add, find, update and remove all answer notFound, so update never creates a
    // missing item.
    EXPECT_EQ(store.find(current).status, SecretStatus::notFound());
    EXPECT_EQ(store.update(current, "x"), SecretStatus::notFound());
    EXPECT_EQ(store.remove(current), SecretStatus::notFound());
    EXPECT_TRUE(itemsOfAccount().empty());

    // ASSERT stops the test here, because every later check depends on this item existing.
    ASSERT_EQ(store.add(current, "one"), SecretStatus::ok());
    EXPECT_EQ(store.find(current).data, "one");
    EXPECT_EQ(store.update(current, "two"), SecretStatus::ok());
    auto found = store.find(current);
    EXPECT_EQ(found.status, SecretStatus::ok());
    EXPECT_EQ(found.data, "two");

    // What another Secret Service client sees: one item of the schema with the three attributes.
    auto items = keyring::searchWithTool({{"xdg:schema", "com.quenbrook.tirko"},
                                          {"service", "com.quenbrook.tirko"},
                                          {"account", account},
                                          {"access-group", "W7KX2RN5QT.com.quenbrook.tirko.shared"}});
    // Checked before items[0] is read.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, "two");
    EXPECT_EQ(items[0].schema, "com.quenbrook.tirko");
    // The account-only search also finds exactly one item, so nothing was left under another
    // schema.
    EXPECT_EQ(itemsOfAccount().size(), 1u);

    // Adding over an existing item replaces it rather than making a second one.
    EXPECT_EQ(store.add(current, "three"), SecretStatus::ok());
    // The account-only count stays at one after the second add.
    EXPECT_EQ(itemsOfAccount().size(), 1u);
    EXPECT_EQ(store.find(current).data, "three");

    EXPECT_EQ(store.remove(current), SecretStatus::ok());
    EXPECT_EQ(store.find(current).status, SecretStatus::notFound());
    // Remove leaves nothing behind under any schema.
    EXPECT_TRUE(itemsOfAccount().empty());
}

TEST_F(KeyringLibsecretStore, DataComeBackByteForByte) {
    // The cases are an empty string, three bytes holding a NUL and 0xff, 5000 bytes, and multibyte
    // UTF-8. Each add goes over the previous item, so this test also relies on add replacing an
    // existing item.
    for (std::string data : {std::string(), std::string("\0\xff\n", 3), std::string(5000, 'a'), std::string("é ✓")}) {
        ASSERT_EQ(store.add(current, data), SecretStatus::ok());
        auto found = store.find(current);
        EXPECT_EQ(found.status, SecretStatus::ok());
        // The size is printed because the data itself may not print readably.
        EXPECT_EQ(found.data, data) << data.size() << " bytes";
    }
}

TEST_F(KeyringLibsecretStore, CurrentAndLegacyPlacesStayApart) {
    ASSERT_EQ(store.add(legacy, "old"), SecretStatus::ok());
    // A legacy item does not answer for the current key, either to find or to update.
    EXPECT_EQ(store.find(current).status, SecretStatus::notFound());
    EXPECT_EQ(store.update(current, "x"), SecretStatus::notFound());
    ASSERT_EQ(store.add(current, "new"), SecretStatus::ok());
    EXPECT_EQ(store.find(legacy).data, "old");
    EXPECT_EQ(store.find(current).data, "new");

    // The legacy item is stored under the schema with the ".Legacy" suffix.
    auto legacyItems = keyring::searchWithTool(
        {{"xdg:schema", "com.quenbrook.tirko.Legacy"}, {"service", "com.quenbrook.tirko"}, {"account", account}});
    ASSERT_EQ(legacyItems.size(), 1u);
    EXPECT_EQ(legacyItems[0].secret, "old");
    // The legacy item has no access group.
    EXPECT_TRUE(keyring::searchWithTool({{"xdg:schema", "com.quenbrook.tirko.Legacy"},
                                         {"account", account},
                                         {"access-group", "W7KX2RN5QT.com.quenbrook.tirko.shared"}})
                    .empty());

    // Removing the legacy item leaves the current one in place.
    EXPECT_EQ(store.remove(legacy), SecretStatus::ok());
    EXPECT_EQ(store.find(current).data, "new");
    EXPECT_EQ(store.find(legacy).status, SecretStatus::notFound());
}

TEST_F(KeyringLibsecretStore, LockedCollectionAnswersLockedAndKeepsItsItems) {
    ASSERT_EQ(store.add(current, "kept"), SecretStatus::ok());
    // Same service and access group, but an account that never gets an item.
    const SecretItemKey absent{current.service, account + "-absent", current.accessGroup};
    // From here until the unlock, lookups of existing items report locked rather than notFound.
    keyring::lockDefaultCollection();

    EXPECT_EQ(store.find(current).status, SecretStatus::locked());
    EXPECT_EQ(store.update(current, "changed"), SecretStatus::locked());
    EXPECT_EQ(store.remove(current), SecretStatus::locked());
    // Adding a new item is refused while locked; nothing is created.
    EXPECT_EQ(store.add(absent, "new"), SecretStatus::locked());
    // An account without any item is still reported missing.
    EXPECT_EQ(store.find(absent).status, SecretStatus::notFound());

    // Unlocking shows that none of the locked calls changed the item.
    keyring::unlockDefaultCollection();
    EXPECT_EQ(store.find(current).data, "kept");
    EXPECT_EQ(store.find(absent).status, SecretStatus::notFound());
}

// Without a reachable Secret Service every call answers "other"; nothing is kept anywhere else.
// Runs in a fresh process (a death-test child) so no earlier connection is reused.
TEST(LibsecretStore, NoSecretServiceAnswersOther) {
    // With the threadsafe style, the child re-runs the test binary for this test alone, so the
    // child starts without a bus connection from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        // Points the session bus at a socket path that does not exist.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tirko-test-bus", 1);
        unsetenv("DISPLAY");
        LibsecretStore store;
        const SecretItemKey key{"com.quenbrook.tirko", "test-unreachable", std::nullopt};
        // The && chain stops at the first call whose answer is not `other`.
        bool allOther = store.find(key).status.kind() == Kind::other &&
                        store.update(key, "x").kind() == Kind::other && store.add(key, "x").kind() == Kind::other &&
                        store.remove(key).kind() == Kind::other;
        // _Exit ends the child at once, without destructors or atexit handlers, so the exit code
        // carries only this result.
        std::_Exit(allOther ? 0 : 1);
    };
    // The empty pattern accepts any standard error output from the child.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tirko
