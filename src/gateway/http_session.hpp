#pragma once

// The HTTPS session of the form-based sign-ins: libcurl's multi interface driven from the engine's
// asio loop (curl's sockets and timer are watched by asio; no thread is blocked per request).
//
// One session is one client's private state: its cookie store (in memory, every cookie accepted,
// sent back on later requests) and its connection cache; both end with the session. Redirects are
// followed (https only, at most maxRedirects, POST becomes GET after 301/302/303), proxies are never
// used, only HTTP/1.1 is spoken, response bodies are capped. Verification is always on: the system
// trust store plus the CAs a test adds, and the host name; nothing turns it off.

#include "support/error.hpp"
#include "runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tirko {

// A request that did not bring a response: the transport's failure, the time limit, the body cap
// or a cancellation. The description is the transport's own text.
class HTTPSessionError : public Error {
public:
    enum class Kind { transport, timedOut, bodyTooLarge, cancelled };
    HTTPSessionError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct HTTPSessionOptions {
    // PEM certificates trusted in addition to the system store (tests: the test CA).
    std::vector<std::string> additionalTrustedCAs;
    // Longest time one request may take, from its start to the end of its body, redirects included.
    std::chrono::duration<double> requestLimit{60.0};
    int maxRedirects = 16;
    size_t maxBodyBytes = 0x1000000;
};

class HTTPSession : public std::enable_shared_from_this<HTTPSession> {
public:
    struct Request {
        std::string method = "GET";
        std::string url;
        // Sent as given. A "Cookie" header is joined with the store's cookies into one header line.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;  // sent when not empty, or when the method is POST
    };

    struct Response {
        long status = 0;
        std::string url;  // where the last redirect led
        std::string body;
    };

    struct Cookie {
        std::string name;
        std::string value;
    };

    // Unreadable PEM in the options throws std::invalid_argument.
    static std::shared_ptr<HTTPSession> create(const Executor& ex, HTTPSessionOptions options = {});
    ~HTTPSession();
    HTTPSession(const HTTPSession&) = delete;
    HTTPSession& operator=(const HTTPSession&) = delete;

    // Sends one request and waits for its whole response, whatever its status. Throws
    // HTTPSessionError, and std::invalid_argument for a URL that is not https. Cancelling the calling
    // task ends the request at once with HTTPSessionError::cancelled.
    asio::awaitable<Response> perform(Request request);

    // The stored cookies that a request to `url` would carry, in the store's order; expired ones left
    // out. Waits for the session's loop, so it is a coroutine like the requests.
    asio::awaitable<std::vector<Cookie>> cookies(std::string url);

    // Ends every running request with HTTPSessionError::cancelled. Any thread.
    void cancelAll();
    // The same, and every later request is refused the same way. Any thread.
    void close();

private:
    struct Impl;
    explicit HTTPSession(const Executor& ex, HTTPSessionOptions options);
    std::shared_ptr<Impl> impl_;
};

// The session of one sign-in client: made at its first use, and refused for good once cancelled.
class SignInSession {
public:
    SignInSession(const Executor& ex, HTTPSessionOptions options) : executor_(ex), options_(std::move(options)) {}

    // The session, made now if need be; throws HTTPSessionError::cancelled after cancel().
    std::shared_ptr<HTTPSession> get();
    // Ends the request under way and every later one with HTTPSessionError::cancelled. Any thread.
    void cancel();

private:
    const Executor executor_;
    const HTTPSessionOptions options_;
    std::mutex lock_;
    std::shared_ptr<HTTPSession> session_;
    bool cancelled_ = false;
};

// True when the text parses as an absolute URL (scheme, host and path).
bool isWellFormedURL(const std::string& text);

}  // namespace tirko
