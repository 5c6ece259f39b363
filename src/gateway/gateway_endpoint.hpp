#pragma once

// Where an engine connects and with which TLS options. Every gateway connection of every family
// (sign-in and tunnel alike) is built from one GatewayEndpoint, so the trust anchors and the client
// identity are set up in one place.

#include "gateway/client_identity.hpp"
#include "gateway/tls_channel.hpp"
#include "model/tunnel_records.hpp"
#include "platform/path_monitor.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

struct GatewayEndpoint {
    std::string host;
    std::int64_t port = 443;
    // The client identity: a PKCS#12 bundle in base64 and its pass phrase; empty for none.
    std::string clientCertP12;
    std::string clientCertPassword;
    // CA certificates (PEM) trusted besides the system's; tests pass their CA here.
    std::vector<std::string> additionalTrustedCAs;
    // While the network path is unavailable, how often the channel tries again.
    std::chrono::duration<double> connectRetryInterval{1.0};
    // The identity read once for every connection made from this endpoint, and shared with every
    // other endpoint of the same bundle meanwhile; nothing without a bundle, and then a connection
    // reads it from the fields above (see SharedClientIdentity).
    std::shared_ptr<SharedClientIdentity> clientIdentity;

    // The gateway and identity of a tunnel record, with the engine's own trust anchors and timing.
    static GatewayEndpoint of(const SharedTunnelConfig& config, std::vector<std::string> additionalTrustedCAs,
                              std::chrono::duration<double> connectRetryInterval);
};

// The trust anchors and the client identity of the endpoint. An unusable identity is logged and
// left out; unreadable CA text throws std::invalid_argument.
TLSParameters makeTLSParameters(const GatewayEndpoint& endpoint);

// A channel to the endpoint with those options; nothing happens on the network until it starts.
std::shared_ptr<TLSChannel> makeGatewayChannel(const Executor& ex, const GatewayEndpoint& endpoint);

// A tunnel's wait for its channel (awaitReady): a path that is not there now is not waited for but
// fails as GatewayError::connectFailed("Path unavailable: " + reason).
asio::awaitable<void> awaitReadyOrFailWithoutPath(std::shared_ptr<TLSChannel> conn);

// Cancels the connected channel once the kernel's routes say its path is no longer viable, logging
// under `logTag`. Null when the channel has no addresses, or when the routing messages cannot be
// read (logged; the tunnel works on, TCP only notices a dead path later). The caller keeps the
// monitor and stops it.
std::shared_ptr<PathMonitor> watchChannelPath(const Executor& ex, const std::shared_ptr<TLSChannel>& conn,
                                              std::string_view logTag);

}  // namespace tirko
