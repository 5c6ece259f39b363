/*
 * A scripted HTTP gateway for tests. Requests arrive either over a TLS test server
 * (serveConnection) or through in-memory connections made by connector(). Both paths go through
 * ScriptedGatewayState::respond, which records each request and takes its reply from a responder
 * function or from the script, keyed by the classifier's kind. The state sits behind a shared_ptr
 * held by the gateway, the server's handler and every connection, so connections can outlive the
 * gateway. The remaining functions parse requests, build replies and split form bodies.
 */
#include "kit/gateway/scripted_gateway.hpp"

#include "support/text.hpp"
#include "support/url.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace tirko::testing {

namespace detail {

// What the gateway and its connections share; connections may outlive the gateway.
struct ScriptedGatewayState {
    // Maps a request to the kind that keys the script and that requests(kind) filters by.
    ScriptedGateway::Classifier classify;
    ScriptedGateway::Responder responder;  // replaces the script when set

    mutable std::mutex lock;
    std::map<std::string, ScriptedReply> script;
    std::vector<RecordedRequest> requests;
    // Numbers of the in-memory connections cancelled, in the order of their first cancel.
    std::vector<int> cancelled;
    std::exception_ptr nextOpenFailure;
    // Atomic because connections increment it without taking lock. TLS connections and in-memory
    // connections share this count.
    std::atomic<int> opened{0};

    // Every request is recorded first, even one with no script entry. A responder is copied and
    // called without the lock held. A kind with no script entry gets a bare 404 Not Found. A
    // hang-up gives no bytes and closes the connection.
    GatewayReply respond(const RecordedRequest& request) {
        std::unique_lock guard(lock);
        requests.push_back(request);
        if (responder) {
            auto answer = responder;
            guard.unlock();
            return answer(request);
        }
        auto it = script.find(classify(request));
        ScriptedReply reply = it != script.end() ? it->second : ScriptedReply::bare(404, "Not Found");
        if (reply.hungUp) return GatewayReply{"", true};
        return GatewayReply{reply.bytes(), reply.close};
    }
};

}  // namespace detail

namespace {

// Checks only lines that follow a CRLF, so the request line is never matched. The first
// Content-Length header wins, matched without regard to case, and 15 is the length of
// "content-length:". For "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n" this returns 12. Zero,
// negative or unreadable values give 0, which means no body.
size_t contentLength(const std::string& head) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (text::startsWithIgnoringASCIICase(std::string_view(head).substr(at), "content-length:")) {
            size_t end = head.find("\r\n", at);
            auto value = text::parseDecimalInt(text::trimWhitespace(head.substr(at + 15, end - at - 15)));
            return value && *value > 0 ? static_cast<size_t>(*value) : 0;
        }
    }
    return 0;
}

// One TLS connection: requests until the client closes it or a reply ends it.
asio::awaitable<void> serveConnection(std::shared_ptr<detail::ScriptedGatewayState> state, TLSTestSession& session) {
    // Numbering starts from 1 after each serveTLS reset.
    const int number = ++state->opened;
    try {
        for (;;) {
            auto request = co_await readRequest(session, number);
            if (!request) co_return;
            GatewayReply reply = state->respond(*request);
            // A hang-up reply writes nothing and goes straight to the shutdown.
            if (!reply.bytes.empty()) co_await session.write(std::string_view(reply.bytes));
            if (reply.closeAfter) {
                co_await session.shutdown();
                co_return;
            }
        }
    } catch (const std::system_error&) {
        // The client went away mid-request or mid-reply; nothing more to serve.
    }
}

}  // namespace

// Names must match exactly, case included, and the first header with that name wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// Without a blank line the whole text is the head and the body stays empty. "GET /a
// HTTP/1.1\r\nHost: x" gives method "GET", target "/a" and one header, Host = x. Only lines with
// ": " become headers.
RecordedRequest parseRecordedRequest(int connection, std::string raw) {
    RecordedRequest request;
    request.connection = connection;
    size_t headEnd = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, headEnd);
    if (headEnd != std::string::npos) request.body = raw.substr(headEnd + 4);
    size_t lineStart = 0;
    bool first = true;
    while (lineStart <= head.size()) {
        size_t lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string::npos) lineEnd = head.size();
        std::string line = head.substr(lineStart, lineEnd - lineStart);
        if (first) {
            size_t sp1 = line.find(' ');
            // When there is no first space, find from npos also yields npos: the whole line
            // becomes the method and the target stays empty.
            size_t sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
            request.method = line.substr(0, sp1);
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

ScriptedReply ScriptedReply::page(std::string body, int status, std::string reason) {
    ScriptedReply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    reply.headers.emplace_back("Content-Type", "text/xml");
    reply.body = std::move(body);
    return reply;
}

ScriptedReply ScriptedReply::bare(int status, std::string reason) {
    ScriptedReply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    return reply;
}

// The reason is "Found" whatever status is given.
ScriptedReply ScriptedReply::redirect(int status, std::string location) {
    ScriptedReply reply = ScriptedReply::bare(status, "Found");
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

ScriptedReply ScriptedReply::hangUp() {
    ScriptedReply reply;
    reply.hungUp = true;
    return reply;
}

// Returns *this so calls can be chained. Each call adds one more Set-Cookie header.
ScriptedReply& ScriptedReply::cookie(const std::string& name, const std::string& value) {
    headers.emplace_back("Set-Cookie", name + "=" + value + "; Secure; HttpOnly");
    return *this;
}

ScriptedReply& ScriptedReply::closing() {
    close = true;
    return *this;
}

// Content-Length always comes from the body's size, so a page never needs one of its own.
// bare(404, "Not Found").bytes() gives "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n".
std::string ScriptedReply::bytes() const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

asio::awaitable<std::optional<RecordedRequest>> readRequest(TLSTestSession& session, int connection) {
    std::string head = co_await session.readUntil("\r\n\r\n");
    // A head that stops before the blank line means the client ended the stream mid-request, and
    // the connection's requests end there.
    if (!head.ends_with("\r\n\r\n")) co_return std::nullopt;
    Bytes body;
    if (size_t n = contentLength(head)) body = co_await session.read(n);
    co_return parseRecordedRequest(connection, head + bytes::toString(body));
}

// Half-closes the TCP socket beneath TLS for sending, with errors ignored.
void endStream(TLSTestSession& session) {
    asio::error_code ignored;
    session.stream().lowest_layer().shutdown(asio::socket_base::shutdown_send, ignored);
}

std::string methodAndTarget(const RecordedRequest& request) { return request.method + " " + request.target; }

// '+' becomes a space before percent-decoding. An item without '=' gets an empty value.
// "a=1&b+c=%41" gives (a, 1) and (b c, A). A trailing '&' adds no item, but "&&" adds an empty
// pair.
std::vector<std::pair<std::string, std::string>> formPairs(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string text) {
        std::replace(text.begin(), text.end(), '+', ' ');
        return url::percentDecode(text);
    };
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string item = body.substr(start, end - start);
        size_t eq = item.find('=');
        pairs.emplace_back(decode(item.substr(0, eq)), eq == std::string::npos ? "" : decode(item.substr(eq + 1)));
        start = end + 1;
    }
    return pairs;
}

// ---- in-memory connections

asio::awaitable<void> MemoryConnection::sendData(Bytes data) {
    // Each call's data is taken as one whole request, and its reply is queued for recvChunk.
    if (cancelled_) throw std::system_error(asio::error::operation_aborted);
    if (peerClosed_) throw std::system_error(asio::error::broken_pipe);
    GatewayReply reply = state_->respond(parseRecordedRequest(number_, std::string(data.begin(), data.end())));
    inbox_.append(reply.bytes);
    if (reply.closeAfter) peerClosed_ = true;
    co_return;
}

asio::awaitable<Bytes> MemoryConnection::recvChunk() {
    if (cancelled_) throw std::system_error(asio::error::operation_aborted);
    if (inbox_.empty()) {
        if (peerClosed_) co_return Bytes();
        // An empty inbox on an open connection would never be filled, because replies only arrive
        // through sendData.
        throw std::logic_error("the client waits for bytes the fake gateway never sends");
    }
    // Chunks are at most 65536 bytes, so a long reply takes several reads.
    size_t n = std::min<size_t>(inbox_.size(), 65536);
    Bytes chunk(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
    inbox_.erase(0, n);
    co_return chunk;
}

void MemoryConnection::cancel() {
    // Repeated cancels record the number only once.
    if (cancelled_) return;
    cancelled_ = true;
    std::lock_guard guard(state_->lock);
    state_->cancelled.push_back(number_);
}

// ---- the gateway

ScriptedGateway::ScriptedGateway(Classifier classify) : state_(std::make_shared<detail::ScriptedGatewayState>()) {
    state_->classify = std::move(classify);
}

// With a responder, kinds are "METHOD target".
ScriptedGateway::ScriptedGateway(Responder responder) : ScriptedGateway(methodAndTarget) {
    state_->responder = std::move(responder);
}

ScriptedGateway::~ScriptedGateway() = default;

void ScriptedGateway::on(std::string kind, ScriptedReply reply) {
    std::lock_guard guard(state_->lock);
    // A later reply for the same kind replaces the earlier one.
    state_->script[std::move(kind)] = std::move(reply);
}

void ScriptedGateway::on(const std::string& method, const std::string& target, ScriptedReply reply) {
    on(method + " " + target, std::move(reply));
}

// Only the script and the recorded requests are cleared. The counters, cancellations, pending open
// failure and responder stay.
void ScriptedGateway::reset() {
    std::lock_guard guard(state_->lock);
    state_->script.clear();
    state_->requests.clear();
}

GatewayReply ScriptedGateway::respond(const RecordedRequest& request) { return state_->respond(request); }

std::vector<RecordedRequest> ScriptedGateway::requests() const {
    std::lock_guard guard(state_->lock);
    return state_->requests;
}

std::vector<RecordedRequest> ScriptedGateway::requests(const std::string& kind) const {
    std::vector<RecordedRequest> out;
    for (auto& request : requests())
        if (kindOf(request) == kind) out.push_back(request);
    return out;
}

std::string ScriptedGateway::kindOf(const RecordedRequest& request) const { return state_->classify(request); }

ScriptedGateway::Connector ScriptedGateway::connector() {
    return [state = state_]() -> asio::awaitable<std::shared_ptr<MemoryConnection>> {
        std::exception_ptr failure;
        {
            std::lock_guard guard(state->lock);
            // exchange takes the failure out, so only the next open fails. A failed open uses no
            // connection number.
            failure = std::exchange(state->nextOpenFailure, nullptr);
        }
        if (failure) std::rethrow_exception(failure);
        co_return std::shared_ptr<MemoryConnection>(new MemoryConnection(state, ++state->opened));
    };
}

void ScriptedGateway::failNextOpen(std::exception_ptr error) {
    std::lock_guard guard(state_->lock);
    state_->nextOpenFailure = std::move(error);
}

int ScriptedGateway::connectionsOpened() const { return state_->opened; }

std::vector<int> ScriptedGateway::cancelledConnections() const {
    std::lock_guard guard(state_->lock);
    return state_->cancelled;
}

void ScriptedGateway::serveTLS(TLSTestServerOptions options) {
    // The old server is torn down before the count is reset and a new server is started.
    server_.reset();
    state_->opened = 0;  // a new server numbers its connections from 1
    server_ = std::make_unique<TLSTestServer>(std::move(options), [state = state_](TLSTestSession& session) {
        return serveConnection(state, session);
    });
}

void ScriptedGateway::stopServing() { server_.reset(); }

// 0 when no TLS server is running.
std::uint16_t ScriptedGateway::port() const { return server_ ? server_->port() : 0; }

int ScriptedGateway::connections() const { return server_ ? server_->handshakes() : 0; }

bool ScriptedGateway::allConnectionsClosed(std::chrono::milliseconds limit) const {
    // Without a server there is nothing to wait for, so the answer is true.
    return !server_ || server_->waitForHandlers(server_->handshakes(), limit);
}

std::vector<std::string> ScriptedGateway::handlerErrors() const {
    return server_ ? server_->handlerErrors() : std::vector<std::string>{};
}

}  // namespace tirko::testing
