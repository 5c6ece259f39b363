#include "gateway/tls_channel.hpp"

#include "gateway/gateway_error.hpp"
#include "gateway/interface_check.hpp"

#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <stdexcept>

namespace tirko {

using tcp = asio::ip::tcp;

std::vector<X509Ptr> readPEMCertificates(const std::vector<std::string>& pems) {
    std::vector<X509Ptr> out;
    for (const auto& pem : pems) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            ERR_clear_error();
            throw std::invalid_argument("trusted CA certificate is not readable PEM");
        }
        out.push_back(std::move(cert));
    }
    return out;
}

TLSParameters::TLSParameters(const std::vector<std::string>& additionalTrustedCAs)
    : context_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client)) {
    context_->set_default_verify_paths();
    context_->set_verify_mode(asio::ssl::verify_peer);
    X509_STORE* store = SSL_CTX_get_cert_store(context_->native_handle());
    for (const auto& cert : readPEMCertificates(additionalTrustedCAs)) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            ERR_clear_error();
            throw std::invalid_argument("trusted CA certificate is not readable PEM");
        }
    }
}

const char* toString(TLSChannel::State state) {
    switch (state) {
        case TLSChannel::State::setup: return "setup";
        case TLSChannel::State::preparing: return "preparing";
        case TLSChannel::State::waiting: return "waiting";
        case TLSChannel::State::ready: return "ready";
        case TLSChannel::State::failed: return "failed";
        case TLSChannel::State::cancelled: return "cancelled";
    }
    return "?";
}

namespace {

// Sends written straight into the TLS engine fit one record, and the engine's buffer must hold the
// record with its header, nonce, padding and tag: far less than this.
constexpr std::size_t maxDirectWrite = 16384;
constexpr std::size_t recordOverhead = 256;

bool isFinal(TLSChannel::State s) { return s == TLSChannel::State::failed || s == TLSChannel::State::cancelled; }

std::string hostWithoutBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool isAddressLiteral(const std::string& host) {
    asio::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Failures that mean "no usable network path yet": the platform we stand in for kept such a
// connection waiting and tried again when the path changed.
bool isPathError(const asio::error_code& ec) {
    return ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
           ec == asio::error::network_down || ec == asio::error::timed_out ||
           ec == std::errc::address_not_available;
}

bool isResolveFailure(const asio::error_code& ec) {
    return ec.category() == asio::error::get_netdb_category() ||
           ec.category() == asio::error::get_addrinfo_category();
}

std::string handshakeFailureText(const asio::error_code& ec, SSL* ssl) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        return std::string("TLS handshake failed: certificate verify failed (") +
               X509_verify_cert_error_string(verify) + ")";
    if (ec.category() == asio::error::get_ssl_category()) {
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
        return std::string("TLS handshake failed: ") + (reason ? reason : "error " + std::to_string(ec.value()));
    }
    if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof)
        return "TLS handshake failed: the server closed the connection";
    return "TLS handshake failed: " + ec.message();
}

}  // namespace

struct TLSChannel::Impl {
    using State = TLSChannel::State;

    Impl(const Executor& ex, TLSParameters parameters, std::string host, std::int64_t port,
         std::chrono::duration<double> retry)
        : strand(asio::make_strand(ex)),
          context(std::move(parameters.context_)),
          stream(strand, *context),
          resolver(strand),
          retryTimer(strand),
          host(hostWithoutBrackets(host)),
          port(port),
          retryInterval(std::chrono::duration_cast<std::chrono::steady_clock::duration>(retry)) {
        // asio has the engine free its record buffers whenever they run empty, which for a tunnel
        // means two 17 KB allocations per record; a connection keeps them instead.
        SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    }

    struct ReceiveOp {
        std::size_t minimum, maximum;
        std::shared_ptr<ResumeOnce<Bytes>> waiter;
    };
    struct SendOp {
        Bytes data;
        std::shared_ptr<ResumeOnce<void>> waiter;  // null for a send nobody waits for
    };

    // Everything but `state`, `remote` and `local` is used on the strand only.
    asio::strand<Executor> strand;
    std::shared_ptr<asio::ssl::context> context;
    asio::ssl::stream<tcp::socket> stream;
    tcp::resolver resolver;
    asio::steady_timer retryTimer;
    const std::string host;
    const std::int64_t port;
    const std::chrono::steady_clock::duration retryInterval;

    std::atomic<State> state{State::setup};
    bool started = false;
    bool cancelled = false;
    StateHandler handler;
    std::string lastWaitingText;

    std::deque<ReceiveOp> receives;
    bool receiving = false;
    bool ended = false;
    std::deque<SendOp> sends;
    bool sending = false;
    // Sends from other threads wait here until the strand takes them; the one that finds nothing
    // kicked posts the strand.
    std::mutex handOverLock;
    std::deque<SendOp> handedOver;
    bool handOverKicked = false;
    // Swapped with handedOver by the strand, so neither list is made anew for every hand-over.
    std::deque<SendOp> handOverSpare;
    // Bytes handed over and not yet written to the socket; any thread.
    std::atomic<std::size_t> unsent{0};

    mutable std::mutex remoteLock;
    std::optional<tcp::endpoint> remote, local;

    // Reports a state change once; a repeated waiting with the same text is not a change. Nothing is
    // reported after a final state, except cancelled after failed.
    void report(State next, const std::string& text = {}) {
        const State now = state.load();
        if (now == State::cancelled || (now == State::failed && next != State::cancelled)) return;
        if (next == State::waiting && now == State::waiting && text == lastWaitingText) return;
        if (next == State::waiting) lastWaitingText = text;
        state = next;
        auto current = handler;
        if (isFinal(next)) handler = nullptr;  // drops whatever the handler holds
        if (current) current(next, text);
    }

    void fail(const std::string& text) {
        report(State::failed, text);
        closeSocket();
        flush();
    }

    // Reads what is already buffered before closing, so the kernel ends the connection with FIN
    // after our last bytes rather than a reset that could drop them.
    void closeSocket() {
        auto& socket = stream.lowest_layer();
        if (!socket.is_open()) return;
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        char sink[4096];
        for (int i = 0; i < 256; ++i)
            if (::recv(socket.native_handle(), sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
        socket.close(ignored);
    }

    void cancel() {
        if (cancelled) return;
        cancelled = true;
        resolver.cancel();
        retryTimer.cancel();
        closeSocket();
        report(State::cancelled);
        flush();
    }

    asio::error_code closedError() const {
        return state.load() == State::cancelled ? asio::error_code(asio::error::operation_aborted)
                                                : asio::error_code(asio::error::not_connected);
    }

    void takeHandedOver() {
        {
            std::lock_guard guard(handOverLock);
            handOverSpare.swap(handedOver);
            handOverKicked = false;
        }
        for (auto& op : handOverSpare) sends.push_back(std::move(op));
        handOverSpare.clear();
    }

    // Starts the next queued send and receive once ready; fails queued ones once final.
    void flush(const std::shared_ptr<TLSChannel>& self = nullptr) {
        const State now = state.load();
        if (isFinal(now)) {
            takeHandedOver();
            auto error = std::make_exception_ptr(std::system_error(closedError()));
            auto queuedReceives = std::move(receives);
            auto queuedSends = std::move(sends);
            receives.clear();
            sends.clear();
            for (auto& op : queuedReceives) op.waiter->resumeThrowing(error);
            for (auto& op : queuedSends) {
                unsent.fetch_sub(op.data.size(), std::memory_order_relaxed);
                if (op.waiter) op.waiter->resumeThrowing(error);
            }
            return;
        }
        if (now != State::ready || !self) return;
        startReceive(self);
        startSend(self);
    }

    void startReceive(const std::shared_ptr<TLSChannel>& self) {
        if (receiving || receives.empty()) return;
        auto op = std::move(receives.front());
        receives.pop_front();
        if (ended) {
            op.waiter->resume(Bytes{});
            return startReceive(self);
        }
        receiving = true;
        auto buffer = std::make_shared<Bytes>(op.maximum);
        asio::async_read(stream, asio::buffer(*buffer), asio::transfer_at_least(op.minimum),
                         asio::bind_executor(strand, [self, buffer, op](const asio::error_code& ec, std::size_t n) {
                             auto& im = *self->impl_;
                             im.receiving = false;
                             if (!ec && n < op.maximum) n += im.takeDecryptable(buffer->data() + n, op.maximum - n);
                             if (!ec || n >= op.minimum) {
                                 buffer->resize(n);
                                 op.waiter->resume(std::move(*buffer));
                             } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                                 im.ended = true;
                                 buffer->resize(n);
                                 op.waiter->resume(std::move(*buffer));
                             } else {
                                 op.waiter->resumeThrowing(std::system_error(ec));
                             }
                             im.flush(self);
                         }));
    }

    // What the TLS engine can hand out without the network: the rest of a record partly read and
    // whole records already received, up to `room` bytes. A burst of records then comes back in one
    // receive instead of one receive per record. The engine is only used on the strand, where the
    // stream's own reads and writes call it too; a record still incomplete waits for the next receive.
    std::size_t takeDecryptable(uint8_t* into, std::size_t room) {
        SSL* ssl = stream.native_handle();
        std::size_t taken = 0;
        while (taken < room) {
            std::size_t n = 0;
            if (SSL_read_ex(ssl, into + taken, room - taken, &n) != 1 || n == 0) {
                // Nothing whole is left (or the stream ended or failed): the next receive reports
                // that through the stream as before.
                ERR_clear_error();
                break;
            }
            taken += n;
        }
        return taken;
    }

    // Every send queued while a write was in flight goes out with the next write, in order and each
    // in TLS records of its own (gateways read one frame per record): the earlier ones are written
    // into the TLS engine right here, and the stream's write of the last one puts them all on the
    // wire together, in as few socket writes as the engine's buffer allows. A lone send is written
    // as it is.
    void startSend(const std::shared_ptr<TLSChannel>& self) {
        if (sending) return;
        takeHandedOver();
        if (sends.empty()) return;
        sending = true;
        auto batch = std::make_shared<std::vector<SendOp>>();
        batch->reserve(sends.size());
        batch->push_back(std::move(sends.front()));
        sends.pop_front();
        while (!sends.empty() && writeIntoEngine(batch->back().data)) {
            batch->push_back(std::move(sends.front()));
            sends.pop_front();
        }
        asio::async_write(stream, asio::buffer(batch->back().data),
                          asio::bind_executor(strand, [self, batch](const asio::error_code& ec, std::size_t) {
                              auto& im = *self->impl_;
                              im.sending = false;
                              std::size_t written = 0;
                              for (auto& op : *batch) {
                                  written += op.data.size();
                                  if (!op.waiter) continue;
                                  if (ec)
                                      op.waiter->resumeThrowing(std::system_error(ec));
                                  else
                                      op.waiter->resume();
                              }
                              im.unsent.fetch_sub(written, std::memory_order_relaxed);
                              im.flush(self);
                          }));
    }

    // Seals `data` into the engine's outgoing buffer when that has room for all of it, so nothing
    // is left half written; false leaves it to the stream's own write. Only on the strand with no
    // write of the stream in flight (the stream's reads use the engine between their steps too).
    bool writeIntoEngine(const Bytes& data) {
        if (data.empty()) return true;
        if (data.size() > maxDirectWrite) return false;
        SSL* ssl = stream.native_handle();
        BIO* out = SSL_get_wbio(ssl);
        if (!out || BIO_ctrl_get_write_guarantee(out) < data.size() + recordOverhead) return false;
        ERR_clear_error();
        std::size_t written = 0;
        if (SSL_write_ex(ssl, data.data(), data.size(), &written) == 1 && written == data.size()) return true;
        // Not expected with the room checked; the stream's write repeats the same bytes, as the
        // engine wants after a refused write, and reports a real failure.
        ERR_clear_error();
        return false;
    }

    // Resolve, pick the endpoints whose route is allowed, connect, handshake. Path trouble waits and
    // tries again; anything else fails. Runs on the strand; cancel() ends every wait in it.
    static asio::awaitable<void> connect(std::shared_ptr<TLSChannel> self) {
        auto& im = *self->impl_;
        try {
            co_await attempt(self);
        } catch (const std::exception& e) {  // never leave the opener waiting
            if (!im.cancelled) im.fail(e.what());
        }
    }

    static asio::awaitable<void> attempt(std::shared_ptr<TLSChannel> self) {
        auto& im = *self->impl_;
        if (im.port < 0 || im.port > 65535) {
            im.fail("Invalid port: " + std::to_string(im.port));
            co_return;
        }
        im.report(State::preparing);

        SSL* ssl = im.stream.native_handle();
        if (isAddressLiteral(im.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), im.host.c_str());
        } else {
            SSL_set1_host(ssl, im.host.c_str());
            SSL_set_tlsext_host_name(ssl, im.host.c_str());
        }

        for (;;) {
            asio::error_code ec;
            auto results = co_await im.resolver.async_resolve(im.host, std::to_string(im.port),
                                                              tcp::resolver::numeric_service,
                                                              asio::redirect_error(asio::use_awaitable, ec));
            if (im.cancelled) co_return;
            std::vector<tcp::endpoint> allowed;
            if (!ec) {
                for (const auto& entry : results)
                    if (!routesOverProhibitedInterface(entry.endpoint())) allowed.push_back(entry.endpoint());
                if (allowed.empty()) ec = asio::error::network_unreachable;
            }
            tcp::endpoint reached;
            if (!ec) {
                reached = co_await asio::async_connect(im.stream.lowest_layer(), allowed,
                                                       asio::redirect_error(asio::use_awaitable, ec));
                if (im.cancelled) co_return;
            }
            if (ec && (isResolveFailure(ec) || isPathError(ec))) {
                im.report(State::waiting, ec.message());
                im.retryTimer.expires_after(im.retryInterval);
                co_await im.retryTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (im.cancelled) co_return;
                continue;
            }
            if (ec) {
                im.fail(ec.message());
                co_return;
            }
            {
                asio::error_code localError;
                auto local = im.stream.lowest_layer().local_endpoint(localError);
                std::lock_guard guard(im.remoteLock);
                im.remote = reached;
                if (!localError) im.local = local;
            }
            im.stream.lowest_layer().set_option(tcp::no_delay(true), ec);
            co_await im.stream.async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
            if (im.cancelled) co_return;
            if (ec) {
                im.fail(handshakeFailureText(ec, ssl));
                co_return;
            }
            im.report(State::ready);
            im.flush(self);
            co_return;
        }
    }
};

TLSChannel::TLSChannel(const Executor& ex, std::string host, std::int64_t port, TLSParameters parameters,
                       std::chrono::duration<double> retryInterval)
    : host_(host), impl_(std::make_unique<Impl>(ex, std::move(parameters), std::move(host), port, retryInterval)) {}

TLSChannel::~TLSChannel() = default;

std::shared_ptr<TLSChannel> TLSChannel::create(const Executor& ex, std::string host, std::int64_t port,
                                               TLSParameters parameters, std::chrono::duration<double> retryInterval) {
    return std::shared_ptr<TLSChannel>(new TLSChannel(ex, std::move(host), port, std::move(parameters), retryInterval));
}

TLSChannel::State TLSChannel::state() const { return impl_->state.load(); }

std::optional<asio::ip::tcp::endpoint> TLSChannel::remoteEndpoint() const {
    std::lock_guard guard(impl_->remoteLock);
    return impl_->remote;
}

std::optional<asio::ip::tcp::endpoint> TLSChannel::localEndpoint() const {
    std::lock_guard guard(impl_->remoteLock);
    return impl_->local;
}

void TLSChannel::start(StateHandler handler) {
    if (startCalled_.exchange(true)) throw std::logic_error("a TLSChannel starts once");
    auto self = shared_from_this();
    asio::post(impl_->strand, [self, handler = std::move(handler)]() mutable {
        auto& im = *self->impl_;
        im.started = true;
        if (im.cancelled) {  // cancelled before it started: that is all it reports
            if (handler) handler(State::cancelled, "");
            return;
        }
        im.handler = std::move(handler);
        asio::co_spawn(im.strand, Impl::connect(self), asio::detached);
    });
}

void TLSChannel::cancel() {
    auto self = shared_from_this();
    asio::post(impl_->strand, [self] { self->impl_->cancel(); });
}

void TLSChannel::handOver(Bytes data, std::shared_ptr<ResumeOnce<void>> waiter) {
    auto& im = *impl_;
    // Counted before the strand can see it, so the count never drops below what is queued.
    im.unsent.fetch_add(data.size(), std::memory_order_relaxed);
    bool kick = false;
    {
        std::lock_guard guard(im.handOverLock);
        im.handedOver.push_back({std::move(data), std::move(waiter)});
        kick = !std::exchange(im.handOverKicked, true);
    }
    // One trip to the strand takes every send handed over until it runs.
    if (kick) asio::post(im.strand, [self = shared_from_this()] { self->impl_->flush(self); });
}

asio::awaitable<void> TLSChannel::send(Bytes data) {
    // The channel stays while a send waits in it.
    auto self = shared_from_this();
    auto wait = suspendOnce<void>([this, &data](std::shared_ptr<ResumeOnce<void>> once) {
        handOver(std::move(data), std::move(once));
    });
    co_await std::move(wait);
}

bool TLSChannel::sendWithoutWaiting(Bytes& data, std::size_t backlog) {
    auto& im = *impl_;
    if (isFinal(im.state.load())) return false;
    if (im.unsent.load(std::memory_order_relaxed) + data.size() > backlog) return false;
    handOver(std::move(data), nullptr);
    return true;
}

asio::awaitable<Bytes> TLSChannel::receive(std::size_t minimum, std::size_t maximum) {
    if (minimum < 1 || maximum < minimum) throw std::invalid_argument("receive: need 1 <= minimum <= maximum");
    auto self = shared_from_this();
    auto wait = suspendOnce<Bytes>([self, minimum, maximum](std::shared_ptr<ResumeOnce<Bytes>> once) {
        asio::post(self->impl_->strand, [self, minimum, maximum, once] {
            self->impl_->receives.push_back({minimum, maximum, once});
            self->impl_->flush(self);
        });
    });
    co_return co_await std::move(wait);
}

asio::awaitable<void> awaitReady(std::shared_ptr<TLSChannel> conn,
                                 std::function<std::exception_ptr(const std::string&)> onWaiting) {
    std::weak_ptr<TLSChannel> weak = conn;
    std::function<void()> onCancel = [weak] {
        if (auto c = weak.lock()) c->cancel();
    };
    auto wait = suspendOnce<void>(
        [conn, onWaiting](std::shared_ptr<ResumeOnce<void>> once) {
            conn->start([once, onWaiting](TLSChannel::State state, const std::string& text) {
                switch (state) {
                    case TLSChannel::State::ready:
                        once->resume();
                        break;
                    case TLSChannel::State::waiting:
                        if (auto error = onWaiting ? onWaiting(text) : nullptr) once->resumeThrowing(error);
                        break;
                    case TLSChannel::State::failed:
                        once->resumeThrowing(GatewayError::connectFailed(text));
                        break;
                    case TLSChannel::State::cancelled:
                        once->resumeThrowing(GatewayError::connectFailed("Connection cancelled"));
                        break;
                    default:
                        break;
                }
            });
        },
        std::move(onCancel));
    co_await std::move(wait);
}

asio::awaitable<void> sendData(std::shared_ptr<TLSChannel> conn, Bytes data) {
    auto op = conn->send(std::move(data));
    co_await std::move(op);
}

asio::awaitable<Bytes> recvChunk(std::shared_ptr<TLSChannel> conn) {
    auto op = conn->receive(1, 65536);
    co_return co_await std::move(op);
}

asio::awaitable<Bytes> receiveExact(std::shared_ptr<TLSChannel> conn, std::size_t n, std::exception_ptr closedError) {
    if (n == 0) co_return Bytes{};
    auto op = conn->receive(n, n);
    auto bytes = co_await std::move(op);
    if (bytes.size() < n) std::rethrow_exception(closedError);
    co_return bytes;
}

}  // namespace tirko
