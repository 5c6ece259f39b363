#pragma once

// What the fake gateways of the framed-TLS families (Fortinet, GlobalProtect) share: a TLS server
// on loopback with the test CA's "localhost" certificate; the kit's scripted gateway, which records
// every HTTP request and answers the sign-in's; and the family's tunnel request, whose connection
// turns into frames. The latest tunnel keeps a record of what the client did (the family's Link)
// that tests read and wait on, and sends what tests hand it from their own thread.
//
// A family's fake derives its server state from FramedTunnels<Link> (the sign-in's answers, what
// the tunnel does with the client's frames) and its public class from FramedFakeGateway<Link>.

#include "kit/gateway/scripted_gateway.hpp"
#include "kit/gateway/session_writer.hpp"
#include "kit/net/tls_test_server.hpp"
#include "runtime/runtime.hpp"
#include "support/bytes.hpp"

#include <asio/awaitable.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tirko::testing {

// What every fake records of the latest tunnel; a family's Link adds its own.
struct FramedLink {
    bool open = false;          // a tunnel is running
    std::vector<Bytes> frames;  // every frame the client sent, header included
    bool clientClosed = false;  // the client ended the stream (or reset it)
};

// The server side of one fake gateway, shared with the sessions it serves.
class FramedGatewayState {
public:
    using Classifier = std::string (*)(const RecordedRequest& request);

    // `kindOf` names the requests; the one of kind "tunnel" turns its connection into frames.
    explicit FramedGatewayState(Classifier kindOf);
    virtual ~FramedGatewayState() = default;
    FramedGatewayState(const FramedGatewayState&) = delete;
    FramedGatewayState& operator=(const FramedGatewayState&) = delete;

    // One connection: HTTP requests, each answered, until the tunnel request, which runTunnel takes.
    asio::awaitable<void> serve(TLSTestSession& session);

    std::vector<RecordedRequest> requests() const { return recorder_.requests(); }
    std::vector<RecordedRequest> requests(const std::string& kind) const;

protected:
    // The answer to a request of the sign-in (any but the tunnel's).
    virtual ScriptedReply respond(const RecordedRequest& request) = 0;
    // The connection after the tunnel request, until it ends.
    virtual asio::awaitable<void> runTunnel(TLSTestSession& session, const RecordedRequest& request) = 0;

    // Answers the tunnel request with an HTML page and "Connection: close", then ends the stream.
    static asio::awaitable<void> refuseTunnel(TLSTestSession& session, std::string_view status,
                                              std::string_view page);
    // Reads what the client sends, unanswered, until it ends the stream.
    static asio::awaitable<void> ignoreClient(TLSTestSession& session);

    void notify() { changed.notify_all(); }

    mutable std::mutex lock;
    mutable std::condition_variable changed;  // under lock: a record changed

private:
    const Classifier kindOf_;
    ScriptedGateway recorder_;
    int connections_ = 0;  // under lock
};

template <class Link>
struct FramedTunnel {
    Executor executor;
    std::optional<SessionWriter> writer;  // while the handler runs
    Link record;                          // under the gateway's lock
};

// The server state with the latest tunnel and its record.
template <class Link>
class FramedTunnels : public FramedGatewayState {
public:
    using Tunnel = FramedTunnel<Link>;
    using FramedGatewayState::FramedGatewayState;

    Link link() const {
        std::lock_guard guard(lock);
        return tunnel_ ? tunnel_->record : Link{};
    }

    bool waitUntil(const std::function<bool(const Link&)>& condition, std::chrono::milliseconds limit) const {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return condition(tunnel_ ? tunnel_->record : Link{}); });
    }

    // Runs `action` on the latest tunnel's loop while its handler runs; nothing without a tunnel.
    void post(std::function<void(Tunnel&)> action) {
        std::shared_ptr<Tunnel> t;
        {
            std::lock_guard guard(lock);
            t = tunnel_;
        }
        if (!t) return;
        asio::post(t->executor, [t, action = std::move(action)] {
            if (t->writer) action(*t);
        });
    }

protected:
    // Makes `t` the latest tunnel, open and writing to `session`.
    void open(const std::shared_ptr<Tunnel>& t, TLSTestSession& session, bool byteByByte = false) {
        t->executor = session.stream().get_executor();
        t->writer.emplace(session, byteByByte);
        {
            std::lock_guard guard(lock);
            tunnel_ = t;
            t->record.open = true;
        }
        notify();
    }

    // Takes the client's whole frames out of `buffer` (under lock) and adds what goes back, one
    // write each, to `replies`; false at a frame it cannot read.
    using TakeFrames = std::function<bool(Bytes& buffer, std::vector<Bytes>& replies)>;

    // The client's bytes go to `take` until the client ends the stream or `take` fails; then the
    // tunnel closes.
    asio::awaitable<void> relay(TLSTestSession& session, std::shared_ptr<Tunnel> t, TakeFrames take) {
        Bytes buffer;
        bool clientClosed = false;
        try {
            for (;;) {
                Bytes chunk = co_await session.readSome();
                if (chunk.empty()) {
                    clientClosed = true;
                    break;
                }
                buffer.insert(buffer.end(), chunk.begin(), chunk.end());
                std::vector<Bytes> replies;
                bool readable = false;
                {
                    std::lock_guard guard(lock);
                    readable = take(buffer, replies);
                }
                notify();
                for (auto& reply : replies) t->writer->send(std::move(reply));
                if (!readable) break;
            }
        } catch (const std::system_error&) {
            clientClosed = true;  // reset or truncated: the client is gone all the same
        }
        // Let the write under way end before the session goes away.
        co_await t->writer->close();
        {
            std::lock_guard guard(lock);
            t->record.open = false;
            t->record.clientClosed = clientClosed;
        }
        notify();
    }

private:
    std::shared_ptr<Tunnel> tunnel_;  // under lock
};

// The public side of a family's fake gateway.
template <class Link>
class FramedFakeGateway {
public:
    FramedFakeGateway(const FramedFakeGateway&) = delete;
    FramedFakeGateway& operator=(const FramedFakeGateway&) = delete;

    std::uint16_t port() const { return server_->port(); }
    // TLS handshakes the server completed.
    int handshakes() const { return server_->handshakes(); }

    std::vector<RecordedRequest> requests() const { return state_->requests(); }
    // The requests of one kind (the family's kindOf).
    std::vector<RecordedRequest> requests(const std::string& kind) const { return state_->requests(kind); }

    // What the client did on the latest tunnel.
    Link link() const { return state_->link(); }
    // Waits until `condition` holds for the link (true) or `limit` passes (false).
    bool waitUntil(const std::function<bool(const Link&)>& condition,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return state_->waitUntil(condition, limit);
    }

protected:
    FramedFakeGateway(std::shared_ptr<FramedTunnels<Link>> state, TLSTestServerOptions server)
        : state_(std::move(state)) {
        server_ = std::make_unique<TLSTestServer>(std::move(server), [state = state_](TLSTestSession& session) {
            return state->serve(session);
        });
    }
    // The server goes first: its sessions hold the state.
    ~FramedFakeGateway() { server_.reset(); }

    std::shared_ptr<FramedTunnels<Link>> state_;
    std::unique_ptr<TLSTestServer> server_;
};

}  // namespace tirko::testing
