#include "anyconnect/cstp_tunnel_backend.hpp"

#include "anyconnect/anyconnect_error.hpp"

#include <asio/this_coro.hpp>

// g++ 12 misreads asio's frame allocator pair (runtime.hpp, rule 7).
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

asio::awaitable<TunnelNetworkConfig> CSTPTunnelBackend::connect(SharedTunnelConfig config) {
    auto ex = co_await asio::this_coro::executor;
    // In its own statement (runtime.hpp, rule 2).
    auto signingIn = options_.signIn(config, secondaryPasswordProvider, ssoTokenProvider);
    auto token = co_await std::move(signingIn);
    auto tunnel = CSTPTunnel::create(ex, config, std::move(token), options_.tunnel);
    std::shared_ptr<CSTPTunnel> earlier;
    {
        // Kept before the tunnel's own connect, so a failed connect can still be disconnected.
        std::lock_guard guard(innerLock_);
        earlier = std::exchange(inner_, tunnel);
    }
    // Callers never connect twice without a disconnect; should one, the old tunnel is not leaked open.
    if (earlier) earlier->disconnect();
    co_return co_await tunnel->connect();
}

void CSTPTunnelBackend::disconnect() noexcept {
    std::shared_ptr<CSTPTunnel> tunnel;
    {
        std::lock_guard guard(innerLock_);
        tunnel = std::move(inner_);
    }
    if (tunnel) tunnel->disconnect();
}

asio::awaitable<std::optional<Bytes>> CSTPTunnelBackend::readPacket() {
    auto tunnel = inner();
    if (!tunnel) co_return std::nullopt;
    co_return co_await tunnel->inbound().pop();
}

asio::awaitable<void> CSTPTunnelBackend::writePacket(Bytes packet) {
    auto tunnel = inner();
    if (!tunnel) throw AnyConnectError::tunnelConnectFailed("Not connected");
    auto op = tunnel->writePacket(std::move(packet));
    co_await std::move(op);
}

}  // namespace tirko
