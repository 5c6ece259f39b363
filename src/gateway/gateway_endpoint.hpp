#pragma once

// Where an engine connects and with which TLS options. Every gateway connection of every family
// (sign-in and tunnel alike) is built from one GatewayEndpoint, so the trust anchors and the client
// identity are set up in one place.

#include "gateway/tls_channel.hpp"
#include "model/tunnel_records.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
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

    // The gateway and identity of a tunnel record, with the engine's own trust anchors and timing.
    static GatewayEndpoint of(const SharedTunnelConfig& config, std::vector<std::string> additionalTrustedCAs,
                              std::chrono::duration<double> connectRetryInterval);
};

// The trust anchors and the client identity of the endpoint. An unusable identity is logged and
// left out; unreadable CA text throws std::invalid_argument.
TLSParameters makeTLSParameters(const GatewayEndpoint& endpoint);

// A channel to the endpoint with those options; nothing happens on the network until it starts.
std::shared_ptr<TLSChannel> makeGatewayChannel(const Executor& ex, const GatewayEndpoint& endpoint);

}  // namespace tirko
