#include "manager_fixture.hpp"

#include "kit/core/keyring_session.hpp"
#include "platform/secrets/libsecret_store.hpp"

#include <chrono>
#include <functional>
#include <thread>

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

    // Runs the main thread's events (and the manager's timed retries, on the world's clock) until
    // `done` holds or `limit` has passed in real time; whether it holds.
    bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            drainEvents();
            world.clock.advance(std::chrono::seconds(3));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // How long the manager's start (or a call) kept the main thread.
    template <class Call>
    std::chrono::steady_clock::duration timed(Call&& call) {
        const auto began = std::chrono::steady_clock::now();
        std::forward<Call>(call)();
        return std::chrono::steady_clock::now() - began;
    }

    ManagerWorld world;
    VPNProfile profile = withSecrets();
    std::unique_ptr<RecordingManager> manager_;
};

// Each call to a keyring whose daemon is stopped waits 25 s for D-Bus to give up; a start or a save
// that made one on the main thread would keep it that long. The bound below is far above what the
// manager takes and well under one such wait.
constexpr auto kMainThreadBound = std::chrono::seconds(10);
const std::string kNotSavedYet =
    "The keyring is not answering, so this profile's password is not saved yet. tirko keeps it until you quit "
    "and saves it as soon as the keyring answers.";

// A start while the keyring answers nothing: the profiles are there at once, a password typed
// meanwhile shows as not saved yet, and once the keyring answers the stored secrets arrive and the
// typed password is stored.
TEST_F(KeyringManagerStorage, AStartWhileTheKeyringIsStoppedDoesNotWaitForIt) {
    start().addProfiles({profile});
    world.runSecretWork = VPNManager::defaultRunSecretWork;
    keyring::StoppedService stopped;
    ASSERT_TRUE(stopped.stopped());

    RecordingManager* m = nullptr;
    VPNProfile edited;
    const auto took = timed([&] {
        m = &start();
        edited = m->profiles().at(0);
        edited.config.sslVPN()->password = "throwaway-typed";
        m->updateProfile(edited);
    });
    EXPECT_LT(took, kMainThreadBound);
    EXPECT_TRUE(m->keychainLoadFailures().empty()) << "no answer yet, so no failure either";
    EXPECT_EQ(ssl(m->profiles()[0]).totpSecret, "") << "not read yet";
    world.clock.advance(std::chrono::seconds(1));
    drainEvents();
    ASSERT_TRUE(m->errors().contains(profile.id));
    EXPECT_EQ(m->errors().at(profile.id), kNotSavedYet);

    stopped.resume();
    VPNProfile expected = profile;
    expected.config.sslVPN()->password = "throwaway-typed";
    EXPECT_TRUE(waitUntil([&] { return m->profiles()[0] == expected && !m->errors().contains(profile.id); },
                          std::chrono::seconds(150)))
        << (m->errors().contains(profile.id) ? m->errors().at(profile.id) : "no error");
    EXPECT_TRUE(m->keychainLoadFailures().empty());
    world.runSecretWork = [](std::function<void()> work) { work(); };
    EXPECT_EQ(start().profiles()[0], expected) << "stored";
}

// The save that froze the whole application: one changed password of a loaded profile, with the
// keyring stopped since the start.
TEST_F(KeyringManagerStorage, ASaveWhileTheKeyringIsStoppedDoesNotWaitForIt) {
    start().addProfiles({profile});
    world.runSecretWork = VPNManager::defaultRunSecretWork;
    auto& m = start();
    ASSERT_TRUE(waitUntil([&] { return m.profiles()[0] == profile; }, std::chrono::seconds(30)));
    keyring::StoppedService stopped;
    ASSERT_TRUE(stopped.stopped());

    VPNProfile edited = m.profiles()[0];
    edited.config.sslVPN()->password = "throwaway-typed";
    const auto took = timed([&] {
        spawn([&m, edited]() -> QCoro::Task<> { co_await m.saveAndApply(edited); });
        drainEvents();
    });
    EXPECT_LT(took, kMainThreadBound);
    world.clock.advance(std::chrono::seconds(1));
    drainEvents();
    ASSERT_TRUE(m.errors().contains(profile.id));
    EXPECT_EQ(m.errors().at(profile.id), kNotSavedYet);
    EXPECT_EQ(m.profiles()[0], edited) << "kept";

    stopped.resume();
    EXPECT_TRUE(waitUntil([&] { return !m.errors().contains(profile.id); }, std::chrono::seconds(150)))
        << m.errors().at(profile.id);
    world.runSecretWork = [](std::function<void()> work) { work(); };
    EXPECT_EQ(start().profiles()[0], edited) << "stored";
}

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
