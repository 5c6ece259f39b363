#pragma once

// An in-process TLS server on loopback for tests, and the base of the fake gateways. It runs on its
// own thread; every accepted connection is handed, after the TLS handshake, to a scripted handler
// coroutine that reads and writes bytes as the test wants.

#include "support/bytes.hpp"
#include "runtime/runtime.hpp"
#include "kit/net/test_pki.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko::testing {

// Makes `certificate` (and its key) the identity `ctx` presents; std::runtime_error when either is
// unusable.
void usePEM(SSL_CTX* ctx, const TestCertificate& certificate);

// One accepted TLS connection, used from the handler on the server's thread.
class TLSTestSession {
public:
    using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

    // Exactly n bytes; throws std::system_error (eof) when the client closes first.
    asio::awaitable<Bytes> read(std::size_t n);
    // The next 1 to 65,536 bytes; empty when the client has closed.
    asio::awaitable<Bytes> readSome();
    // Up to and including `delimiter` (e.g. "\r\n\r\n"); what came before the end when the client closes.
    asio::awaitable<std::string> readUntil(std::string_view delimiter);
    asio::awaitable<void> write(const Bytes& data);
    asio::awaitable<void> write(std::string_view text);
    // TLS close_notify, then the TCP connection is closed.
    asio::awaitable<void> shutdown();
    // Closes the TCP connection at once, without close_notify.
    void close();
    // Waits (the "never answers" gateway) until the server stops or `limit` passes.
    asio::awaitable<void> idle(std::chrono::milliseconds limit);

    // The client certificate's common name, when the client presented one.
    std::optional<std::string> clientCommonName() const { return clientCommonName_; }
    Stream& stream() { return *stream_; }

private:
    friend class TLSTestServer;
    std::shared_ptr<Stream> stream_;
    std::string pending_;  // read past a delimiter, served first
    std::optional<std::string> clientCommonName_;
};

struct TLSTestServerOptions {
    TestCertificate certificate = TestPKI::shared().server;
    // When set, the server asks for a client certificate checked against this CA (PEM); a client
    // without one is still accepted.
    std::optional<std::string> clientCA;
    bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
};

class TLSTestServer {
public:
    using Handler = std::function<asio::awaitable<void>(TLSTestSession&)>;

    // Listens on an ephemeral loopback port at once.
    TLSTestServer(TLSTestServerOptions options, Handler handler);
    explicit TLSTestServer(Handler handler) : TLSTestServer(TLSTestServerOptions{}, std::move(handler)) {}
    ~TLSTestServer();  // closes the listener and every connection, joins the thread

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }
    int handshakes() const { return handshakes_; }
    // Client certificate common names, one entry per completed handshake ("" when none was shown).
    std::vector<std::string> clientCommonNames() const;
    // The server-side failure text of each handshake that failed.
    std::vector<std::string> handshakeFailures() const;
    // Errors that escaped a handler (a failing handler is a test bug).
    std::vector<std::string> handlerErrors() const;
    // Blocks until `count` handlers have returned or `limit` passes; true when they have.
    bool waitForHandlers(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serve(std::shared_ptr<TLSTestSession::Stream> stream);

    Handler handler_;
    asio::ssl::context context_;
    runtime::EngineLoop loop_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0}, handshakes_{0}, handlersDone_{0};
    mutable std::mutex lock_;
    std::vector<std::string> commonNames_, failures_, handlerErrors_;
    std::vector<std::weak_ptr<TLSTestSession::Stream>> open_;
};

// A TCP listener that completes connections in the kernel and never says a word: a gateway whose
// TLS handshake never answers.
class SilentTCPListener {
public:
    SilentTCPListener();
    ~SilentTCPListener();
    std::uint16_t port() const { return port_; }

    // What reached the listener so far: the connections made to it and the bytes they sent. Takes
    // them, without waiting.
    struct Heard {
        int connections = 0;
        std::string bytes;
    };
    Heard takeHeard();
    // Waits until a connection is made to the listener, leaving it unaccepted (and so open, its
    // bytes unread); false when none came within `limit`.
    bool waitForConnection(std::chrono::milliseconds limit) const;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port nothing listens on (connections to it are refused).
std::uint16_t unusedLoopbackPort();
// Whether a connection to 127.0.0.1:`port` is accepted.
bool listensOnLoopback(std::uint16_t port);

}  // namespace tirko::testing
