#pragma once

// A CSTP gateway for tests, on the in-process TLS test server: it reads the CONNECT request, then
// hands the session to the test's script, which answers and exchanges frames as the case needs.

#include "support/bytes.hpp"
#include "kit/net/test_pki.hpp"
#include "kit/net/tls_test_server.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tirko::testing {

// One CSTP frame as the gateway reads it.
struct GatewayFrame {
    uint8_t type = 0;
    Bytes payload;
};

class FakeCSTPGateway {
public:
    // Called after the CONNECT request has been read (the head up to its blank line).
    using Script = std::function<asio::awaitable<void>(TLSTestSession& session, std::string request)>;

    explicit FakeCSTPGateway(Script script);

    std::uint16_t port() const { return server_.port(); }
    // The CONNECT requests received, in order.
    std::vector<std::string> requests() const;
    // True once `count` sessions have ended.
    bool waitForSessions(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return server_.waitForHandlers(count, limit);
    }
    std::vector<std::string> scriptErrors() const { return server_.handlerErrors(); }

private:
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    Script script_;
    TLSTestServer server_;
};

// A reply head: the status line and header lines joined with CR LF, with the blank line at the end.
std::string cstpReplyHead(std::string_view status, std::initializer_list<std::string_view> headers);
// A typical successful reply: address 10.10.0.5/255.255.255.0, DNS 10.10.0.1, one split route.
std::string cstpOKHead();
// A reply that also offers DTLS (32-byte session id, AES256-GCM-SHA384, MTU 1300).
std::string cstpOKHeadWithDTLS();

// A frame as the gateway would send it.
Bytes cstpGatewayFrame(uint8_t type, const Bytes& payload = {}, uint8_t byte3 = 0x01, uint8_t byte7 = 0x00);

asio::awaitable<GatewayFrame> readGatewayFrame(TLSTestSession& session);

}  // namespace tirko::testing
