/*
 * Adapts the scripted gateway's in-memory connections to the sign-in's connection interface, and
 * gives the sign-in tests a request classifier, a starting profile and an auth-reply reader.
 * authConnector captures the gateway's connector once; each call of the returned function opens a
 * new memory connection and wraps it in a MemoryAuthConnection, which passes sends, receives and
 * cancels straight through to the shared connection.
 */
#include "kit/anyconnect/sign_in_kit.hpp"

namespace tirko::testing {
namespace {

// The sign-in's view of an in-memory connection.
class MemoryAuthConnection : public AuthConnection {
public:
    // Ownership of the memory connection is shared with whoever else holds it; each method returns
    // the inner connection's awaitable as it is, adding no state or buffering.
    explicit MemoryAuthConnection(std::shared_ptr<MemoryConnection> conn) : conn_(std::move(conn)) {}
    asio::awaitable<void> sendData(Bytes data) override { return conn_->sendData(std::move(data)); }
    asio::awaitable<Bytes> recvChunk() override { return conn_->recvChunk(); }
    void cancel() override { conn_->cancel(); }

private:
    std::shared_ptr<MemoryConnection> conn_;
};

}  // namespace

// Only a POST carrying X-Aggregate-Auth: 1 is looked into, by plain substring search of the body;
// such a post naming neither type falls through to the "METHOD target" form, as does every other
// request.
std::string anyconnectRequestKind(const RecordedRequest& request) {
    if (request.method == "POST" && request.header("X-Aggregate-Auth") == "1") {
        if (request.body.find("type=\"init\"") != std::string::npos) return "init";
        if (request.body.find("type=\"auth-reply\"") != std::string::npos) return "auth-reply";
    }
    return methodAndTarget(request);
}

std::function<asio::awaitable<std::shared_ptr<AuthConnection>>()> authConnector(ScriptedGateway& gateway) {
    return [open = gateway.connector()]() -> asio::awaitable<std::shared_ptr<AuthConnection>> {
        // In its own statement (runtime.hpp, rule 2).
        auto opening = open();
        auto conn = co_await std::move(opening);
        co_return std::make_shared<MemoryAuthConnection>(std::move(conn));
    };
}

SharedTunnelConfig gatewayConfig(int64_t port) {
    SharedTunnelConfig config;
    config.host = "vpn.example.com";
    config.port = port;
    config.username = "alice";
    config.password = "alice-pass";
    config.userAgent = "AnyConnect Linux_64 4.10";
    return config;
}

// Walks only the children that follow <auth> back to back: each name is the text between '<' and
// '>', its content runs to the matching closing tag. For
// "<auth><username>alice</username><password>pw</password></auth>" this yields (username, alice)
// then (password, pw); whitespace or text between children ends the walk.
std::vector<std::pair<std::string, std::string>> authReplyFields(const std::string& document) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t at = document.find("<auth>");
    size_t end = document.find("</auth>");
    if (at == std::string::npos || end == std::string::npos) return fields;
    // Skips the six characters of "<auth>" itself.
    at += 6;
    while (at < end && document[at] == '<') {
        size_t nameEnd = document.find('>', at);
        std::string name = document.substr(at + 1, nameEnd - at - 1);
        std::string close = "</" + name + ">";
        size_t closeAt = document.find(close, nameEnd);
        fields.emplace_back(name, document.substr(nameEnd + 1, closeAt - nameEnd - 1));
        at = closeAt + close.size();
    }
    return fields;
}

}  // namespace tirko::testing
