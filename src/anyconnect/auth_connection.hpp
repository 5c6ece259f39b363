#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "anyconnect/timing.hpp"
#include "support/bytes.hpp"

namespace tirko {

// What the sign-in needs of an open gateway connection.
class AuthConnection {
public:
    virtual ~AuthConnection() = default;
    // Sends one buffer whole; returns once it has been handed to the transport.
    virtual asio::awaitable<void> sendData(Bytes data) = 0;
    // The next 1 to 65,536 received bytes, or an empty buffer once the stream has ended.
    virtual asio::awaitable<Bytes> recvChunk() = 0;
    // Ends the connection; pending and later operations fail. Idempotent, never fails.
    virtual void cancel() = 0;
};

// How a VPNAuthClient reaches its gateway. The defaults are what the product uses.
struct AuthConnectionOptions {
    AnyConnectTiming timing;
    // CA certificates (PEM) trusted besides the system's; for tests with their own CA.
    std::vector<std::string> additionalTrustedCAs;
    // Replaces the TLS open (for tests that script the gateway's bytes).
    std::function<asio::awaitable<std::shared_ptr<AuthConnection>>()> connector;
};

}  // namespace tirko
