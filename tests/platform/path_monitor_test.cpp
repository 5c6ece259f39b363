// The path monitor against real kernel changes, each case in a network namespace of its own.

#include "platform/path_monitor.hpp"

#include "kit/net/net_namespace.hpp"
#include "kit/core/privileged.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tirko {
namespace {

using testing::inFreshNetworkNamespace;
using testing::runQuietly;

// v0 (198.18.7.1/24) and its veth peer v1, both up; 198.19.0.0/16 routed through v0. Returns once the
// kernel reports v0 running: a veth's carrier comes up a moment after "set up", and a monitor started
// before that rightly sees no path.
bool makeLink() {
    if (!runQuietly("ip link add v0 type veth peer name v1 && ip addr add 198.18.7.1/24 dev v0 && ip link set v1 up && "
             "ip link set v0 up && ip route add 198.19.0.0/16 via 198.18.7.254"))
        return false;
    auto local = asio::ip::make_address("198.18.7.1"), peer = asio::ip::make_address("198.18.7.2");
    // Polls every 10 ms, at most 500 times, so it waits about 5 seconds at most.
    for (int i = 0; i < 500 && !pathViable(local, peer); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Still returns true if the link never came up; the failure is recorded and the case goes on.
    EXPECT_TRUE(pathViable(local, peer)) << "v0 never came up";
    return true;
}

// Counts callback calls from the monitor's thread. waitFor returns true once at least one call has
// come within the limit.
struct Fired {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;

    void fire() {
        std::lock_guard guard(lock);
        ++count;
        changed.notify_all();
    }
    bool waitFor(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [this] { return count > 0; });
    }
};

TEST(PathMonitor, FiresOnceWhenThePathGoesAndNotForOtherChanges) {
    struct Case {
        const char* name;
        const char* remote;
        const char* change;
        bool fires;
    };
    const Case cases[] = {
        {"another link comes and goes", "198.18.7.2",
         "ip link add w0 type veth peer name w1 && ip link set w0 up && ip link set w1 up && ip link del w0", false},
        {"an address is added beside ours", "198.18.7.2", "ip addr add 198.18.8.1/24 dev v0", false},
        {"our link is set down", "198.18.7.2", "ip link set v0 down", true},
        {"our link loses its carrier", "198.18.7.2", "ip link set v1 down", true},
        {"our address is removed", "198.18.7.2", "ip addr del 198.18.7.1/24 dev v0", true},
        {"the route to the peer is removed", "198.19.0.1", "ip route del 198.19.0.0/16", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string skip;
        auto why = inFreshNetworkNamespace([&] {
            if (!makeLink()) {
                skip = "cannot create a veth link here";
                return;
            }
            runtime::EngineLoop loop;
            Fired fired;
            auto monitor = PathMonitor::start(loop.executor(), asio::ip::make_address("198.18.7.1"),
                                              asio::ip::make_address(c.remote), [&] { fired.fire(); });
            // 100 ms of quiet after start shows the monitor did not fire for the path as it
            // stands.
            EXPECT_FALSE(fired.waitFor(std::chrono::milliseconds(100))) << "fired before any change";
            ASSERT_TRUE(runQuietly(c.change));
            // A change that must not fire is given time to be noticed all the same.
            EXPECT_EQ(fired.waitFor(std::chrono::milliseconds(c.fires ? 5000 : 300)), c.fires);
            // Later changes fire nothing more.
            runQuietly("ip link set v0 down; ip link del v0");
            // After a firing, 100 ms more gives a second call time to appear before stop.
            std::this_thread::sleep_for(std::chrono::milliseconds(c.fires ? 100 : 0));
            monitor->stop();
            // The loop is finished before the count is read, so no callback can still be running.
            loop.finish(std::chrono::seconds(1));
            std::lock_guard guard(fired.lock);
            // At most one call per monitor, however many changes follow.
            EXPECT_LE(fired.count, 1);
        });
        if (!why.empty() || !skip.empty()) TIRKO_SKIP_WITHOUT_ROOT(why + skip);
    }
}

TEST(PathMonitor, PathAlreadyGoneFiresAtOnceAndStopSilencesIt) {
    std::string skip;
    auto why = inFreshNetworkNamespace([&] {
        if (!makeLink()) {
            skip = "cannot create a veth link here";
            return;
        }
        EXPECT_TRUE(pathViable(asio::ip::make_address("198.18.7.1"), asio::ip::make_address("198.18.7.2")));
        EXPECT_FALSE(pathViable(asio::ip::make_address("198.18.9.9"), asio::ip::make_address("198.18.7.2")));
        EXPECT_FALSE(pathViable(asio::ip::make_address("198.18.7.1"), asio::ip::make_address("203.0.113.1")));

        runtime::EngineLoop loop;
        Fired gone;
        // The path is gone from the start, so this monitor fires without any kernel change.
        auto first = PathMonitor::start(loop.executor(), asio::ip::make_address("198.18.9.9"),
                                        asio::ip::make_address("198.18.7.2"), [&] { gone.fire(); });
        EXPECT_TRUE(gone.waitFor(std::chrono::seconds(5)));

        Fired stopped;
        auto second = PathMonitor::start(loop.executor(), asio::ip::make_address("198.18.7.1"),
                                         asio::ip::make_address("198.18.7.2"), [&] { stopped.fire(); });
        // Stopped straight after start; taking v0 down afterwards must not call it within 300 ms.
        second->stop();
        ASSERT_TRUE(runQuietly("ip link set v0 down"));
        EXPECT_FALSE(stopped.waitFor(std::chrono::milliseconds(300)));
        loop.finish(std::chrono::seconds(1));
    });
    if (!why.empty() || !skip.empty()) TIRKO_SKIP_WITHOUT_ROOT(why + skip);
}

}  // namespace
}  // namespace tirko
