/*
 * Serves sign-in tests with a gateway that lives only in memory. The connector hands out
 * Connection objects that all share one State. Each sendData parses the bytes into a
 * RecordedRequest, appends it to the shared log and passes it to the responder; the reply is
 * queued in that connection's inbox for recvChunk to hand back. The connector lambda holds State
 * by shared_ptr, so connections it made stay usable even after the gateway object is gone.
 */
#include "support/fake_auth_gateway.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace tirko::testing {

// A linear scan with an exact, case-sensitive name match, so a repeated header yields its first
// value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return std::nullopt;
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

// Splits at the first blank line. Without one, the whole input is the head and the body stays
// empty. For example, "GET /x HTTP/1.1\r\nHost: a\r\n\r\nhi" gives method GET, target /x, one
// header and body "hi".
RecordedRequest parseRecordedRequest(int connection, std::string raw) {
    RecordedRequest request;
    request.connection = connection;
    size_t headEnd = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, headEnd);
    if (headEnd != std::string::npos) request.body = raw.substr(headEnd + 4);
    size_t lineStart = 0;
    bool first = true;
    // The <= lets a last line with no trailing CRLF still be read. lineEnd + 2 then steps past
    // head.size() and stops the loop.
    while (lineStart <= head.size()) {
        size_t lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string::npos) lineEnd = head.size();
        std::string line = head.substr(lineStart, lineEnd - lineStart);
        if (first) {
            size_t sp1 = line.find(' ');
            // With no first space, the search starts at npos and finds nothing. The method is then
            // the whole line and the target stays empty.
            size_t sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
            request.method = line.substr(0, sp1);
            // When there is no second space, sp2 is npos, so the length wraps to a huge count and
            // the target runs to the end of the line: "GET /x" gives "/x".
            if (sp1 != std::string::npos) request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            first = false;
        } else if (size_t colon = line.find(": "); colon != std::string::npos) {
            request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        lineStart = lineEnd + 2;
    }
    request.raw = std::move(raw);
    return request;
}

struct FakeAuthGateway::State {
    Responder responder;
    std::vector<RecordedRequest> requests;
    // Numbers connections from 1. A failed open does not advance it.
    int opened = 0;
    std::vector<int> cancelled;
    std::exception_ptr nextOpenFailure;
};

class FakeAuthGateway::Connection : public AuthConnection {
public:
    Connection(std::shared_ptr<State> state, int number) : state_(std::move(state)), number_(number) {}

    // Cancellation is checked before a closed peer. With closeAfter, the reply bytes are queued
    // first, so recvChunk still delivers them before reporting end of stream.
    asio::awaitable<void> sendData(Bytes data) override {
        if (cancelled_) throw std::system_error(asio::error::operation_aborted);
        if (peerClosed_) throw std::system_error(asio::error::broken_pipe);
        state_->requests.push_back(parseRecordedRequest(number_, std::string(data.begin(), data.end())));
        GatewayReply reply = state_->responder(state_->requests.back());
        inbox_.append(reply.bytes);
        if (reply.closeAfter) peerClosed_ = true;
        co_return;
    }

    // An empty inbox on a closed peer returns empty Bytes as end of stream. On an open peer it
    // throws instead of waiting forever. Chunks are at most 65536 bytes, so 70000 queued bytes
    // come back as 65536 and then 4464.
    asio::awaitable<Bytes> recvChunk() override {
        if (cancelled_) throw std::system_error(asio::error::operation_aborted);
        if (inbox_.empty()) {
            if (peerClosed_) co_return Bytes();
            throw std::logic_error("the client waits for bytes the fake gateway never sends");
        }
        size_t n = std::min<size_t>(inbox_.size(), 65536);
        Bytes chunk(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
        inbox_.erase(0, n);
        co_return chunk;
    }

    // Records a connection once, however often it is cancelled.
    void cancel() override {
        if (cancelled_) return;
        cancelled_ = true;
        state_->cancelled.push_back(number_);
    }

private:
    std::shared_ptr<State> state_;
    int number_;
    std::string inbox_;
    bool peerClosed_ = false;
    bool cancelled_ = false;
};

FakeAuthGateway::FakeAuthGateway(Responder responder) : state_(std::make_shared<State>()) {
    state_->responder = std::move(responder);
}

std::function<asio::awaitable<std::shared_ptr<AuthConnection>>()> FakeAuthGateway::connector() {
    return [state = state_]() -> asio::awaitable<std::shared_ptr<AuthConnection>> {
        // std::exchange clears the stored error, so only the single next open fails.
        if (auto failure = std::exchange(state->nextOpenFailure, nullptr)) std::rethrow_exception(failure);
        co_return std::make_shared<Connection>(state, ++state->opened);
    };
}

void FakeAuthGateway::failNextOpen(std::exception_ptr error) { state_->nextOpenFailure = std::move(error); }
const std::vector<RecordedRequest>& FakeAuthGateway::requests() const { return state_->requests; }
int FakeAuthGateway::connectionsOpened() const { return state_->opened; }
std::vector<int> FakeAuthGateway::cancelledConnections() const { return state_->cancelled; }

}  // namespace tirko::testing
