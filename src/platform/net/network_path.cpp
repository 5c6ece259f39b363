/*
 * Tells whether the machine has a usable network path, and turns successive readings into loss and
 * restoration events. readNetworkPath combines four rtnetlink dumps: links, universe-scoped
 * addresses, and main-table routes for IPv4 and IPv6. SystemNetworkPathSource runs it on its own
 * EngineLoop after each burst that RoutingChangeWatch sees, and again on noteResume. Each result
 * passes through Shared::deliver, which drops repeats. NetworkPathWatcher compares each delivered
 * reading with the previous satisfied state to log changes and call onPathRestored.
 */
#include "platform/net/network_path.hpp"

#include "platform/net/netlink.hpp"
#include "platform/path_monitor.hpp"
#include "support/log.hpp"

#include <asio/post.hpp>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>

namespace tirko {

NetworkPath readNetworkPath() {
    NetworkPath path;
    auto links = netlink::dumpLinks();
    auto addresses = netlink::dumpAddresses();
    auto v4 = netlink::dumpMainRoutes(AF_INET);
    auto v6 = netlink::dumpMainRoutes(AF_INET6);
    // If any dump fails, the default reading is returned: unsatisfied, with no interfaces. An
    // incomplete kernel answer is therefore never taken as a working path.
    if (!links || !addresses || !v4 || !v6) return path;

    // Link-local and host-scoped addresses reach nothing beyond the link.
    std::set<int> addressed;
    for (const auto& address : *addresses)
        if (address.scope == RT_SCOPE_UNIVERSE) addressed.insert(address.index);
    // A prefix length of zero marks a default route. Every next hop's output link of such a route
    // counts, for both families; only main-table routes are here.
    std::set<int> withDefaultRoute;
    for (const auto* routes : {&*v4, &*v6})
        for (const auto& route : *routes)
            if (route.prefixLength == 0) withDefaultRoute.insert(route.interfaces.begin(), route.interfaces.end());

    // Sorting gives the interfaces list the index order that NetworkPath promises, without relying
    // on the dump's order.
    std::sort(links->begin(), links->end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    for (const auto& link : *links) {
        // An interface is listed even without a default route; satisfied needs a listed interface
        // that also has one. Example: an up, running interface with a global address but only a
        // /24 route is listed while satisfied stays false.
        bool usable = (link.flags & IFF_UP) && (link.flags & IFF_RUNNING) && !(link.flags & IFF_LOOPBACK) &&
                      addressed.contains(link.index);
        if (!usable) continue;
        path.interfaces.push_back(link.name);
        if (withDefaultRoute.contains(link.index)) path.satisfied = true;
    }
    return path;
}

// Every posted lambda and the watch's check capture this by shared_ptr, so queued work never
// touches the source object. stopped is atomic because stop may run on any thread while deliver
// reads it on the loop.
struct SystemNetworkPathSource::Shared {
    std::function<void(const NetworkPath&)> onUpdate;  // the loop's thread only
    std::optional<NetworkPath> last;                   // the loop's thread only
    std::atomic<bool> stopped{false};

    // A reading equal to the last one delivered is dropped, unless it follows a wake.
    void deliver(NetworkPath path) {
        if (stopped || !onUpdate) return;
        if (!path.afterResume && last == path) return;
        // last keeps the path with afterResume cleared, so the next ordinary reading equal in
        // every other field is dropped. onUpdate still receives the flag set.
        last = path;
        last->afterResume = false;
        onUpdate(path);
    }
};

SystemNetworkPathSource::SystemNetworkPathSource()
    : shared_(std::make_shared<Shared>()), loop_(std::make_unique<runtime::EngineLoop>()) {}

SystemNetworkPathSource::~SystemNetworkPathSource() { stop(); }

void SystemNetworkPathSource::start(std::function<void(const NetworkPath&)> onUpdate) {
    // A second start, or a start after stop, does nothing.
    if (watch_ || shared_->stopped) return;
    asio::post(loop_->executor(), [shared = shared_, onUpdate = std::move(onUpdate)]() mutable {
        shared->onUpdate = std::move(onUpdate);
    });
    // The check always returns true, so the watch keeps waiting until stopped. If the routing
    // socket cannot be opened, the throw leaves watch_ empty.
    watch_ = RoutingChangeWatch::start(loop_->executor(), [shared = shared_] {
        shared->deliver(readNetworkPath());
        return true;
    });
}

void SystemNetworkPathSource::noteResume() {
    asio::post(loop_->executor(), [shared = shared_] {
        auto path = readNetworkPath();
        path.afterResume = true;
        shared->deliver(std::move(path));
    });
}

void SystemNetworkPathSource::stop() {
    // Only the first call does the work. Setting stopped also makes deliver drop readings already
    // queued on the loop.
    if (shared_->stopped.exchange(true)) return;
    if (watch_) watch_->stop();
    // Lets the watch's close run, so its loop ends, before the thread stops.
    loop_->finish(std::chrono::seconds(2));
}

NetworkPathWatcher::NetworkPathWatcher(std::unique_ptr<NetworkPathSource> source, std::function<void()> onPathRestored)
    : source_(std::move(source)), onPathRestored_(std::move(onPathRestored)) {}

NetworkPathWatcher::~NetworkPathWatcher() {
    if (source_) source_->stop();
}

void NetworkPathWatcher::start() {
    source_->start([this](const NetworkPath& path) { handlePathUpdate(path); });
}

void NetworkPathWatcher::noteResume() { source_->noteResume(); }

void NetworkPathWatcher::handlePathUpdate(const NetworkPath& path) {
    // After a wake the previous state is ignored, so a usable post-wake reading always counts as a
    // restoration, even if the path was satisfied before the sleep.
    bool was = path.afterResume ? false : wasSatisfied_;
    bool usable = path.satisfied;
    static const auto logger = log::app("NetworkPath");
    if (was && !usable) logger->info("network path lost: status={}", path.statusName());
    if (!was && usable) {
        std::string names;
        // Names are joined with commas and no spaces, e.g. "eth0,wlan0".
        for (const auto& name : path.interfaces) names += (names.empty() ? "" : ",") + name;
        logger->info("network path restored: interfaces={}", names);
        if (onPathRestored_) onPathRestored_();
    }
    wasSatisfied_ = usable;
}

}  // namespace tirko
