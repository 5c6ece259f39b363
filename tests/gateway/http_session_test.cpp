// The sign-ins' HTTPS session against a scripted gateway on loopback TLS: cookies, redirects,
// verification, the body cap, the time limit and cancellation.

#include "gateway/http_session.hpp"

#include "kit/core/async_test.hpp"
#include "kit/gateway/scripted_gateway.hpp"
#include "kit/net/test_pki.hpp"
#include "kit/net/tls_test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedGateway;
using testing::ScriptedReply;
using testing::TestPKI;
using testing::TLSTestServer;
using testing::TLSTestSession;
using Cookies = std::vector<std::pair<std::string, std::string>>;

// Each test runs its sessions on a loop of its own, which ends with the test: OpenSSL keeps state
// per thread (curl makes its TLS contexts on the loop thread), and a thread that outlived the
// test program's OpenSSL clean-up would leave that state behind.
runtime::EngineLoop* currentLoop = nullptr;

// Fixture that gives each test an EngineLoop of its own and publishes it through currentLoop, so
// the free helpers below reach its executor without taking the fixture as a parameter; the loop
// lives exactly as long as the fixture.
class HTTPSessionTest : public ::testing::Test {
protected:
    // SetUp runs before the test body and TearDown after it, so currentLoop is non-null only while
    // a test of this fixture is running; a helper called outside that window would dereference
    // null.
    void SetUp() override { currentLoop = &loop_; }
    void TearDown() override { currentLoop = nullptr; }

private:
    runtime::EngineLoop loop_;
};

// Every session and every awaited call in this file runs on the current test's loop through this
// executor.
Executor loopExecutor() { return currentLoop->executor(); }

template <class T>
T awaitOnLoop(asio::awaitable<T> body) {
    return testing::runAwait(loopExecutor(), std::move(body));
}

// Sets only the three limits the tests vary and leaves every other option at its default, so no
// test CA is added here; testSession adds it.
HTTPSessionOptions limits(int maxRedirects, size_t maxBodyBytes, std::chrono::duration<double> requestLimit) {
    HTTPSessionOptions options;
    options.maxRedirects = maxRedirects;
    options.maxBodyBytes = maxBodyBytes;
    options.requestLimit = requestLimit;
    return options;
}

// Adds the test PKI's CA to whatever options came in, so the session accepts the scripted
// gateway's certificate; any additionalTrustedCAs the caller set are replaced, not extended.
std::shared_ptr<HTTPSession> testSession(HTTPSessionOptions options = {}) {
    options.additionalTrustedCAs = {TestPKI::shared().ca.certificatePEM};
    return HTTPSession::create(loopExecutor(), std::move(options));
}

// Synchronous form of perform: returns the response, or throws whatever the session's coroutine
// threw.
HTTPSession::Response perform(const std::shared_ptr<HTTPSession>& session, HTTPSession::Request request) {
    return awaitOnLoop(session->perform(std::move(request)));
}

// The description of the request's failure, "" when it succeeded.
std::string failure(const std::shared_ptr<HTTPSession>& session, HTTPSession::Request request) {
    // Only HTTPSessionError becomes a description; any other exception escapes and fails the test.
    try {
        perform(session, std::move(request));
        return "";
    } catch (const HTTPSessionError& e) {
        return e.description();
    }
}

// Reduces the session's cookie records to name/value pairs in the order the session returns them,
// so comparisons ignore every other attribute.
Cookies cookiesOf(const std::shared_ptr<HTTPSession>& session, std::string url) {
    Cookies out;
    for (auto& c : awaitOnLoop(session->cookies(std::move(url)))) out.emplace_back(c.name, c.value);
    return out;
}

// Always https on localhost at the port the scripted gateway listens on; the certificate is
// therefore checked against the name localhost.
std::string url(const ScriptedGateway& gateway, std::string_view path) {
    return "https://localhost:" + std::to_string(gateway.port()) + std::string(path);
}

// Two cookies arrive with the sign-in's reply: one for the whole host, one limited to
// /remote/deep, which neither request below is under.
TEST_F(HTTPSessionTest, PostsAFormAndKeepsTheCookiesItIsGiven) {
    ScriptedGateway script;
    ScriptedReply login = ScriptedReply::page("ret=1", 200);
    // The value stays percent-encoded: the store and the later Cookie header carry "abc%2B1" as
    // given, not decoded.
    login.headers.emplace_back("Set-Cookie", "SVPNCOOKIE=abc%2B1; path=/; secure; HttpOnly");
    // Path-limited cookie: it is sent only for URLs under /remote/deep, which is why the second
    // request's Cookie line holds SVPNCOOKIE alone.
    login.headers.emplace_back("Set-Cookie", "narrow=1; path=/remote/deep");
    script.on("POST", "/remote/logincheck", login);
    script.on("GET", "/next", ScriptedReply::page("ok"));
    script.serveTLS();
    ScriptedGateway& gateway = script;
    auto session = testSession();

    // A form POST with caller-chosen headers; the body must reach the gateway byte for byte,
    // including the still-encoded "%2B".
    auto response = perform(session, {"POST", url(gateway, "/remote/logincheck"),
                                      {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", "Agent 1"}},
                                      "a=1&b=%2B"});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ret=1");
    // The caller's own Cookie header does not replace the stored cookies; the check on requests[1]
    // below expects both merged in one line.
    perform(session, {"GET", url(gateway, "/next"), {{"Cookie", "extra=2"}}, ""});

    auto requests = script.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "a=1&b=%2B");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].header("User-Agent"), "Agent 1");
    // No Expect header may go out, so the POST body is sent without first waiting for a
    // 100-continue reply.
    EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
    // The store was empty before the first reply, so the first request carries no Cookie header at
    // all.
    EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
    // The store's cookies and the request's own in one header line.
    EXPECT_EQ(requests[1].header("Cookie"), "SVPNCOOKIE=abc%2B1; extra=2");

    // Looked up by host and path, whatever the port.
    EXPECT_EQ(cookiesOf(session, "https://localhost/"), (Cookies{{"SVPNCOOKIE", "abc%2B1"}}));
    // Both cookies match a path under /remote/deep; the host-wide one comes first, as the session
    // returns it.
    EXPECT_EQ(cookiesOf(session, "https://localhost/remote/deep/x"), (Cookies{{"SVPNCOOKIE", "abc%2B1"}, {"narrow", "1"}}));
    // A different host gets nothing, even though both cookies had path=/.
    EXPECT_TRUE(cookiesOf(session, "https://other.example/").empty());
    // Each session has its own store.
    EXPECT_TRUE(cookiesOf(testSession(), "https://localhost/").empty());
}

// Redirects are followed up to a cap of 3, and a self-redirect shows what happens past it.
TEST_F(HTTPSessionTest, FollowsRedirectsUpToTheCap) {
    ScriptedGateway script;
    script.on("POST", "/start", ScriptedReply::redirect(302, "/landing"));
    script.on("GET", "/landing", ScriptedReply::page("landed"));
    script.on("GET", "/loop", ScriptedReply::redirect(302, "/loop"));
    script.serveTLS();
    ScriptedGateway& gateway = script;
    // Cap of 3 redirects; the body cap and time limit are large enough not to matter here.
    auto session = testSession(limits(3, 0x1000000, 60s));

    // A POST answered by 302 is followed to /landing as a GET, since only a GET handler is
    // registered there; response.url reports the final URL, not the one requested.
    auto response = perform(session, {"POST", url(gateway, "/start"), {}, "x=1"});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "landed");
    EXPECT_EQ(response.url, url(gateway, "/landing"));
    EXPECT_EQ(script.requests("GET /landing").size(), 1u);

    // /loop redirects to itself: the first request plus three followed redirects reach the gateway
    // (four in all), and the fourth redirect exceeds the cap and fails with this text.
    EXPECT_EQ(failure(session, {"GET", url(gateway, "/loop"), {}, ""}), "Maximum (3) redirects followed");
    EXPECT_EQ(script.requests("GET /loop").size(), 4u);
}

// A redirect to plain http would carry a sign-in's form (a 307 or 308 sends the POST again as it
// was) in clear: it fails as a transport error, and nothing reaches the plain listener.
TEST_F(HTTPSessionTest, RedirectsToPlainHTTPAreRefused) {
    // A plain TCP listener that never answers; takeHeard reports its connections and bytes, so any
    // redirect the session followed would show up here.
    testing::SilentTCPListener plain;
    const std::string there = "http://localhost:" + std::to_string(plain.port()) + "/remote/logincheck";
    ScriptedGateway script;
    // One route per redirect status, each pointing the POST at the same plain-http URL.
    for (int status : {301, 302, 303, 307, 308}) {
        script.on("POST", "/" + std::to_string(status), ScriptedReply::redirect(status, there));
    }
    script.serveTLS();
    ScriptedGateway& gateway = script;
    // A cap of 16 so the redirect limit cannot be what stops the request, and a 2 s limit so a
    // hanging attempt would end as a time-out rather than pass as a transport error.
    auto session = testSession(limits(16, 0x1000000, 2s));
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        try {
            perform(session, {"POST", url(gateway, "/" + std::to_string(status)),
                              {{"Content-Type", "application/x-www-form-urlencoded"}}, "credential=s3cret"});
            // Reached only when perform returned normally, i.e. the redirect was followed or
            // ignored instead of refused.
            ADD_FAILURE() << "no failure";
        } catch (const HTTPSessionError& e) {
            EXPECT_EQ(e.kind(), HTTPSessionError::Kind::transport) << e.description();
        }
        // Checked after each status, so a connection or byte that leaked is traced to the status
        // that caused it.
        auto heard = plain.takeHeard();
        EXPECT_EQ(heard.connections, 0);
        EXPECT_EQ(heard.bytes, "");
    }
    // Each of the five POSTs reached the TLS gateway exactly once: the redirect was refused, not
    // retried.
    EXPECT_EQ(script.requests().size(), 5u);
}

// A 403 comes back as an ordinary Response with its body, not as an HTTPSessionError; the query
// string is part of the route the gateway matches.
TEST_F(HTTPSessionTest, StatusesOfFourHundredAndMoreAreResponses) {
    ScriptedGateway script;
    script.on("GET", "/remote/fortisslvpn_xml?dual_stack=1", ScriptedReply::page("<html>no</html>", 403, "Forbidden"));
    script.serveTLS();
    ScriptedGateway& gateway = script;
    auto response = perform(testSession(), {"GET", url(gateway, "/remote/fortisslvpn_xml?dual_stack=1"), {}, ""});
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "<html>no</html>");
}

TEST_F(HTTPSessionTest, RefusesGatewaysItCannotVerify) {
    // One certificate from a CA the session does not trust and one naming another host; each gets
    // a fresh gateway, and an empty request list proves the handshake failed before any HTTP
    // request was read.
    for (auto certificate : {TestPKI::shared().untrusted, TestPKI::shared().wrongName}) {
        ScriptedGateway script;
        script.on("GET", "/", ScriptedReply::page("secret"));
        testing::TLSTestServerOptions serverOptions;
        serverOptions.certificate = certificate;
        script.serveTLS(serverOptions);
        ScriptedGateway& gateway = script;
        auto text = failure(testSession(), {"GET", url(gateway, "/"), {}, ""});
        EXPECT_FALSE(text.empty()) << certificate.commonName;
        EXPECT_TRUE(script.requests().empty()) << certificate.commonName;
    }
    // Without the test CA the system store alone decides.
    ScriptedGateway script;
    script.serveTLS();
    ScriptedGateway& gateway = script;
    // Default options: no additional CA, so only the system trust store is consulted.
    auto plain = HTTPSession::create(loopExecutor());
    EXPECT_FALSE(failure(plain, {"GET", url(gateway, "/"), {}, ""}).empty());
    EXPECT_TRUE(script.requests().empty());
    // A plain http URL is refused with std::invalid_argument, not HTTPSessionError, so failure()
    // would not catch it and EXPECT_THROW is used directly.
    EXPECT_THROW(awaitOnLoop(plain->perform({"GET", "http://localhost/", {}, ""})), std::invalid_argument);
}

// The cap is inclusive: a body of exactly 1000 bytes passes, one of 2000 fails with the cap in the
// text.
TEST_F(HTTPSessionTest, BodiesAreCapped) {
    ScriptedGateway script;
    script.on("GET", "/big", ScriptedReply::page(std::string(2000, 'x')));
    script.on("GET", "/fits", ScriptedReply::page(std::string(1000, 'x')));
    script.serveTLS();
    ScriptedGateway& gateway = script;
    // Cap of 1000 bytes; redirects and time limit are kept out of the way.
    auto session = testSession(limits(16, 1000, 60s));
    EXPECT_EQ(perform(session, {"GET", url(gateway, "/fits"), {}, ""}).body.size(), 1000u);
    EXPECT_EQ(failure(session, {"GET", url(gateway, "/big"), {}, ""}), "Response body larger than 1000 bytes");

    // Without a length: a body that runs on until the stream closes.
    TLSTestServer streaming([](TLSTestSession& s) -> asio::awaitable<void> {
        co_await s.readUntil("\r\n\r\n");
        co_await s.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        for (int i = 0; i < 10; ++i) co_await s.write(std::string(500, 'y'));
        co_await s.shutdown();
    });
    EXPECT_EQ(failure(session, {"GET", "https://localhost:" + std::to_string(streaming.port()) + "/", {}, ""}),
              "Response body larger than 1000 bytes");
}

// A gateway that reads the request and then says nothing until the client closes; counts the
// requests it has read.
struct SilentGateway {
    // Incremented by the server's handler and polled from the test thread, hence atomic.
    std::atomic<int> seen{0};
    TLSTestServer server{[this](TLSTestSession& s) -> asio::awaitable<void> {
        co_await s.readUntil("\r\n\r\n");
        ++seen;
        // readSome waits for more bytes or the close; the handler ends only when the client
        // closes, which waitForHandlers observes.
        co_await s.readSome();
    }};
    std::string url() const { return "https://localhost:" + std::to_string(server.port()) + "/"; }
};

// With a 0.3 s limit and a gateway that never answers, the request must end with the timedOut
// kind; only the kind is checked, the text is shown on failure.
TEST_F(HTTPSessionTest, TimeLimitEndsASilentRequest) {
    SilentGateway silent;
    try {
        perform(testSession(limits(16, 0x1000000, 0.3s)), {"GET", silent.url(), {}, ""});
        ADD_FAILURE() << "no time-out";
    } catch (const HTTPSessionError& e) {
        EXPECT_EQ(e.kind(), HTTPSessionError::Kind::timedOut) << e.description();
    }
}

// Starts a GET of `target` as a task of its own; the outcome is "finished" or the failure's text.
struct StartedRequest {
    // The task handle lets the test cancel the request; the future is set once, by the completion
    // handler, with "finished" or the failure's text.
    runtime::Task task;
    std::future<std::string> outcome;
};

StartedRequest startRequest(std::shared_ptr<HTTPSession> session, std::string target) {
    // Shared so the copyable completion lambda can own the promise after startRequest returns.
    auto promise = std::make_shared<std::promise<std::string>>();
    StartedRequest started;
    started.outcome = promise->get_future();
    // The third argument runs when the coroutine ends, with a null exception_ptr on success.
    started.task = runtime::Task::spawn(
        loopExecutor(),
        [](std::shared_ptr<HTTPSession> session, std::string target) -> asio::awaitable<void> {
            // Made in its own statement: g++ 12 destroys temporaries inside a co_await twice.
            auto request = session->perform({"GET", target, {}, ""});
            co_await std::move(request);
        }(std::move(session), std::move(target)),
        [promise](std::exception_ptr e) {
            try {
                // Rethrowing classifies the outcome: an HTTPSessionError gives its description
                // (e.g. "cancelled"), anything else "other error".
                if (e) std::rethrow_exception(e);
                promise->set_value("finished");
            } catch (const HTTPSessionError& error) {
                promise->set_value(error.description());
            } catch (...) {
                promise->set_value("other error");
            }
        });
    return started;
}

TEST_F(HTTPSessionTest, CancellingTheTaskEndsItsRequestAtOnce) {
    SilentGateway silent;
    auto session = testSession();
    // The test thread waits until the gateway has read the request's headers, so the cancel hits a
    // request in flight rather than one still connecting.
    auto first = startRequest(session, silent.url());
    while (silent.seen == 0) std::this_thread::sleep_for(5ms);
    // Called from the test thread, not the loop.
    first.task.cancel();
    ASSERT_EQ(first.outcome.wait_for(10s), std::future_status::ready) << "a cancelled request kept waiting";
    // A cancelled request's description is "cancelled".
    EXPECT_EQ(first.outcome.get(), "cancelled");
    // The connection is closed with it.
    EXPECT_TRUE(silent.server.waitForHandlers(1, 10s));

    // cancelAll does the same from any thread.
    auto second = startRequest(session, silent.url());
    while (silent.seen < 2) std::this_thread::sleep_for(5ms);
    // cancelAll ends the session's request under way from the test thread.
    session->cancelAll();
    ASSERT_EQ(second.outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.outcome.get(), "cancelled");

    // After close nothing starts.
    session->close();
    // After close, a new request fails at once with "cancelled", and seen staying at 2 shows it
    // never reached the gateway.
    EXPECT_EQ(failure(session, {"GET", silent.url(), {}, ""}), "cancelled");
    EXPECT_EQ(silent.seen, 2);
}

// A sign-in client's session: made at first use and kept; a cancel ends the request under way and
// refuses every later use, also when it comes before the first.
TEST_F(HTTPSessionTest, ASignInSessionIsMadeOnceAndRefusedForGoodOnceCancelled) {
    // Maps the cancelled kind to "cancelled" whatever its description says, and any other failure
    // to its description.
    auto use = [](SignInSession& signIn) -> std::string {
        try {
            signIn.get();
            return "made";
        } catch (const HTTPSessionError& e) {
            return e.kind() == HTTPSessionError::Kind::cancelled ? "cancelled" : e.description();
        }
    };
    HTTPSessionOptions options;
    options.additionalTrustedCAs = {TestPKI::shared().ca.certificatePEM};
    // Cancelled before the first get: get must still refuse, so a cancel cannot be lost by coming
    // too early.
    SignInSession early(loopExecutor(), options);
    early.cancel();
    EXPECT_EQ(use(early), "cancelled");

    SilentGateway silent;
    SignInSession signIn(loopExecutor(), options);
    auto session = signIn.get();
    // A second get hands back the same session object, not a new one.
    EXPECT_EQ(signIn.get(), session);
    auto pending = startRequest(session, silent.url());
    while (silent.seen == 0) std::this_thread::sleep_for(5ms);
    // SignInSession::cancel reaches the request already running on the session it handed out.
    signIn.cancel();
    ASSERT_EQ(pending.outcome.wait_for(10s), std::future_status::ready) << "the cancel left the request waiting";
    EXPECT_EQ(pending.outcome.get(), "cancelled");
    // After the cancel, get keeps refusing instead of making a new session.
    EXPECT_EQ(use(signIn), "cancelled");
}

TEST_F(HTTPSessionTest, ProxySettingsOfTheEnvironmentAreIgnored) {
    ScriptedGateway script;
    script.on("GET", "/", ScriptedReply::page("direct"));
    script.serveTLS();
    ScriptedGateway& gateway = script;
    // The proxy points at an unused loopback port: if the session honoured it, the connect would
    // fail and the body would not be "direct".
    const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
    ::setenv("https_proxy", proxy.c_str(), 1);
    ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
    ::setenv("ALL_PROXY", proxy.c_str(), 1);
    // The variables are set before the session is made and stay set until the request has
    // finished, so they are in place at every step that could read them.
    auto response = perform(testSession(), {"GET", url(gateway, "/"), {}, ""});
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("ALL_PROXY");
    EXPECT_EQ(response.body, "direct");
}

}  // namespace
}  // namespace tirko
