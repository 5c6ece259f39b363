/*
 * Runs a loopback TLS server for tests on loop_'s executor, plus plain TCP helpers. The
 * constructor loads the server certificate and an optional client CA, binds a kernel-chosen port
 * and spawns acceptLoop, which hands each connection to serve. serve records each handshake's
 * failure reason or client common name under lock_, then passes the handler a TLSTestSession
 * wrapping the stream. A session's reads drain the pending_ bytes left by readUntil before
 * touching the stream. SilentTCPListener queues connections without answering until a test drains
 * them.
 */
#include "kit/net/tls_test_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <thread>

namespace tirko::testing {

using tcp = asio::ip::tcp;

// Leftover bytes from readUntil come first, then exactly the rest is read from the stream; n = 10
// with 4 pending takes those 4 and awaits 6 more. async_read throws if the stream ends before n
// bytes arrive.
asio::awaitable<Bytes> TLSTestSession::read(std::size_t n) {
    Bytes out;
    const std::size_t fromPending = std::min(n, pending_.size());
    out.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(fromPending));
    pending_.erase(0, fromPending);
    if (out.size() < n) {
        const std::size_t have = out.size();
        out.resize(n);
        co_await asio::async_read(*stream_, asio::buffer(out.data() + have, n - have), asio::use_awaitable);
    }
    co_return out;
}

// Pending bytes are returned alone, without reading, so data keeps its order when calls mix. A
// clean end, eof or a TLS close without close_notify, yields an empty buffer instead of throwing;
// other errors throw.
asio::awaitable<Bytes> TLSTestSession::readSome() {
    if (!pending_.empty()) {
        Bytes out(pending_.begin(), pending_.end());
        pending_.clear();
        co_return out;
    }
    Bytes buffer(65536);
    asio::error_code ec;
    std::size_t n = co_await stream_->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) throw std::system_error(ec);
    buffer.resize(ec ? 0 : n);
    co_return buffer;
}

// Returns everything up to and including the delimiter and keeps what follows in pending_. With
// "ab\r\nc" and "\r\n" it returns "ab\r\n" and keeps "c". On any read error it returns what was
// gathered, without a delimiter, and leaves pending_ empty.
asio::awaitable<std::string> TLSTestSession::readUntil(std::string_view delimiter) {
    for (;;) {
        auto at = pending_.find(delimiter);
        if (at != std::string::npos) {
            std::string head = pending_.substr(0, at + delimiter.size());
            pending_.erase(0, at + delimiter.size());
            co_return head;
        }
        Bytes buffer(65536);
        asio::error_code ec;
        std::size_t n =
            co_await stream_->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            std::string rest = std::move(pending_);
            pending_.clear();
            co_return rest;
        }
        pending_.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
}

asio::awaitable<void> TLSTestSession::write(const Bytes& data) {
    co_await asio::async_write(*stream_, asio::buffer(data), asio::use_awaitable);
}

asio::awaitable<void> TLSTestSession::write(std::string_view text) {
    co_await asio::async_write(*stream_, asio::buffer(text.data(), text.size()), asio::use_awaitable);
}

asio::awaitable<void> TLSTestSession::shutdown() {
    asio::error_code ec;
    // Sends close_notify; the client's answer (or its closing) ends the wait.
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(2));
    // The timer's callback holds its own reference to the stream. If the client has not answered
    // after 2 seconds, closing the socket makes async_shutdown finish with an error, which is
    // ignored.
    auto stream = stream_;
    limit.async_wait([stream](const asio::error_code& e) {
        if (!e) stream->lowest_layer().close();
    });
    co_await stream_->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    // Cancelling makes the callback run with operation_aborted, so it does not close anything;
    // close() follows either way.
    limit.cancel();
    close();
}

void TLSTestSession::close() {
    asio::error_code ignored;
    stream_->lowest_layer().close(ignored);
}

// Waits out the limit without touching the stream; errors from the wait, such as cancellation, are
// swallowed.
asio::awaitable<void> TLSTestSession::idle(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Cert and key are parsed from memory and freed after use, because SSL_CTX_use_certificate and
// SSL_CTX_use_PrivateKey take their own references. A parse failure, or a key the context rejects
// for not matching the certificate, throws.
void usePEM(SSL_CTX* ctx, const TestCertificate& certificate) {
    BIO* certBio = BIO_new_mem_buf(certificate.certificatePEM.data(), static_cast<int>(certificate.certificatePEM.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(certificate.keyPEM.data(), static_cast<int>(certificate.keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("test server: unusable certificate");
}

namespace {

// The CA goes both into the verification store and into the CA names sent with the certificate
// request. SSL_VERIFY_PEER without SSL_VERIFY_FAIL_IF_NO_PEER_CERT lets a client that sends no
// certificate finish the handshake, while an untrusted one fails it.
void trustClientCA(SSL_CTX* ctx, const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!ca) throw std::runtime_error("test server: unusable client CA");
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
    SSL_CTX_add_client_CA(ctx, ca);
    X509_free(ca);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

// For SSL-category errors the value is an OpenSSL error code, so the library's reason text, such
// as a verification failure, is more telling than the generic message.
std::string failureText(const asio::error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category()) {
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
        if (reason) return reason;
    }
    return ec.message();
}

}  // namespace

// Port 0 lets the kernel choose; port_ is read back after listen. acceptLoop is spawned only after
// every step that can throw.
TLSTestServer::TLSTestServer(TLSTestServerOptions options, Handler handler)
    : handler_(std::move(handler)), context_(asio::ssl::context::tls_server), acceptor_(loop_.executor()) {
    usePEM(context_.native_handle(), options.certificate);
    if (options.clientCA) trustClientCA(context_.native_handle(), *options.clientCA);
    tcp::endpoint endpoint(options.ipv6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(loop_.executor(), acceptLoop(), asio::detached);
}

// Closing runs on the loop's thread through post, where the acceptor and streams are used, and the
// promise holds the destructor until that is done, before loop_.stop(). Streams whose sessions
// ended have expired and are skipped.
TLSTestServer::~TLSTestServer() {
    std::promise<void> closed;
    asio::post(loop_.executor(), [this, &closed] {
        asio::error_code ignored;
        acceptor_.close(ignored);
        std::lock_guard guard(lock_);
        for (auto& weak : open_)
            if (auto stream = weak.lock()) stream->lowest_layer().close(ignored);
        closed.set_value();
    });
    closed.get_future().wait();
    loop_.stop();
}

// Any accept error ends the loop, including the one that closing the acceptor causes. accepted_
// counts TCP connections, before any handshake.
asio::awaitable<void> TLSTestServer::acceptLoop() {
    for (;;) {
        asio::error_code ec;
        tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ++accepted_;
        auto stream = std::make_shared<TLSTestSession::Stream>(std::move(socket), context_);
        {
            std::lock_guard guard(lock_);
            // open_ holds weak references so the destructor can close live streams without keeping
            // finished ones alive.
            open_.push_back(stream);
        }
        asio::co_spawn(loop_.executor(), serve(stream), asio::detached);
    }
}

// A failed handshake is recorded and the socket closed; the handler does not run.
asio::awaitable<void> TLSTestServer::serve(std::shared_ptr<TLSTestSession::Stream> stream) {
    asio::error_code ec;
    co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        {
            std::lock_guard guard(lock_);
            failures_.push_back(failureText(ec));
        }
        stream->lowest_layer().close(ec);
        co_return;
    }
    TLSTestSession session;
    session.stream_ = stream;
    if (X509* peer = SSL_get1_peer_certificate(stream->native_handle())) {
        char name[256] = {};
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name) > 0)
            session.clientCommonName_ = name;
        X509_free(peer);
    }
    {
        std::lock_guard guard(lock_);
        // A client without a certificate adds an empty string, so there is one entry per
        // successful handshake.
        commonNames_.push_back(session.clientCommonName_.value_or(""));
    }
    ++handshakes_;
    // Handler exceptions are kept as text, not rethrown; the session is closed and handlersDone_
    // incremented either way, so waitForHandlers counts failed handlers too.
    try {
        co_await handler_(session);
    } catch (const std::exception& e) {
        std::lock_guard guard(lock_);
        handlerErrors_.push_back(e.what());
    }
    session.close();
    ++handlersDone_;
}

std::vector<std::string> TLSTestServer::clientCommonNames() const {
    std::lock_guard guard(lock_);
    return commonNames_;
}

std::vector<std::string> TLSTestServer::handshakeFailures() const {
    std::lock_guard guard(lock_);
    return failures_;
}

std::vector<std::string> TLSTestServer::handlerErrors() const {
    std::lock_guard guard(lock_);
    return handlerErrors_;
}

// Polls every 5 ms. count is compared with the total since construction, not with handlers started
// after the call.
bool TLSTestServer::waitForHandlers(int count, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (handlersDone_ < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Never accepts by itself, so clients complete the TCP handshake, up to a backlog of 16, and hear
// nothing back. port_ is read from getsockname after binding port 0.
SilentTCPListener::SilentTCPListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("silent listener: cannot listen on loopback");
    port_ = ntohs(address.sin_port);
}

SilentTCPListener::~SilentTCPListener() {
    if (fd_ >= 0) ::close(fd_);
}

// Drains the accept queue without blocking, stopping at the first failed accept, such as an empty
// queue. Each connection gives up only bytes that have already arrived, then is closed.
SilentTCPListener::Heard SilentTCPListener::takeHeard() {
    Heard heard;
    for (;;) {
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) break;
        ++heard.connections;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            heard.bytes.append(buffer, static_cast<size_t>(n));
        ::close(connection);
    }
    return heard;
}

bool SilentTCPListener::waitForConnection(std::chrono::milliseconds limit) const {
    // A listening socket polls readable while its accept queue holds a connection.
    pollfd waiting{.fd = fd_, .events = POLLIN, .revents = 0};
    int ready;
    do
        ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (waiting.revents & POLLIN) != 0;
}

// Binding port 0 makes the kernel pick a port; the socket is closed before returning, so nothing
// holds the port afterwards.
std::uint16_t unusedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

bool listensOnLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

}  // namespace tirko::testing
