/*
 * Tests the manager's profile list: adding blank profiles, deleting with everything held for a
 * profile, updating in place, bulk adding with secrets, importing system profiles, and the
 * one-time import at first launch. Each test acts on a manager built by the fixture, then checks
 * the in-memory list, the ids decoded from the stored setting, and the calls the fake secret store
 * recorded. The first-launch cases use their own ManagerWorld, because the import runs while the
 * manager is constructed.
 */
#include "manager_fixture.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tirko::testing {
namespace {

// Decodes the stored profiles setting as a JSON list and keeps only the ids, in stored order; a
// missing setting gives an empty list.
std::vector<UUID> storedIDs(SettingsStore& settings) {
    auto data = settings.data(VPNManager::profilesKey);
    if (!data) return {};
    std::vector<UUID> ids;
    for (const auto& p : nlohmann::json::parse(data->begin(), data->end()).get<std::vector<VPNProfile>>()) {
        ids.push_back(p.id);
    }
    return ids;
}

// The name is the host followed by " office", and the port is 443.
SystemProfileImporter::Candidate candidate(std::string host, std::string group = "") {
    return {host + " office", std::move(host), 443, std::move(group), "ada"};
}

class ProfileListTest : public ManagerTest {};

TEST_F(ProfileListTest, AddingTwiceGivesTwoBlankProfiles) {
    auto& m = make();
    auto first = m.addProfile();
    auto second = m.addProfile();

    ASSERT_EQ(m.profiles().size(), 2u);
    EXPECT_NE(first.id, second.id);
    // Only the most recent addition is marked as newly added.
    EXPECT_EQ(m.newlyAddedProfileID(), second.id);
    // The stored order follows the order of addition.
    EXPECT_EQ(storedIDs(world.settings()), (std::vector<UUID>{first.id, second.id}));
    for (const auto& p : m.profiles()) {
        EXPECT_EQ(p.name, "New Connection");
        EXPECT_EQ(p.provider, ProviderType::anyConnect);
        const auto* ssl = p.config.sslVPN();
        ASSERT_NE(ssl, nullptr);
        EXPECT_EQ(ssl->host, "");
        EXPECT_EQ(ssl->port, 443);
        EXPECT_TRUE(ssl->partialEnabled);
        EXPECT_TRUE(p.scriptedCommands.empty());
    }
}

TEST_F(ProfileListTest, DeletingAConnectedProfileDropsEverythingHeldForIt) {
    // Both profiles' secrets are unreadable at start, so both are marked.
    world.secrets->setLocked(true);
    auto& m = make({sslProfile(idA, "a"), sslProfile(idB, "b")});
    // Unlocked again so deleting can reach the secret store; the failure marks made at start stay.
    world.secrets->setLocked(false);
    m.ensureBackend(idA);
    m.ensureBackend(idB);
    m.storeStatus(idA, ConnectionStatus::connected());
    m.storeError(idA, "old");
    m.storeMFA(idA, "code?");
    m.storeSSO(idA);
    m.storeRoutes(idA);
    m.storeStats(idA);
    m.overrideToFull(idA);
    m.markLost(idA);
    m.markConnectedBefore(idA);
    m.markExplicit(idA);
    m.pushedDomainRoutes(idA, {"10.1.1.1/32"});
    std::vector<TaskHandle> tasks;
    for (auto table : {"monitor", "domain", "reconnect"}) tasks.push_back(m.addTask(table, idA));
    // Cleared so only the removals done by deleting are compared.
    world.secrets->clearCalls();

    m.deleteProfile(idA);
    drainEvents();

    const auto id = idA.text();
    // Deleting removes all five kinds of secret, each named by its prefix plus the id, in this
    // order.
    EXPECT_EQ(world.secrets->calls(), (std::vector<std::string>{"remove pwd-" + id, "remove totp-" + id,
                                                                "remove wgconf-" + id, "remove cert-" + id,
                                                                "remove certpw-" + id}));
    // The connected profile is disconnected exactly once.
    EXPECT_EQ(world.control.calls(idA).disconnects, 1);
    EXPECT_FALSE(m.backends().contains(idA));
    EXPECT_FALSE(m.statuses().contains(idA));
    EXPECT_FALSE(m.errors().contains(idA));
    EXPECT_FALSE(m.mfaChallenges().contains(idA));
    EXPECT_FALSE(m.ssoChallenges().contains(idA));
    EXPECT_FALSE(m.appliedRoutes().contains(idA));
    EXPECT_FALSE(m.sessionStats().contains(idA));
    EXPECT_FALSE(m.fullTunnelOverrides().contains(idA));
    EXPECT_FALSE(m.connectionLost().contains(idA));
    EXPECT_FALSE(m.hasBeenConnected().contains(idA));
    // Only the deleted profile's failure mark is dropped; idB keeps its mark.
    EXPECT_EQ(m.keychainLoadFailures(), std::set<UUID>{idB});
    EXPECT_FALSE(m.hasPushedDomainRoutes(idA));
    for (auto table : {"monitor", "domain", "reconnect"}) EXPECT_FALSE(m.hasTask(table, idA)) << table;
    // Removing the tasks from the tables is not enough: each one must also be cancelled.
    for (const auto& task : tasks) EXPECT_TRUE(task.isCancelled());
    // The user's intent marks stay; the other profile keeps its handle.
    EXPECT_TRUE(m.explicitDisconnects().contains(idA));
    EXPECT_TRUE(m.backends().contains(idB));
    ASSERT_EQ(m.profiles().size(), 1u);
    EXPECT_EQ(m.profiles()[0].id, idB);
    EXPECT_EQ(storedIDs(world.settings()), std::vector<UUID>{idB});

    // A handle's publisher no longer reaches the manager.
    world.control.publish(idA, ConnectionStatus::connecting());
    drainEvents();
    // The status published through the deleted handle is ignored, so no entry comes back for idA.
    EXPECT_FALSE(m.statuses().contains(idA));
}

TEST_F(ProfileListTest, UpdateReplacesInPlaceAndNeverAppends) {
    auto& m = make({sslProfile(idA, "a"), sslProfile(idB, "b")});
    auto renamed = sslProfile(idA, "renamed");
    m.updateProfile(renamed);
    // An unknown id is ignored rather than added.
    m.updateProfile(sslProfile(idC, "unknown"));
    ASSERT_EQ(m.profiles().size(), 2u);
    EXPECT_EQ(m.profiles()[0], renamed);
    EXPECT_EQ(m.profiles()[1].id, idB);
    EXPECT_EQ(storedIDs(world.settings()), (std::vector<UUID>{idA, idB}));
}

TEST_F(ProfileListTest, AddedProfilesKeepTheirSecretsAndOnlyASingleOneIsShownAsImported) {
    auto& m = make();
    auto one = sslProfile(idA, "one");
    one.config.sslVPN()->password = "pw";
    one.config.sslVPN()->totpSecret = "JBSWY3DP";
    const auto wg = wireguardProfile(idB, WireGuardConfig{"[Interface]", "", false});

    EXPECT_EQ(m.addProfiles({one}), std::vector<VPNProfile>{one});
    // A single added profile is shown as imported.
    EXPECT_EQ(m.newlyImportedProfileID(), idA);
    EXPECT_EQ(world.secrets->item(KeychainHelper::baseQuery("pwd-" + idA.text())), "pw");
    EXPECT_EQ(world.secrets->item(KeychainHelper::baseQuery("totp-" + idA.text())), "JBSWY3DP");
    // Only what holds text is written: an empty secret of a new profile has nothing to replace.
    EXPECT_EQ(world.secrets->item(KeychainHelper::baseQuery("cert-" + idA.text())), std::nullopt);

    // Two at once: appended as they are (even a second copy of one already listed).
    m.addProfiles({wg, one});
    // Adding two at once shows none as imported, so the earlier mark for idA stays.
    EXPECT_EQ(m.newlyImportedProfileID(), idA);
    EXPECT_EQ(world.secrets->item(KeychainHelper::baseQuery("wgconf-" + idB.text())), "[Interface]");
    // A duplicate id is stored again rather than being merged.
    EXPECT_EQ(storedIDs(world.settings()), (std::vector<UUID>{idA, idB, idA}));
}

TEST_F(ProfileListTest, ImportAddsOnlyConnectionsNotInTheList) {
    auto listed = sslProfile(idA, "listed");
    listed.config.sslVPN()->host = "vpn.example.com";
    listed.config.sslVPN()->group = "Staff";
    auto& m = make({listed});

    SystemProfileImporter::ScanReport report;
    // The first candidate matches the listed profile although host and group differ in case, so
    // matching ignores case for both.
    report.candidates = {candidate("VPN.example.com", "staff"), candidate("a.example.net"), candidate("b.example.net")};
    report.clientInstalled = true;
    auto result = m.importSystemProfiles(report);

    // found counts every candidate, including ones already listed.
    EXPECT_EQ(result.found, 3);
    ASSERT_EQ(result.added.size(), 2u);
    EXPECT_EQ(result.added[0].config.sslVPN()->host, "a.example.net");
    EXPECT_EQ(result.report, report);
    EXPECT_EQ(m.profiles().size(), 3u);
    // Two profiles were added, and only a single one would be shown as imported.
    EXPECT_EQ(m.newlyImportedProfileID(), std::nullopt);

    // Nothing new: nothing added and the list is stored unchanged.
    result = m.importSystemProfiles(report);
    EXPECT_TRUE(result.added.empty());
    EXPECT_EQ(m.profiles().size(), 3u);
}

// One row per first-launch situation: the prior flag, an existing list, how many candidates the
// scan returns, and the expected scan count, notice and imported mark.
struct FirstLaunchCase {
    const char* name;
    bool attemptedBefore;
    bool listed;
    size_t candidates;
    int scans;
    std::optional<int64_t> notice;
    bool importedShown;
};

TEST_F(ProfileListTest, FirstLaunchImportRunsOnceAndOnlyForAnEmptyList) {
    // One found sets both the notice and the imported mark, two found set only the notice, and no
    // notice is given when nothing was added.
    const std::vector<FirstLaunchCase> cases = {
        {"two found", false, false, 2, 1, 2, false},
        {"one found", false, false, 1, 1, 1, true},
        {"nothing found", false, false, 0, 1, std::nullopt, false},
        {"profiles already there", false, true, 2, 0, std::nullopt, false},
        {"tried before", true, false, 2, 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerWorld fresh;
        if (c.attemptedBefore) fresh.settings().set(VPNManager::didAttemptSystemImportKey, true);
        if (c.listed) fresh.storeProfiles({sslProfile(idA, "mine")});
        for (size_t i = 0; i < c.candidates; ++i) fresh.scanReport.candidates.push_back(candidate("h" + std::to_string(i)));
        logs.clear();
        auto& m = fresh.make();

        // The flag is set in every case, including when no scan ran.
        EXPECT_EQ(fresh.settings().boolValue(VPNManager::didAttemptSystemImportKey), true);
        EXPECT_EQ(fresh.scans, c.scans);
        EXPECT_EQ(m.systemImportNotice(), c.notice);
        // On an empty list, the profiles are exactly the ones the notice counts.
        EXPECT_EQ(m.profiles().size(), c.listed ? 1u : static_cast<size_t>(c.notice.value_or(0)));
        EXPECT_EQ(m.newlyImportedProfileID().has_value(), c.importedShown);
        std::vector<std::string> lines;
        // The log line appears only when something was added.
        if (c.notice) lines.push_back("first-run system import added " + std::to_string(*c.notice) + " profile(s)");
        EXPECT_EQ(logs.texts("com.quenbrook.tirko.VPNManager"), lines);

        // A later start never scans again.
        fresh.make();
        EXPECT_EQ(fresh.scans, c.scans);
    }
}

TEST_F(ProfileListTest, AScanThatCrashesIsNotTriedAgainAtTheNextStart) {
    ManagerWorld fresh;
    auto env = fresh.environment();
    std::optional<bool> storedWhenScanning;
    // The scan reads the flag before throwing, so the test sees whether it was stored before the
    // scan started.
    env.scanSystemProfiles = [&]() -> SystemProfileImporter::ScanReport {
        storedWhenScanning = fresh.settings().boolValue(VPNManager::didAttemptSystemImportKey);
        throw std::runtime_error("the scan crashed");
    };
    // The exception from the scan escapes the constructor.
    EXPECT_THROW(VPNManager{env}, std::runtime_error);
    // The flag was already stored when the scan ran, so a crash during the scan still counts as an
    // attempt.
    EXPECT_EQ(storedWhenScanning, true);

    fresh.make();
    // The next start sees the flag and does not scan.
    EXPECT_EQ(fresh.scans, 0);
}

}  // namespace
}  // namespace tirko::testing
