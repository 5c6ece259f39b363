#include "manager_fixture.hpp"

#include "kit/core/keyring_session.hpp"
#include "platform/secrets/libsecret_store.hpp"

namespace tirko::testing {
namespace {

// The manager's profile storage against the session's gnome-keyring.
class KeyringManagerStorage : public keyring::SessionTest {
protected:
    void SetUp() override {
        keyring::SessionTest::SetUp();
        ensureQtApp();
    }
    void TearDown() override {
        manager_.reset();
        drainEvents();
        if (!keyring::unavailableReason()) {  // never outside the private session
            KeychainHelper::setStore(std::make_shared<LibsecretStore>());
            KeychainHelper::deleteSecrets(profile.id);
            KeychainHelper::setStore(nullptr);
        }
        keyring::SessionTest::TearDown();
    }

    // A new manager over the same settings, its secrets in the keyring.
    RecordingManager& start() {
        manager_.reset();
        auto env = world.environment();
        env.secrets = std::make_shared<LibsecretStore>();
        manager_ = std::make_unique<RecordingManager>(env);
        drainEvents();
        return *manager_;
    }

    VPNProfile withSecrets() const {
        auto p = sslProfile(UUID::random(), "keyring");
        auto& ssl = *p.config.sslVPN();
        ssl.password = "throwaway-password";
        ssl.totpSecret = "JBSWY3DPEHPK3PXP";
        ssl.clientCertP12 = "MIIthrowaway";
        ssl.clientCertPassword = "throwaway-cert";
        return p;
    }

    ManagerWorld world;
    VPNProfile profile = withSecrets();
    std::unique_ptr<RecordingManager> manager_;
};

TEST_F(KeyringManagerStorage, SecretsSurviveIntoANewManager) {
    start().addProfiles({profile});
    auto& again = start();
    ASSERT_EQ(again.profiles().size(), 1u);
    EXPECT_EQ(again.profiles()[0], profile);
    EXPECT_TRUE(again.keychainLoadFailures().empty());
}

TEST_F(KeyringManagerStorage, LockedKeyringMarksTheProfileUntilTheScreenIsUnlocked) {
    start().addProfiles({profile});
    keyring::lockDefaultCollection();

    auto& locked = start();
    EXPECT_EQ(locked.keychainLoadFailures(), std::set<UUID>{profile.id});
    EXPECT_EQ(locked.keychainReadFailure(), KeychainHelper::ReadFailure::locked());
    EXPECT_TRUE(locked.keychainUnlockWatchRunning());
    EXPECT_EQ(locked.profiles()[0].config.sslVPN()->password, "");
    // Saving while marked leaves the stored secrets alone.
    locked.addProfile();

    keyring::unlockDefaultCollection();
    emit world.sessionEvents.sessionUnlocked();
    drainEvents();
    EXPECT_TRUE(locked.keychainLoadFailures().empty());
    EXPECT_FALSE(locked.keychainUnlockWatchRunning());
    EXPECT_EQ(locked.profiles()[0], profile);
    KeychainHelper::deleteSecrets(locked.profiles()[1].id);
}

TEST_F(KeyringManagerStorage, APasswordTheLockedKeyringRefusesIsTheProfilesErrorAndKeptUntilItOpens) {
    start().addProfiles({profile});
    auto& m = start();
    keyring::lockDefaultCollection();

    VPNProfile edited = m.profiles()[0];
    edited.config.sslVPN()->password = "throwaway-typed";
    m.updateProfile(edited);
    ASSERT_TRUE(m.errors().contains(profile.id));
    EXPECT_EQ(m.errors().at(profile.id),
              "The keyring is locked and did not save this profile's password. tirko keeps it until you quit and saves "
              "it once the keyring unlocks.");
    EXPECT_EQ(m.profiles()[0], edited) << "kept for the session";

    // Unlocked, it is written with no other change to save: a quit right after loses nothing.
    keyring::unlockDefaultCollection();
    emit world.sessionEvents.sessionUnlocked();
    drainEvents();
    EXPECT_FALSE(m.errors().contains(profile.id));
    EXPECT_EQ(start().profiles()[0], edited);
}

}  // namespace
}  // namespace tirko::testing
