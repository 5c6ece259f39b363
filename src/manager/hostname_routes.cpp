// Host routes for the extra host names of a connected profile: resolved here, pushed to the
// profile's upstream when they changed, refreshed every 300 s.

#include "manager/off_main.hpp"
#include "manager/vpn_manager.hpp"

#include "model/address.hpp"
#include "support/error.hpp"
#include "support/text.hpp"

#include <QPointer>

#include <set>

namespace tirko {

namespace {

// The time between resolution rounds while the profile stays connected.
constexpr auto hostnameRefreshPeriod = std::chrono::seconds(300);

}  // namespace

void VPNManager::startHostnameRouteRefresh(const VPNProfile& profile) {
    const auto& id = profile.id;
    // A running task is cancelled first, so at most one refresh runs per profile.
    cancelTask(domainRouteTasks_, id);
    const auto* ssl = profile.config.sslVPN();
    std::string domains = ssl ? ssl->tunnelDomains : std::string();  // WireGuard has none
    const bool anyNames = !normalizeDomainList(domains).empty();
    auto pushed = lastPushedDomainRoutes_.find(id);
    // No task is started only when there are no names and nothing non-empty is recorded as pushed.
    if (!anyNames && (pushed == lastPushedDomainRoutes_.end() || pushed->second.empty())) return;
    // With no names left the task runs once, to withdraw what was pushed.
    domainRouteTasks_.insert_or_assign(
        id, spawn(this, [this, profile, domains, anyNames](std::stop_token stop) {
            return runHostnameRoutes(profile, domains, anyNames, std::move(stop));
        }));
}

void VPNManager::stopHostnameRouteRefresh(const UUID& id) {
    cancelTask(domainRouteTasks_, id);
    // With the record gone, the next start treats every resolved route as new.
    lastPushedDomainRoutes_.erase(id);
}

QCoro::Task<> VPNManager::runHostnameRoutes(VPNProfile profile, std::string tunnelDomains, bool repeat,
                                            std::stop_token stop) {
    QPointer<VPNManager> self(this);
    Clock& clock = env_.clock;
    const UUID id = profile.id;
    // Checked after every await: the manager still exists, the task is not cancelled and the
    // profile is still connected.
    auto live = [&] { return self && !stop.stop_requested() && isConnected(id); };
    while (live()) {
        auto routes = co_await resolveHostnameRoutes(tunnelDomains);
        if (!live()) co_return;
        auto pushed = lastPushedDomainRoutes_.find(id);
        // The controller no longer holds what was pushed, for example because a new upstream
        // replaced the old one.
        if (pushed != lastPushedDomainRoutes_.end() && !env_.control.holdsHostRoutes(id, pushed->second)) {
            // Lost with the upstream they went to: they count as never pushed.
            lastPushedDomainRoutes_.erase(pushed);
            pushed = lastPushedDomainRoutes_.end();
        }
        // Examples: nothing recorded and nothing resolved means no push. Recorded [a] and resolved
        // [a] means no push. Recorded [a] and resolved [] pushes the empty list, which withdraws
        // the route.
        const bool changed = pushed == lastPushedDomainRoutes_.end() ? !routes.empty() : pushed->second != routes;
        if (changed) {
            if (auto it = backends_.find(id); it != backends_.end()) {
                auto handle = it->second;
                std::optional<std::string> failure;
                try {
                    co_await handle->setDomainRoutes(routes);
                } catch (const std::exception& e) {
                    failure = describe(e);
                }
                // Kept as pushed only while this task still speaks for the session.
                if (!live()) co_return;
                // A failed push is not recorded, so the next round finds the routes still changed
                // and tries again.
                if (failure) {
                    logger().error("[{}] setDomainRoutes failed: {}", profile.name, *failure);
                } else {
                    lastPushedDomainRoutes_.insert_or_assign(id, routes);
                    logger().info("[{}] hostname routes → [{}]", profile.name, text::joined(routes, " "));
                    refreshAppliedRoutes(profile);
                }
            }
        }
        // A one-shot run (no names left) ends after its single push.
        if (!repeat) co_return;
        co_await clock.sleep(hostnameRefreshPeriod, stop);
    }
}

QCoro::Task<std::vector<std::string>> VPNManager::resolveHostnameRoutes(std::string tunnelDomains) {
    // The resolver and text are captured by value, so the blocking work touches no manager state.
    // Each IPv4 address becomes a /32 host route, and the set removes duplicates and sorts them.
    // Equal address sets therefore give equal vectors, as the comparisons above and
    // holdsHostRoutes need.
    auto work = [resolve = env_.resolveIPv4, text = std::move(tunnelDomains)] {
        std::set<std::string> routes;
        for (const auto& name : normalizeDomainList(text)) {
            for (const auto& address : resolve(name)) routes.insert(address + "/32");
        }
        return std::vector<std::string>(routes.begin(), routes.end());
    };
    co_return co_await offMain<std::vector<std::string>>(env_.runBlocking, std::move(work));
}

}  // namespace tirko
