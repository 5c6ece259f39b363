#include "manager_fixture.hpp"

#include "manager/profile_secrets.hpp"
#include "model/tunnel_export.hpp"

#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;

const char* const secretPrefixes[] = {"pwd-", "totp-", "cert-", "certpw-"};

SecretItemKey item(std::string_view prefix, const UUID& id) {
    return KeychainHelper::baseQuery(std::string(prefix) + id.text());
}

// Stores the four SSL-family secrets of a profile as "<prefix>value".
void putSSLSecrets(FakeSecretStore& store, const UUID& id) {
    for (auto prefix : secretPrefixes) store.put(item(prefix, id), std::string(prefix) + "value");
}

// The writes (update or add) the store saw for the profile's items.
std::vector<std::string> writesFor(const FakeSecretStore& store, const UUID& id) {
    std::vector<std::string> writes;
    for (const auto& call : store.calls()) {
        if ((call.starts_with("update ") || call.starts_with("add ")) && call.ends_with(id.text())) writes.push_back(call);
    }
    return writes;
}

int readsOf(const FakeSecretStore& store, std::string_view account) {
    const auto calls = store.calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), "find " + std::string(account)));
}

class ProfileStorageTest : public ManagerTest {};

TEST_F(ProfileStorageTest, NothingStoredReadsNoSecretAndStartsNoWatch) {
    auto& m = make();
    EXPECT_TRUE(m.profiles().empty());
    EXPECT_TRUE(world.secrets->calls().empty());
    EXPECT_FALSE(m.keychainUnlockWatchRunning());
    EXPECT_EQ(world.clock.sleepers(), 0u);
    EXPECT_TRUE(managerLines().empty());
}

TEST_F(ProfileStorageTest, LoadFillsEachProfilesSecretsAndMissingItemsReadEmpty) {
    const auto wg = wireguardProfile(idB, WireGuardConfig{"", "10.0.0.0/8", false});
    putSSLSecrets(*world.secrets, idA);
    world.secrets->put(item("wgconf-", idB), "[Interface]");
    auto& m = make({sslProfile(idA, "a"), wg, sslProfile(idC, "no items")});

    ASSERT_EQ(m.profiles().size(), 3u);
    const auto& a = ssl(m.profiles()[0]);
    EXPECT_EQ(a.password, "pwd-value");
    EXPECT_EQ(a.totpSecret, "totp-value");
    EXPECT_EQ(a.clientCertP12, "cert-value");
    EXPECT_EQ(a.clientCertPassword, "certpw-value");
    EXPECT_EQ(m.profiles()[1].config.wireguard()->confText, "[Interface]");
    EXPECT_EQ(m.profiles()[2], sslProfile(idC, "no items"));
    EXPECT_TRUE(m.keychainLoadFailures().empty());
    EXPECT_FALSE(m.keychainUnlockWatchRunning());
    // Nothing needed normalising, so nothing was written back.
    EXPECT_TRUE(writesFor(*world.secrets, idA).empty());
}

TEST_F(ProfileStorageTest, SecretsUnreadableAtStartupAreMarkedAndNeverOverwritten) {
    // The third needs its pasted address normalised, which saves the list at once.
    auto pasted = sslProfile(idC, "c");
    pasted.config.sslVPN()->host = "https://vpn.example.com:8443/staff";
    for (const auto& id : {idA, idB, idC}) putSSLSecrets(*world.secrets, id);
    world.secrets->setLocked(true);
    auto& m = make({sslProfile(idA, "a"), sslProfile(idB, "b"), pasted});

    EXPECT_EQ(m.keychainLoadFailures(), (std::set<UUID>{idA, idB, idC}));
    EXPECT_EQ(m.keychainReadFailure(), KeychainHelper::ReadFailure::locked());
    EXPECT_EQ(managerLines(), std::vector<std::string>{"Could not read the secrets of 3 profile(s) from the keyring at start-up: the keyring is locked"});
    EXPECT_TRUE(m.keychainUnlockWatchRunning());
    auto stored = storedList(world.settings());
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(ssl(stored[2]).host, "vpn.example.com");
    EXPECT_EQ(ssl(stored[2]).port, 8443);

    // Readable again, but not read yet: editing a fourth profile writes only the fourth's items.
    world.secrets->setLocked(false);
    world.secrets->clearCalls();
    auto fourth = m.addProfile();
    fourth.config.sslVPN()->password = "typed";
    m.updateProfile(fourth);
    for (const auto& id : {idA, idB, idC}) {
        EXPECT_EQ(writesFor(*world.secrets, id), std::vector<std::string>{}) << id.text();
        for (auto prefix : secretPrefixes) EXPECT_EQ(world.secrets->item(item(prefix, id)), std::string(prefix) + "value");
    }
    EXPECT_EQ(world.secrets->item(item("pwd-", fourth.id)), "typed");
    EXPECT_EQ(m.keychainLoadFailures().size(), 3u);
}

TEST_F(ProfileStorageTest, RetryRecoversWhatItCanAndStopsOnceNothingIsLeft) {
    for (const auto& id : {idA, idB, idC}) putSSLSecrets(*world.secrets, id);
    world.secrets->setLocked(true);
    auto& m = make({sslProfile(idA, "a"), sslProfile(idB, "b"), sslProfile(idC, "c")});
    logs.clear();

    // Two of them hold data that is no text, so only the first can be read.
    world.secrets->setLocked(false);
    world.secrets->put(item("pwd-", idB), "\xff\xfe");
    world.secrets->put(item("pwd-", idC), "\xc3");
    EXPECT_FALSE(m.retryKeychain());
    EXPECT_EQ(managerLines(), std::vector<std::string>{"keyring: recovered secrets for 1 profile(s), 2 still unreadable"});
    EXPECT_EQ(m.keychainLoadFailures(), (std::set<UUID>{idB, idC}));
    EXPECT_EQ(ssl(m.profiles()[0]).password, "pwd-value");
    EXPECT_EQ(m.keychainReadFailure(), KeychainHelper::ReadFailure::other(0));
    EXPECT_TRUE(m.keychainUnlockWatchRunning());

    // A retry that recovers nothing says nothing.
    logs.clear();
    EXPECT_FALSE(m.retryKeychain());
    EXPECT_TRUE(managerLines().empty());

    world.secrets->put(item("pwd-", idB), "b");
    world.secrets->put(item("pwd-", idC), "c");
    EXPECT_TRUE(m.retryKeychain());
    EXPECT_EQ(managerLines(), std::vector<std::string>{"keyring: recovered secrets for 2 profile(s), 0 still unreadable"});
    EXPECT_TRUE(m.keychainLoadFailures().empty());
    EXPECT_EQ(m.keychainReadFailure(), std::nullopt);
    EXPECT_FALSE(m.keychainUnlockWatchRunning());
    EXPECT_EQ(ssl(m.profiles()[2]).password, "c");
}

TEST_F(ProfileStorageTest, TimedRetriesComeEvery3SecondsForTwoMinutesThenEvery10) {
    world.secrets->setLocked(true);
    auto& m = make({sslProfile(idA, "a")});
    const std::string account = "pwd-" + idA.text();
    world.secrets->clearCalls();

    std::vector<int> attempts;
    for (int second = 1; second <= 150; ++second) {
        world.clock.advance(1s);
        if (readsOf(*world.secrets, account) > 0) attempts.push_back(second);
        world.secrets->clearCalls();
    }
    std::vector<int> expected;
    for (int t = 3; t <= 120; t += 3) expected.push_back(t);
    for (int t : {130, 140, 150}) expected.push_back(t);
    EXPECT_EQ(attempts, expected);

    // The attempt at 160 s finds the store open and ends the watch.
    world.secrets->setLocked(false);
    world.clock.advance(10s);
    EXPECT_TRUE(m.keychainLoadFailures().empty());
    EXPECT_FALSE(m.keychainUnlockWatchRunning());
    world.secrets->clearCalls();
    world.clock.advance(60s);
    EXPECT_TRUE(world.secrets->calls().empty());
    EXPECT_EQ(world.clock.sleepers(), 0u);
}

TEST_F(ProfileStorageTest, ScreenUnlockRetriesOnlyWhileWatching) {
    world.secrets->setLocked(true);
    auto& m = make({sslProfile(idA, "a")});
    const std::string account = "pwd-" + idA.text();

    // Starting the watch again adds no second observer.
    m.startKeychainUnlockWatch();
    world.secrets->clearCalls();
    emit world.sessionEvents.sessionUnlocked();
    drainEvents();
    EXPECT_EQ(readsOf(*world.secrets, account), 1);

    world.secrets->setLocked(false);
    emit world.sessionEvents.sessionUnlocked();
    drainEvents();
    EXPECT_TRUE(m.keychainLoadFailures().empty());
    EXPECT_FALSE(m.keychainUnlockWatchRunning());

    world.secrets->clearCalls();
    emit world.sessionEvents.sessionUnlocked();
    drainEvents();
    m.stopKeychainUnlockWatch();  // while idle: nothing to do
    EXPECT_TRUE(world.secrets->calls().empty());
}

TEST_F(ProfileStorageTest, DeferredAutoconnectsRunOnRecoveryOnlyWithAutoreconnectOn) {
    for (bool autoreconnect : {false, true}) {
        SCOPED_TRACE(autoreconnect);
        world.settings().set(VPNManager::autoreconnectKey, autoreconnect);
        world.secrets->setLocked(true);
        auto& m = make({sslProfile(idA, "a"), sslProfile(idB, "b")});
        m.deferAutoconnect(idB);
        m.deferAutoconnect(idC);  // not among the recovered: stays
        world.secrets->setLocked(false);
        logs.clear();

        EXPECT_TRUE(m.retryKeychain());
        EXPECT_EQ(m.deferredAutoconnect(), std::set<UUID>{idC});
        std::vector<std::string> lines = {"keyring: recovered secrets for 2 profile(s), 0 still unreadable"};
        if (autoreconnect) lines.push_back("autoconnect: keyring readable, restoring 1 deferred profile(s)");
        EXPECT_EQ(managerLines(), lines);
        EXPECT_EQ(m.restored, autoreconnect ? std::vector<UUID>{idB} : std::vector<UUID>{});
    }
}

// Every write may wait long on a keyring that stopped answering: a save writes the secrets that
// changed and nothing else, whatever else the list holds.
TEST_F(ProfileStorageTest, ASaveWritesOnlyTheSecretsThatChanged) {
    for (const auto& id : {idA, idB, idC}) putSSLSecrets(*world.secrets, id);
    world.secrets->put(item("wgconf-", idD), "[Interface]");
    auto& m = make({sslProfile(idA, "a"), sslProfile(idB, "b"), sslProfile(idC, "c"),
                    wireguardProfile(idD, WireGuardConfig{"", "", false})});
    const struct {
        const char* name;
        size_t index;
        std::function<void(VPNProfile&)> edit;
        std::vector<std::string> writes;  // of every profile
    } cases[] = {
        {"one password", 1, [](VPNProfile& p) { p.config.sslVPN()->password = "typed"; }, {"update pwd-" + idB.text()}},
        {"a name only", 0, [](VPNProfile& p) { p.name = "renamed"; }, {}},
        {"the TOTP secret and the certificate password", 2,
         [](VPNProfile& p) {
             p.config.sslVPN()->totpSecret = "JBSWY3DP";
             p.config.sslVPN()->clientCertPassword = "";
         },
         {"update totp-" + idC.text(), "update certpw-" + idC.text()}},
        {"the WireGuard configuration", 3, [](VPNProfile& p) { p.config.wireguard()->confText = "[Peer]"; },
         {"update wgconf-" + idD.text()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.secrets->clearCalls();
        VPNProfile edited = m.profiles()[c.index];
        c.edit(edited);
        m.updateProfile(edited);
        std::vector<std::string> writes;
        for (const auto& id : {idA, idB, idC, idD}) {
            for (auto& write : writesFor(*world.secrets, id)) writes.push_back(write);
        }
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(m.profiles()[c.index], edited);
    }
    EXPECT_EQ(world.secrets->item(item("certpw-", idC)), "") << "a secret cleared is stored empty";
}

// The secrets are read off the main thread: until the store answers, the profiles are there with
// empty secrets, a launch autoconnect waits, and what the user types meanwhile is what counts.
TEST_F(ProfileStorageTest, SecretsArriveAfterStartAndWhatWasTypedMeanwhileStands) {
    putSSLSecrets(*world.secrets, idA);
    putSSLSecrets(*world.secrets, idB);
    world.settings().set(VPNManager::autoreconnectKey, true);
    world.settings().set(VPNManager::lastConnectedIDsKey, std::vector<std::string>{idA.text()});
    std::vector<std::function<void()>> held;
    world.runSecretWork = [&](std::function<void()> work) { held.push_back(std::move(work)); };
    auto& m = make({sslProfile(idA, "a"), sslProfile(idB, "b")});
    m.launchAutoconnect();
    EXPECT_EQ(m.restored, std::vector<UUID>{}) << "its password is not known yet";
    EXPECT_EQ(m.deferredAutoconnect(), std::set<UUID>{idA});
    EXPECT_EQ(ssl(m.profiles()[0]).password, "");
    EXPECT_TRUE(m.keychainLoadFailures().empty());

    VPNProfile typed = m.profiles()[1];
    typed.config.sslVPN()->password = "typed";
    m.updateProfile(typed);
    world.clock.advance(1s);
    drainEvents();
    ASSERT_TRUE(m.errors().contains(idB));
    EXPECT_EQ(m.errors().at(idB), "The keyring is not answering, so this profile's password is not saved yet. tirko "
                                  "keeps it until you quit and saves it as soon as the keyring answers.");

    // The store answers, in order: the reads, then the write.
    world.runSecretWork = [](std::function<void()> work) { work(); };
    for (auto& work : held) work();
    drainEvents();
    EXPECT_EQ(ssl(m.profiles()[0]).password, "pwd-value");
    EXPECT_EQ(m.restored, std::vector<UUID>{idA});
    EXPECT_EQ(ssl(m.profiles()[1]).password, "typed");
    EXPECT_EQ(ssl(m.profiles()[1]).totpSecret, "totp-value");
    EXPECT_EQ(world.secrets->item(item("pwd-", idB)), "typed");
    EXPECT_FALSE(m.errors().contains(idB));
    EXPECT_FALSE(m.keychainUnlockWatchRunning());
}

TEST_F(ProfileStorageTest, ChangingToWireGuardWritesOnlyTheConfigurationItem) {
    putSSLSecrets(*world.secrets, idA);
    auto& m = make({sslProfile(idA, "a")});
    world.secrets->clearCalls();

    auto changed = m.profiles()[0];
    changed.provider = ProviderType::wireguard;
    changed.config = WireGuardConfig{"[Interface]", "", false};
    m.updateProfile(changed);

    EXPECT_EQ(writesFor(*world.secrets, idA),
              (std::vector<std::string>{"update wgconf-" + idA.text(), "add wgconf-" + idA.text()}));
    EXPECT_EQ(world.secrets->item(item("wgconf-", idA)), "[Interface]");
    for (auto prefix : secretPrefixes) EXPECT_EQ(world.secrets->item(item(prefix, idA)), std::string(prefix) + "value");
}

// --- stored values that could not be read are kept --------------------------------------------------

TEST_F(ProfileStorageTest, UnreadableStoredListIsKeptAsideBeforeTheFirstSave) {
    const std::vector<std::pair<const char*, SettingValue>> cases = {
        {"no JSON", bytes::fromString("{not json")},
        {"JSON of another shape", bytes::fromString(R"({"profiles": []})")},
        {"a list holding no profile", bytes::fromString("[42]")},
        {"a text instead of data", std::string("[]")},
    };
    for (const auto& [name, stored] : cases) {
        SCOPED_TRACE(name);
        world.settings().remove(VPNManager::unreadableProfilesKey);
        world.settings().set(VPNManager::profilesKey, stored);
        auto& m = make();
        logs.clear();
        EXPECT_TRUE(m.profiles().empty());
        // Loading alone keeps it where it is.
        EXPECT_EQ(world.settings().value(VPNManager::profilesKey), stored);
        EXPECT_FALSE(world.settings().contains(VPNManager::unreadableProfilesKey));

        auto added = m.addProfile();
        EXPECT_EQ(world.settings().value(VPNManager::unreadableProfilesKey), stored);
        EXPECT_EQ(managerLines(), std::vector<std::string>{"stored profile list could not be read; kept it under "
                                                           "\"tirko.profiles.v3.unreadable\" before replacing it"});
        EXPECT_EQ(storedList(world.settings()).size(), 1u);

        // Kept once: later saves leave the copy alone.
        m.deleteProfile(added.id);
        EXPECT_EQ(world.settings().value(VPNManager::unreadableProfilesKey), stored);
    }

    // An earlier copy is not replaced by a later one.
    world.settings().set(VPNManager::profilesKey, bytes::fromString("again"));
    auto& m = make();
    m.addProfile();
    EXPECT_EQ(world.settings().value(std::string(VPNManager::unreadableProfilesKey) + ".2"),
              SettingValue(bytes::fromString("again")));
}

TEST_F(ProfileStorageTest, ASettingsFileWithAStrayCommaKeepsEveryProfileAside) {
    QTemporaryDir home;
    const std::filesystem::path file = std::filesystem::path(home.path().toStdString()) / "tirko" / "settings.json";
    {
        ManagerWorld earlier(std::make_unique<JsonFileSettingsStore>(file));
        earlier.storeProfiles({sslProfile(idA, "a"), sslProfile(idB, "b")});
        earlier.settings().set(VPNManager::didAttemptSystemImportKey, true);
    }
    auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string damaged = slurp(file);
    damaged.insert(damaged.rfind('}'), ",");
    std::ofstream(file, std::ios::trunc) << damaged;

    // Starting writes at once (the first-launch import flag), over a file it could not read.
    ManagerWorld fileWorld(std::make_unique<JsonFileSettingsStore>(file));
    fileWorld.scanReport.candidates.clear();
    auto& m = fileWorld.make();
    drainEvents();
    EXPECT_TRUE(m.profiles().empty());
    EXPECT_EQ(fileWorld.settings().boolValue(VPNManager::didAttemptSystemImportKey), true);
    EXPECT_EQ(JsonFileSettingsStore(file).boolValue(VPNManager::didAttemptSystemImportKey), true);

    const auto aside = std::filesystem::path(file.string() + ".unreadable");
    EXPECT_EQ(slurp(aside), damaged);
    // With the comma taken out again, the copy holds every profile.
    std::string mended = damaged;
    mended.erase(mended.rfind(','), 1);
    std::ofstream(aside, std::ios::trunc) << mended;
    JsonFileSettingsStore copy(aside);
    const auto profiles = storedList(copy);
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0].id, idA);
    EXPECT_EQ(profiles[1].id, idB);
}

TEST_F(ProfileStorageTest, TypingThePasswordOfAMarkedProfileKeepsItsOtherStoredSecrets) {
    putSSLSecrets(*world.secrets, idA);
    world.secrets->setLocked(true);
    auto& m = make({sslProfile(idA, "a")});
    ASSERT_EQ(m.keychainLoadFailures(), std::set<UUID>{idA});
    world.secrets->setLocked(false);
    world.secrets->clearCalls();

    // Without a password it stays marked and nothing of it is written.
    auto edited = m.profiles()[0];
    edited.name = "renamed";
    m.updateProfile(edited);
    EXPECT_EQ(m.keychainLoadFailures(), std::set<UUID>{idA});
    EXPECT_TRUE(writesFor(*world.secrets, idA).empty());

    // With one, the others are read back before the mark goes; only the password changes.
    edited.config.sslVPN()->password = "typed";
    m.updateProfile(edited);
    EXPECT_TRUE(m.keychainLoadFailures().empty());
    EXPECT_EQ(world.secrets->item(item("pwd-", idA)), "typed");
    for (auto prefix : {"totp-", "cert-", "certpw-"}) {
        EXPECT_EQ(world.secrets->item(item(prefix, idA)), std::string(prefix) + "value");
    }
    const auto& inMemory = ssl(m.profiles()[0]);
    EXPECT_EQ(inMemory.password, "typed");
    EXPECT_EQ(inMemory.totpSecret, "totp-value");
    EXPECT_EQ(inMemory.clientCertP12, "cert-value");
    EXPECT_EQ(m.profiles()[0].name, "renamed");
}

TEST_F(ProfileStorageTest, PasswordTypedWhileTheStoreIsStillLockedLeavesTheOthersProtected) {
    putSSLSecrets(*world.secrets, idA);
    world.secrets->setLocked(true);
    auto& m = make({sslProfile(idA, "a")});

    auto edited = m.profiles()[0];
    edited.config.sslVPN()->password = "typed";
    m.updateProfile(edited);  // the others cannot be read back yet
    world.secrets->setLocked(false);
    world.secrets->clearCalls();
    m.updateProfile(edited);  // the store is open again: only what was typed is written

    EXPECT_EQ(writesFor(*world.secrets, idA), std::vector<std::string>{"update pwd-" + idA.text()});
    for (auto prefix : {"totp-", "cert-", "certpw-"}) {
        EXPECT_EQ(world.secrets->item(item(prefix, idA)), std::string(prefix) + "value");
    }
}

TEST_F(ProfileStorageTest, UnreadableSecondarySecretIsNeverWrittenEmpty) {
    putSSLSecrets(*world.secrets, idA);
    world.secrets->put(item("totp-", idA), "\xff");  // stored, but no text
    auto& m = make({sslProfile(idA, "a")});
    EXPECT_TRUE(m.keychainLoadFailures().empty());
    EXPECT_TRUE(m.keychainUnlockWatchRunning());
    EXPECT_EQ(ssl(m.profiles()[0]).password, "pwd-value");
    world.secrets->clearCalls();

    m.addProfile();  // saves the list; none of the profile's secrets changed
    EXPECT_EQ(writesFor(*world.secrets, idA), std::vector<std::string>{});
    EXPECT_EQ(world.secrets->item(item("totp-", idA)), "\xff");

    // A secret the user types replaces it.
    auto edited = m.profiles()[0];
    edited.config.sslVPN()->totpSecret = "JBSWY3DP";
    m.updateProfile(edited);
    EXPECT_EQ(world.secrets->item(item("totp-", idA)), "JBSWY3DP");
    // Nothing is left to read: the next retry ends the watch without touching what was typed.
    world.clock.advance(3s);
    drainEvents();
    EXPECT_FALSE(m.keychainUnlockWatchRunning());
    EXPECT_EQ(ssl(m.profiles()[0]).totpSecret, "JBSWY3DP");
}

TEST_F(ProfileStorageTest, ASecondarySecretUnreadableAtStartIsReadOnceItCanBe) {
    struct Case {
        const char* name;
        std::function<void(RecordingManager&)> meanwhile;
        std::string totpAfter;  // in memory once the watch ends
    };
    const Case cases[] = {
        {"the item reads again", [&](RecordingManager&) { world.secrets->put(item("totp-", idA), "JBSWY3DP"); },
         "JBSWY3DP"},
        {"the profile became a WireGuard one",
         [&](RecordingManager& m) {
             auto changed = m.profiles()[0];
             changed.provider = ProviderType::wireguard;
             changed.config = WireGuardConfig{"[Interface]", "", false};
             m.updateProfile(changed);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        putSSLSecrets(*world.secrets, idA);
        world.secrets->put(item("totp-", idA), "\xff");  // stored, but no text
        auto& m = make({sslProfile(idA, "a")});
        ASSERT_TRUE(m.keychainUnlockWatchRunning());
        world.clock.advance(3s);
        drainEvents();
        EXPECT_TRUE(m.keychainUnlockWatchRunning()) << "still unreadable: it keeps trying";

        c.meanwhile(m);
        world.secrets->clearCalls();
        world.clock.advance(3s);
        drainEvents();
        EXPECT_FALSE(m.keychainUnlockWatchRunning());
        if (const auto* config = m.profiles()[0].config.sslVPN()) {
            EXPECT_EQ(config->totpSecret, c.totpAfter);
            EXPECT_EQ(config->password, "pwd-value");
        }
        // Only the unread item was asked for again, and nothing was written.
        EXPECT_EQ(readsOf(*world.secrets, "pwd-" + idA.text()), 0);
        EXPECT_EQ(readsOf(*world.secrets, "totp-" + idA.text()), c.totpAfter.empty() ? 0 : 1);
        EXPECT_TRUE(writesFor(*world.secrets, idA).empty());
    }
}

TEST_F(ProfileStorageTest, SecretsLeftUnreadWhenThePasswordIsRetypedWhileLockedAreReadOnUnlock) {
    putSSLSecrets(*world.secrets, idA);
    world.secrets->setLocked(true);
    auto& m = make({sslProfile(idA, "a")});
    auto edited = m.profiles()[0];
    edited.config.sslVPN()->password = "typed";
    m.updateProfile(edited);  // the others cannot be read back yet
    EXPECT_TRUE(m.keychainLoadFailures().empty());
    EXPECT_EQ(ssl(m.profiles()[0]).totpSecret, "");
    EXPECT_TRUE(m.keychainUnlockWatchRunning());

    world.secrets->setLocked(false);
    world.secrets->clearCalls();
    emit world.sessionEvents.sessionUnlocked();
    drainEvents();
    // Every later connect (by hand, by the supervisor, on network restore) takes the profile from here.
    const auto& now = ssl(m.profiles()[0]);
    EXPECT_EQ(now.password, "typed");
    EXPECT_EQ(now.totpSecret, "totp-value");
    EXPECT_EQ(now.clientCertP12, "cert-value");
    EXPECT_EQ(now.clientCertPassword, "certpw-value");
    EXPECT_FALSE(m.keychainUnlockWatchRunning());
    // The password the locked store refused is written now; nothing else is.
    EXPECT_EQ(writesFor(*world.secrets, idA), std::vector<std::string>{"update pwd-" + idA.text()});
    EXPECT_EQ(world.secrets->item(item("pwd-", idA)), "typed");
}

// A secret the store refuses is not dropped in silence: the profile's error says so with the
// store's reason, the manager keeps what was typed for the session, and the first later save that
// gets through stores it and takes the error away. A secret that was only written again as it was
// stored is no loss, and a connection's start or success does not hide the error.
TEST_F(ProfileStorageTest, ASecretTheStoreRefusesBecomesTheProfilesErrorAndIsKeptUntilSaved) {
    using Op = FakeSecretStore::Operation;
    const std::string keepsIt = " tirko keeps it until you quit and saves it again with the next change.";
    const std::string keepsThem = " tirko keeps them until you quit and saves them again with the next change.";
    const std::string keepsItTillUnlocked = " tirko keeps it until you quit and saves it once the keyring unlocks.";
    const std::string keepsThemTillUnlocked = " tirko keeps them until you quit and saves them once the keyring unlocks.";
    const struct {
        const char* name;
        SecretStatus refusal;
        std::function<void(SSLVPNFamilyConfig&)> edit;
        std::string error;
    } cases[] = {
        {"locked", SecretStatus::locked(), [](SSLVPNFamilyConfig& c) { c.password = "typed"; },
         "The keyring is locked and did not save this profile's password." + keepsItTillUnlocked},
        {"another failure", SecretStatus::other(-5), [](SSLVPNFamilyConfig& c) { c.password = "typed"; },
         "The keyring did not save this profile's password (error -5)." + keepsIt},
        {"two secrets", SecretStatus::other(-5),
         [](SSLVPNFamilyConfig& c) {
             c.password = "typed";
             c.totpSecret = "JBSWY3DP";
         },
         "The keyring did not save this profile's password and TOTP secret (error -5)." + keepsThem},
        {"the certificate", SecretStatus::locked(),
         [](SSLVPNFamilyConfig& c) {
             c.clientCertP12 = "MIIB";
             c.clientCertPassword = "pw";
         },
         "The keyring is locked and did not save this profile's client certificate and certificate password." +
             keepsThemTillUnlocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UUID a = UUID::random();
        const UUID b = UUID::random();
        world.secrets->setFailure(Op::update, std::nullopt);
        world.secrets->setFailure(Op::add, std::nullopt);
        putSSLSecrets(*world.secrets, a);
        putSSLSecrets(*world.secrets, b);
        auto& m = make({sslProfile(a, "a"), sslProfile(b, "b")});
        world.secrets->setFailure(Op::update, c.refusal);
        world.secrets->setFailure(Op::add, c.refusal);

        VPNProfile edited = m.profiles()[0];
        c.edit(*edited.config.sslVPN());
        auto done = std::make_shared<bool>(false);
        spawn([&m, edited, done]() -> QCoro::Task<> {
            co_await m.saveAndApply(edited);
            *done = true;
        });
        drainEvents();
        ASSERT_TRUE(*done);
        ASSERT_TRUE(m.errors().contains(a));
        EXPECT_EQ(m.errors().at(a), c.error);
        EXPECT_FALSE(m.errors().contains(b)) << "its secrets were only written again";
        EXPECT_EQ(m.profiles()[0], edited) << "kept in memory";
        EXPECT_EQ(world.secrets->item(item("pwd-", a)), "pwd-value");

        m.connect(m.profiles()[0]);
        drainEvents();
        world.control.publish(a, ConnectionStatus::connected());
        drainEvents();
        ASSERT_FALSE(world.control.activations().empty());
        EXPECT_EQ(world.control.activations().back()->profile, edited);
        EXPECT_EQ(m.errors().at(a), c.error) << "a connection does not hide it";

        world.secrets->setFailure(Op::update, std::nullopt);
        world.secrets->setFailure(Op::add, std::nullopt);
        if (c.refusal.kind() == SecretStatus::Kind::locked) {
            // The keyring unlocks: what it refused is written then, with no other change to save.
            emit world.sessionEvents.sessionUnlocked();
            drainEvents();
            EXPECT_FALSE(m.keychainUnlockWatchRunning()) << "nothing left to write";
        } else {
            // The store answers again: saving anything else stores the typed secrets.
            m.updateProfile(m.profiles()[1]);
        }
        EXPECT_FALSE(m.errors().contains(a));
        for (const auto& slot : secretSlots(edited))
            EXPECT_EQ(world.secrets->item(item(slot.prefix, a)), *slot.value) << slot.prefix;
    }
}

// A keyring unlocked without a session event (its own unlock dialog, say) is noticed by the timed
// retries.
TEST_F(ProfileStorageTest, ASecretALockedStoreRefusedIsWrittenByTheTimedRetryOnceItUnlocks) {
    const UUID a = UUID::random();
    putSSLSecrets(*world.secrets, a);
    auto& m = make({sslProfile(a, "a")});
    EXPECT_FALSE(m.keychainUnlockWatchRunning());
    world.secrets->setLocked(true);
    VPNProfile edited = m.profiles()[0];
    edited.config.sslVPN()->password = "typed";
    m.updateProfile(edited);
    ASSERT_TRUE(m.errors().contains(a));
    EXPECT_TRUE(m.keychainUnlockWatchRunning());

    world.clock.advance(3s);
    EXPECT_TRUE(m.errors().contains(a)) << "still locked";
    world.secrets->setLocked(false);
    world.clock.advance(3s);
    EXPECT_EQ(world.secrets->item(item("pwd-", a)), "typed");
    EXPECT_FALSE(m.errors().contains(a));
    EXPECT_FALSE(m.keychainUnlockWatchRunning());
}

// The store may keep a caller for as long as its service takes to give up (25 s and more on a
// stopped keyring), so the manager makes none of its calls on the main thread: reads at start, in
// an export, on a timed retry and on a screen unlock, writes of a save, and a profile's delete.
// The secret work runs on a thread of its own here and is waited for, so each step is done when it
// returns; the store notes the thread of each call.
TEST_F(ProfileStorageTest, NoSecretStoreCallOfAnyKindRunsOnTheMainThread) {
    world.runSecretWork = [](std::function<void()> work) { std::thread(std::move(work)).join(); };
    const auto mainThread = std::this_thread::get_id();
    const UUID a = UUID::random();
    for (auto prefix : {"pwd-", "cert-", "certpw-"}) world.secrets->put(item(prefix, a), std::string(prefix) + "value");
    // One in the legacy place: its read moves it into the current store (a find, an add and a remove).
    world.secrets->put(KeychainHelper::legacyQuery("totp-" + a.text()), "legacy");
    world.secrets->clearCalls();
    RecordingManager* m = nullptr;
    std::string exported;

    const struct {
        const char* what;
        std::function<void()> step;
        std::vector<std::string> kinds;  // of the calls it makes
    } steps[] = {
        {"the start's read", [&] { m = &make({sslProfile(a, "a")}); }, {"find ", "find legacy ", "add ", "remove legacy "}},
        {"a save's write",
         [&] {
             VPNProfile edited = m->profiles()[0];
             edited.config.sslVPN()->password = "typed";
             m->updateProfile(edited);
             drainEvents();
         },
         {"update "}},
        {"an export's read",
         [&] {
             m->exportLinks(m->profiles(), true,
                            [&](TunnelExport::ExportedLinks links) { exported = std::move(links.links); });
             drainEvents();
         },
         {"find "}},
        {"a timed retry's read",
         [&] {
             world.secrets->setLocked(true);
             m = &make({sslProfile(a, "a")});
             world.secrets->setLocked(false);
             world.clock.advance(3s);
             drainEvents();
         },
         {"find "}},
        {"a screen unlock's read",
         [&] {
             world.secrets->setLocked(true);
             m = &make({sslProfile(a, "a")});
             world.secrets->setLocked(false);
             emit world.sessionEvents.sessionUnlocked();
             drainEvents();
         },
         {"find "}},
        {"a delete", [&] { m->deleteProfile(a); drainEvents(); }, {"remove "}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        world.secrets->clearCalls();
        s.step();
        const auto calls = world.secrets->calls();
        for (const auto& kind : s.kinds)
            EXPECT_TRUE(std::ranges::any_of(calls, [&](const std::string& c) { return c.starts_with(kind); }))
                << "no " << kind << "call";
        EXPECT_EQ(world.secrets->callsOn(mainThread), std::vector<std::string>{});
    }
    EXPECT_FALSE(exported.empty());
    EXPECT_TRUE(m->keychainLoadFailures().empty());
    EXPECT_TRUE(world.secrets->keys().empty()) << "all deleted";
}

// The application's own secret worker: off the main thread, in the order the manager posts (a
// delete behind the writes of the same profile, say).
TEST(ApplicationSecretWork, RunsOffTheMainThreadInTheOrderPosted) {
    struct Journal {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        std::vector<int> order;
        std::vector<std::thread::id> threads;
    };
    auto journal = std::make_shared<Journal>();
    VPNManager::defaultRunSecretWork([journal] {
        std::unique_lock lock(journal->mutex);
        journal->changed.wait(lock, [&] { return journal->open; });
    });
    constexpr int jobs = 20;
    for (int i = 0; i < jobs; ++i) {
        VPNManager::defaultRunSecretWork([journal, i] {
            std::lock_guard lock(journal->mutex);
            journal->order.push_back(i);
            journal->threads.push_back(std::this_thread::get_id());
            journal->changed.notify_all();
        });
    }
    std::unique_lock lock(journal->mutex);
    journal->open = true;
    journal->changed.notify_all();
    ASSERT_TRUE(journal->changed.wait_for(lock, 60s, [&] { return journal->order.size() == size_t(jobs); }));
    for (int i = 0; i < jobs; ++i) EXPECT_EQ(journal->order[i], i);
    for (const auto& thread : journal->threads) EXPECT_NE(thread, std::this_thread::get_id());
}

// A refusal of any kind while the timed retries run (the Secret Service gone since the start, so
// the stored secrets were unreadable and the watch runs): the retries write the typed password as
// soon as the keyring takes it, and the banner's text says so rather than wait for another change.
TEST_F(ProfileStorageTest, ASecretRefusedWhileTheRetriesRunSaysTheyKeepTryingAndLandsWithThem) {
    using Op = FakeSecretStore::Operation;
    const SecretStatus gone = SecretStatus::other(2);
    const UUID a = UUID::random();
    putSSLSecrets(*world.secrets, a);
    for (Op op : {Op::find, Op::update, Op::add}) world.secrets->setFailure(op, gone);
    auto& m = make({sslProfile(a, "a")});
    ASSERT_EQ(m.keychainLoadFailures(), std::set<UUID>{a});
    ASSERT_TRUE(m.keychainUnlockWatchRunning());

    VPNProfile edited = m.profiles()[0];
    edited.config.sslVPN()->password = "typed";
    m.updateProfile(edited);
    ASSERT_TRUE(m.errors().contains(a));
    EXPECT_EQ(m.errors().at(a), "The keyring did not save this profile's password (error 2). tirko keeps it until "
                                "you quit and tries again every few seconds, so it is saved once the keyring takes it.");

    world.clock.advance(3s);
    EXPECT_TRUE(m.errors().contains(a)) << "still gone";
    for (Op op : {Op::find, Op::update, Op::add}) world.secrets->setFailure(op, std::nullopt);
    world.clock.advance(3s);
    EXPECT_EQ(world.secrets->item(item("pwd-", a)), "typed") << "written by the retry, with no other change";
    EXPECT_FALSE(m.errors().contains(a));
    EXPECT_EQ(ssl(m.profiles()[0]).totpSecret, "totp-value") << "the rest read back";
    EXPECT_FALSE(m.keychainUnlockWatchRunning());

    // Without the retries running the same refusal waits for the next change, and says so.
    for (Op op : {Op::update, Op::add}) world.secrets->setFailure(op, gone);
    edited = m.profiles()[0];
    edited.config.sslVPN()->password = "typed again";
    m.updateProfile(edited);
    EXPECT_FALSE(m.keychainUnlockWatchRunning());
    ASSERT_TRUE(m.errors().contains(a));
    EXPECT_EQ(m.errors().at(a), "The keyring did not save this profile's password (error 2). tirko keeps it until "
                                "you quit and saves it again with the next change.");
}

}  // namespace
}  // namespace tirko::testing
