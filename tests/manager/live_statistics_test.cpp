// The routes in force of a connected profile: what the first report does to the profile and its
// conflict text, the request's retries, and the session monitor's byte counts, probes and
// periodic report.

#include "routes_fixture.hpp"

#include "manager/off_main.hpp"

#include <QCoreApplication>

#include <atomic>
#include <stdexcept>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;
using Source = AppliedRoutesReport::Source;

// Each case starts from a fresh world, sets the fake route table and the report the fake control
// answers, connects, and advances 50 ms, the time of the first report request (see the retry
// test).
TEST_F(RoutesTest, TheFirstReportIsStoredWithItsConflictTextAndTeachesTheProfile) {
    // Two routes for the same 10/8 prefix on different tunnels are what produce conflict text in
    // the manual case; a full report gets none from the same rows.
    const std::vector<RouteRow> twoTunnels = {tunnelRoute("10/8", "tun3"), tunnelRoute("10/8", "tun5")};
    struct Case {
        const char* name;
        bool partial;
        std::string splitRoutes;
        AppliedRoutesReport report;
        std::vector<RouteRow> rows;
        std::string expectRoutes;
        bool expectPartial;
        std::optional<std::string> expectWarning;
        std::string expectLine;  // empty: the profile is not saved
    };
    const Case cases[] = {
        {"auto report: its routes become the split routes", false, "", routesReport(Source::auto_, {"10.1.0.0/16", "10.2.0.0/16"}),
         {}, "10.1.0.0/16 10.2.0.0/16", true, std::nullopt,
         "[Work] promoted auto-detected routes: 10.1.0.0/16 10.2.0.0/16"},
        {"auto report equal to the split routes", true, "10.1.0.0/16 10.2.0.0/16",
         routesReport(Source::auto_, {"10.1.0.0/16", "10.2.0.0/16"}), {}, "10.1.0.0/16 10.2.0.0/16", true, std::nullopt, ""},
        {"manual report carried by two tunnels", true, "10.0.0.0/8", routesReport(Source::manual, {"10.0.0.0/8"}),
         twoTunnels, "10.0.0.0/8", true, "Competing route on another tunnel: 10.0.0.0/8 (tun3, tun5)" + conflictTail, ""},
        {"full report: no conflict text, profile untouched", false, "", routesReport(Source::full, {"10.0.0.0/8"}, {"172.16.1.5"}),
         twoTunnels, "", false, std::nullopt, ""},
        {"DNS-learned routes merge into a partial profile", true, "10.0.0.0/8",
         routesReport(Source::manual, {"10.0.0.0/8"}, {"172.16.1.5", "172.16.1.9"}), {}, "10.0.0.0/8 172.16.1.0/24", true,
         std::nullopt, "[Work] saved DNS-learned routes: 10.0.0.0/8 172.16.1.0/24"},
        {"DNS-learned routes the split routes cover", true, "10.0.0.0/8",
         routesReport(Source::manual, {"10.0.0.0/8"}, {"10.4.0.1", "10.4.0.2"}), {}, "10.0.0.0/8", true, std::nullopt, ""},
        {"DNS-learned routes on a profile not partial", false, "10.0.0.0/8",
         routesReport(Source::manual, {"10.0.0.0/8"}, {"172.16.1.5"}), {}, "10.0.0.0/8", false, std::nullopt, ""},
        {"DNS-learned routes in a server report", true, "10.0.0.0/8",
         routesReport(Source::server, {"10.0.0.0/8"}, {"172.16.1.5"}), {}, "10.0.0.0/8", true, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshWorld();
        world().routeTable->ipv4 = c.rows;
        world().control.live(idA).report = c.report;
        auto& m = make({sslProfile(idA, "Work", c.partial, c.splitRoutes)});
        // The raw stored bytes are kept, so "not saved" means the setting is byte-for-byte
        // unchanged.
        const auto storedBefore = world().settings().data(VPNManager::profilesKey);
        connected(m, idA);
        world().clock.advance(50ms);

        ASSERT_TRUE(m.appliedRoutes().contains(idA));
        auto expectedReport = c.report;
        // The expected report is the fake's report with only the conflict text filled in by the
        // manager.
        expectedReport.routeConflictWarning = c.expectWarning;
        EXPECT_EQ(m.appliedRoutes().at(idA), expectedReport);
        EXPECT_EQ(ssl(m.profiles()[0]).splitRoutes, c.expectRoutes);
        EXPECT_EQ(ssl(m.profiles()[0]).partialEnabled, c.expectPartial);
        if (c.expectLine.empty()) {
            EXPECT_EQ(world().settings().data(VPNManager::profilesKey), storedBefore);
        } else {
            EXPECT_EQ(linesWith(c.expectLine), 1);
            EXPECT_EQ(storedProfiles(), m.profiles());
            // The same report again learns nothing new and saves nothing.
            m.refreshAppliedRoutes(m.profiles()[0]);
            world().clock.advance(50ms);
            EXPECT_EQ(linesWith(c.expectLine), 1);
        }
    }
}

TEST_F(RoutesTest, TheReportIsAskedFiveTimesAtMostAndWithoutOneNoMonitorStarts) {
    // Four failures leave the fifth and last request to succeed; five leave no report at all.
    for (const int failures : {4, 5}) {
        SCOPED_TRACE(failures);
        freshWorld();
        auto& live = world().control.live(idA);
        live.report = routesReport(Source::manual, {"10.0.0.0/8"});
        // Makes the fake fail the first `failures` report requests.
        live.failReports = failures;
        live.stats = UnifiedIPC::TrafficCounters{1, 2};
        auto& m = make({sslProfile(idA, "Work")});
        connected(m, idA);
        world().clock.advance(20s);

        // Request times measured from connecting: 50, 200, 500, 1100 and 2100 ms, with gaps of
        // 150, 300, 600 and 1000 ms between them.
        const std::vector<Clock::Duration> times = {50ms, 200ms, 500ms, 1100ms, 2100ms};
        ASSERT_GE(live.reportFetchTimes.size(), 5u);
        EXPECT_EQ(std::vector(live.reportFetchTimes.begin(), live.reportFetchTimes.begin() + 5), times);
        // A running monitor asks again on its fifth tick, 10 s after it started.
        EXPECT_EQ(live.reportFetchTimes.size(), failures < 5 ? 6u : 5u);
        // Without any report the manager stores no routes and, since no monitor runs, no
        // statistics either.
        EXPECT_EQ(m.appliedRoutes().contains(idA), failures < 5);
        EXPECT_EQ(m.sessionStats().contains(idA), failures < 5);
    }
}

TEST_F(RoutesTest, StatisticsAppearOnTheFirstTickSurviveAFailedFetchAndEndWithTheSession) {
    auto& live = world().control.live(idA);
    live.report = routesReport(Source::manual, {"10.0.0.0/8"});
    live.stats = UnifiedIPC::TrafficCounters{100, 200};
    auto& m = make({sslProfile(idA, "Work")});
    connected(m, idA);
    // The first report at 50 ms starts the monitor, and this wall time becomes the session start
    // recorded in the statistics.
    world().clock.advance(50ms);
    const auto start = world().clock.wallNow();
    // Counts appear only on the monitor's first tick, 2 s after it starts.
    EXPECT_FALSE(m.sessionStats().contains(idA));

    world().clock.advance(2s);
    EXPECT_EQ(m.sessionStats().at(idA), (TransferStats{100, 200, start}));

    // An empty answer stands for a failed fetch, and the last counts must stay as they were.
    live.stats.reset();
    world().clock.advance(2s);
    EXPECT_EQ(m.sessionStats().at(idA), (TransferStats{100, 200, start}));

    live.stats = UnifiedIPC::TrafficCounters{300, 400};
    world().clock.advance(2s);
    EXPECT_EQ(m.sessionStats().at(idA), (TransferStats{300, 400, start}));

    world().control.publish(idA, ConnectionStatus::disconnected());
    // The status arrives through the event queue, so it is drained before checking.
    drainEvents();
    EXPECT_FALSE(m.sessionStats().contains(idA));
    // A fetch count that stops growing over 10 s shows the monitor stopped with the session.
    const int fetches = live.statsFetches;
    world().clock.advance(10s);
    EXPECT_EQ(live.statsFetches, fetches);
    EXPECT_FALSE(m.sessionStats().contains(idA));
}

TEST_F(RoutesTest, WhileNothingShowsTheStatisticsOnlyTheReportGoesOnAndTheRestRunsOnceShown) {
    auto& live = world().control.live(idA);
    live.report = routesReport(Source::manual, {"10.0.0.0/8"});
    live.stats = UnifiedIPC::TrafficCounters{100, 200};
    auto& m = make({sslProfile(idA, "Work", true, "10.0.0.0/8")});
    connected(m, idA);
    world().clock.advance(50ms);  // the monitor starts with the first report
    int changes = 0;
    QObject::connect(&m, &VPNManager::sessionStatsChanged, [&] { ++changes; });
    world().clock.advance(2s);
    // One tick 2 s after the monitor started fetched the counters once, and the first counts are a
    // change.
    ASSERT_EQ(live.statsFetches, 1);
    EXPECT_EQ(changes, 1);
    world().clock.advance(2s);
    EXPECT_EQ(live.statsFetches, 2);
    EXPECT_EQ(changes, 1) << "the same counts again are no change";

    // Hidden: the counters, probes and mirrors wait; the report is asked for on its own ticks (the
    // fifth, tenth, ... of the monitor), with one timer and none between them.
    m.setStatisticsShown(false);
    world().clock.advance(2s);
    // While hidden only the report tick is pending, so the fake clock holds one sleeper.
    EXPECT_EQ(world().clock.sleepers(), 1u);
    // The monitor started at 50 ms and ticks every 2 s, so its fifth tick falls at 50 + 5 × 2000 =
    // 10050 ms.
    EXPECT_EQ(world().clock.nextDeadline(), world().clock.start() + 10050ms);
    live.report = routesReport(Source::manual, {"10.0.0.0/8"}, {"172.16.1.5", "172.16.1.9"});
    // The clock stands at 6050 ms here, so advancing 4 s reaches the 10050 ms report tick, which
    // learns and saves the new routes.
    world().clock.advance(4s);
    EXPECT_EQ(ssl(m.profiles()[0]).splitRoutes, "10.0.0.0/8 172.16.1.0/24");
    EXPECT_EQ(storedProfiles(), m.profiles()) << "learned while hidden, saved while hidden";
    EXPECT_EQ(linesWith("[Work] saved DNS-learned routes: 10.0.0.0/8 172.16.1.0/24"), 1);
    world().clock.advance(60s);
    // The report is asked for every 10 s, from 10050 ms through 70050 ms, while the counters stay
    // untouched.
    const std::vector<Clock::Duration> reportTimes = {50ms, 10050ms, 20050ms, 30050ms, 40050ms, 50050ms, 60050ms, 70050ms};
    EXPECT_EQ(live.reportFetchTimes, reportTimes);
    EXPECT_EQ(live.statsFetches, 2);
    EXPECT_EQ(changes, 1);

    live.stats = UnifiedIPC::TrafficCounters{300, 400};
    m.setStatisticsShown(true);
    drainEvents();
    // Showing the statistics again fetches the counters at once instead of waiting for the next
    // tick.
    EXPECT_EQ(live.statsFetches, 3) << "shown again: the counts at once";
    EXPECT_EQ(m.sessionStats().at(idA).bytesSent, 300u);
    EXPECT_EQ(changes, 2);
    world().clock.advance(2s);
    EXPECT_EQ(live.statsFetches, 4);

    // A session that ends while nothing shows the statistics takes its counts, its monitor and the
    // monitor's place among the waiters along.
    m.setStatisticsShown(false);
    world().clock.advance(2s);
    // The hidden monitor waits as a parked monitor until the statistics are shown again.
    ASSERT_EQ(m.parkedMonitors(), 1u);
    world().control.publish(idA, ConnectionStatus::disconnected());
    drainEvents();
    EXPECT_FALSE(m.sessionStats().contains(idA));
    EXPECT_EQ(m.parkedMonitors(), 0u);
    m.setStatisticsShown(true);
    drainEvents();
    // Showing again after the session ended fetches nothing for it.
    EXPECT_EQ(live.statsFetches, 4);
}

TEST_F(RoutesTest, EveryTickFollowsTheRoutingTableAndTheKillSwitch) {
    world().control.live(idA).report = routesReport(Source::manual, {"10.0.0.0/8", "172.16.0.0/12"});
    world().routeTable->ipv4 = {tunnelRoute("10/8", "tun3"), tunnelRoute("10/8", "tun10")};
    auto& m = make({sslProfile(idA, "Work")});
    connected(m, idA);
    world().clock.advance(50ms);
    // Interface names appear in text order, so tun10 comes before tun3.
    EXPECT_EQ(m.appliedRoutes().at(idA).routeConflictWarning,
              "Competing route on another tunnel: 10.0.0.0/8 (tun10, tun3)" + conflictTail);
    EXPECT_FALSE(m.ipv6RoutedViaTunnel());

    // 10/8 now runs over one tunnel only, while 172.16/12 runs over tun3 and wg0. The host route
    // on wg1 with flags UH is not part of the conflict text.
    world().routeTable->ipv4 = {tunnelRoute("10/8", "tun3"), tunnelRoute("172.16/12", "tun3"),
                                tunnelRoute("172.16/12", "wg0"), tunnelRoute("172.16.0.9", "wg1", "UH")};
    // An IPv6 route over a tunnel interface makes ipv6RoutedViaTunnel true on the next tick.
    world().routeTable->ipv6 = {tunnelRoute("8000::/1", "wg0")};
    // The fake control's active flag is what killSwitchActive reports after the tick.
    world().control.active = true;
    world().clock.advance(2s);
    EXPECT_EQ(m.appliedRoutes().at(idA).routeConflictWarning,
              "Competing route on another tunnel: 172.16.0.0/12 (tun3, wg0)" + conflictTail);
    EXPECT_TRUE(m.ipv6RoutedViaTunnel());
    EXPECT_TRUE(m.killSwitchActive());

    world().routeTable->ipv4.clear();
    // A default route with flags UI does not count as IPv6 routed via the tunnel.
    world().routeTable->ipv6 = {tunnelRoute("default", "wg0", "UI")};
    world().clock.advance(2s);
    // With no IPv4 rows left there is no competing route, and the text is cleared.
    EXPECT_EQ(m.appliedRoutes().at(idA).routeConflictWarning, std::nullopt);
    EXPECT_FALSE(m.ipv6RoutedViaTunnel());
}

TEST_F(RoutesTest, ThePeriodicReportReplacesTheStoredOneOnlyWhenItsDNSLearnedRoutesChanged) {
    auto& live = world().control.live(idA);
    live.report = routesReport(Source::manual, {"10.0.0.0/8"}, {"10.9.0.1"});
    world().routeTable->ipv4 = {tunnelRoute("10/8", "tun3"), tunnelRoute("10/8", "tun5")};
    auto& m = make({sslProfile(idA, "Work", true, "10.0.0.0/8")});
    connected(m, idA);
    world().clock.advance(50ms);
    const auto first = m.appliedRoutes().at(idA);
    // The two tunnels carrying 10/8 give the first report conflict text to compare against.
    ASSERT_TRUE(first.routeConflictWarning);

    // Other fields changed, the learned routes did not: kept as it was.
    live.report->explanation = "changed";
    live.report->assignedIP = "192.0.2.7";
    const auto fetches = live.reportFetchTimes.size();
    // 10 s is one report period of the monitor, so exactly one more request is made.
    world().clock.advance(10s);
    EXPECT_EQ(live.reportFetchTimes.size(), fetches + 1);
    // Only the DNS-learned routes decide replacement, so the changed explanation and address are
    // not stored.
    EXPECT_EQ(m.appliedRoutes().at(idA), first);

    // New learned routes: stored with the conflict text it had, and saved into the profile; an
    // auto source is not promoted on this path.
    live.report = routesReport(Source::auto_, {"10.0.0.0/8"}, {"172.16.1.5", "172.16.1.9"});
    world().clock.advance(10s);
    auto expected = *live.report;
    expected.routeConflictWarning = first.routeConflictWarning;
    EXPECT_EQ(m.appliedRoutes().at(idA), expected);
    EXPECT_EQ(ssl(m.profiles()[0]).splitRoutes, "10.0.0.0/8 172.16.1.0/24");
    EXPECT_EQ(linesWith("[Work] saved DNS-learned routes: 10.0.0.0/8 172.16.1.0/24"), 1);
    EXPECT_EQ(linesWith("[Work] promoted auto-detected routes: 10.0.0.0/8"), 0);
}

TEST_F(RoutesTest, AReplacedMonitorNeitherWritesStaleCountsNorRemovesTheNewOnes) {
    auto& live = world().control.live(idA);
    live.report = routesReport(Source::manual, {"10.0.0.0/8"});
    // Holding the stats answer leaves the first monitor's fetch pending until releaseStats.
    live.holdStats = true;
    auto& m = make({sslProfile(idA, "Work")});
    connected(m, idA);
    world().clock.advance(50ms);
    world().clock.advance(2s);  // the first monitor now waits for its counters
    ASSERT_EQ(live.statsFetches, 1);

    // A refresh fetches a new report and starts a new monitor in place of the first, whose fetch
    // is still pending.
    m.refreshAppliedRoutes(m.profiles()[0]);
    world().clock.advance(50ms);
    // The second monitor's session start is the time its report arrived, 50 ms after the refresh.
    const auto secondStart = world().clock.wallNow();
    live.holdStats = false;
    live.stats = UnifiedIPC::TrafficCounters{10, 20};
    world().clock.advance(2s);
    ASSERT_EQ(m.sessionStats().at(idA), (TransferStats{10, 20, secondStart}));

    // The first monitor's answer arrives late.
    live.stats = UnifiedIPC::TrafficCounters{999, 999};
    // Delivers the first monitor's held request, answered with 999/999. The replaced monitor must
    // drop this answer rather than overwrite or remove the new counts.
    world().control.releaseStats();
    drainEvents();
    EXPECT_EQ(m.sessionStats().at(idA), (TransferStats{10, 20, secondStart}));
}

// The application's way of running the probes and the resolver: on a thread of their own, the
// answer back on the main thread; work that throws answers the empty value.
TEST(ManagerBlockingWork, RunsOffTheMainThreadAndAnswersOnIt) {
    ensureQtApp();
    // Starts true so a task that never ran the work fails the check; it is atomic because the
    // worker thread writes it.
    std::atomic<bool> ranOnMain{true};
    std::optional<int> answer, failed;
    bool resumedOnMain = false;
    auto task = spawn([&]() -> QCoro::Task<> {
        answer = co_await offMain<int>(VPNManager::defaultRunBlocking, [&] {
            ranOnMain = isMainThread();
            return 7;
        });
        // A throwing work answers int{}, so failed holds 0 rather than staying empty.
        failed = co_await offMain<int>(VPNManager::defaultRunBlocking, []() -> int { throw std::runtime_error("no"); });
        resumedOnMain = isMainThread();
    });
    // The answer is resumed through the main event loop, so events are pumped until the task ends
    // or 10 s pass.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!task.isFinished() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(ranOnMain);
    EXPECT_EQ(answer, 7);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(resumedOnMain);
}

}  // namespace
}  // namespace tirko::testing
