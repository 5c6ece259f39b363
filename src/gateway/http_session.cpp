/*
 * Runs HTTPS requests through libcurl's multi interface, driven by asio on one strand. perform
 * stores a Transfer and posts start, which sets up a curl easy handle and adds it to the multi
 * handle. curl's socket and timer callbacks register descriptor watches and a steady_timer; their
 * completions call act, which runs curl_multi_socket_action, collects finished transfers and
 * rechecks readiness. finish hands each outcome to the transfer's waiter, either a Response or an
 * HTTPSessionError. Transfers of one session share cookies and TLS sessions through a curl share
 * handle, and cookiesFor reads that cookie jar back.
 */
#include "gateway/http_session.hpp"

#include "gateway/tls_channel.hpp"
#include "runtime/timeout.hpp"
#include "support/url.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tirko {

namespace {

// Process-wide curl setup, run once; if the callable throws, std::call_once leaves the flag unset,
// so a later session tries again.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl did not start");
    });
}

HTTPSessionError cancelledError() { return HTTPSessionError(HTTPSessionError::Kind::cancelled, "cancelled"); }

struct URLParts {
    std::string scheme, host, path;
};

// Scheme, host and path of an absolute URL; absent when the text does not form one.
std::optional<URLParts> splitURL(const std::string& text) {
    // The host is taken out of the authority, so "user@[::1]:8443" gives "[::1]" with brackets
    // kept and "example.org:8443" gives "example.org".
    auto parts = url::split(text);
    if (!parts || !parts->scheme || !parts->authority || parts->authority->empty()) return std::nullopt;
    std::string_view host = *parts->authority;
    // Userinfo ends at the last '@'.
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = host.substr(0, close + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    // An empty path is treated as "/", which is what cookie path matching compares against.
    std::string path(parts->path.empty() ? std::string_view("/") : parts->path);
    return URLParts{std::string(*parts->scheme), std::string(host), std::move(path)};
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Cookie matching as a user agent sends cookies (RFC 6265 5.4) over a Netscape-format line.
std::optional<HTTPSession::Cookie> matchingCookie(std::string_view line, const URLParts& url, std::time_t now) {
    // Tabs split the line with empty fields kept; a Netscape line has exactly seven fields:
    // domain, subdomain flag, path, secure flag, expiry, name and value.
    std::vector<std::string_view> fields;
    size_t begin = 0;
    for (;;) {
        size_t tab = line.find('\t', begin);
        fields.push_back(line.substr(begin, tab == std::string_view::npos ? std::string_view::npos : tab - begin));
        if (tab == std::string_view::npos) break;
        begin = tab + 1;
    }
    if (fields.size() != 7) return std::nullopt;
    std::string domain(fields[0]);
    // curl marks HttpOnly cookies with this ten-character prefix before the domain.
    if (domain.starts_with("#HttpOnly_")) domain.erase(0, 10);
    const bool includeSubdomains = fields[1] == "TRUE";
    if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    domain = lower(domain);
    const std::string host = lower(url.host);
    // With subdomains allowed, domain "example.org" matches host "a.example.org" but not
    // "badexample.org", because the byte before the suffix must be a dot.
    bool domainMatches = host == domain || (includeSubdomains && host.size() > domain.size() &&
                                            host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
    if (!domainMatches) return std::nullopt;
    std::string_view path = fields[2];
    // Cookie path "/app" matches "/app" and "/app/x" but not "/apple"; indexing url.path at
    // path.size() is in range because a prefix that is not equal is shorter.
    bool pathMatches = url.path == path || (url.path.starts_with(path) && (path.ends_with('/') || url.path[path.size()] == '/'));
    if (!pathMatches) return std::nullopt;
    // Secure cookies are only sent over https.
    if (fields[3] == "TRUE" && url.scheme != "https") return std::nullopt;
    long long expiry = 0;
    try {
        expiry = std::stoll(std::string(fields[4]));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Expiry 0 is a session cookie and always matches; a non-numeric expiry skips the line.
    if (expiry != 0 && expiry <= now) return std::nullopt;
    return HTTPSession::Cookie{std::string(fields[5]), std::string(fields[6])};
}

}  // namespace

// Shared state of one session, touched only on the strand; handlers capture a shared_ptr to it, so
// it outlives HTTPSession until the posted shutdown has run.
struct HTTPSession::Impl : std::enable_shared_from_this<Impl> {
    // One socket curl asked us to watch. A duplicate of curl's descriptor is registered with asio, so
    // that curl closing its own (and the number coming back for another socket) never confuses
    // asio's registration.
    struct Watch {
        // If dup fails, onSocket sees a closed descriptor and reports the error to curl.
        Watch(asio::strand<Executor>& strand, curl_socket_t fd) : fd(fd), descriptor(strand, ::dup(fd)) {}
        curl_socket_t fd;
        asio::posix::stream_descriptor descriptor;
        int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
        bool readArmed = false, writeArmed = false;
        bool removed = false;
    };

    // Owns the easy handle and header list until release; the request is kept here because curl
    // reads the body through CURLOPT_POSTFIELDS without copying it.
    struct Transfer {
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        Request request;
        std::string cookieHeader;
        std::string body;
        // Set by onBody when the cap is hit, so errorFor reports bodyTooLarge instead of curl's
        // write error.
        bool tooLarge = false;
        size_t cap = 0;
        char error[CURL_ERROR_SIZE] = {};
        std::shared_ptr<ResumeOnce<Response>> waiter;
        // Guards finish and start so a waiter is resumed at most once and a transfer cancelled
        // before it starts never starts.
        bool finished = false;
    };

    Impl(const Executor& ex, HTTPSessionOptions options)
        : strand(asio::make_strand(ex)), options(std::move(options)), timer(strand) {
        initCurlOnce();
        cas = readPEMCertificates(this->options.additionalTrustedCAs);
        multi = curl_multi_init();
        share = curl_share_init();
        if (!multi || !share) throw std::runtime_error("libcurl could not make a session");
        // Cookies set by one transfer are sent by the next, and TLS sessions are resumed across
        // transfers.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        // The callbacks get the raw Impl pointer; they only run inside curl calls made on the
        // strand while Impl is alive.
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    ~Impl() {
        // Only reached after shutdown() or when nothing ever ran; curl is quiet either way.
        for (auto& [easy, transfer] : transfers) {
            curl_multi_remove_handle(multi, easy);
            release(*transfer);
        }
        if (multi) curl_multi_cleanup(multi);
        if (share) curl_share_cleanup(share);
    }

    // --- on the strand -------------------------------------------------------------------------

    void start(std::shared_ptr<Transfer> transfer) {
        if (transfer->finished) return;  // cancelled before it started
        // After close or shutdown, new transfers fail as cancelled.
        if (closed) {
            transfer->waiter->resumeThrowing(cancelledError());
            return;
        }
        CURL* easy = curl_easy_init();
        if (!easy) {
            transfer->waiter->resumeThrowing(HTTPSessionError(HTTPSessionError::Kind::transport, "out of memory"));
            return;
        }
        transfer->easy = easy;
        transfer->cap = options.maxBodyBytes;
        const Request& r = transfer->request;
        curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read from disk
        // Only https is allowed, for the request and for any redirect curl follows.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects));
        // An empty proxy plus NOPROXY "*" makes curl ignore proxy settings from the environment.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::onSSLContext);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // An empty string asks curl to offer every encoding it supports and to decode the body.
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        // requestLimit's count is taken as seconds, so 30 gives 30000 ms for the whole transfer,
        // redirects included.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.requestLimit.count() * 1000));
        // A declared length above the cap fails early; onBody enforces the same cap on bodies
        // without one.
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
        // Lets forget drop the watch before the descriptor number can be reused for another
        // socket.
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onCloseSocket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);

        // No "Expect: 100-continue" round trip for larger bodies.
        transfer->headers = curl_slist_append(transfer->headers, "Expect:");
        for (const auto& [name, value] : r.headers) {
            // Cookie headers are merged into one CURLOPT_COOKIE value, e.g. "a=1" and "b=2" give
            // "a=1; b=2", sent alongside cookies from the shared jar.
            if (lower(name) == "cookie") {
                transfer->cookieHeader += transfer->cookieHeader.empty() ? value : "; " + value;
            } else if (lower(name) == "user-agent") {
                curl_easy_setopt(easy, CURLOPT_USERAGENT, value.c_str());
            } else {
                // An empty value is written as "Name;", curl's form for sending a header with no
                // value.
                std::string line = name + (value.empty() ? ";" : ": " + value);
                transfer->headers = curl_slist_append(transfer->headers, line.c_str());
            }
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
        if (!transfer->cookieHeader.empty()) curl_easy_setopt(easy, CURLOPT_COOKIE, transfer->cookieHeader.c_str());

        // A body always goes as POST fields; for any other method with a body, the method name
        // replaces POST on the request line.
        if (r.method == "POST" || !r.body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
            if (r.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else if (r.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (r.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }

        // Registered before the add, so a failing add can be ended through finish, which looks the
        // transfer up by its easy handle.
        transfers[easy] = transfer;
        if (CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) {
            finish(*transfer, nullptr, HTTPSessionError(HTTPSessionError::Kind::transport, curl_multi_strerror(rc)));
            return;
        }
        // curl asks for its timer at once; the transfer starts from there.
    }

    // Without an easy handle the transfer has not started; marking it finished makes a later start
    // return at once.
    void cancel(const std::shared_ptr<Transfer>& transfer) {
        if (!transfer->easy) {
            transfer->finished = true;
            if (transfer->waiter) transfer->waiter->resumeThrowing(cancelledError());
            return;
        }
        finish(*transfer, nullptr, cancelledError());
    }

    void cancelAll() {
        // Copies the transfers first, because finish erases from the map while it runs.
        std::vector<std::shared_ptr<Transfer>> running;
        for (auto& [easy, transfer] : transfers) running.push_back(transfer);
        for (auto& transfer : running) cancel(transfer);
    }

    // Stops everything for good: closing each duplicated descriptor aborts its pending waits, and
    // removed makes any handler that still runs do nothing.
    void shutdown() {
        closed = true;
        cancelAll();
        timer.cancel();
        for (auto& [fd, watch] : watches) {
            watch->removed = true;
            asio::error_code ignored;
            watch->descriptor.close(ignored);
        }
        watches.clear();
    }

    // Ends a transfer: it leaves the multi handle and its waiter gets the outcome.
    void finish(Transfer& transfer, const Response* response, std::optional<HTTPSessionError> error) {
        if (transfer.finished) return;
        transfer.finished = true;
        // The extracted node keeps the transfer alive until this function returns, even though the
        // map no longer holds it.
        auto self = transfers.extract(transfer.easy);
        if (error)
            transfer.waiter->resumeThrowing(*error);
        else
            transfer.waiter->resume(*response);
        curl_multi_remove_handle(multi, transfer.easy);
        release(transfer);
    }

    // Idempotent: pointers are nulled, so the destructor and finish can both call it.
    static void release(Transfer& transfer) {
        if (transfer.easy) curl_easy_cleanup(transfer.easy);
        transfer.easy = nullptr;
        curl_slist_free_all(transfer.headers);
        transfer.headers = nullptr;
    }

    void act(curl_socket_t fd, int events) {
        // After close, readiness and timer events are ignored.
        if (closed) return;
        int running = 0;
        curl_multi_socket_action(multi, fd, events, &running);
        collectDone();
        recheck();
    }

    void collectDone() {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto it = transfers.find(message->easy_handle);
            // Skips handles that were already ended by cancel.
            if (it == transfers.end()) continue;
            auto transfer = it->second;
            CURLcode code = message->data.result;
            if (code == CURLE_OK) {
                Response response;
                curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &response.status);
                char* url = nullptr;
                curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &url);
                // The effective URL is the one after any redirects were followed.
                if (url) response.url = url;
                response.body = std::move(transfer->body);
                finish(*transfer, &response, std::nullopt);
            } else {
                finish(*transfer, nullptr, errorFor(*transfer, code));
            }
        }
    }

    HTTPSessionError errorFor(const Transfer& transfer, CURLcode code) const {
        // The size check comes first, because onBody returning 0 makes curl report a plain write
        // error.
        if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
            return HTTPSessionError(HTTPSessionError::Kind::bodyTooLarge,
                                    "Response body larger than " + std::to_string(options.maxBodyBytes) + " bytes");
        // curl's detailed error buffer is preferred over its generic text for the code.
        std::string text = transfer.error[0] ? transfer.error : curl_easy_strerror(code);
        if (code == CURLE_OPERATION_TIMEDOUT) return HTTPSessionError(HTTPSessionError::Kind::timedOut, text);
        return HTTPSessionError(HTTPSessionError::Kind::transport, text);
    }

    // asio's waits on descriptors are edge-triggered: readiness that came while no wait was armed,
    // or that curl left undrained, is not reported again. Looking once more after every action
    // keeps curl's level-triggered expectations.
    void recheck() {
        for (auto& [fd, watch] : watches) {
            arm(watch);
            // Each watch is re-armed for whatever curl now wants, then polled once without
            // blocking.
            short events = 0;
            if (watch->wanted & CURL_POLL_IN) events |= POLLIN;
            if (watch->wanted & CURL_POLL_OUT) events |= POLLOUT;
            if (!events) continue;
            pollfd p{watch->descriptor.native_handle(), events, 0};
            if (::poll(&p, 1, 0) <= 0) continue;
            int flags = 0;
            // A hang-up is reported as readable so curl reads the end of the stream.
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) flags |= CURL_CSELECT_IN;
            if (p.revents & (POLLOUT | POLLERR)) flags |= CURL_CSELECT_OUT;
            if (p.revents & POLLERR) flags |= CURL_CSELECT_ERR;
            // Posted instead of calling act here, because act can add or erase watches while this
            // loop walks the map.
            if (flags) asio::post(strand, [self = shared_from_this(), watch = watch, flags] {
                if (!watch->removed) self->act(watch->fd, flags);
            });
        }
    }

    void arm(const std::shared_ptr<Watch>& watch) {
        // At most one read wait and one write wait per watch; the handler clears its flag and
        // checks wanted again, since curl may have changed its interest meanwhile.
        if ((watch->wanted & CURL_POLL_IN) && !watch->readArmed) {
            watch->readArmed = true;
            watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                         [self = shared_from_this(), watch](const asio::error_code& ec) {
                                             watch->readArmed = false;
                                             if (ec || watch->removed) return;
                                             if (watch->wanted & CURL_POLL_IN) self->act(watch->fd, CURL_CSELECT_IN);
                                         });
        }
        if ((watch->wanted & CURL_POLL_OUT) && !watch->writeArmed) {
            watch->writeArmed = true;
            watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                         [self = shared_from_this(), watch](const asio::error_code& ec) {
                                             watch->writeArmed = false;
                                             if (ec || watch->removed) return;
                                             if (watch->wanted & CURL_POLL_OUT) self->act(watch->fd, CURL_CSELECT_OUT);
                                         });
        }
    }

    // Closes only the duplicate; curl's own descriptor stays curl's to close.
    void forget(curl_socket_t fd) {
        auto it = watches.find(fd);
        if (it == watches.end()) return;
        it->second->removed = true;
        asio::error_code ignored;
        it->second->descriptor.close(ignored);
        watches.erase(it);
    }

    // --- curl's callbacks (inside curl calls, on the strand) ---------------------------------------

    static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        auto& self = *static_cast<Impl*>(userp);
        // curl no longer needs this socket.
        if (what == CURL_POLL_REMOVE) {
            self.forget(fd);
            return 0;
        }
        // The first mention of a descriptor creates its watch.
        auto& watch = self.watches[fd];
        if (!watch) {
            watch = std::make_shared<Watch>(self.strand, fd);
            if (!watch->descriptor.is_open()) {
                self.watches.erase(fd);
                return -1;
            }
        }
        watch->wanted = what;
        // Arming happens in recheck(), after curl has returned.
        return 0;
    }

    // A negative timeout means curl wants no timer; cancelling first makes the old wait finish
    // with an error and do nothing.
    static int onTimer(CURLM*, long timeoutMs, void* userp) {
        auto& self = *static_cast<Impl*>(userp);
        self.timer.cancel();
        if (timeoutMs < 0) return 0;
        self.timer.expires_after(std::chrono::milliseconds(timeoutMs));
        // A weak pointer, so a pending timer does not keep Impl alive; 0 ms still passes through
        // the event loop before act runs.
        self.timer.async_wait([weak = self.weak_from_this()](const asio::error_code& ec) {
            if (ec) return;
            if (auto me = weak.lock()) me->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    static int onCloseSocket(void* userp, curl_socket_t fd) {
        static_cast<Impl*>(userp)->forget(fd);
        return ::close(fd);
    }

    static size_t onBody(char* data, size_t size, size_t count, void* userp) {
        auto& transfer = *static_cast<Transfer*>(userp);
        const size_t n = size * count;
        // Returning 0 instead of n makes curl stop the transfer with a write error.
        if (transfer.body.size() + n > transfer.cap) {
            transfer.tooLarge = true;
            return 0;
        }
        transfer.body.append(data, n);
        return n;
    }

    // Runs for each new TLS context; it adds the extra CAs to the store next to the default trust
    // anchors.
    static CURLcode onSSLContext(CURL*, void* sslContext, void* userp) {
        auto& self = *static_cast<Impl*>(userp);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
        for (const auto& cert : self.cas) {
            // Adding a certificate that is already present fails; clearing the error queue keeps
            // that failure from surfacing later in an unrelated OpenSSL call.
            if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();  // already there
        }
        return CURLE_OK;
    }

    // A throwaway easy handle attached to the share reads the whole cookie jar as Netscape lines,
    // which are then filtered for the URL; a bad URL or no handle gives an empty list.
    std::vector<Cookie> cookiesFor(const std::string& url) {
        std::vector<Cookie> out;
        auto parts = splitURL(url);
        if (!parts) return out;
        CURL* easy = curl_easy_init();
        if (!easy) return out;
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
        curl_slist* list = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
            const std::time_t now = std::time(nullptr);
            for (curl_slist* item = list; item; item = item->next) {
                if (auto cookie = matchingCookie(item->data, *parts, now)) out.push_back(std::move(*cookie));
            }
        }
        curl_slist_free_all(list);
        curl_easy_cleanup(easy);
        return out;
    }

    asio::strand<Executor> strand;
    HTTPSessionOptions options;
    std::vector<X509Ptr> cas;
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    asio::steady_timer timer;
    // Watches are keyed by curl's descriptor number, transfers by easy handle.
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
    std::map<CURL*, std::shared_ptr<Transfer>> transfers;
    bool closed = false;
};

// True for an absolute URL with a scheme and a non-empty host; the scheme is not checked here.
bool isWellFormedURL(const std::string& text) { return splitURL(text).has_value(); }

std::shared_ptr<HTTPSession> SignInSession::get() {
    // Under the lock: the session is created on first use, and none is handed out after cancel.
    std::lock_guard guard(lock_);
    if (cancelled_) throw HTTPSessionError(HTTPSessionError::Kind::cancelled, "cancelled");
    if (!session_) session_ = HTTPSession::create(executor_, options_);
    return session_;
}

void SignInSession::cancel() {
    std::shared_ptr<HTTPSession> session;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        session = session_;
    }
    // close runs outside the lock; it only posts work to the strand.
    if (session) session->close();
}

std::shared_ptr<HTTPSession> HTTPSession::create(const Executor& ex, HTTPSessionOptions options) {
    return std::shared_ptr<HTTPSession>(new HTTPSession(ex, std::move(options)));
}

HTTPSession::HTTPSession(const Executor& ex, HTTPSessionOptions options)
    : impl_(std::make_shared<Impl>(ex, std::move(options))) {}

HTTPSession::~HTTPSession() {
    // Impl lives on in the captured shared_ptr until shutdown has run on the strand.
    asio::post(impl_->strand, [impl = impl_] { impl->shutdown(); });
}

void HTTPSession::cancelAll() {
    asio::post(impl_->strand, [impl = impl_] { impl->cancelAll(); });
}

// Unlike shutdown, close leaves the watches and timer in place; closed alone makes them inert and
// turns later starts into cancellations.
void HTTPSession::close() {
    asio::post(impl_->strand, [impl = impl_] {
        impl->closed = true;
        impl->cancelAll();
    });
}

asio::awaitable<HTTPSession::Response> HTTPSession::perform(Request request) {
    auto parts = splitURL(request.url);
    // Non-https URLs are rejected before anything is queued.
    if (!parts || lower(parts->scheme) != "https") throw std::invalid_argument("not an https URL: " + request.url);
    // Holds the session across the suspension.
    auto keep = shared_from_this();
    auto transfer = std::make_shared<Impl::Transfer>();
    transfer->request = std::move(request);
    auto impl = impl_;
    auto setup = [impl, transfer](std::shared_ptr<ResumeOnce<Response>> waiter) {
        // The waiter is stored before start is posted, so start and finish always find it.
        transfer->waiter = std::move(waiter);
        asio::post(impl->strand, [impl, transfer] { impl->start(transfer); });
    };
    // A cancelled await posts a cancel to the strand; finish's guard makes it harmless once the
    // transfer has ended.
    std::function<void()> onCancel = [impl, transfer] {
        asio::post(impl->strand, [impl, transfer] { impl->cancel(transfer); });
    };
    auto wait = suspendOnce<Response>(std::move(setup), std::move(onCancel));
    co_return co_await std::move(wait);
}

asio::awaitable<std::vector<HTTPSession::Cookie>> HTTPSession::cookies(std::string url) {
    auto keep = shared_from_this();
    auto impl = impl_;
    auto setup = [impl, url = std::move(url)](std::shared_ptr<ResumeOnce<std::vector<Cookie>>> waiter) {
        // The shared cookie jar is read on the strand, where every other transfer touches the
        // share.
        asio::post(impl->strand, [impl, url, waiter] { waiter->resume(impl->cookiesFor(url)); });
    };
    auto wait = suspendOnce<std::vector<Cookie>>(std::move(setup));
    co_return co_await std::move(wait);
}

}  // namespace tirko
