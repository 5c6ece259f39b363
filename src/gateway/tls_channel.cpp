#include "gateway/tls_channel.hpp"

#include "gateway/gateway_error.hpp"
#include "gateway/interface_check.hpp"

#include <asio/connect.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// Sealed bytes that may wait for the socket before queued sends stay unsealed: bounds the buffer
// when the peer reads slowly.
constexpr std::size_t sealAhead = 65536;
// The channel's read buffer: a burst of records comes off the socket in one read.
constexpr std::size_t readAhead = 65536;
// Buffers a stream hands over per turn on the strand before it lets other work run.
constexpr int streamRoundsPerTurn = 4;
// Send buffers kept for reuse once sealed, and the largest one kept: enough for a burst of
// packets, little memory when idle.
constexpr std::size_t reusedBuffers = 32;
constexpr std::size_t reusedCapacity = 16384;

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

// Sealed records wait here for the socket: the engine appends, the socket takes from the front.
// The engine never waits on it; the channel bounds how much it seals ahead of the socket.
struct OutBuffer {
    Bytes bytes;
    std::size_t start = 0;
    std::uint64_t total = 0;  // every byte ever appended

    std::size_t pending() const { return bytes.size() - start; }
    const uint8_t* data() const { return bytes.data() + start; }
    // Bytes the socket has taken, ever.
    std::uint64_t written() const { return total - pending(); }
    void consume(std::size_t n) {
        start += n;
        if (start == bytes.size()) {
            bytes.clear();  // keeps its capacity for the next records
            start = 0;
        } else if (start >= 65536 && start * 2 >= bytes.size()) {
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start));
            start = 0;
        }
    }
    void drop() {
        total -= pending();
        bytes.clear();
        start = 0;
    }
};

int outWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
    auto* out = static_cast<OutBuffer*>(BIO_get_data(bio));
    const auto* from = reinterpret_cast<const uint8_t*>(data);
    out->bytes.insert(out->bytes.end(), from, from + length);
    out->total += length;
    *written = length;
    return 1;
}

long outControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;  // the channel sends when the engine call returns
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING: return static_cast<long>(static_cast<OutBuffer*>(BIO_get_data(bio))->pending());
        default: return 0;
    }
}

const BIO_METHOD* outMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tirko TLS out");
        if (!m) throw std::bad_alloc();
        BIO_meth_set_write_ex(m, outWrite);
        BIO_meth_set_ctrl(m, outControl);
        BIO_meth_set_create(m, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

// Bytes read from the socket wait here for the engine: one read takes a burst of records, and the
// engine takes each record's header and body out of it. The engine's own read-ahead would do the
// first, but it moves what is left of its buffer to the front for every record it takes, which
// costs as much as the records themselves once a burst is in it.
struct InBuffer {
    int fd = -1;
    Bytes bytes;
    std::size_t start = 0, end = 0;
    bool ended = false;  // the peer closed its side
    // The last read took less than it asked for, so the socket was empty: the engine then waits
    // for it to become readable rather than asking it again. Cleared by that wait, whose re-arm of
    // the socket's registration also reports bytes that came in between.
    bool drained = false;
};

int inRead(BIO* bio, char* data, std::size_t length, std::size_t* readBytes) {
    auto* in = static_cast<InBuffer*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    *readBytes = 0;
    if (in->start == in->end) {
        if (in->ended) return 0;
        in->start = in->end = 0;
        if (in->drained) {
            BIO_set_retry_read(bio);
            return 0;
        }
        if (in->bytes.size() < readAhead) in->bytes.resize(readAhead);
        for (;;) {
            const ssize_t n = ::recv(in->fd, in->bytes.data(), in->bytes.size(), MSG_DONTWAIT);
            if (n > 0) {
                in->end = static_cast<std::size_t>(n);
                in->drained = in->end < in->bytes.size();
                break;
            }
            if (n == 0) {
                in->ended = true;
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
            return 0;  // else an error, in errno as the socket left it
        }
    }
    const std::size_t n = std::min(length, in->end - in->start);
    std::memcpy(data, in->bytes.data() + in->start, n);
    in->start += n;
    *readBytes = n;
    return 1;
}

long inControl(BIO* bio, int command, long, void*) {
    auto* in = static_cast<InBuffer*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_EOF: return in->ended && in->start == in->end ? 1 : 0;
        case BIO_CTRL_PENDING: return static_cast<long>(in->end - in->start);
        case BIO_CTRL_FLUSH: return 1;
        default: return 0;
    }
}

const BIO_METHOD* inMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tirko TLS in");
        if (!m) throw std::bad_alloc();
        BIO_meth_set_read_ex(m, inRead);
        BIO_meth_set_ctrl(m, inControl);
        BIO_meth_set_create(m, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

struct SSLFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// An engine call's outcome is read from the thread's error queue, so nothing stale may sit there.
// Peeking is cheaper than clearing, and a run of calls needs it once, before the first: a call that
// succeeds leaves the queue as it was, and one that fails is cleared up after (failedCall).
void clearStaleErrors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

enum class Step { done, wantRead, ended, failed };

// What a failed engine call means: the engine needs bytes from the peer, the stream has ended (a
// close_notify, or the peer closing TCP without one, which many gateways do), or an error in `ec`.
Step failedCall(SSL* ssl, int result, asio::error_code& ec) {
    const int savedErrno = errno;
    const int reason = SSL_get_error(ssl, result);
    switch (reason) {
        case SSL_ERROR_WANT_READ:
            return Step::wantRead;
        case SSL_ERROR_ZERO_RETURN:
            ERR_clear_error();
            return Step::ended;
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            if (savedErrno == 0) return Step::ended;
            ec = asio::error_code(savedErrno, asio::error::get_system_category());
            return Step::failed;
        case SSL_ERROR_SSL: {
            const unsigned long code = ERR_get_error();
            ERR_clear_error();
            if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                return Step::ended;
            ec = asio::error_code(static_cast<int>(code), asio::error::get_ssl_category());
            return Step::failed;
        }
        default:  // the engine's buffers never refuse, so nothing else is expected
            ERR_clear_error();
            ec = asio::error::fault;
            return Step::failed;
    }
}

}  // namespace

struct TLSChannel::Impl {
    using State = TLSChannel::State;

    Impl(const Executor& ex, TLSParameters parameters, std::string host, std::int64_t port,
         std::chrono::duration<double> retry)
        : strand(asio::make_strand(ex)),
          context(std::move(parameters.context_)),
          socket(strand),
          ssl(SSL_new(context->native_handle())),
          resolver(strand),
          retryTimer(strand),
          host(hostWithoutBrackets(host)),
          port(port),
          retryInterval(std::chrono::duration_cast<std::chrono::steady_clock::duration>(retry)) {
        if (!ssl) throw std::bad_alloc();
        SSL_set_mode(ssl.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }

    struct ReceiveOp {
        std::size_t minimum, maximum;
        std::shared_ptr<ResumeOnce<Bytes>> waiter;
        std::size_t filled = 0;  // bytes of it in `scratch` (the first receive's only)
    };
    struct SendOp {
        Bytes data;
        std::shared_ptr<ResumeOnce<void>> waiter;  // null for a send nobody waits for
    };
    // A send sealed into `out`: done once the socket has taken everything up to `end`.
    struct SealedOp {
        std::uint64_t end;
        std::size_t size;
        std::shared_ptr<ResumeOnce<void>> waiter;
    };

    // Everything but `state`, `unsent`, `remote` and `local` is used on the strand only. `in` and
    // `out` are the engine's two sides, so they are declared before the engine that refers to them.
    asio::strand<Executor> strand;
    std::shared_ptr<asio::ssl::context> context;
    // Of the strand's own type rather than the type-erased executor: completions then reach the
    // strand without making a type-erased copy of it, which asio allocates.
    asio::basic_stream_socket<tcp, asio::strand<Executor>> socket;
    InBuffer in;
    OutBuffer out;
    std::unique_ptr<SSL, SSLFree> ssl;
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
    Bytes scratch;  // the first receive's bytes until it is handed back; a stream's reads
    // Set by startReading: bytes go to onData instead of to receives until onEnd.
    bool streaming = false;
    DataHandler onData;
    EndHandler onEnd;
    bool awaitingReadable = false;
    bool ended = false;
    std::optional<asio::error_code> readError;

    std::deque<SendOp> sends;
    std::deque<SealedOp> sealed;
    bool awaitingWritable = false;
    bool sendWantsRead = false;  // the engine must read (a renegotiation) before it writes again
    std::optional<asio::error_code> sendError;
    // Sends from other threads wait here until the strand takes them; the one that finds nothing
    // kicked posts the strand.
    std::mutex handOverLock;
    std::deque<SendOp> handedOver;
    bool handOverKicked = false;
    // Swapped with handedOver by the strand, so neither list is made anew for every hand-over.
    std::deque<SendOp> handOverSpare;
    // Buffers of sealed sends for sendWithoutWaiting to fill again (under handOverLock), and those
    // the strand emptied since it last took the hand-overs (strand only).
    std::vector<Bytes> reusable;
    std::vector<Bytes> emptied;
    // Bytes handed over and not yet written to the socket; any thread.
    std::atomic<std::size_t> unsent{0};
    // Set by finish(): this side's end follows the last send, and `finishWaiters` are resumed
    // once the peer's end (or the channel's) has come.
    bool finishing = false;
    bool sentEnd = false;
    std::vector<std::shared_ptr<ResumeOnce<void>>> finishWaiters;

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
            while (!emptied.empty() && reusable.size() < reusedBuffers) {
                reusable.push_back(std::move(emptied.back()));
                emptied.pop_back();
            }
        }
        emptied.clear();
        for (auto& op : handOverSpare) sends.push_back(std::move(op));
        handOverSpare.clear();
    }

    // Fails every send not yet on the wire with `ec`, and drops their records.
    void failSends(const asio::error_code& ec) {
        takeHandedOver();
        auto error = std::make_exception_ptr(std::system_error(ec));
        auto queuedSealed = std::move(sealed);
        auto queuedSends = std::move(sends);
        sealed.clear();
        sends.clear();
        out.drop();
        for (auto& op : queuedSealed) {
            unsent.fetch_sub(op.size, std::memory_order_relaxed);
            if (op.waiter) op.waiter->resumeThrowing(error);
        }
        for (auto& op : queuedSends) {
            unsent.fetch_sub(op.data.size(), std::memory_order_relaxed);
            if (op.waiter) op.waiter->resumeThrowing(error);
        }
    }

    // Moves the queued sends and receives on once ready; fails them once final.
    void flush(const std::shared_ptr<TLSChannel>& self = nullptr) {
        const State now = state.load();
        if (isFinal(now)) {
            const auto ec = closedError();
            failSends(ec);
            auto error = std::make_exception_ptr(std::system_error(ec));
            auto queuedReceives = std::move(receives);
            receives.clear();
            for (auto& op : queuedReceives) op.waiter->resumeThrowing(error);
            if (streaming) endStream(error);
            wakeFinishWaiters();
            return;
        }
        if (now != State::ready || !self) return;
        if (streaming)
            pumpStream(self);
        else
            pumpReceive(self);
        pumpSend(self);
        endSendingOnceWritten();
        if ((ended || readError) && !streaming) wakeFinishWaiters();
    }

    void beginFinish(const std::shared_ptr<TLSChannel>& self, std::shared_ptr<ResumeOnce<void>> waiter) {
        finishWaiters.push_back(std::move(waiter));
        finishing = true;
        // Without a reader nobody would see the peer's end, and bytes left unread would make the
        // kernel close with a reset.
        if (!streaming && receives.empty() && !ended && !readError) {
            onData = [](std::span<const uint8_t>) {};
            onEnd = nullptr;
            streaming = true;
        }
        flush(self);
    }

    // The end goes after the last byte handed over: shutdown() would cut off what is still queued.
    void endSendingOnceWritten() {
        if (!finishing || sentEnd || sendError || !sends.empty() || !sealed.empty() || out.pending() > 0) return;
        {
            std::lock_guard guard(handOverLock);
            if (!handedOver.empty()) return;
        }
        sentEnd = true;
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }

    void wakeFinishWaiters() {
        for (auto& waiter : std::exchange(finishWaiters, {})) waiter->resume();
    }

    void endStream(std::exception_ptr error) {
        streaming = false;
        auto end = std::move(onEnd);
        onData = nullptr;
        onEnd = nullptr;
        if (end) end(std::move(error));
    }

    // Hands onData everything the engine can decrypt, a buffer's worth at a time, then waits for
    // the socket. A gateway that never pauses gets a few buffers per turn, so sends on the strand
    // still get their turn.
    void pumpStream(const std::shared_ptr<TLSChannel>& self) {
        if (scratch.size() < readAhead) scratch.resize(readAhead);
        for (int round = 0; streaming && !awaitingReadable; ++round) {
            if (round == streamRoundsPerTurn) {
                asio::post(strand, [self] { self->impl_->flush(self); });
                return;
            }
            std::size_t filled = 0;
            const bool wantRead = !ended && !readError && readDecryptable(self, filled, scratch.size());
            if (filled > 0) {
                onData(std::span<const uint8_t>(scratch.data(), filled));
                if (!streaming || isFinal(state.load())) return;
            }
            if (wantRead)
                awaitReadable(self);
            else if (readError)
                endStream(std::make_exception_ptr(std::system_error(*readError)));
            else if (ended)
                endStream(nullptr);
        }
    }

    // Decrypts into `scratch` from `filled` up to `limit` as far as the engine can without the
    // network, notes an end or an error of the stream, and sends what the reads made (an alert, a
    // handshake message). True when the engine now waits for the socket.
    bool readDecryptable(const std::shared_ptr<TLSChannel>& self, std::size_t& filled, std::size_t limit) {
        Step step = Step::done;
        asio::error_code ec;
        clearStaleErrors();
        while (step == Step::done && filled < limit) {
            std::size_t n = 0;
            const int result = SSL_read_ex(ssl.get(), scratch.data() + filled, limit - filled, &n);
            if (result == 1)
                filled += n;
            else
                step = failedCall(ssl.get(), result, ec);
        }
        if (step == Step::ended) ended = true;
        if (step == Step::failed) readError = ec;
        if (out.pending() > 0) writeOut(self);
        return step == Step::wantRead;
    }

    // Hands receives what the engine can decrypt: each takes every whole record already there, up
    // to its maximum (a burst of records comes back in one receive), and waits for the socket only
    // while it has less than its minimum.
    void pumpReceive(const std::shared_ptr<TLSChannel>& self) {
        while (!receives.empty() && !awaitingReadable) {
            auto& op = receives.front();
            if (!ended && !readError) {
                if (scratch.size() < op.maximum) scratch.resize(op.maximum);
                if (readDecryptable(self, op.filled, op.maximum) && op.filled < op.minimum) {
                    awaitReadable(self);
                    return;
                }
            }
            auto done = std::move(op);
            receives.pop_front();
            if (done.filled >= done.minimum || (ended && !readError)) {
                done.waiter->resume(Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(done.filled)));
            } else {
                // The error stays: later receives fail with it too.
                done.waiter->resumeThrowing(std::system_error(*readError));
            }
        }
    }

    // The socket's waits complete on its executor, the strand: bound to it once more, each wait
    // would copy the strand over and over on its way through asio.
    void awaitReadable(const std::shared_ptr<TLSChannel>& self) {
        awaitingReadable = true;
        socket.async_wait(tcp::socket::wait_read, [self](const asio::error_code& ec) {
            auto& im = *self->impl_;
            im.awaitingReadable = false;
            im.sendWantsRead = false;
            im.in.drained = false;
            // Only closing the socket ends a wait, and that makes the channel final; anything else
            // must not leave a receive spinning.
            if (ec && !isFinal(im.state.load())) im.readError = ec;
            im.flush(self);
        });
    }

    // Seals every queued send into records of its own, in order (gateways read one frame per
    // record), and puts them on the wire together: a burst leaves in as few socket writes as the
    // socket takes, and a lone send goes out at once. Sealing pauses while `sealAhead` bytes wait.
    void pumpSend(const std::shared_ptr<TLSChannel>& self) {
        takeHandedOver();
        do {
            sealQueued();
            writeOut(self);
        } while (!sends.empty() && !sendError && !sendWantsRead && !awaitingWritable);
        if (sendError) failSends(*sendError);
        if (sendWantsRead && !awaitingReadable) awaitReadable(self);
    }

    void sealQueued() {
        bool checked = false;
        while (!sends.empty() && !sendError && !sendWantsRead && out.pending() < sealAhead) {
            auto& op = sends.front();
            if (!op.data.empty()) {
                if (!std::exchange(checked, true)) clearStaleErrors();
                std::size_t written = 0;
                const int result = SSL_write_ex(ssl.get(), op.data.data(), op.data.size(), &written);
                if (result != 1) {
                    asio::error_code ec;
                    const Step step = failedCall(ssl.get(), result, ec);
                    if (step == Step::wantRead) {
                        sendWantsRead = true;  // the same bytes are written again once it has read
                        break;
                    }
                    sendError = ec ? ec : asio::error_code(asio::error::broken_pipe);
                    break;
                }
            }
            sealed.push_back({out.total, op.data.size(), std::move(op.waiter)});
            if (op.data.capacity() <= reusedCapacity && emptied.size() < reusedBuffers) {
                op.data.clear();
                emptied.push_back(std::move(op.data));
            }
            sends.pop_front();
        }
    }

    // Writes sealed bytes until the socket would block; the socket's error, if any. `blocked` says
    // bytes are left for when it is writable.
    asio::error_code writeWhatItTakes(bool& blocked) {
        blocked = false;
        while (out.pending() > 0) {
            const ssize_t n = ::send(socket.native_handle(), out.data(), out.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                out.consume(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                blocked = true;
                return {};
            }
            return asio::error_code(n < 0 ? errno : EPIPE, asio::error::get_system_category());
        }
        return {};
    }

    void writeOut(const std::shared_ptr<TLSChannel>& self) {
        if (!awaitingWritable && !sendError) {
            bool blocked = false;
            if (auto ec = writeWhatItTakes(blocked)) {
                sendError = ec;
            } else if (blocked) {
                awaitingWritable = true;
                socket.async_wait(tcp::socket::wait_write, [self](const asio::error_code& ec) {
                    auto& im = *self->impl_;
                    im.awaitingWritable = false;
                    if (ec && !isFinal(im.state.load())) im.sendError = ec;
                    im.flush(self);
                });
            }
        }
        // A send is done when the socket has taken all of its records.
        const std::uint64_t written = out.written();
        while (!sealed.empty() && sealed.front().end <= written) {
            auto op = std::move(sealed.front());
            sealed.pop_front();
            unsent.fetch_sub(op.size, std::memory_order_relaxed);
            if (op.waiter) op.waiter->resume();
        }
    }

    // The engine reads from `in`, which reads from the socket, and writes into `out`.
    bool attachEngine() {
        asio::error_code ec;
        socket.native_non_blocking(true, ec);
        if (ec) return false;
        BIO* inBio = BIO_new(inMethod());
        BIO* outBio = BIO_new(outMethod());
        if (!inBio || !outBio) {
            BIO_free(inBio);
            BIO_free(outBio);
            return false;
        }
        in.fd = socket.native_handle();
        BIO_set_data(inBio, &in);
        BIO_set_data(outBio, &out);
        SSL_set_bio(ssl.get(), inBio, outBio);
        SSL_set_connect_state(ssl.get());
        return true;
    }

    // The handshake, on the strand: each flight the engine makes goes out before it waits for the
    // reply. No error once done; cancel() ends every wait in it.
    static asio::awaitable<asio::error_code> handshake(std::shared_ptr<TLSChannel> self) {
        auto& im = *self->impl_;
        for (;;) {
            clearStaleErrors();
            const int result = SSL_do_handshake(im.ssl.get());
            asio::error_code failure;
            const Step step = result == 1 ? Step::done : failedCall(im.ssl.get(), result, failure);
            // The engine's flight, or its alert for a failure, goes out first.
            for (;;) {
                bool blocked = false;
                if (auto ec = im.writeWhatItTakes(blocked)) {
                    if (!failure) failure = ec;
                    break;
                }
                if (!blocked) break;
                asio::error_code waitError;
                co_await im.socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, waitError));
                if (im.cancelled) co_return asio::error::operation_aborted;
                if (waitError) co_return waitError;
            }
            if (failure) co_return failure;
            if (step == Step::done) co_return asio::error_code();
            if (step == Step::ended) co_return asio::ssl::error::stream_truncated;
            asio::error_code waitError;
            co_await im.socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, waitError));
            im.in.drained = false;
            if (im.cancelled) co_return asio::error::operation_aborted;
            if (waitError) co_return waitError;
        }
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

        SSL* ssl = im.ssl.get();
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
                reached = co_await asio::async_connect(im.socket, allowed, asio::redirect_error(asio::use_awaitable, ec));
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
                auto local = im.socket.local_endpoint(localError);
                std::lock_guard guard(im.remoteLock);
                im.remote = reached;
                if (!localError) im.local = local;
            }
            im.socket.set_option(tcp::no_delay(true), ec);
            if (!im.attachEngine()) {
                im.fail("TLS handshake failed: the TLS engine could not be set up");
                co_return;
            }
            ec = co_await handshake(self);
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

template <class Fill>
void TLSChannel::handOver(std::size_t size, std::shared_ptr<ResumeOnce<void>> waiter, Fill fill) {
    auto& im = *impl_;
    // Counted before the strand can see it, so the count never drops below what is queued.
    im.unsent.fetch_add(size, std::memory_order_relaxed);
    bool kick = false;
    {
        std::lock_guard guard(im.handOverLock);
        im.handedOver.push_back({fill(im.reusable), std::move(waiter)});
        kick = !std::exchange(im.handOverKicked, true);
    }
    // One trip to the strand takes every send handed over until it runs.
    if (kick) asio::post(im.strand, [self = shared_from_this()] { self->impl_->flush(self); });
}

asio::awaitable<void> TLSChannel::send(Bytes data) {
    // The channel stays while a send waits in it.
    auto self = shared_from_this();
    auto wait = suspendOnce<void>([this, &data](std::shared_ptr<ResumeOnce<void>> once) {
        handOver(data.size(), std::move(once), [&data](std::vector<Bytes>&) { return std::move(data); });
    });
    co_await std::move(wait);
}

asio::awaitable<void> TLSChannel::finish() {
    auto self = shared_from_this();
    auto wait = suspendOnce<void>([&self](std::shared_ptr<ResumeOnce<void>> once) {
        asio::post(self->impl_->strand, [self, once] { self->impl_->beginFinish(self, once); });
    });
    co_await std::move(wait);
}

bool TLSChannel::sendWithoutWaiting(std::span<const uint8_t> head, std::span<const uint8_t> body,
                                    std::size_t backlog) {
    auto& im = *impl_;
    const std::size_t size = head.size() + body.size();
    if (isFinal(im.state.load())) return false;
    if (im.unsent.load(std::memory_order_relaxed) + size > backlog) return false;
    handOver(size, nullptr, [head, body, size](std::vector<Bytes>& reusable) {
        Bytes data;
        if (!reusable.empty()) {
            data = std::move(reusable.back());
            reusable.pop_back();
        }
        data.reserve(size);
        data.insert(data.end(), head.begin(), head.end());
        data.insert(data.end(), body.begin(), body.end());
        return data;
    });
    return true;
}

asio::awaitable<Bytes> TLSChannel::receive(std::size_t minimum, std::size_t maximum) {
    if (minimum < 1 || maximum < minimum) throw std::invalid_argument("receive: need 1 <= minimum <= maximum");
    auto self = shared_from_this();
    auto wait = suspendOnce<Bytes>([self, minimum, maximum](std::shared_ptr<ResumeOnce<Bytes>> once) {
        // Run at once when the strand is free on this thread: a reader that keeps up costs no
        // trip through the executor per receive. The waiter is still resumed by a post.
        asio::dispatch(self->impl_->strand, [self, minimum, maximum, once] {
            self->impl_->receives.push_back({minimum, maximum, once});
            self->impl_->flush(self);
        });
    });
    co_return co_await std::move(wait);
}

void TLSChannel::startReading(DataHandler onData, EndHandler onEnd) {
    auto self = shared_from_this();
    asio::post(impl_->strand, [self, onData = std::move(onData), onEnd = std::move(onEnd)]() mutable {
        auto& im = *self->impl_;
        im.onData = std::move(onData);
        im.onEnd = std::move(onEnd);
        im.streaming = true;
        im.flush(self);
    });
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
