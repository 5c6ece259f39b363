// The network path: the watcher's restorations and losses over scripted readings, and the real
// source over kernel changes in a network namespace of its own.

#include "platform/net/network_path.hpp"

#include "kit/net/net_namespace.hpp"
#include "support/log.hpp"
#include "kit/core/privileged.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tirko {
namespace {

using testing::runQuietly;

// Readings are handed in by the test.
class ScriptedSource final : public NetworkPathSource {
public:
    // Only stores the callback; readings arrive only when the test calls deliver.
    void start(std::function<void(const NetworkPath&)> onUpdate) override { onUpdate_ = std::move(onUpdate); }
    // Counts the resume notices that the watcher passes on.
    void noteResume() override { resumes++; }
    void stop() override { stopped = true; }
    // Calls the watcher's callback synchronously on the test thread, so each reading is fully
    // handled before deliver returns.
    void deliver(const NetworkPath& path) { onUpdate_(path); }

    int resumes = 0;
    bool stopped = false;

private:
    std::function<void(const NetworkPath&)> onUpdate_;
};

// Builds a satisfied reading with the given interfaces; afterResume marks a reading taken on a
// wake.
NetworkPath usable(std::vector<std::string> interfaces, bool afterResume = false) {
    return {true, std::move(interfaces), afterResume};
}
NetworkPath unusable(bool afterResume = false) { return {false, {}, afterResume}; }

TEST(NetworkPathWatcher, LogsEachChangeOfUsabilityOnceAndRestoresOnTheUsableSide) {
    // readings are delivered in order, lines are the expected log texts of the NetworkPath
    // category, and restores is the expected number of restore callbacks.
    struct Case {
        const char* name;
        std::vector<NetworkPath> readings;
        std::vector<std::string> lines;
        int restores;
    };
    // Example "lost once, then restored again": usable logs a restore (1), the first unusable logs
    // a loss, the second unusable logs nothing, and the final usable logs a restore (2).
    const Case cases[] = {
        {"usable at start counts as a restore", {usable({"eth0"})}, {"network path restored: interfaces=eth0"}, 1},
        {"unusable at start says nothing", {unusable(), unusable()}, {}, 0},
        {"restored once however often it is seen",
         {unusable(), usable({"eth0", "wlan0"}), usable({"eth0"})},
         {"network path restored: interfaces=eth0,wlan0"},
         1},
        {"lost once, then restored again",
         {usable({"eth0"}), unusable(), unusable(), usable({"wlan0"})},
         {"network path restored: interfaces=eth0", "network path lost: status=unsatisfied",
          "network path restored: interfaces=wlan0"},
         2},
        {"a wake with the path still usable counts as a restore",
         {usable({"eth0"}), usable({"eth0"}, true), usable({"eth0"})},
         {"network path restored: interfaces=eth0", "network path restored: interfaces=eth0"},
         2},
        {"a wake without a path is no loss", {usable({"eth0"}), unusable(true), usable({"eth0"})},
         {"network path restored: interfaces=eth0", "network path restored: interfaces=eth0"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so log lines of earlier cases do not mix in.
        log::Capture capture;
        auto source = std::make_unique<ScriptedSource>();
        // Ownership moves into the watcher, so a raw pointer is kept. The pointer stays valid only
        // while the watcher lives, which is why the watcher sits in its own block.
        auto* scripted = source.get();
        int restores = 0;
        {
            NetworkPathWatcher watcher(std::move(source), [&] { restores++; });
            watcher.start();
            for (const auto& reading : c.readings) scripted->deliver(reading);
            EXPECT_EQ(capture.texts("com.quenbrook.tirko.NetworkPath"), c.lines);
            EXPECT_EQ(restores, c.restores);
            // The watcher passes noteResume on to its source exactly once.
            watcher.noteResume();
            EXPECT_EQ(scripted->resumes, 1);
        }
    }
}

// What the watcher saw, for a test thread to wait on.
struct Seen {
    // Guards readings and restores, which the source's thread writes and the test thread reads.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<NetworkPath> readings;
    int restores = 0;

    template <class Pred>
    bool waitFor(Pred done) {
        std::unique_lock guard(lock);
        // Re-checks the predicate under the lock on each notify. It returns false if the predicate
        // is still unmet after 5 seconds.
        return changed.wait_for(guard, std::chrono::seconds(5), [&] { return done(*this); });
    }
};

// The only link v0 (198.18.7.1/24, its veth peer v1) with a default route through 198.18.7.254.
TEST(NetnsNetworkPath, TheKernelsLinkAddressAndDefaultRouteMakeThePath) {
    std::string skip;
    // inFreshNetworkNamespace returns a reason when it cannot run; skip records a failure inside.
    // Either one ends in the skip at the bottom.
    auto why = testing::inFreshNetworkNamespace([&] {
        // Sets up loopback and a veth pair that is still down and has no address.
        if (!runQuietly("ip link set lo up && ip addr add 127.0.0.1/8 dev lo; ip link add v0 type veth peer name v1")) {
            skip = "cannot make a veth link here";
            return;
        }
        // A direct read with only loopback equals a default NetworkPath: unsatisfied, with no
        // interfaces.
        EXPECT_EQ(readNetworkPath(), NetworkPath{}) << "the loopback alone is no path";

        log::Capture capture;
        Seen seen;
        auto source = std::make_unique<SystemNetworkPathSource>();
        auto* system = source.get();
        NetworkPathWatcher watcher(std::move(source), [&] {
            std::lock_guard guard(seen.lock);
            seen.restores++;
            seen.changed.notify_all();
        });
        // Records the readings beside the watcher's own handling of them.
        system->start([&](const NetworkPath& path) {
            // The watcher handles each reading before it is recorded, so by the time a waiter sees
            // a reading, the restore it caused is already counted.
            watcher.handlePathUpdate(path);
            std::lock_guard guard(seen.lock);
            seen.readings.push_back(path);
            seen.changed.notify_all();
        });
        auto lastIs = [](bool satisfied) {
            return [satisfied](Seen& s) { return !s.readings.empty() && s.readings.back().satisfied == satisfied; };
        };
        // The source's first reading, with no usable link, is unsatisfied.
        ASSERT_TRUE(seen.waitFor(lastIs(false)));

        struct Step {
            const char* change;
            bool satisfied;
            int restores;
        };
        // Each step gives the satisfaction expected after its change and the total restores so
        // far. An address and an up link are not enough without a default route. Bringing v0 back
        // up stays unsatisfied because its routes went with it, so the route must be added again.
        const Step steps[] = {
            {"ip addr add 198.18.7.1/24 dev v0 && ip link set v1 up && ip link set v0 up", false, 0},
            {"ip route add default via 198.18.7.254", true, 1},
            {"ip link set v1 down", false, 1},  // the carrier goes, the route stays
            {"ip link set v1 up", true, 2},
            {"ip link set v0 down", false, 2},  // the link and its routes go
            {"ip link set v0 up", false, 2},
            {"ip route add default via 198.18.7.254", true, 3},
            {"ip route del default", false, 3},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.change);
            ASSERT_TRUE(runQuietly(step.change));
            // Waits until both the kernel's current state and the last delivered reading show the
            // expected satisfaction.
            EXPECT_TRUE(seen.waitFor([&](Seen& s) {
                return readNetworkPath().satisfied == step.satisfied && !s.readings.empty() &&
                       s.readings.back().satisfied == step.satisfied;
            }));
            std::lock_guard guard(seen.lock);
            EXPECT_EQ(seen.restores, step.restores);
        }
        // The steps hold three restores, each followed by a loss, giving six alternating lines.
        std::vector<std::string> expected;
        for (int i = 0; i < 3; ++i) {
            expected.push_back("network path restored: interfaces=v0");
            expected.push_back("network path lost: status=unsatisfied");
        }
        EXPECT_EQ(capture.texts("com.quenbrook.tirko.NetworkPath"), expected);

        // A wake with the path usable counts as a restore. Interfaces are named in index order:
        // a0 comes after v0.
        ASSERT_TRUE(runQuietly("ip route add default via 198.18.7.254"));
        // The re-added default route is the fourth restore.
        ASSERT_TRUE(seen.waitFor([](Seen& s) { return s.restores == 4; }));
        ASSERT_TRUE(runQuietly("ip link add a0 type veth peer name a1 && ip addr add 198.18.8.1/24 dev a0 && "
                        "ip link set a1 up && ip link set a0 up"));
        const std::vector<std::string> both = {"v0", "a0"};
        // readings is not empty here, since earlier waits saw readings in it.
        ASSERT_TRUE(seen.waitFor([&](Seen& s) { return s.readings.back().interfaces == both; }));
        watcher.noteResume();
        // The wake with the path usable brings the fifth restore, logged with both interfaces.
        EXPECT_TRUE(seen.waitFor([](Seen& s) { return s.restores == 5; }));
        EXPECT_EQ(capture.texts("com.quenbrook.tirko.NetworkPath").back(), "network path restored: interfaces=v0,a0");
        // Stopped while watcher and seen are still alive, because the source's callback refers to
        // both.
        system->stop();
    });
    if (!why.empty() || !skip.empty()) TIRKO_SKIP_WITHOUT_ROOT(why + skip);
}

}  // namespace
}  // namespace tirko
