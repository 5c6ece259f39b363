/*
 * Shared fixture: a ManagerWorld supplies the fake environment, and make() builds a manager over
 * profiles stored in its settings, then drains events so the start-up turns have run.
 * RecordingManager replaces four follow-up steps with lists of the profile ids they were asked
 * for, and its setters write the base class's protected tables directly. Fixed ids and profile
 * builders keep test cases short, and the log capture lets tests read lines by category.
 */
#pragma once

// A manager over the fake tunnel control that records the operations of later steps it calls and
// lets a test arrange its private marks directly.

#include "kit/manager/manager_world.hpp"
#include "kit/qt/qt_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tirko::testing {

// Fixed ids keep secret names such as "pwd-" plus the id stable across runs; the texts must parse,
// since the result is dereferenced.
inline const UUID idA = *UUID::parse("0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b");
inline const UUID idB = *UUID::parse("9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d");
inline const UUID idC = *UUID::parse("11111111-2222-4333-8444-555555555555");
inline const UUID idD = *UUID::parse("f0000000-0000-4000-8000-000000000001");

// By default partial tunnelling is on with no split routes, which is the shape the route tests
// start from.
inline VPNProfile sslProfile(const UUID& id, std::string name, bool partial = true, std::string routes = "") {
    VPNProfile profile;
    profile.id = id;
    profile.name = std::move(name);
    SSLVPNFamilyConfig config;
    config.host = "vpn.example.com";
    config.partialEnabled = partial;
    config.splitRoutes = std::move(routes);
    profile.config = config;
    return profile;
}

// The name stays the model's default unless given.
inline VPNProfile wireguardProfile(const UUID& id, WireGuardConfig config, std::optional<std::string> name = {}) {
    VPNProfile profile;
    profile.id = id;
    // Without a name, the model's default name is kept.
    if (name) profile.name = std::move(*name);
    profile.provider = ProviderType::wireguard;
    profile.config = std::move(config);
    return profile;
}

class RecordingManager : public VPNManager {
public:
    using VPNManager::VPNManager;

    // Each override only appends the profile id, so the real step never runs and the tests can
    // check which ids were asked for.
    void scheduleAutoReconnect(const UUID& id) override { scheduled.push_back(id); }
    void refreshAppliedRoutes(const VPNProfile& profile) override { routesRefreshed.push_back(profile.id); }
    void startHostnameRouteRefresh(const VPNProfile& profile) override { hostnameRefreshed.push_back(profile.id); }
    void restoreConnections(const std::vector<VPNProfile>& profiles) override {
        for (const auto& p : profiles) restored.push_back(p.id);
    }

    std::vector<UUID> scheduled;
    std::vector<UUID> routesRefreshed;
    std::vector<UUID> hostnameRefreshed;
    std::vector<UUID> restored;

    // Arranging state that later steps (or earlier statuses) would have made.
    void markConnectedBefore(const UUID& id) { hasBeenConnected_.insert(id); }
    void deferAutoconnect(const UUID& id) { deferredAutoconnect_.insert(id); }
    void markExplicit(const UUID& id) { explicitDisconnects_.insert(id); }
    void setUserActionAt(const UUID& id, Clock::WallTime at) { userActionAt_.insert_or_assign(id, at); }
    void storeStatus(const UUID& id, ConnectionStatus s) { statuses_.insert_or_assign(id, std::move(s)); }
    // This goes through the base class's own method instead of writing a table, so whatever that
    // method sets is what the tests see.
    void storeSwitchReconnecting(const UUID& id) { showSwitchReconnecting(id); }
    void storeError(const UUID& id, std::string text) { errors_.insert_or_assign(id, std::move(text)); }
    void markLost(const UUID& id) { connectionLost_.insert(id); }
    void storeMFA(const UUID& id, std::string prompt) { mfaChallenges_.insert_or_assign(id, MFAChallenge{std::move(prompt)}); }
    void storeSSO(const UUID& id) { ssoChallenges_.insert_or_assign(id, SSOLoginRequest{"https://l", "https://f", "t", "e", "sso-token"}); }
    void storeRoutes(const UUID& id) { appliedRoutes_.insert_or_assign(id, AppliedRoutesReport{}); }
    // Counts 1 and 2 with an empty start time; only the entry's presence matters to the tests that
    // use it.
    void storeStats(const UUID& id) { sessionStats_.insert_or_assign(id, TransferStats{1, 2, {}}); }
    void overrideToFull(const UUID& id) { fullTunnelOverrides_.insert(id); }
    // A task in one of the tables, to see it cancelled.
    TaskHandle addTask(std::string_view table, const UUID& id) {
        // The coroutine finishes at once; what matters is a handle whose cancellation the tests
        // can check.
        auto task = spawn(this, [](std::stop_token) -> QCoro::Task<> { co_return; });
        // "monitor" and "domain" name two tables, and any other name selects the reconnect tasks.
        auto& tasks = table == "monitor" ? monitorTasks_ : table == "domain" ? domainRouteTasks_ : reconnectTasks_;
        tasks.insert_or_assign(id, task);
        return task;
    }
    bool hasTask(std::string_view table, const UUID& id) const {
        const auto& tasks = table == "monitor" ? monitorTasks_ : table == "domain" ? domainRouteTasks_ : reconnectTasks_;
        return tasks.contains(id);
    }
    void pushedDomainRoutes(const UUID& id, std::vector<std::string> routes) {
        lastPushedDomainRoutes_.insert_or_assign(id, std::move(routes));
    }
    bool hasPushedDomainRoutes(const UUID& id) const { return lastPushedDomainRoutes_.contains(id); }
};

class ManagerTest : public ::testing::Test {
protected:
    // The manager (a subclass when given) over the stored profiles, its first turns had.
    template <class M = RecordingManager>
    M& make(std::vector<VPNProfile> profiles = {}) {
        // An empty list stores nothing, so profiles stored earlier by the test stay in place.
        if (!profiles.empty()) world.storeProfiles(profiles);
        auto& m = world.make<M>();
        // Drained so the queued start-up work has finished before the test acts.
        drainEvents();
        return m;
    }

    // The lines of the manager's log.
    std::vector<std::string> managerLines() const { return logs.texts("com.quenbrook.tirko.VPNManager"); }

    ManagerWorld world;
    // Captures log lines while the fixture lives; tests read them by category and may clear them
    // between cases.
    log::Capture logs;
};

}  // namespace tirko::testing
