#pragma once

// A scripted gateway for the sign-in tests of every family: a script of replies by request kind
// (or one responder for every request), a recorder of what arrived, and two transports: in memory
// without a network, or TLS on loopback with the test CA's "localhost" certificate. A family tells
// its requests apart with its own classifier; unscripted requests get an empty 404.

#include "kit/net/tls_test_server.hpp"
#include "support/bytes.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// One request as it arrived on connection `connection` (head and body).
RecordedRequest parseRecordedRequest(int connection, std::string raw);

// What the gateway does with one request: send these bytes back, then optionally end the stream.
struct GatewayReply {
    std::string bytes;
    bool closeAfter = false;
};

struct ScriptedReply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. Set-Cookie, Location
    std::string body;
    bool close = false;   // "Connection: close", and the gateway ends the stream after the reply
    bool hungUp = false;  // no answer at all: the stream just ends

    // A reply with this body (XML or HTML page).
    static ScriptedReply page(std::string body, int status = 200, std::string reason = "OK");
    // A bodiless status, as a real gateway refuses a sign-in.
    static ScriptedReply bare(int status, std::string reason);
    static ScriptedReply redirect(int status, std::string location);
    // The gateway ends the connection without answering.
    static ScriptedReply hangUp();
    ScriptedReply& cookie(const std::string& name, const std::string& value);
    ScriptedReply& closing();

    // The response on the wire, with Content-Length.
    std::string bytes() const;
};

// The next request on a TLS connection (head, and the body its Content-Length announces), numbered
// `connection`; absent once the client has closed.
asio::awaitable<std::optional<RecordedRequest>> readRequest(TLSTestSession& session, int connection);

// Ends the gateway's side of the stream without close_notify, the way a gateway that drops a
// tunnel does. A half-close, not a close: closing with the client's bytes still unread would send a
// reset, and the client would read "Connection reset by peer" instead of the end of the stream.
void endStream(TLSTestSession& session);

// "METHOD target": the kind of a request for families without special ones.
std::string methodAndTarget(const RecordedRequest& request);

// Form pairs of an url-encoded body, decoded, in order.
std::vector<std::pair<std::string, std::string>> formPairs(const std::string& body);

namespace detail {
struct ScriptedGatewayState;
}

// One in-memory connection: a send is one request, answered at once. A client that waits for
// bytes the gateway will never send fails with std::logic_error instead of hanging.
class MemoryConnection {
public:
    asio::awaitable<void> sendData(Bytes data);
    asio::awaitable<Bytes> recvChunk();
    void cancel();

private:
    friend class ScriptedGateway;
    MemoryConnection(std::shared_ptr<detail::ScriptedGatewayState> state, int number)
        : state_(std::move(state)), number_(number) {}

    std::shared_ptr<detail::ScriptedGatewayState> state_;
    int number_;
    std::string inbox_;
    bool peerClosed_ = false;
    bool cancelled_ = false;
};

class ScriptedGateway {
public:
    using Responder = std::function<GatewayReply(const RecordedRequest&)>;
    using Classifier = std::function<std::string(const RecordedRequest&)>;
    using Connector = std::function<asio::awaitable<std::shared_ptr<MemoryConnection>>()>;

    // Answers from the script, telling requests apart by `classify`.
    explicit ScriptedGateway(Classifier classify = methodAndTarget);
    // Answers every request with `responder` instead of a script.
    explicit ScriptedGateway(Responder responder);
    ~ScriptedGateway();
    ScriptedGateway(const ScriptedGateway&) = delete;
    ScriptedGateway& operator=(const ScriptedGateway&) = delete;

    // The reply to requests of one kind, or of one method and request target.
    void on(std::string kind, ScriptedReply reply);
    void on(const std::string& method, const std::string& target, ScriptedReply reply);
    // Forgets the script and the recorded requests.
    void reset();

    // Records the request and answers it; both transports come through here.
    GatewayReply respond(const RecordedRequest& request);

    std::vector<RecordedRequest> requests() const;
    // Requests of one kind (see the classifier).
    std::vector<RecordedRequest> requests(const std::string& kind) const;
    std::string kindOf(const RecordedRequest& request) const;

    // --- in memory
    // Opens numbered connections; usable after the gateway is gone.
    Connector connector();
    // The next open fails with this error instead of connecting.
    void failNextOpen(std::exception_ptr error);
    int connectionsOpened() const;
    // Connections the client cancelled, by number.
    std::vector<int> cancelledConnections() const;

    // --- TLS on loopback
    // Serves the script over TLS until stopServing (or the end); each connection carries
    // requests until the client closes it or the script ends it.
    void serveTLS(TLSTestServerOptions options = TLSTestServerOptions{});
    void stopServing();
    std::uint16_t port() const;
    // TLS connections that completed their handshake.
    int connections() const;
    // True once the client has closed every connection it opened (waits up to `limit`).
    bool allConnectionsClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    std::vector<std::string> handlerErrors() const;

private:
    std::shared_ptr<detail::ScriptedGatewayState> state_;
    std::unique_ptr<TLSTestServer> server_;
};

}  // namespace tirko::testing
