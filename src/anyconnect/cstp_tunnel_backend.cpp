#include "anyconnect/cstp_tunnel_backend.hpp"

#include "anyconnect/anyconnect_error.hpp"
#include "gateway/client_identity.hpp"
#include "runtime/timeout.hpp"

#include <asio/this_coro.hpp>

// g++ 12 misreads asio's frame allocator pair (runtime.hpp, rule 7).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tirko {

namespace {

// One sign-in client per connect; it closes its own connection before handing out the token and
// is discarded with this frame.
asio::awaitable<std::string> signInWithNewClient(SharedTunnelConfig config,
                                                 CSTPTunnelBackend::SecondaryPasswordProvider secondaryPasswordProvider,
                                                 CSTPTunnelBackend::SSOTokenProvider ssoTokenProvider,
                                                 AuthConnectionOptions options) {
    VPNAuthClient client(config, std::move(secondaryPasswordProvider), std::move(ssoTokenProvider), std::move(options));
    auto signingIn = client.authenticate();
    co_return co_await std::move(signingIn);
}

CSTPTunnelBackend::Options withDefaultSignIn(CSTPTunnelBackend::Options options) {
    if (!options.signIn) {
        AuthConnectionOptions auth;
        auth.timing = options.tunnel.timing;
        auth.additionalTrustedCAs = options.tunnel.additionalTrustedCAs;
        options.signIn = [auth](const SharedTunnelConfig& config, CSTPTunnelBackend::SecondaryPasswordProvider secondary,
                                CSTPTunnelBackend::SSOTokenProvider sso) {
            return signInWithNewClient(config, std::move(secondary), std::move(sso), auth);
        };
    }
    return options;
}

}  // namespace

CSTPTunnelBackend::CSTPTunnelBackend(Options options) : options_(withDefaultSignIn(std::move(options))) {}

std::shared_ptr<CSTPTunnel> CSTPTunnelBackend::inner() const {
    std::lock_guard guard(innerLock_);
    return inner_;
}

// One sign-in of a connect, run as a task of its own so that a disconnect() from any thread, or the
// cancellation of the task awaiting connect, ends it at once.
struct CSTPTunnelBackend::SignInAttempt {
    std::mutex lock;
    runtime::Task task;
    std::shared_ptr<ResumeOnce<std::string>> waiter;
    std::exception_ptr stoppedWith;

    // Ends the wait with `why` and cancels the sign-in, which closes its connection as it unwinds.
    void stop(std::exception_ptr why) {
        runtime::Task running;
        std::shared_ptr<ResumeOnce<std::string>> waiting;
        {
            std::lock_guard guard(lock);
            if (stoppedWith) return;
            stoppedWith = why;
            running = task;
            waiting = waiter;
        }
        // The wait ends with `why` before the cancel runs: the cancelled sign-in ends the wait too,
        // with its own error, and whichever comes first is what connect reports.
        if (waiting) waiting->resumeThrowing(why);
        running.cancel();
    }

    void started(runtime::Task running, std::shared_ptr<ResumeOnce<std::string>> waiting) {
        std::exception_ptr why;
        {
            std::lock_guard guard(lock);
            task = running;
            waiter = waiting;
            why = stoppedWith;
        }
        if (!why) return;
        waiting->resumeThrowing(why);
        running.cancel();
    }
};

namespace {

std::exception_ptr disconnectedError() {
    return std::make_exception_ptr(AnyConnectError::tunnelConnectFailed("disconnected"));
}

asio::awaitable<void> deliverToken(asio::awaitable<std::string> signingIn, std::shared_ptr<ResumeOnce<std::string>> once) {
    std::string token = co_await std::move(signingIn);
    once->resume(std::move(token));
}

}  // namespace

asio::awaitable<std::string> CSTPTunnelBackend::awaitSignIn(Executor ex, std::shared_ptr<SignInAttempt> attempt,
                                                       asio::awaitable<std::string> signingIn) {
    std::function<void()> onCancel = [attempt] {
        attempt->stop(std::make_exception_ptr(AnyConnectError::tunnelConnectFailed("Connection cancelled")));
    };
    auto wait = suspendOnce<std::string>(
        [&](std::shared_ptr<ResumeOnce<std::string>> once) {
            auto task = runtime::Task::spawn(ex, deliverToken(std::move(signingIn), once), [once](std::exception_ptr e) {
                if (e) once->resumeThrowing(e);
            });
            attempt->started(std::move(task), once);
        },
        std::move(onCancel));
    co_return co_await std::move(wait);
}

asio::awaitable<TunnelNetworkConfig> CSTPTunnelBackend::connect(SharedTunnelConfig config) {
    // Held until the tunnel holds it: the sign-in's connections and the tunnel's share one read of
    // the client certificate (its key derivations, its key's checks).
    const auto identity = SharedClientIdentity::of(config.clientCertP12, config.clientCertPassword);
    auto ex = co_await asio::this_coro::executor;
    auto attempt = std::make_shared<SignInAttempt>();
    {
        std::lock_guard guard(innerLock_);
        attempt_ = attempt;
    }
    // In its own statement (runtime.hpp, rule 2).
    auto signingIn = awaitSignIn(ex, attempt, options_.signIn(config, secondaryPasswordProvider, ssoTokenProvider));
    std::string token;
    try {
        token = co_await std::move(signingIn);
    } catch (...) {
        std::lock_guard guard(innerLock_);
        if (attempt_ == attempt) attempt_.reset();
        throw;
    }
    auto tunnel = CSTPTunnel::create(ex, config, std::move(token), options_.tunnel);
    std::shared_ptr<CSTPTunnel> earlier;
    {
        // Kept before the tunnel's own connect, so a failed connect can still be disconnected.
        std::lock_guard guard(innerLock_);
        // A disconnect() after the sign-in ended still ends this connect.
        if (attempt_ != attempt) std::rethrow_exception(disconnectedError());
        attempt_.reset();
        earlier = std::exchange(inner_, tunnel);
    }
    // Callers never connect twice without a disconnect; should one, the old tunnel is not leaked open.
    if (earlier) earlier->disconnect();
    // The tunnel's connect waits on its gateway, not on our task: a cancelled connect stops the tunnel.
    std::function<void()> onCancel = [tunnel] { tunnel->disconnect(); };
    auto connecting = endedOnCancel(std::move(onCancel), tunnel->connect());
    co_return co_await std::move(connecting);
}

void CSTPTunnelBackend::disconnect() noexcept {
    std::shared_ptr<CSTPTunnel> tunnel;
    std::shared_ptr<SignInAttempt> attempt;
    {
        std::lock_guard guard(innerLock_);
        tunnel = std::move(inner_);
        attempt = std::move(attempt_);
    }
    if (attempt) attempt->stop(disconnectedError());
    if (tunnel) tunnel->disconnect();
}

asio::awaitable<std::optional<Bytes>> CSTPTunnelBackend::readPacket() {
    auto tunnel = inner();
    if (!tunnel) co_return std::nullopt;
    co_return co_await tunnel->inbound().pop();
}

std::optional<Bytes> CSTPTunnelBackend::tryReadPacket() {
    auto tunnel = inner();
    if (!tunnel) return std::nullopt;
    return tunnel->inbound().tryPop();
}

bool CSTPTunnelBackend::tryWritePacket(Bytes& packet) {
    auto tunnel = inner();
    return tunnel && tunnel->tryWritePacket(packet);
}

asio::awaitable<void> CSTPTunnelBackend::writePacket(Bytes packet) {
    auto tunnel = inner();
    if (!tunnel) throw AnyConnectError::tunnelConnectFailed("Not connected");
    auto op = tunnel->writePacket(std::move(packet));
    co_await std::move(op);
}

}  // namespace tirko

#pragma GCC diagnostic pop
