/*
 * Builds TLS channels to a gateway from a tunnel configuration. An endpoint carries the host,
 * port, extra CAs, retry interval and client certificate. It turns into TLS parameters and then
 * into a channel, which is awaited until ready. A monitor may then cancel the channel when its
 * network path stops being viable.
 */
#include "gateway/gateway_endpoint.hpp"

#include "gateway/client_identity.hpp"
#include "gateway/gateway_error.hpp"
#include "support/log.hpp"

#include <functional>
#include <system_error>

namespace tirko {

GatewayEndpoint GatewayEndpoint::of(const SharedTunnelConfig& config, std::vector<std::string> additionalTrustedCAs,
                                    std::chrono::duration<double> connectRetryInterval) {
    return GatewayEndpoint{config.host,
                           config.port,
                           config.clientCertP12,
                           config.clientCertPassword,
                           std::move(additionalTrustedCAs),
                           connectRetryInterval,
                           SharedClientIdentity::of(config.clientCertP12, config.clientCertPassword)};
}

TLSParameters makeTLSParameters(const GatewayEndpoint& endpoint) {
    TLSParameters parameters(endpoint.additionalTrustedCAs);
    // An endpoint with no shared identity falls back to reading the bundle text for this channel
    // alone.
    if (endpoint.clientIdentity)
        attachClientIdentity(parameters.tls(), *endpoint.clientIdentity);
    else
        attachClientIdentity(parameters.tls(), endpoint.clientCertP12, endpoint.clientCertPassword);
    return parameters;
}

std::shared_ptr<TLSChannel> makeGatewayChannel(const Executor& ex, const GatewayEndpoint& endpoint) {
    return TLSChannel::create(ex, endpoint.host, endpoint.port, makeTLSParameters(endpoint),
                              endpoint.connectRetryInterval);
}

asio::awaitable<void> awaitReadyOrFailWithoutPath(std::shared_ptr<TLSChannel> conn) {
    // awaitReady gets this to build the failure for a channel waiting on a path; as a
    // connectFailed GatewayError it counts as retriable.
    std::function<std::exception_ptr(const std::string&)> onWaiting = [](const std::string& reason) {
        return std::make_exception_ptr(GatewayError::connectFailed("Path unavailable: " + reason));
    };
    auto ready = awaitReady(std::move(conn), std::move(onWaiting));  // (runtime.hpp, rule 2)
    co_await std::move(ready);
}

std::shared_ptr<PathMonitor> watchChannelPath(const Executor& ex, const std::shared_ptr<TLSChannel>& conn,
                                              std::string_view logTag) {
    auto local = conn->localEndpoint();
    auto remote = conn->remoteEndpoint();
    // Without both endpoint addresses there is nothing to watch, so no monitor is started.
    if (!local || !remote) return nullptr;
    // The callback holds the channel weakly so the monitor never keeps it alive; once the channel
    // is gone, the callback does nothing.
    std::function<void()> onUnviable = [weak = std::weak_ptr<TLSChannel>(conn), tag = std::string(logTag)] {
        auto conn = weak.lock();
        if (!conn) return;
        log::tunnel(tag)->info("network path to {} is no longer viable — closing the connection", conn->host());
        conn->cancel();
    };
    try {
        return PathMonitor::start(ex, local->address(), remote->address(), std::move(onUnviable));
    } catch (const std::system_error& e) {
        log::tunnel(logTag)->error("cannot watch the network path: {}", e.what());
        return nullptr;
    }
}

}  // namespace tirko
