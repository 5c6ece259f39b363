#pragma once

// The scripted sign-in gateway served over real TLS on loopback, with the test CA's "localhost"
// certificate. Each TLS connection carries requests until the client closes it or the script
// ends it; connections are numbered in the order they were accepted.

#include "support/scripted_auth_gateway.hpp"
#include "support/tls_test_server.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tirko::testing {

class ScriptedTLSGateway {
public:
    explicit ScriptedTLSGateway(ScriptedAuthGateway& script,
                                TLSTestServerOptions options = TLSTestServerOptions{});

    std::uint16_t port() const { return server_->port(); }
    int connections() const { return server_->handshakes(); }
    // True once the client has closed every connection it opened (waits up to `limit`).
    bool allConnectionsClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    std::vector<std::string> handlerErrors() const { return server_->handlerErrors(); }

private:
    asio::awaitable<void> serve(TLSTestSession& session);

    ScriptedAuthGateway& script_;
    std::atomic<int> numbered_{0};
    std::unique_ptr<TLSTestServer> server_;
};

}  // namespace tirko::testing
