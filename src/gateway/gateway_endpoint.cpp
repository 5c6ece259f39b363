#include "gateway/gateway_endpoint.hpp"

#include "gateway/client_identity.hpp"

namespace tirko {

GatewayEndpoint GatewayEndpoint::of(const SharedTunnelConfig& config, std::vector<std::string> additionalTrustedCAs,
                                    std::chrono::duration<double> connectRetryInterval) {
    return GatewayEndpoint{config.host,
                           config.port,
                           config.clientCertP12,
                           config.clientCertPassword,
                           std::move(additionalTrustedCAs),
                           connectRetryInterval};
}

TLSParameters makeTLSParameters(const GatewayEndpoint& endpoint) {
    TLSParameters parameters(endpoint.additionalTrustedCAs);
    attachClientIdentity(parameters.tls(), endpoint.clientCertP12, endpoint.clientCertPassword);
    return parameters;
}

std::shared_ptr<TLSChannel> makeGatewayChannel(const Executor& ex, const GatewayEndpoint& endpoint) {
    return TLSChannel::create(ex, endpoint.host, endpoint.port, makeTLSParameters(endpoint),
                              endpoint.connectRetryInterval);
}

}  // namespace tirko
