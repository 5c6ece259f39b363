#pragma once

#include <asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anyconnect/auth_connection.hpp"
#include "model/tunnel_records.hpp"

namespace tirko::testing {

// One request as the gateway received it (one send = one request).
struct RecordedRequest {
    int connection = 0;  // 1 for the first connection opened, 2 for the next, ...
    std::string raw;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, Host included
    std::string body;

    // Value of the first header of that exact name.
    std::optional<std::string> header(std::string_view name) const;
};

// The profile the sign-in tests start from: alice at vpn.example.com.
SharedTunnelConfig gatewayConfig(int64_t port = 443);

// One request as it arrived on connection `connection` (head and body).
RecordedRequest parseRecordedRequest(int connection, std::string raw);

// What the gateway does with one request: send these bytes back, then optionally end the stream.
struct GatewayReply {
    std::string bytes;
    bool closeAfter = false;
};

// A scripted gateway behind the sign-in's connection interface, with no network. Every
// connection it hands out records what the client sends and answers through the responder.
// A client that waits for bytes the gateway will never send fails the test instead of hanging.
class FakeAuthGateway {
public:
    using Responder = std::function<GatewayReply(const RecordedRequest&)>;

    explicit FakeAuthGateway(Responder responder);

    // For AuthConnectionOptions::connector.
    std::function<asio::awaitable<std::shared_ptr<AuthConnection>>()> connector();

    // The next open fails with this error instead of connecting.
    void failNextOpen(std::exception_ptr error);

    const std::vector<RecordedRequest>& requests() const;
    int connectionsOpened() const;
    // Connections the client cancelled, by number.
    std::vector<int> cancelledConnections() const;

private:
    struct State;
    class Connection;
    std::shared_ptr<State> state_;
};

}  // namespace tirko::testing
