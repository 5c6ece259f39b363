/*
 * Checks how the manager reads and writes its Boolean settings, its last-connected profile ids and
 * its stored profiles, and how it mirrors the controller's kill-switch active and pending states.
 * Each test first sets up the fixture world's settings store or fake controller, then builds a
 * manager with make() and checks its getters against a table of cases. QSignalSpy counts the
 * change notifications. The fake controller counts its active and pending reads and its apply
 * calls, so a test can tell which calls reached it.
 */
#include "manager_fixture.hpp"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

namespace tirko::testing {
namespace {

// One row of the settings table: the values written under their keys before the manager is made,
// the fake controller's kill-switch setting, and the four getter results expected from them.
struct SettingsCase {
    const char* name;
    std::vector<std::pair<std::string_view, SettingValue>> stored;
    // Value the fake controller reports for its kill-switch setting; the expected
    // killSwitchEnabled always equals it, never anything in the settings store.
    bool killSwitchSetting;
    bool autoreconnect, onNetwork, dtls, killSwitch;
};

// Stored values of the wrong type count as absent. In the second row, "yes" under the
// autoreconnect key still reads false and an integer 0 under the DTLS key still reads true, the
// same as the defaults in the first row.
TEST_F(ManagerTest, SettingsReadOnlyStoredBooleansElseTheirDefaults) {
    const std::vector<SettingsCase> cases = {
        {"nothing stored", {}, false, false, true, true, false},
        {"texts instead of Booleans",
         {{VPNManager::autoreconnectKey, std::string("yes")},
          {VPNManager::autoReconnectOnNetworkKey, std::string("no")},
          {VPNManager::dtlsEnabledKey, int64_t{0}}},
         false, false, true, true, false},
        {"every Boolean the other way",
         {{VPNManager::autoreconnectKey, true},
          {VPNManager::autoReconnectOnNetworkKey, false},
          {VPNManager::dtlsEnabledKey, false}},
         true, true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The three keys are cleared before each row, so values stored by an earlier row cannot
        // leak into a later one.
        for (auto key : {VPNManager::autoreconnectKey, VPNManager::autoReconnectOnNetworkKey, VPNManager::dtlsEnabledKey}) {
            world.settings().remove(key);
        }
        for (const auto& [key, value] : c.stored) world.settings().set(key, value);
        world.control.killSwitchSettingValue = c.killSwitchSetting;
        auto& m = make();
        EXPECT_EQ(m.autoreconnectEnabled(), c.autoreconnect);
        EXPECT_EQ(m.autoReconnectOnNetworkRestore(), c.onNetwork);
        EXPECT_EQ(m.dtlsEnabled(), c.dtls);
        EXPECT_EQ(m.killSwitchEnabled(), c.killSwitch);
        // Reading writes nothing back and does not touch the kill-switch mirrors.
        EXPECT_EQ(world.settings().contains(VPNManager::killSwitchKey), false);
        EXPECT_EQ(world.control.activeReads + world.control.pendingReads, 0);
        EXPECT_FALSE(m.killSwitchActive());
    }
}

// Each row pairs a stored list of texts with the set of profile ids the new manager should plan to
// autoconnect. Texts that are not ids are skipped, not fatal.
TEST_F(ManagerTest, LastConnectedIDsKeepTheTextsThatAreIDs) {
    const std::vector<std::pair<std::vector<std::string>, std::set<UUID>>> cases = {
        {{idA.text(), "nope"}, {idA}},
        // Either letter case; duplicates collapse; only the bare 36-character form is an id.
        {{"0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b", idA.text(), "{" + idB.text() + "}", idB.text() + " "}, {idA}},
        {{}, {}},
    };
    for (const auto& [stored, expected] : cases) {
        // Each row overwrites the key and builds a fresh manager, so only that row's list is read.
        world.settings().set(VPNManager::lastConnectedIDsKey, stored);
        EXPECT_EQ(make().pendingAutoconnect(), expected) << stored.size();
    }
    // Anything but a list of texts gives no profile at all.
    world.settings().set(VPNManager::lastConnectedIDsKey, idA.text());
    EXPECT_TRUE(make().pendingAutoconnect().empty());
}

// Uses a real JSON file store. Unlike the texts skipped in the test above, one number in the list
// rejects the whole list: the second row holds idA and still gives an empty set.
TEST_F(ManagerTest, ALastConnectedListWithANumberInItGivesNoProfiles) {
    QTemporaryDir home;
    const auto file = std::filesystem::path(home.path().toStdString()) / "settings.json";
    const std::vector<std::pair<std::string, std::set<UUID>>> cases = {
        {"[\"" + idA.text() + "\"]", {idA}},
        {"[\"" + idA.text() + "\", 5]", {}},
    };
    for (const auto& [list, expected] : cases) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the store below opens it.
        std::ofstream(file) << R"({"tirko.lastConnectedIDs": )" << list << "}";
        ManagerWorld fileWorld(std::make_unique<JsonFileSettingsStore>(file));
        EXPECT_EQ(fileWorld.make().pendingAutoconnect(), expected) << list;
    }
}

// The setters are reached through member pointers, so the same checks run for every Boolean
// setting, kill switch included.
TEST_F(ManagerTest, EverySettingAssignmentWritesItsKeyAndNotifies) {
    auto& m = make();
    struct Setter {
        std::string_view key;
        void (VPNManager::*set)(bool);
        bool (VPNManager::*get)() const;
        void (VPNManager::*changed)();
    };
    const std::vector<Setter> setters = {
        {VPNManager::autoreconnectKey, &VPNManager::setAutoreconnectEnabled, &VPNManager::autoreconnectEnabled,
         &VPNManager::autoreconnectEnabledChanged},
        {VPNManager::autoReconnectOnNetworkKey, &VPNManager::setAutoReconnectOnNetworkRestore,
         &VPNManager::autoReconnectOnNetworkRestore, &VPNManager::autoReconnectOnNetworkRestoreChanged},
        {VPNManager::dtlsEnabledKey, &VPNManager::setDtlsEnabled, &VPNManager::dtlsEnabled,
         &VPNManager::dtlsEnabledChanged},
        {VPNManager::killSwitchKey, &VPNManager::setKillSwitchEnabled, &VPNManager::killSwitchEnabled,
         &VPNManager::killSwitchEnabledChanged},
    };
    for (const auto& s : setters) {
        SCOPED_TRACE(std::string(s.key));
        QSignalSpy spy(&m, s.changed);
        const bool current = (m.*s.get)();
        // The key must be absent at first, so the write after setting the unchanged value proves
        // the setter stores its key even when nothing changes.
        ASSERT_FALSE(world.settings().contains(s.key));
        (m.*s.set)(current);  // the value it already has
        EXPECT_EQ(world.settings().boolValue(s.key), current);
        (m.*s.set)(!current);
        EXPECT_EQ(world.settings().boolValue(s.key), !current);
        EXPECT_EQ((m.*s.get)(), !current);
        // Two notifications: setting the value the manager already has still notifies, once per
        // call.
        EXPECT_EQ(spy.count(), 2);
    }
}

// Profiles keep their stored order, not id or name order: "Second" stays first. Bytes that are not
// JSON give an empty list rather than an error.
TEST_F(ManagerTest, StoredProfilesAreLoadedInOrderAndAnUnreadableListIsNone) {
    world.storeProfiles({sslProfile(idB, "Second"), sslProfile(idA, "First")});
    auto& m = make();
    ASSERT_EQ(m.profiles().size(), 2u);
    EXPECT_EQ(m.profiles()[0].name, "Second");
    EXPECT_EQ(m.profiles()[1].id, idA);

    world.settings().set(VPNManager::profilesKey, bytes::fromString("{not json"));
    EXPECT_TRUE(make().profiles().empty());
}

// --- kill-switch mirrors -------------------------------------------------------------------------

TEST_F(ManagerTest, KillSwitchMirrorsChangeOnlyWhenTheControllerDiffers) {
    auto& m = make();
    QSignalSpy activeSpy(&m, &VPNManager::killSwitchActiveChanged);
    QSignalSpy pendingSpy(&m, &VPNManager::killSwitchPendingChanged);

    struct Step {
        bool active, pending;
        int activeSignals, pendingSignals;  // in total so far
    };
    // Counts are cumulative. Pending goes false to true (pending count 1), then nothing changes,
    // then both flip (active 1, pending 2), then nothing changes again.
    const std::vector<Step> steps = {
        {false, true, 0, 1},
        {false, true, 0, 1},  // unchanged: no notification
        {true, false, 1, 2},
        {true, false, 1, 2},
    };
    for (const auto& s : steps) {
        world.control.active = s.active;
        world.control.pending = s.pending;
        // The mirrors change only through this explicit refresh, which reads the controller and
        // notifies only for a value that differs.
        m.refreshKillSwitchState();
        EXPECT_EQ(m.killSwitchActive(), s.active);
        EXPECT_EQ(m.killSwitchPending(), s.pending);
        EXPECT_EQ(activeSpy.count(), s.activeSignals);
        EXPECT_EQ(pendingSpy.count(), s.pendingSignals);
    }
}

TEST_F(ManagerTest, TurningTheKillSwitchOnRefreshesTheMirrorsAtOnce) {
    auto& m = make();
    world.control.pending = true;  // a full VPN runs without it
    m.setKillSwitchEnabled(true);
    EXPECT_TRUE(m.killSwitchPending());
    EXPECT_FALSE(m.killSwitchActive());
    // The same value again still reads both tests once.
    world.control.activeReads = world.control.pendingReads = 0;
    m.setKillSwitchEnabled(true);
    EXPECT_EQ(world.control.activeReads, 1);
    EXPECT_EQ(world.control.pendingReads, 1);
}

TEST_F(ManagerTest, ApplyingTheKillSwitchLogsAFailureOnceAndMirrorsWhatTheControllerReports) {
    auto& m = make();
    world.control.pending = true;
    // Both cases start from a mirrored pending state.
    m.refreshKillSwitchState();

    struct Case {
        std::optional<std::string> failure;
        std::pair<bool, bool> after;
    };
    // On failure, one log line is written and the mirrors take the controller's state after the
    // call (still pending). On success, nothing is logged and the state becomes active, not
    // pending.
    for (const auto& c : {Case{"The VPN tunnel failed to start.", {false, true}}, Case{std::nullopt, {true, false}}}) {
        logs.clear();
        world.control.applyFailure = c.failure;
        world.control.afterApply = c.after;
        // The flag sits behind a shared pointer that the coroutine captures by value. Checking it
        // after the events are drained proves the awaited apply ran to completion.
        auto done = std::make_shared<bool>(false);
        spawn([&m, done]() -> QCoro::Task<> {
            co_await m.applyKillSwitch();
            *done = true;
        });
        drainEvents();
        ASSERT_TRUE(*done);
        std::vector<std::string> expected;
        if (c.failure) expected.push_back("apply kill switch failed: " + *c.failure);
        EXPECT_EQ(managerLines(), expected);
        EXPECT_EQ(m.killSwitchActive(), c.after.first);
        EXPECT_EQ(m.killSwitchPending(), c.after.second);
    }
    // Both calls reached the controller, including the one that failed.
    EXPECT_EQ(world.control.applyCalls, 2);
}

}  // namespace
}  // namespace tirko::testing
