#pragma once

// Watching the kernel's routing messages (rtnetlink): link, address and route changes.
//
// RoutingChangeWatch is the one watcher: it runs a check at once and again after every burst of
// such messages. PathMonitor uses it to tell when the network path of an established connection
// stops being viable: its local address is gone, the interface holding it is down or has lost its
// carrier, or no route leads to the peer any more. So a connection is dropped when the network goes
// away instead of waiting for TCP to give up on its retransmissions. The network path source
// (platform/net/network_path.hpp) uses it for the machine's path as a whole.

#include "runtime/runtime.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <functional>
#include <memory>

namespace tirko {

class RoutingChangeWatch {
public:
    // Runs `check` on the executor at once, then after every burst of changes, until it returns
    // false or the watch is stopped. It must not hold what owns the watch strongly.
    // Throws std::system_error when the routing socket cannot be opened.
    static std::shared_ptr<RoutingChangeWatch> start(const Executor& ex, std::function<bool()> check);
    ~RoutingChangeWatch();
    RoutingChangeWatch(const RoutingChangeWatch&) = delete;
    RoutingChangeWatch& operator=(const RoutingChangeWatch&) = delete;

    // Ends the watch; `check` is not run after it returns on the executor's thread. Any thread,
    // idempotent.
    void stop();

private:
    struct State;
    explicit RoutingChangeWatch(std::shared_ptr<State> state);
    static asio::awaitable<void> watch(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Whether `local` is an address of an interface that is up and running and a route leads to `remote`.
bool pathViable(const asio::ip::address& local, const asio::ip::address& remote);

class PathMonitor {
public:
    // Starts watching; `onUnviable` runs once on the executor when the path stops being viable
    // (at once when it already is not). It must not hold what owns the monitor strongly.
    // Throws std::system_error when the routing socket cannot be opened.
    static std::shared_ptr<PathMonitor> start(const Executor& ex, asio::ip::address local,
                                              asio::ip::address remote, std::function<void()> onUnviable);
    ~PathMonitor();
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    // Ends the watch; the callback is not run after it returns on the executor's thread, and not
    // at all once the watch has ended. Any thread, idempotent.
    void stop();

private:
    explicit PathMonitor(std::shared_ptr<RoutingChangeWatch> watch);
    std::shared_ptr<RoutingChangeWatch> watch_;
};

}  // namespace tirko
