/*
 * Carries a framed-TLS engine from connect to disconnect. connect runs the family's steps, then
 * marks the engine running and starts the keepalive; on failure it tears down what the steps
 * opened and rethrows. The sign-in, the channel, its path monitor and the keepalive are each
 * registered under lock_ and turned away once stopped_ is set. Both teardowns take the state out
 * under the lock and stop it only after the lock is released.
 */
#include "gateway/framed_tls_tunnel.hpp"

#include "gateway/gateway_endpoint.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/keepalive.hpp"

#include <asio/this_coro.hpp>

#include <utility>

// (runtime.hpp, rule 7)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tirko {

FramedTLSTunnel::FramedTLSTunnel(Setup setup) : setup_(std::move(setup)) {}

void FramedTLSTunnel::fail(std::string message) const {
    std::rethrow_exception(setup_.tunnelFailed(std::move(message)));
}

std::shared_ptr<TLSChannel> FramedTLSTunnel::connection() const {
    std::lock_guard guard(lock_);
    return connection_;
}

std::shared_ptr<TLSChannel> FramedTLSTunnel::connectedChannel() const {
    auto conn = connection();
    if (!conn) fail("Not connected");
    return conn;
}

asio::awaitable<TunnelNetworkConfig> FramedTLSTunnel::connect(SharedTunnelConfig config) {
    auto self = shared_from_this();
    // The executor is stored before the steps run because openChannel, watchPath and
    // startKeepalive all create work on it.
    executor_ = co_await asio::this_coro::executor;
    std::exception_ptr failure;
    try {
        auto steps = connectSteps(std::move(config));  // (runtime.hpp, rule 2)
        TunnelNetworkConfig settings = co_await std::move(steps);
        {
            std::lock_guard guard(lock_);
            // A disconnect that came while the steps ran must not leave a running engine, so
            // connect fails here and the catch below closes the channel the steps opened.
            if (stopped_) fail("Connection cancelled");
            running_ = true;
        }
        startKeepalive();
        co_return settings;
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed connect leaves nothing open: the engine stays not connected.
    closeAfterFailedConnect();
    std::rethrow_exception(failure);
}

void FramedTLSTunnel::holdSignIn(std::function<void()> cancel) {
    std::lock_guard guard(lock_);
    if (stopped_) fail("Connection cancelled");
    cancelSignIn_ = std::move(cancel);
}

void FramedTLSTunnel::releaseSignIn() {
    // The callback is moved into a local declared before the guard, so it and the client it
    // captures are destroyed only after the lock is released.
    std::function<void()> done;
    std::lock_guard guard(lock_);
    done = std::exchange(cancelSignIn_, nullptr);
}

asio::awaitable<std::shared_ptr<TLSChannel>> FramedTLSTunnel::openChannel(const std::string& host,
                                                                         std::int64_t port) {
    GatewayEndpoint endpoint;
    endpoint.host = host;
    endpoint.port = port;
    endpoint.additionalTrustedCAs = setup_.additionalTrustedCAs;
    auto conn = makeGatewayChannel(executor_, endpoint);
    {
        std::lock_guard guard(lock_);
        if (stopped_) fail("Connection cancelled");
        // The channel is published before it is ready, so a disconnect during the wait cancels it
        // and a failed connect closes it.
        connection_ = conn;
    }
    std::exception_ptr failed;
    try {
        // A GatewayError while waiting, such as an unavailable path, becomes the family's
        // retriable tunnel error with the same message.
        auto ready = awaitReadyOrFailWithoutPath(conn);
        co_await std::move(ready);
    } catch (const GatewayError& e) {
        failed = setup_.tunnelFailed(e.message());
    }
    if (failed) std::rethrow_exception(failed);
    watchPath(conn);
    co_return conn;
}

void FramedTLSTunnel::watchPath(const std::shared_ptr<TLSChannel>& conn) {
    auto monitor = watchChannelPath(executor_, conn, setup_.logTag);
    // No monitor means the channel had no endpoints or the monitor could not start; the tunnel
    // then runs unwatched.
    if (!monitor) return;
    std::lock_guard guard(lock_);
    if (stopped_) {
        monitor->stop();
        return;
    }
    pathMonitor_ = std::move(monitor);
}

asio::awaitable<void> FramedTLSTunnel::sendRaw(Bytes data) {
    auto conn = connectedChannel();
    auto send = conn->send(std::move(data));
    co_await std::move(send);
}

void FramedTLSTunnel::startKeepalive() {
    // The keepalive gets only a weak reference to the tunnel, plus a check of running_ and a way
    // to send one beat.
    auto wanted = [](FramedTLSTunnel& self) { return self.running_.load(); };
    auto beat = [](FramedTLSTunnel& self) { return self.sendKeepalive(); };
    auto task = runtime::Task::spawn(executor_, runKeepalive(weak_from_this(), setup_.keepaliveInterval, wanted, beat));
    std::lock_guard guard(lock_);
    if (stopped_) {
        task.cancel();
        return;
    }
    keepalive_ = std::move(task);
}

void FramedTLSTunnel::closeAfterFailedConnect() noexcept {
    std::shared_ptr<TLSChannel> conn;
    std::shared_ptr<PathMonitor> monitor;
    std::function<void()> signIn;
    {
        std::lock_guard guard(lock_);
        // Unlike disconnect, this leaves stopped_ unset, so the engine is not closed for good. The
        // held sign-in cancel is dropped without being called.
        running_ = false;
        conn = std::exchange(connection_, nullptr);
        monitor = std::exchange(pathMonitor_, nullptr);
        signIn = std::exchange(cancelSignIn_, nullptr);
        dropSession();
    }
    if (monitor) monitor->stop();
    if (conn) conn->cancel();
}

void FramedTLSTunnel::disconnect() noexcept {
    std::shared_ptr<TLSChannel> conn;
    std::shared_ptr<PathMonitor> monitor;
    std::function<void()> cancelSignIn;
    runtime::Task keepalive;
    {
        std::lock_guard guard(lock_);
        // Once stopped_ is set, every later holdSignIn, openChannel and connect fails, and every
        // later watchPath or startKeepalive stops what it started, so work still in flight cannot
        // reopen the session.
        stopped_ = true;
        running_ = false;
        keepalive = std::exchange(keepalive_, {});
        conn = std::exchange(connection_, nullptr);
        monitor = std::exchange(pathMonitor_, nullptr);
        cancelSignIn = std::exchange(cancelSignIn_, nullptr);
        dropSession();
    }
    // Everything is stopped after the guard's scope ends, so none of these calls runs while lock_
    // is held.
    keepalive.cancel();
    if (monitor) monitor->stop();
    if (conn) conn->cancel();
    if (cancelSignIn) cancelSignIn();
}

}  // namespace tirko

#pragma GCC diagnostic pop
