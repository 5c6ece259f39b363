#pragma once

// The machine's network path: whether it can reach the network at all, watched for the connection
// manager's reconnection when the network comes back.
//
// The path is satisfied when some interface that is up and running, and not the loopback, has an
// address and a default route. The source reads it from the kernel after every burst of routing
// messages (RoutingChangeWatch) on a thread of its own; the watcher turns the readings into the
// "lost" and "restored" events.

#include "runtime/runtime.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tirko {

class RoutingChangeWatch;

struct NetworkPath {
    bool satisfied = false;
    // The interfaces that can carry traffic (up, running, not loopback, with an address), in
    // index order.
    std::vector<std::string> interfaces;
    // The first reading after the machine woke from sleep: what was seen before no longer counts.
    bool afterResume = false;

    std::string_view statusName() const { return satisfied ? "satisfied" : "unsatisfied"; }
    bool operator==(const NetworkPath&) const = default;
};

// The path as the kernel reports it now (rtnetlink dumps); unsatisfied when it cannot be read.
NetworkPath readNetworkPath();

// Where path readings come from.
class NetworkPathSource {
public:
    virtual ~NetworkPathSource() = default;
    // Delivers the current path and then every reading after a change to `onUpdate`, one call at a
    // time on the source's own thread, until stop(). Once.
    virtual void start(std::function<void(const NetworkPath&)> onUpdate) = 0;
    // The machine woke from sleep: the path is read again and delivered marked afterResume. Any thread.
    virtual void noteResume() = 0;
    // No update is delivered after it returns (unless called from an update). Idempotent.
    virtual void stop() = 0;
};

// The kernel's path, watched over rtnetlink on a thread of its own.
class SystemNetworkPathSource final : public NetworkPathSource {
public:
    SystemNetworkPathSource();
    ~SystemNetworkPathSource() override;
    // Throws std::system_error when the routing socket cannot be opened.
    void start(std::function<void(const NetworkPath&)> onUpdate) override;
    void noteResume() override;
    void stop() override;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<runtime::EngineLoop> loop_;
    std::shared_ptr<RoutingChangeWatch> watch_;
};

// Logs the path's losses and restorations (category "NetworkPath") and calls onPathRestored, on the
// source's thread, whenever the path goes from unusable to usable; the first usable reading counts
// as a restoration. onPathRestored hands over to the main thread itself.
class NetworkPathWatcher {
public:
    NetworkPathWatcher(std::unique_ptr<NetworkPathSource> source, std::function<void()> onPathRestored);
    // Stops the source.
    ~NetworkPathWatcher();
    NetworkPathWatcher(const NetworkPathWatcher&) = delete;
    NetworkPathWatcher& operator=(const NetworkPathWatcher&) = delete;

    // Starts the source; the watcher must outlive it (the destructor stops it).
    void start();
    // A wake from sleep counts as a path update: a usable path then counts as restored.
    void noteResume();

    // One reading, on the source's thread.
    void handlePathUpdate(const NetworkPath& path);

private:
    std::unique_ptr<NetworkPathSource> source_;
    std::function<void()> onPathRestored_;
    bool wasSatisfied_ = false;  // the source's thread only
};

}  // namespace tirko
