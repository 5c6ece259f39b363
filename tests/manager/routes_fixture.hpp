#pragma once

// A manager with its own route learning, session monitor and hostname routes (no operation
// replaced), over the fake tunnel control, routing table and resolver of the manager world.

#include "manager_fixture.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace tirko::testing {

class RoutesManager : public VPNManager {
public:
    using VPNManager::VPNManager;
    // A hostname-route task that has not ended.
    bool hasHostnameTask(const UUID& id) const {
        auto it = domainRouteTasks_.find(id);
        return it != domainRouteTasks_.end() && !it->second.isFinished();
    }
    // Session monitors waiting for the statistics to be shown.
    size_t parkedMonitors() const { return statisticsWaiters_.size(); }
};

inline AppliedRoutesReport routesReport(AppliedRoutesReport::Source source, std::vector<std::string> routes,
                                        std::vector<std::string> dnsLearned = {}) {
    AppliedRoutesReport report;
    report.source = source;
    report.routes = std::move(routes);
    report.dnsLearnedRoutes = std::move(dnsLearned);
    report.explanation = "as sent";
    return report;
}

inline RouteRow tunnelRoute(std::string destination, std::string interface, std::string flags = "U") {
    return {std::move(destination), std::move(flags), std::move(interface), true};
}

inline const std::string conflictTail =
    ". Another VPN (e.g. Tailscale) may intercept traffic meant for this tunnel.";

class RoutesTest : public ::testing::Test {
protected:
    // A new world for each case of a table.
    void freshWorld() {
        world_.reset();
        world_ = std::make_unique<ManagerWorld>();
        logs.clear();
    }
    ManagerWorld& world() { return *world_; }

    RoutesManager& make(std::vector<VPNProfile> profiles) {
        world().storeProfiles(profiles);
        auto& m = world().make<RoutesManager>();
        drainEvents();
        return m;
    }

    // The profile's handle publishes connected; what that starts has had its turns.
    void connected(RoutesManager& m, const UUID& id) {
        m.ensureBackend(id);
        drainEvents();
        world().control.publish(id, ConnectionStatus::connected());
        drainEvents();
    }

    int linesWith(std::string_view text) const {
        auto all = logs.texts("com.quenbrook.tirko.VPNManager");
        return static_cast<int>(std::count(all.begin(), all.end(), std::string(text)));
    }

    // The profile list as the settings hold it.
    std::vector<VPNProfile> storedProfiles() {
        auto data = world().settings().data(VPNManager::profilesKey);
        if (!data) return {};
        return nlohmann::json::parse(data->begin(), data->end()).get<std::vector<VPNProfile>>();
    }

    log::Capture logs;
    std::unique_ptr<ManagerWorld> world_ = std::make_unique<ManagerWorld>();
};

}  // namespace tirko::testing
