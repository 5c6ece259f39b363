/*
 * Watches the kernel's routing messages and reruns a caller's check after each burst; PathMonitor
 * uses this to tell whether one connection's path still holds. RoutingChangeWatch::start opens a
 * non-blocking change socket and spawns a coroutine on the given executor. The coroutine calls
 * check once, then repeatedly waits for readability, drains every queued message and checks again.
 * It ends when check returns false or stop is called. PathMonitor's check, built on pathViable,
 * needs the local address's interface up and running and a kernel route to the remote; its
 * onUnviable runs at most once.
 */
#include "platform/path_monitor.hpp"

#include "platform/net/netlink.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

// g++ 12 misreads asio's frame allocator pair (runtime.hpp, rule 7).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tirko {
namespace {

// Only address bytes of the matching family are compared, so an IPv4 local never matches an IPv6
// entry, even a v4-mapped one.
bool hasAddress(const sockaddr* a, const asio::ip::address& address) {
    if (!a) return false;
    if (a->sa_family == AF_INET && address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr, bytes.data(), bytes.size()) == 0;
    }
    if (a->sa_family == AF_INET6 && address.is_v6()) {
        auto bytes = address.to_v6().to_bytes();
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, bytes.data(), bytes.size()) == 0;
    }
    return false;
}

// Whether the kernel has a route to `remote`: an unsent UDP "connection" (no packet leaves) fails
// with "unreachable" when it has none. Other failures say nothing about the path.
bool routeExists(const asio::ip::address& remote) {
    sockaddr_storage peer{};
    socklen_t length = 0;
    if (remote.is_v4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&peer);
        in->sin_family = AF_INET;
        in->sin_port = htons(9);
        auto bytes = remote.to_v4().to_bytes();
        std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(9);
        auto bytes = remote.to_v6().to_bytes();
        std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
        // A link-local IPv6 remote needs its scope id for the kernel to choose the link.
        in6->sin6_scope_id = remote.to_v6().scope_id();
        length = sizeof(sockaddr_in6);
    }
    int fd = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A socket that cannot be created says nothing about the route, so the path counts as kept.
    if (fd < 0) return true;
    // Only ENETUNREACH and EHOSTUNREACH mean no route; any other connect failure still returns
    // true.
    bool unreachable = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), length) != 0 &&
                       (errno == ENETUNREACH || errno == EHOSTUNREACH);
    ::close(fd);
    return !unreachable;
}

}  // namespace

bool pathViable(const asio::ip::address& local, const asio::ip::address& remote) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return true;  // can't tell: keep the connection
    bool interfaceUp = false;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // The first entry holding the local address decides. If no entry holds it, for example
        // after the address was removed, interfaceUp stays false and the path is unviable.
        if (!hasAddress(it->ifa_addr, local)) continue;
        interfaceUp = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
        break;
    }
    ::freeifaddrs(list);
    // routeExists is tried only when the interface is up.
    return interfaceUp && routeExists(remote);
}

// Shared by the coroutine and stop. stopped is atomic because stop may be called from any thread
// while the coroutine reads it on the executor.
struct RoutingChangeWatch::State {
    State(const Executor& ex, int fd) : socket(ex, fd) {}

    asio::posix::stream_descriptor socket;  // used on the executor only
    std::function<bool()> check;
    std::atomic<bool> stopped{false};
};

RoutingChangeWatch::RoutingChangeWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

RoutingChangeWatch::~RoutingChangeWatch() { stop(); }

std::shared_ptr<RoutingChangeWatch> RoutingChangeWatch::start(const Executor& ex, std::function<bool()> check) {
    int fd = netlink::openChangeSocket();
    // errno here is what openChangeSocket left set.
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "routing socket");
    auto state = std::make_shared<State>(ex, fd);
    state->check = std::move(check);
    runtime::Task::spawn(ex, watch(state));
    return std::shared_ptr<RoutingChangeWatch>(new RoutingChangeWatch(std::move(state)));
}

asio::awaitable<void> RoutingChangeWatch::watch(std::shared_ptr<State> state) {
    // Holds the watch's state, not the watch: the watch's destructor stops it (runtime.hpp, rule 3).
    // Checked once before waiting: things may have changed between the caller's look and now.
    for (;;) {
        if (state->stopped) co_return;
        // When check returns false, the loop exits to the cleanup below. A stop returns early
        // instead, since stop's posted close does that cleanup.
        if (!state->check()) break;
        asio::error_code ec;
        co_await state->socket.async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec));
        // Closing the socket from stop's post completes the pending wait with an error, which ends
        // the coroutine here.
        if (ec || state->stopped) co_return;
        // A burst of changes is checked once. An overrun (ENOBUFS) only means messages were
        // lost; the check looks at the system as it is now.
        char buffer[8192];
        // The receives do not block. The loop ends once recv returns 0, or fails with any error
        // other than ENOBUFS (such as an empty queue), so one check covers every message queued so
        // far.
        while (::recv(state->socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT) > 0 ||
               errno == ENOBUFS) {
        }
    }
    // Marking stopped makes a later stop() do nothing. Clearing check releases whatever it
    // captured, such as PathMonitor's addresses and callback.
    state->stopped = true;
    asio::error_code ignored;
    state->socket.close(ignored);
    state->check = nullptr;
}

void RoutingChangeWatch::stop() {
    // The exchange lets only the first call post the close, including after the coroutine has
    // already ended itself.
    if (!state_ || state_->stopped.exchange(true)) return;
    // The socket is used only on its executor, so the close is posted there rather than done on
    // the calling thread.
    asio::post(state_->socket.get_executor(), [state = state_] {
        asio::error_code ignored;
        state->socket.close(ignored);
        state->check = nullptr;
    });
}

PathMonitor::PathMonitor(std::shared_ptr<RoutingChangeWatch> watch) : watch_(std::move(watch)) {}

PathMonitor::~PathMonitor() { stop(); }

std::shared_ptr<PathMonitor> PathMonitor::start(const Executor& ex, asio::ip::address local,
                                                asio::ip::address remote, std::function<void()> onUnviable) {
    auto watch = RoutingChangeWatch::start(
        ex, [local, remote, onUnviable = std::move(onUnviable)]() mutable {
            if (pathViable(local, remote)) return true;
            // The callback is moved out and cleared before it is called, so it runs at most once.
            // Returning false then ends the watch.
            auto callback = std::move(onUnviable);
            onUnviable = nullptr;
            if (callback) callback();
            return false;
        });
    // The monitor holds only the watch; its destructor stops it.
    return std::shared_ptr<PathMonitor>(new PathMonitor(std::move(watch)));
}

void PathMonitor::stop() {
    if (watch_) watch_->stop();
}

}  // namespace tirko

#pragma GCC diagnostic pop
