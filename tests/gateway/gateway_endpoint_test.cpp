#include "gateway/gateway_endpoint.hpp"

#include "gateway/client_identity.hpp"
#include "kit/net/test_pki.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <vector>

namespace tirko {
namespace {

using testing::TestPKI;

SharedTunnelConfig configWith(std::string bundle, std::string passphrase) {
    SharedTunnelConfig config;
    config.host = "localhost";
    config.clientCertP12 = std::move(bundle);
    config.clientCertPassword = std::move(passphrase);
    return config;
}

GatewayEndpoint endpointOf(const SharedTunnelConfig& config) {
    return GatewayEndpoint::of(config, {}, std::chrono::seconds(1));
}

// The certificate a context built for the endpoint presents, by its subject's common name.
std::optional<std::string> presented(const GatewayEndpoint& endpoint) {
    TLSParameters parameters = makeTLSParameters(endpoint);
    X509* certificate = SSL_CTX_get0_certificate(parameters.tls().native_handle());
    if (!certificate) return std::nullopt;
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    return std::string(name);
}

// Reading a bundle runs its key derivations and its key's checks (a second and more at the bounds).
// A connect opens several TLS connections from the endpoints of one profile (the sign-in's, perhaps
// again after the gateway closed one, and the tunnel's, again after a reconnect): while any of them
// lives, they share one read. Another bundle, or the same under another pass phrase, is read on its
// own; once none holds a read, nothing of it is kept and the next connect reads the bundle again.
TEST(GatewayEndpoint, ABundleIsReadOnceWhileItsEndpointsLive) {
    const auto& pki = TestPKI::shared();
    const std::string pass = TestPKI::clientPassphrase;
    const SharedTunnelConfig profile = configWith(pki.clientP12Modern, pass);
    const std::string client = "tirko test client";
    const uint64_t before = clientIdentityReads();
    const auto reads = [&] { return clientIdentityReads() - before; };
    {
        const GatewayEndpoint signIn = endpointOf(profile);
        const GatewayEndpoint tunnel = endpointOf(profile);
        for (int connection = 0; connection < 3; ++connection) {
            EXPECT_EQ(presented(signIn), client);
            EXPECT_EQ(presented(tunnel), client);
        }
        EXPECT_EQ(reads(), 1u);

        const GatewayEndpoint legacy = endpointOf(configWith(pki.clientP12Legacy, pass));
        EXPECT_EQ(presented(legacy), client);
        EXPECT_EQ(presented(legacy), client);
        EXPECT_EQ(reads(), 2u);

        // A pass phrase that does not open it gives no identity, once, for every connection.
        log::Capture capture;
        const GatewayEndpoint wrong = endpointOf(configWith(pki.clientP12Modern, "not " + pass));
        EXPECT_EQ(presented(wrong), std::nullopt);
        EXPECT_EQ(presented(wrong), std::nullopt);
        EXPECT_EQ(reads(), 3u);
        EXPECT_TRUE(capture.contains("client certificate configured but could not be loaded"));
    }
    // Nothing of the earlier connect is kept.
    const GatewayEndpoint later = endpointOf(profile);
    EXPECT_EQ(presented(later), client);
    EXPECT_EQ(reads(), 4u);

    // A profile without a certificate reads nothing.
    EXPECT_EQ(presented(endpointOf(configWith("", ""))), std::nullopt);
    EXPECT_EQ(reads(), 4u);
}

}  // namespace
}  // namespace tirko
