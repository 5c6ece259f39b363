/*
 * Tests VPNAuthClient's HTTP layer against a ScriptedGateway, which records each raw request it
 * receives and answers it from a script. Each test builds a client with clientFor and runs the
 * client's coroutines to completion with awaitInTest. It then checks the recorded requests, the
 * returned status, body and cookie jar, the captured log lines, and the client's conn, reader and
 * connAlive fields. Connection counts come from connectionsOpened and cancelledConnections, so a
 * test that compares them must send every request through one gateway.
 */
#include <gtest/gtest.h>

#include "anyconnect/anyconnect_error.hpp"
#include "anyconnect/auth_client.hpp"
#include "model/tunnel_records.hpp"
#include "kit/core/async_test.hpp"
#include "kit/anyconnect/sign_in_kit.hpp"
#include "support/log.hpp"

namespace tirko {
namespace {

using testing::awaitInTest;
using testing::ScriptedGateway;
using testing::GatewayReply;
using testing::RecordedRequest;

using testing::gatewayConfig;

// Every connection the client opens goes through the gateway's connector, so no real network is
// used. The port reaches the request through gatewayConfig: 443 leaves the Host header bare, and
// any other port is appended to it.
std::unique_ptr<VPNAuthClient> clientFor(ScriptedGateway& gateway, int64_t port = 443) {
    AuthConnectionOptions options;
    options.connector = testing::authConnector(gateway);
    return std::make_unique<VPNAuthClient>(gatewayConfig(port), nullptr, nullptr, std::move(options));
}

// Builds a complete 200 reply whose Content-Length is the body's byte count, so "fine" gives
// "Content-Length: 4". Each extra header must end in CRLF because it is spliced in directly before
// Content-Length.
GatewayReply ok(std::string body, std::string extraHeaders = "") {
    return {"HTTP/1.1 200 OK\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body};
}

// A reply with no text and the flag set. The retry tests rely on it to make the client fail with
// "Connection closed before headers complete".
const GatewayReply droppedWithoutAnswer{"", true};

TEST(VPNAuthRequest, RequestLayoutAndHostHeader) {
    ScriptedGateway gateway([](const RecordedRequest&) { return ok("fine"); });
    // Per the expected strings, the request line is followed by Host, then the given headers in
    // their given order, then a blank line and the body verbatim. A header with an empty value is
    // still written as "X-Odd: ". Content-Length is present only when the caller passes it.
    struct {
        int64_t port;
        HeaderList headers;
        std::optional<Bytes> body;
        std::string expected;
    } cases[] = {
        {443, {}, std::nullopt, "GET / HTTP/1.1\r\nHost: vpn.example.com\r\n\r\n"},
        {8443, {}, std::nullopt, "GET / HTTP/1.1\r\nHost: vpn.example.com:8443\r\n\r\n"},
        {443,
         {{"Content-Length", "3"}, {"X-Odd", ""}},
         bytes::fromString("a=b"),
         "GET / HTTP/1.1\r\nHost: vpn.example.com\r\nContent-Length: 3\r\nX-Odd: \r\n\r\na=b"},
    };
    for (const auto& c : cases) {
        // A new client is built for each case because the port differs. The gateway is shared, so
        // requests().back() is the request this case just sent.
        auto client = clientFor(gateway, c.port);
        auto result = awaitInTest([&]() -> asio::awaitable<VPNAuthClient::RequestResult> {
            // sendRequest takes a connection obtained through ensureConnection; the next test
            // shows that any other connection is refused.
            auto ensured = co_await client->ensureConnection();
            co_return co_await client->sendRequest(ensured.conn, "GET", "/", c.headers, c.body);
        }());
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, "fine");
        EXPECT_EQ(gateway.requests().back().raw, c.expected);
    }
}

TEST(VPNAuthRequest, SendWithoutReaderFailsBeforeSending) {
    ScriptedGateway gateway([](const RecordedRequest&) { return ok(""); });
    auto client = clientFor(gateway);
    // This connection is opened straight from the connector, so the client has no HTTP reader for
    // it. sendRequest throws before writing anything, which is why the gateway records no request.
    auto conn = awaitInTest(testing::authConnector(gateway)());
    try {
        awaitInTest(client->sendRequest(conn, "GET", "/", {}, std::nullopt));
        FAIL() << "expected a failure";
    } catch (const AnyConnectError& e) {
        EXPECT_EQ(e.description(), "Protocol error: no HTTP reader for connection");
    }
    EXPECT_TRUE(gateway.requests().empty());
}

TEST(VPNAuthRequest, FollowsRedirectsAtMostFiveTimesCollectingCookies) {
    ScriptedGateway gateway([](const RecordedRequest& request) {
        // Each reply sets hopN=vN, overwrites "last", and redirects to an absolute URL naming the
        // same host. That URL is the current target plus "x", with a query added. The recorded
        // targets carry no query, so a redirect to the gateway's own host is requested by its path
        // alone.
        int hop = static_cast<int>(request.target.size());  // "/", "/x", "/xx", ...
        return GatewayReply{"HTTP/1.1 302 Found\r\nSet-Cookie: hop" + std::to_string(hop) + "=v" +
                            std::to_string(hop) + "; path=/\r\nSet-Cookie: last=" + std::to_string(hop) +
                            "\r\nLocation: https://vpn.example.com" + request.target + "x?q=dropped\r\nContent-Length: 5\r\n\r\nhop" +
                            std::to_string(hop) + "!"};
    });
    auto client = clientFor(gateway);
    log::Capture capture;

    // A limit of 5 allows the first request plus five followed redirects, which makes six
    // requests. The sixth 302 is returned as the page, which is why the body is "hop6!".
    auto page = awaitInTest(client->getFollowingRedirects("/", CookieJar{{"start", "s"}}, 5));

    ASSERT_EQ(gateway.requests().size(), 6u);
    std::vector<std::string> targets;
    for (const auto& r : gateway.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/", "/x", "/xx", "/xxx", "/xxxx", "/xxxxx"}));
    EXPECT_EQ(gateway.connectionsOpened(), 1) << "the chain reuses the kept-alive connection";
    EXPECT_EQ(page.body, "hop6!");
    // "last" appears once, holding its final value 6: a cookie set again under the same name
    // replaces the earlier value.
    EXPECT_EQ(page.jar, (CookieJar{{"start", "s"},
                                   {"hop1", "v1"},
                                   {"last", "6"},
                                   {"hop2", "v2"},
                                   {"hop3", "v3"},
                                   {"hop4", "v4"},
                                   {"hop5", "v5"},
                                   {"hop6", "v6"}}));
    // Each hop carries the cookies collected so far.
    EXPECT_EQ(gateway.requests()[0].header("Cookie"), "start=s");
    // The third request carries cookies from the first two replies, and "last" already shows the
    // value 2 from the second reply.
    EXPECT_EQ(gateway.requests()[2].header("Cookie"), "start=s; hop1=v1; last=2; hop2=v2");
    // One log line per request: the method, the status, the path with its query removed, and the
    // body's byte count.
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.PacketTunnel.Auth"),
              (std::vector<std::string>{"GET 302 path=/ bytes=5", "GET 302 path=/x bytes=5",
                                        "GET 302 path=/xx bytes=5", "GET 302 path=/xxx bytes=5",
                                        "GET 302 path=/xxxx bytes=5", "GET 302 path=/xxxxx bytes=5"}));
    EXPECT_FALSE(capture.contains("v1")) << "cookie values are never logged";
}

// Only 301, 302 and 303 replies that carry a Location are followed. A 307, a 308, a 302 without a
// Location, or a 404 is returned as the page after one request.
TEST(VPNAuthRequest, OnlyMovedFoundAndSeeOtherAreFollowed) {
    struct {
        std::string statusLine;
        bool withLocation;
        size_t expectedRequests;
    } cases[] = {
        {"HTTP/1.1 301 Moved Permanently", true, 2}, {"HTTP/1.1 303 See Other", true, 2},
        {"HTTP/1.1 307 Temporary Redirect", true, 1}, {"HTTP/1.1 308 Permanent Redirect", true, 1},
        {"HTTP/1.1 302 Found", false, 1},             {"HTTP/1.1 404 Not Found", true, 1},
    };
    for (const auto& c : cases) {
        ScriptedGateway gateway([&](const RecordedRequest& request) {
            if (request.target == "/next") return ok("landed");
            return GatewayReply{c.statusLine + "\r\n" + (c.withLocation ? "Location: /next\r\n" : "") +
                                "Content-Length: 8\r\n\r\nredirect"};
        });
        auto client = clientFor(gateway);
        auto page = awaitInTest(client->getFollowingRedirects("/", {}, 5));
        EXPECT_EQ(gateway.requests().size(), c.expectedRequests) << c.statusLine;
        EXPECT_EQ(page.body, c.expectedRequests == 2 ? "landed" : "redirect") << c.statusLine;
        // Every followed hop is sent as a GET with an empty body.
        for (const auto& r : gateway.requests()) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.body, "");
        }
    }
}

// A redirect to another host is requested on the same connection, using the absolute URL, query
// included, as the request target.
TEST(VPNAuthRequest, RedirectToAnotherHostKeepsTheAbsoluteTarget) {
    ScriptedGateway gateway([](const RecordedRequest& request) {
        if (request.target == "/") {
            return GatewayReply{"HTTP/1.1 302 Found\r\nLocation: https://idp.example.org/sso?x=1\r\nContent-Length: 0\r\n\r\n"};
        }
        return ok("elsewhere");
    });
    auto client = clientFor(gateway);
    log::Capture capture;
    auto page = awaitInTest(client->getFollowingRedirects("/", {}, 5));
    ASSERT_EQ(gateway.requests().size(), 2u);
    EXPECT_EQ(gateway.requests()[1].target, "https://idp.example.org/sso?x=1");
    // The query may carry the identity provider's ticket: it is sent, never logged.
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.PacketTunnel.Auth"),
              (std::vector<std::string>{"GET 302 path=/ bytes=0", "GET 200 path=https://idp.example.org/sso bytes=9"}));
    // The Host header still names the configured gateway, not the redirect's host.
    EXPECT_EQ(gateway.requests()[1].header("Host"), "vpn.example.com");
    EXPECT_EQ(page.body, "elsewhere");
}

TEST(VPNAuthRequest, PostFormEncodesFieldsAndDoesNotFollow) {
    ScriptedGateway gateway([](const RecordedRequest&) {
        return GatewayReply{"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nSet-Cookie: webvpn=T0K3N==\r\n"
                            "Content-Length: 5\r\n\r\nmoved"};
    });
    auto client = clientFor(gateway);
    log::Capture capture;

    // Fields are percent-encoded: space becomes %20, & becomes %26, and + becomes %2B. The body is
    // 14 + 1 + 9 + 13 = 37 bytes, which matches the expected Content-Length.
    auto page = awaitInTest(client->postForm(
        "/+webvpn+/index.html", FormFields{{"username", "alice"}, {"password", "a b&c+d"}}, CookieJar{{"tg", "1"}}));

    ASSERT_EQ(gateway.requests().size(), 1u);
    const RecordedRequest post = gateway.requests()[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.body, "username=alice&password=a%20b%26c%2Bd");
    // The header order is fixed: Host, Content-Type, Content-Length, then commonHeaders in their
    // own order, then Cookie last.
    HeaderList expected{
        {"Host", "vpn.example.com"},
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Content-Length", "37"},
    };
    for (auto& header : client->commonHeaders()) expected.push_back(header);
    expected.emplace_back("Cookie", "tg=1");
    EXPECT_EQ(post.headers, expected);
    EXPECT_EQ(page.body, "moved");
    // postForm returns the 302 without following it, but the reply's Set-Cookie is still merged
    // into the jar. A value that contains '=' is kept whole.
    EXPECT_EQ(page.jar, (CookieJar{{"tg", "1"}, {"webvpn", "T0K3N=="}}));
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.PacketTunnel.Auth"),
              (std::vector<std::string>{"POST 302 path=/+webvpn+/index.html bytes=5"}));
    EXPECT_FALSE(capture.contains("a b")) << "form fields are never logged";
    EXPECT_FALSE(capture.contains("T0K3N")) << "cookie values are never logged";
}

// A gateway that drops the first `drops` attempts of the request under test without answering.
struct RetryCase {
    const char* name;
    bool reused;  // a kept-alive connection exists before the request
    bool post;
    // How many times in a row the /target request is answered with droppedWithoutAnswer before a
    // real reply is sent.
    int drops;
    bool succeeds;
    int attempts;  // times the request under test reached the gateway
};

// Lets gtest print a parameter by its case name.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class VPNAuthRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(VPNAuthRetry, RetriesOnlyAGetOnAReusedConnection) {
    const RetryCase& c = GetParam();
    // Captured by reference, so the count falls across retries. The warm-up request is never
    // dropped.
    int dropsLeft = c.drops;
    ScriptedGateway gateway([&](const RecordedRequest& request) {
        if (request.target == "/warm-up") return ok("warm");
        if (dropsLeft > 0) {
            --dropsLeft;
            return droppedWithoutAnswer;
        }
        return ok("answer");
    });
    auto client = clientFor(gateway);
    // A warm-up GET with a redirect limit of 0 leaves a kept-alive connection, so the request
    // under test starts on a reused one.
    if (c.reused) awaitInTest(client->getFollowingRedirects("/warm-up", {}, 0));
    const int openedBefore = gateway.connectionsOpened();

    auto run = [&]() -> asio::awaitable<VPNAuthClient::PageResult> {
        FormFields fields{{"a", "1"}};  // outside the co_await (runtime.hpp, rule 2)
        if (c.post) co_return co_await client->postForm("/target", fields, {});
        co_return co_await client->getFollowingRedirects("/target", {}, 5);
    };
    // Only GetOnReusedRetriedOnce reaches this branch. Its drop on the reused connection is
    // followed by one retry on a new connection, which answers and stays alive.
    if (c.succeeds) {
        EXPECT_EQ(awaitInTest(run()).body, "answer");
        EXPECT_TRUE(client->connAlive);
    } else {
        // On failure, the client has reset conn, reader and connAlive by the time the error
        // reaches the caller.
        try {
            awaitInTest(run());
            FAIL() << "expected a failure";
        } catch (const AnyConnectError& e) {
            EXPECT_EQ(e.description(), "Protocol error: Connection closed before headers complete");
        }
        EXPECT_EQ(client->conn, nullptr);
        EXPECT_EQ(client->reader, nullptr);
        EXPECT_FALSE(client->connAlive);
    }
    int attempts = 0;
    for (const auto& r : gateway.requests()) attempts += r.target == "/target";
    EXPECT_EQ(attempts, c.attempts);
    // In a reused case the first attempt uses the warm-up connection, so new connections =
    // attempts - 1. GetOnReusedFailsTwice makes 2 attempts and opens 1 connection.
    EXPECT_EQ(gateway.connectionsOpened() - openedBefore, c.attempts - (c.reused ? 1 : 0));
    // Every connection a request failed on was cancelled.
    EXPECT_EQ(static_cast<int>(gateway.cancelledConnections().size()), std::min(c.drops, c.attempts));
}

// Only a GET on a reused connection is retried, and only once: GetOnReusedFailsTwice fails on its
// second drop. A GET on a new connection is never retried, and neither is a POST on any
// connection.
INSTANTIATE_TEST_SUITE_P(Cases, VPNAuthRetry,
                         ::testing::Values(RetryCase{"GetOnReusedRetriedOnce", true, false, 1, true, 2},
                                           RetryCase{"GetOnReusedFailsTwice", true, false, 2, false, 2},
                                           RetryCase{"GetOnFreshNotRetried", false, false, 1, false, 1},
                                           RetryCase{"PostOnReusedNotRetried", true, true, 1, false, 1},
                                           RetryCase{"PostOnFreshNotRetried", false, true, 1, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first reply warms a connection, and every later request is dropped. The GET on that reused
// connection is dropped, and opening the retry's connection then fails. The open error reaches the
// caller, not the drop, and conn stays null.
TEST(VPNAuthRequest, RetryPassesOnTheOpenFailure) {
    int calls = 0;
    ScriptedGateway gateway([&](const RecordedRequest&) { return ++calls == 1 ? ok("warm") : droppedWithoutAnswer; });
    auto client = clientFor(gateway);
    awaitInTest(client->getFollowingRedirects("/", {}, 0));
    gateway.failNextOpen(std::make_exception_ptr(AnyConnectError::tunnelConnectFailed("refused")));
    try {
        awaitInTest(client->getFollowingRedirects("/", {}, 0));
        FAIL() << "expected a failure";
    } catch (const AnyConnectError& e) {
        EXPECT_EQ(e.description(), "Tunnel connect failed: refused");
    }
    EXPECT_EQ(client->conn, nullptr);
}

// While connAlive holds, ensureConnection returns the same connection with fresh false. A reply
// carrying "Connection: close" clears connAlive. The next call then cancels the spent connection
// and opens a new one, so exactly one connection is cancelled and two are opened.
TEST(VPNAuthConnection, EnsureConnectionReusesUntilTheGatewayClosesIt) {
    ScriptedGateway gateway([](const RecordedRequest& request) {
        if (request.target == "/last") return ok("bye", "Connection: close\r\n");
        return ok("hello");
    });
    auto client = clientFor(gateway);

    awaitInTest([&]() -> asio::awaitable<void> {
        auto first = co_await client->ensureConnection();
        auto second = co_await client->ensureConnection();
        EXPECT_TRUE(first.fresh);
        EXPECT_FALSE(second.fresh);
        EXPECT_EQ(first.conn, second.conn);

        co_await client->sendRequest(second.conn, "GET", "/", {}, std::nullopt);
        EXPECT_TRUE(client->connAlive);
        auto third = co_await client->ensureConnection();
        EXPECT_FALSE(third.fresh);
        EXPECT_EQ(third.conn, first.conn);

        co_await client->sendRequest(third.conn, "GET", "/last", {}, std::nullopt);
        EXPECT_FALSE(client->connAlive);
        auto fourth = co_await client->ensureConnection();
        EXPECT_TRUE(fourth.fresh);
        EXPECT_NE(fourth.conn, first.conn);
    }());
    EXPECT_EQ(gateway.connectionsOpened(), 2);
    EXPECT_EQ(gateway.cancelledConnections(), (std::vector<int>{1})) << "the spent connection is cancelled";
}

TEST(VPNAuthConnection, CloseConnection) {
    ScriptedGateway gateway([](const RecordedRequest&) { return ok(""); });
    auto client = clientFor(gateway);
    client->closeConnection();  // nothing open: only the fields are reset
    EXPECT_EQ(client->conn, nullptr);
    EXPECT_FALSE(client->connAlive);

    // ensureConnection sets both conn and reader.
    awaitInTest(client->ensureConnection());
    ASSERT_NE(client->conn, nullptr);
    ASSERT_NE(client->reader, nullptr);
    // Closing a live connection cancels it at the gateway and resets all three fields.
    client->closeConnection();
    EXPECT_EQ(client->conn, nullptr);
    EXPECT_EQ(client->reader, nullptr);
    EXPECT_FALSE(client->connAlive);
    EXPECT_EQ(gateway.cancelledConnections(), (std::vector<int>{1}));

    // A failed open leaves every field reset rather than half set.
    gateway.failNextOpen(std::make_exception_ptr(AnyConnectError::tunnelConnectFailed("refused")));
    EXPECT_THROW(awaitInTest(client->ensureConnection()), AnyConnectError);
    EXPECT_EQ(client->conn, nullptr);
    EXPECT_EQ(client->reader, nullptr);
    EXPECT_FALSE(client->connAlive);
}

}  // namespace
}  // namespace tirko
