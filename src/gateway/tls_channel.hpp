#pragma once

// The TLS-over-TCP connection to a gateway: what the sign-in and every tunnel engine open.
//
// A TLSChannel reports its states to one handler, like a platform connection object: preparing,
// waiting (network path unavailable: no route, name not resolved, or only a prohibited interface;
// retried until cancelled), ready, failed (refused, TLS or certificate failure; final) and
// cancelled (final). Users wait for readiness with awaitReady, usually under withTimeout, and map
// the states to their own texts.
//
// Verification is always on: the system trust store plus the host name (an IP SAN for an address
// literal; SNI only for names). Tests add their CA through TLSParameters; nothing turns it off.

#include "runtime/timeout.hpp"
#include "support/bytes.hpp"
#include "runtime/runtime.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The first certificate of each PEM text, in order; std::invalid_argument when one is unreadable.
std::vector<X509Ptr> readPEMCertificates(const std::vector<std::string>& pems);

// The TLS options of one connection: the trust anchors and, once attached, the client identity.
class TLSParameters {
public:
    // The system trust store, plus the given CA certificates (PEM text). Unreadable PEM throws
    // std::invalid_argument.
    explicit TLSParameters(const std::vector<std::string>& additionalTrustedCAs = {});

    asio::ssl::context& tls() { return *context_; }

private:
    friend class TLSChannel;
    std::shared_ptr<asio::ssl::context> context_;
};

class TLSChannel : public std::enable_shared_from_this<TLSChannel> {
public:
    enum class State { setup, preparing, waiting, ready, failed, cancelled };
    // Called on the channel's strand, in order, with the error text for waiting and failed. It stays
    // installed until a final state (failed, cancelled) has been reported. It must not block, and
    // must not hold the channel strongly (that would keep it alive through the handler).
    using StateHandler = std::function<void(State, const std::string& error)>;

    // Nothing happens on the network until start(). `host` is a name or an address literal
    // (an IPv6 literal may be bracketed). A port outside 0-65535 fails the start at once.
    static std::shared_ptr<TLSChannel> create(const Executor& ex, std::string host, std::int64_t port,
                                              TLSParameters parameters,
                                              std::chrono::duration<double> retryInterval = std::chrono::seconds(1));
    ~TLSChannel();
    TLSChannel(const TLSChannel&) = delete;
    TLSChannel& operator=(const TLSChannel&) = delete;

    void start(StateHandler handler);

    // Moves the channel to cancelled and closes it; pending and later sends and receives fail with
    // operation_aborted. Any thread, idempotent.
    void cancel();

    State state() const;
    const std::string& host() const { return host_; }
    // The gateway address the TCP connection reached (once ready).
    std::optional<asio::ip::tcp::endpoint> remoteEndpoint() const;
    // This side's address and port of that TCP connection (once ready).
    std::optional<asio::ip::tcp::endpoint> localEndpoint() const;

    // Sends the whole buffer; returns when it has been handed to the socket. Concurrent sends go out
    // one after another, never interleaved. A transport error is thrown as std::system_error.
    asio::awaitable<void> send(Bytes data);
    // Queues `head` followed by `body` as one send behind the sends before it, without waiting for
    // it to leave, while fewer than `backlog` bytes wait to be written; true then. Both are copied
    // into a buffer the channel reuses, so a frame's header and payload need no buffer of their
    // own. Its failure is not reported to anyone: the channel's failure shows in its receives.
    // False when the backlog is full or the channel has ended: send() it instead.
    bool sendWithoutWaiting(std::span<const uint8_t> head, std::span<const uint8_t> body, std::size_t backlog);
    // Ends the connection without losing what was sent: once every send handed over before it is on
    // the socket, ends this side of the stream (the peer reads all of it, then the end), and returns
    // when the peer has ended its side too or the channel has ended otherwise. Bytes that come
    // meanwhile go to the reader, or are read and dropped when there is none. Under withTimeout with
    // cancel() as the cut-off; cancel() afterwards. A socket closed while the kernel still holds bytes
    // for the peer loses them as soon as the peer sends anything more: the kernel answers with a
    // reset and drops what it held.
    asio::awaitable<void> finish();
    // Receives between `minimum` and `maximum` bytes (minimum >= 1). Fewer than `minimum` (possibly
    // none) only when the stream has ended. A transport error is thrown as std::system_error.
    asio::awaitable<Bytes> receive(std::size_t minimum, std::size_t maximum);

    // From now on the channel hands every byte it decrypts to `onData` as it comes, in order,
    // instead of to receives: a reader that handles bytes as they come costs no receive and no
    // resumption per arrival. `onEnd` is called once, when the stream stops: with no error when it
    // ended, else with the transport's error as std::system_error (operation_aborted once
    // cancelled). Both run on the channel's strand, must not block and must not hold the channel
    // strongly; they are dropped after onEnd. Once per channel, with no receive waiting; any thread.
    using DataHandler = std::function<void(std::span<const uint8_t>)>;
    using EndHandler = std::function<void(std::exception_ptr)>;
    void startReading(DataHandler onData, EndHandler onEnd);

private:
    struct Impl;
    // Queues a send of `size` bytes for the strand; `fill(reusable)` makes its buffer under the
    // hand-over lock, and may take one of the emptied buffers it is given. `waiter` (if any) is
    // resumed once it is written or has failed.
    template <class Fill>
    void handOver(std::size_t size, std::shared_ptr<ResumeOnce<void>> waiter, Fill fill);
    TLSChannel(const Executor& ex, std::string host, std::int64_t port, TLSParameters parameters,
               std::chrono::duration<double> retryInterval);

    std::string host_;
    std::atomic<bool> startCalled_{false};
    std::unique_ptr<Impl> impl_;
};

// "ready", "waiting", ... for logs and test messages.
const char* toString(TLSChannel::State state);

// Starts `conn` and waits until it is ready. The first of these ends the wait:
//   ready → returns; failed(text) → GatewayError::connectFailed(text);
//   cancelled → connectFailed("Connection cancelled");
//   waiting(text) → onWaiting(text): an error to fail with, or null to keep waiting.
// Cancelling the calling task cancels the connection. Use it under withTimeout with an action that
// cancels the connection. Mind the lambda rule of runtime/runtime.hpp:
//   std::function<void()> cutOff = [conn] { conn->cancel(); };
//   std::function<asio::awaitable<void>()> open = [conn] { return awaitReady(conn, onWaiting); };
//   co_await withTimeout(limit, cutOff, open);
asio::awaitable<void> awaitReady(std::shared_ptr<TLSChannel> conn,
                                 std::function<std::exception_ptr(const std::string&)> onWaiting);

// One send of the whole buffer; the transport's error unchanged.
asio::awaitable<void> sendData(std::shared_ptr<TLSChannel> conn, Bytes data);
// The next 1 to 65,536 bytes; empty once the stream has ended.
asio::awaitable<Bytes> recvChunk(std::shared_ptr<TLSChannel> conn);
// Exactly n bytes; `closedError` when the stream ends first, the transport's error unchanged.
asio::awaitable<Bytes> receiveExact(std::shared_ptr<TLSChannel> conn, std::size_t n, std::exception_ptr closedError);

}  // namespace tirko
