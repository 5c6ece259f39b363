/*
 * Sends the sign-in's HTTP requests over the client's kept connection and turns the responses into
 * results. sendRequest writes one HTTP/1.1 request and reads one response through the client's
 * reader, recording whether the connection may be reused. getFollowingRedirects and postForm build
 * headers, get a connection through ensureConnection, close it on failure and fold each response's
 * cookies into the jar they return. Only GET is retried, once, and only after a failure on a
 * reused connection.
 */
#include <exception>

#include "anyconnect/anyconnect_error.hpp"
#include "anyconnect/auth_client.hpp"
#include "runtime/timeout.hpp"
#include "support/log.hpp"

// Awaitables here are made in their own statements (runtime.hpp, rule 2).

namespace tirko {
namespace {

// Any other status, 307 and 308 included, is returned as the page itself.
bool isFollowedRedirect(int64_t status) { return status == 301 || status == 302 || status == 303; }

// The request target as logged: a query or fragment (an identity provider's ticket after a
// redirect, say) stays out of the log.
std::string_view loggedPath(std::string_view path) { return path.substr(0, path.find_first_of("?#")); }

// One request out and its response in.
asio::awaitable<HTTPReader::Response> exchange(VPNAuthClient::Connection conn, HTTPReader& reader, Bytes request) {
    // A send failure passes through unchanged; only reader errors of type GatewayError are mapped
    // to this family's error.
    auto sending = conn->sendData(std::move(request));
    co_await std::move(sending);
    try {
        auto reading = reader.readResponse();
        co_return co_await std::move(reading);
    } catch (const GatewayError& e) {
        throw AnyConnectError::from(e);
    }
}

}  // namespace

asio::awaitable<VPNAuthClient::RequestResult> VPNAuthClient::sendRequest(Connection conn, std::string method,
                                                                         std::string path, HeaderList headers,
                                                                         std::optional<Bytes> body) {
    // A reader exists only after ensureConnection; without one the answer could not be read.
    if (!reader) throw AnyConnectError::protocolError("no HTTP reader for connection");

    std::string head;
    // Host follows the request line, then the headers in list order, then the empty line that ends
    // the head.
    head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    head.append("Host: ").append(hostAndPort()).append("\r\n");
    for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
    head.append("\r\n");

    Bytes request(head.begin(), head.end());
    // The body is appended to the head so both leave in one sendData.
    if (body) request.insert(request.end(), body->begin(), body->end());
    // A connection waits for its gateway, not for our task: a cancelled sign-in cuts it.
    std::function<void()> cutOff = [conn] { conn->cancel(); };
    auto exchanging = endedOnCancel(std::move(cutOff), exchange(conn, *reader, std::move(request)));
    HTTPReader::Response response = co_await std::move(exchanging);
    // A response without keep-alive makes the next ensureConnection open a new connection.
    connAlive = response.keepAlive;
    co_return RequestResult{response.status, std::move(response.cookies), std::move(response.location),
                            std::move(response.body)};
}

asio::awaitable<VPNAuthClient::PageResult> VPNAuthClient::getFollowingRedirects(std::string path, CookieJar jar,
                                                                                int redirectsLeft) {
    // Headers are built once, so the retry sends exactly the same request.
    HeaderList headers = commonHeaders();
    appendCookieHeader(headers, jar);

    RequestResult result;
    EnsuredConnection first = co_await ensureConnection();
    // The exception is kept and handled after the try, because co_await may not appear inside a
    // catch handler.
    std::exception_ptr failure;
    try {
        auto sending = sendRequest(first.conn, "GET", path, headers, std::nullopt);
        result = co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        closeConnection();
        // A reused connection may have been dropped by the gateway while idle: one more try on a
        // new connection. A new connection that fails has nothing to fall back on.
        if (first.fresh) std::rethrow_exception(failure);
        EnsuredConnection second = co_await ensureConnection();
        try {
            auto sending = sendRequest(second.conn, "GET", path, headers, std::nullopt);
            result = co_await std::move(sending);
        } catch (...) {
            closeConnection();
            throw;
        }
    }

    // loggedPath cuts at the first '?' or '#': "/auth?ticket=x" is logged as "/auth".
    log::tunnel("Auth")->info("GET {} path={} bytes={}", result.status, loggedPath(path), result.body.size());
    // Cookies are stored before a redirect is followed, so the next GET carries them.
    storeCookies(jar, result.cookies);

    // With redirectsLeft 2, a chain of three 302s stops at the third and returns that 302 page;
    // normalizeLocation turns a URL on our host into its path.
    if (isFollowedRedirect(result.status) && result.location && redirectsLeft > 0) {
        auto following = getFollowingRedirects(normalizeLocation(*result.location), std::move(jar), redirectsLeft - 1);
        co_return co_await std::move(following);
    }
    co_return PageResult{std::move(result.body), std::move(jar), result.status};
}

asio::awaitable<VPNAuthClient::PageResult> VPNAuthClient::postForm(std::string path, FormFields fields,
                                                                   CookieJar jar) {
    std::string form = formURLEncode(makeQueryItems(fields));
    HeaderList headers{
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Content-Length", std::to_string(form.size())},
    };
    for (auto& header : commonHeaders()) headers.push_back(std::move(header));
    appendCookieHeader(headers, jar);

    EnsuredConnection ensured = co_await ensureConnection();
    RequestResult result;
    try {
        auto sending = sendRequest(ensured.conn, "POST", path, headers, Bytes(form.begin(), form.end()));
        result = co_await std::move(sending);
    } catch (...) {
        // Closed so that the next request opens a new connection instead of reading after a failed
        // exchange.
        closeConnection();
        throw;
    }

    log::tunnel("Auth")->info("POST {} path={} bytes={}", result.status, loggedPath(path), result.body.size());
    storeCookies(jar, result.cookies);
    co_return PageResult{std::move(result.body), std::move(jar), result.status};
}

}  // namespace tirko
