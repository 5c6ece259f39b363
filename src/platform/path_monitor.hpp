#pragma once

// Tells when the network path of an established connection stops being viable: its local address
// is gone, the interface holding it is down or has lost its carrier, or no route leads to the peer
// any more. Listens to the kernel's routing messages (rtnetlink) and checks the path after every
// burst of them, so a connection is dropped when the network goes away instead of waiting for TCP
// to give up on its retransmissions.

#include "runtime/runtime.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <functional>
#include <memory>

namespace tirko {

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
    struct State;
    explicit PathMonitor(std::shared_ptr<State> state);
    static asio::awaitable<void> watch(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace tirko
