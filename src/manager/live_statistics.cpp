// The routes in force for a connected profile, what they teach the profile's split routes, and
// the per-profile session monitor with its byte counts and routing-table probes.

#include "manager/off_main.hpp"
#include "manager/profile_routes.hpp"
#include "manager/vpn_manager.hpp"

#include "model/address.hpp"
#include "model/route_merge.hpp"
#include "support/text.hpp"

#include <QPointer>

#include <algorithm>
#include <thread>

namespace tirko {

namespace {

using namespace std::chrono_literals;

// Waits before each of up to five report fetches, 2.1 s in all. A fetch that gives no report moves
// on to the next wait; after the fifth the refresh ends with nothing stored and no monitor
// started.
constexpr std::chrono::milliseconds reportAttemptDelays[] = {50ms, 150ms, 300ms, 600ms, 1000ms};
constexpr auto monitorPeriod = 2s;
// Every fifth tick refetches the routes report, which with 2 s ticks is every 10 s of monitoring.
constexpr int reportRefetchEveryTicks = 5;

}  // namespace

std::vector<std::string> VPNManager::defaultResolveIPv4(const std::string& host) { return resolveIPv4Addresses(host); }

void VPNManager::defaultRunBlocking(std::function<void()> work) { std::thread(std::move(work)).detach(); }

bool VPNManager::isConnected(const UUID& id) const {
    auto it = statuses_.find(id);
    return it != statuses_.end() && it->second == ConnectionStatus::connected();
}

// --- the routes in force ---------------------------------------------------------------------------

void VPNManager::refreshAppliedRoutes(const VPNProfile& profile) {
    // A profile without a backend gets no report and no monitor.
    auto it = backends_.find(profile.id);
    if (it == backends_.end()) return;
    // Not kept: overlapping refreshes each run to their end, the last one leaves the monitor.
    spawn(this, [this, handle = it->second, id = profile.id] { return runRefreshAppliedRoutes(handle, id); });
}

QCoro::Task<> VPNManager::runRefreshAppliedRoutes(std::shared_ptr<BackendHandle> handle, UUID id) {
    // Guards every step after an await, because the manager may be destroyed while this coroutine
    // is suspended.
    QPointer<VPNManager> self(this);
    Clock& clock = env_.clock;
    const auto lifetime = lifetime_.get_token();
    for (const auto delay : reportAttemptDelays) {
        co_await clock.sleep(delay, lifetime);
        // A session that ended meanwhile gets no report and no monitor.
        if (!self || !isConnected(id)) co_return;
        // The handle was captured as a shared pointer, so the backend stays alive through this
        // fetch even if backends_ drops it meanwhile.
        auto report = co_await handle->fetchAppliedRoutes();
        if (!self || !isConnected(id)) co_return;
        if (!report) continue;
        // The warning is worked out before storing, so the first stored report already carries it.
        auto conflict = co_await findRouteConflicts(*report);
        if (!self || !isConnected(id)) co_return;
        report->routeConflictWarning = std::move(conflict);
        storeAppliedRoutes(id, std::move(*report));
        co_return;
    }
}

void VPNManager::storeAppliedRoutes(const UUID& id, AppliedRoutesReport report) {
    setEntry(appliedRoutes_, &VPNManager::appliedRoutesChanged, id, report);
    // Promotion runs before the DNS merge, so DNS-learned routes merge into split routes this same
    // report may just have promoted. The monitor starts last, once the report is stored.
    promoteAutoDetectedRoutes(id, report);
    saveDNSLearnedRoutes(id, report);
    startSessionMonitor(id);
}

void VPNManager::promoteAutoDetectedRoutes(const UUID& id, const AppliedRoutesReport& report) {
    if (report.source != AppliedRoutesReport::Source::auto_ || report.routes.empty()) return;
    auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const VPNProfile& p) { return p.id == id; });
    if (it == profiles_.end()) return;
    const auto routes = text::joined(report.routes, " ");
    if (splitRoutesOf(*it) == routes) return;
    const auto index = it - profiles_.begin();
    update(profiles_, &VPNManager::profilesChanged,
           [&](std::vector<VPNProfile>& list) { setSplitRoutes(list[index], routes, true); });
    saveProfiles();
    logger().info("[{}] promoted auto-detected routes: {}", profiles_[index].name, routes);
}

void VPNManager::saveDNSLearnedRoutes(const UUID& id, const AppliedRoutesReport& report) {
    using Source = AppliedRoutesReport::Source;
    // Full-tunnel reports, reports without DNS-learned routes and profiles not in partial mode are
    // left alone, and an empty merge result writes nothing.
    if ((report.source != Source::auto_ && report.source != Source::manual) || report.dnsLearnedRoutes.empty()) return;
    auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const VPNProfile& p) { return p.id == id; });
    if (it == profiles_.end() || !partialEnabledOf(*it)) return;
    auto merged = RouteFieldMerge::merge(splitRoutesOf(*it), report.dnsLearnedRoutes);
    if (!merged) return;
    const auto index = it - profiles_.begin();
    update(profiles_, &VPNManager::profilesChanged,
           [&](std::vector<VPNProfile>& list) { setSplitRoutes(list[index], *merged); });
    saveProfiles();
    logger().info("[{}] saved DNS-learned routes: {}", profiles_[index].name, *merged);
}

// --- the session monitor ---------------------------------------------------------------------------

void VPNManager::startSessionMonitor(const UUID& id) {
    // One monitor per profile: the replaced one sees its stop token and, at its end, removes
    // counters only if their start time is its own.
    cancelTask(monitorTasks_, id);
    // Stamps this session's counters and tells them apart from those of a later monitor.
    const auto start = env_.clock.wallNow();
    monitorTasks_.insert_or_assign(id, spawn(this, [this, id, start](std::stop_token stop) {
                                       return runSessionMonitor(id, start, std::move(stop));
                                   }));
}

QCoro::Task<> VPNManager::runSessionMonitor(UUID id, Clock::WallTime start, std::stop_token stop) {
    QPointer<VPNManager> self(this);
    Clock& clock = env_.clock;
    // Checked after every wait: a monitor that was replaced or whose session ended writes nothing.
    auto live = [&] { return self && !stop.stop_requested() && isConnected(id); };
    // Ticks count from 1, so the first report refetch comes on tick 5, about 10 s after the
    // monitor starts.
    for (int tick = 1; !stop.stop_requested(); ++tick) {
        co_await clock.sleep(monitorPeriod, stop);
        if (!live()) break;

        bool reportDue = tick % reportRefetchEveryTicks == 0;
        for (;;) {
            if (reportDue) {
                co_await refetchAppliedRoutes(id, stop);
                if (!live()) break;
            }
            if (statisticsShown_) break;
            // Hidden: one timer to the next report tick, none between; shown, the tick goes on now.
            const int ahead = reportRefetchEveryTicks - tick % reportRefetchEveryTicks;
            // E.g. hidden on tick 3: ahead is 2, so it waits up to 4 s. If still hidden, tick
            // becomes 5, the report is refetched and the next wait is a full 10 s (ahead 5). If
            // shown meanwhile, it breaks out and finishes this tick at once.
            const bool shown = co_await untilStatisticsShown(monitorPeriod * ahead, stop);
            if (!live() || shown) break;
            tick += ahead;
            reportDue = true;
        }
        // Nothing was awaited since the inner loop's last check.
        if (!live()) break;

        // Stays empty when no report is stored, and the warning update below then finds nothing to
        // change.
        std::optional<std::string> conflict;
        if (auto stored = appliedRoutes_.find(id); stored != appliedRoutes_.end()) {
            // Copied before the await, so the probe does not read an entry that may be replaced or
            // removed meanwhile.
            const auto report = stored->second;
            conflict = co_await findRouteConflicts(report);
            if (!live()) break;
        }

        // Reused for one period, so monitors of several profiles in the same period share one
        // probe.
        const bool ipv6 = co_await hasTunnelIPv6DefaultRoute();
        if (!live()) break;
        if (ipv6 != ipv6RoutedViaTunnel_) assign(ipv6RoutedViaTunnel_, &VPNManager::ipv6RoutedViaTunnelChanged, ipv6);

        if (auto it = backends_.find(id); it != backends_.end()) {
            auto handle = it->second;
            auto counters = co_await handle->fetchStats();
            if (!live()) break;
            if (counters) {
                const TransferStats stats{counters->bytesSent, counters->bytesReceived, start};
                // Unchanged counts tell the views nothing.
                if (auto stored = sessionStats_.find(id); stored == sessionStats_.end() || !(stored->second == stats))
                    setEntry(sessionStats_, &VPNManager::sessionStatsChanged, id, stats);
            }
        }

        if (auto stored = appliedRoutes_.find(id);
            stored != appliedRoutes_.end() && stored->second.routeConflictWarning != conflict) {
            update(appliedRoutes_, &VPNManager::appliedRoutesChanged,
                   [&](auto& routes) { routes.at(id).routeConflictWarning = conflict; });
        }

        refreshKillSwitchState();
    }
    // Only this session's counters: a monitor that replaced this one may have written its own.
    if (!self) co_return;
    if (auto it = sessionStats_.find(id); it != sessionStats_.end() && it->second.startTime == start) {
        removeEntry(sessionStats_, &VPNManager::sessionStatsChanged, id);
    }
}

// Replaces the stored report only when its DNS-learned routes differ; a change in the other routes
// alone is not stored here. The old warning is carried over, and the calling tick works out a
// fresh one before it finishes.
QCoro::Task<> VPNManager::refetchAppliedRoutes(UUID id, std::stop_token stop) {
    auto it = backends_.find(id);
    if (it == backends_.end()) co_return;
    QPointer<VPNManager> self(this);
    auto handle = it->second;
    auto report = co_await handle->fetchAppliedRoutes();
    if (!self || stop.stop_requested() || !isConnected(id) || !report) co_return;
    auto stored = appliedRoutes_.find(id);
    if (stored != appliedRoutes_.end() && stored->second.dnsLearnedRoutes == report->dnsLearnedRoutes) co_return;
    report->routeConflictWarning = stored == appliedRoutes_.end() ? std::nullopt : stored->second.routeConflictWarning;
    setEntry(appliedRoutes_, &VPNManager::appliedRoutesChanged, id, *report);
    saveDNSLearnedRoutes(id, *report);
}

void VPNManager::setStatisticsShown(bool shown) {
    // Only a change from hidden to shown wakes waiters; hiding wakes nobody.
    if (shown == statisticsShown_) return;
    statisticsShown_ = shown;
    if (shown) {
        // The list is emptied before waking, and each woken waiter's sleep is cut short through
        // its own stop source.
        for (const auto& waiter : std::exchange(statisticsWaiters_, {})) {
            waiter->shown = true;
            waiter->wake.request_stop();
        }
    }
}

QCoro::Task<bool> VPNManager::untilStatisticsShown(Clock::Duration limit, std::stop_token stop) {
    // Returns true only when setStatisticsShown woke it; a limit that ran out or an outer stop
    // gives false.
    if (statisticsShown_) co_return true;
    QPointer<VPNManager> self(this);
    auto waiter = std::make_shared<StatisticsWaiter>();
    statisticsWaiters_.push_back(waiter);
    {
        // Forwards the monitor's stop to this waiter only for the length of the sleep. If the stop
        // was already requested, the callback requests the waiter's stop at once.
        std::stop_callback onStop(stop, [waiter] { waiter->wake.request_stop(); });
        co_await env_.clock.sleep(limit, waiter->wake.get_token());
    }
    // A monitor that stopped or whose time came leaves no waiter behind.
    if (self) std::erase(statisticsWaiters_, waiter);
    co_return waiter->shown;
}

// --- the routing-table probes ----------------------------------------------------------------------

QCoro::Task<std::optional<std::string>> VPNManager::findRouteConflicts(const AppliedRoutesReport& report) {
    // Full-tunnel reports and empty route lists give no warning, without reading the table.
    if (report.source == AppliedRoutesReport::Source::full || report.routes.empty()) co_return std::nullopt;
    // Captures copies of the table pointer and the routes, because the work runs off the main
    // thread and may outlive this call.
    auto work = [table = env_.routeTable, routes = report.routes] {
        return tirko::findRouteConflicts(table->rows(RouteFamily::ipv4), routes);
    };
    // Work that throws yields no warning.
    co_return co_await offMain<std::optional<std::string>>(env_.runBlocking, std::move(work));
}

QCoro::Task<bool> VPNManager::hasTunnelIPv6DefaultRoute() {
    const auto asked = env_.clock.now();
    // Keyed on the time asked, not the time answered: a probe asked at t is reused until t + 2 s,
    // e.g. when asked again at t + 1.5 s.
    if (lastIPv6Probe_ && asked - lastIPv6Probe_->first < monitorPeriod) co_return lastIPv6Probe_->second;
    auto work = [table = env_.routeTable] { return tirko::hasTunnelIPv6DefaultRoute(table->rows(RouteFamily::ipv6)); };
    QPointer<VPNManager> self(this);
    const bool routed = co_await offMain<bool>(env_.runBlocking, std::move(work));
    // Stored only while the manager lives; when probes overlap, the last to finish is kept.
    if (self) lastIPv6Probe_ = std::pair{asked, routed};
    co_return routed;
}

}  // namespace tirko
