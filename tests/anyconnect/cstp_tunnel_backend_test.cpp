/*
 * Drives CSTPTunnelBackend against a fake TLS gateway on the loopback address. connect first runs
 * the sign-in to get a token, then sends the CONNECT carrying it as the webvpn cookie. readPacket
 * and writePacket move packets over the resulting tunnel, and disconnect tears it down. The
 * fixture runs each coroutine on an EngineLoop and uses settle to turn its value or failure into
 * text, so outcomes, errors included, compare as plain strings. A harness at the end also runs the
 * backend through the shared EngineConformance suite.
 */
#include "anyconnect/cstp_tunnel_backend.hpp"

#include "anyconnect/anyconnect_error.hpp"
#include "kit/core/async_test.hpp"
#include "kit/gateway/engine_conformance.hpp"
#include "kit/anyconnect/fake_cstp_gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace tirko {
namespace {

using testing::cstpGatewayFrame;
using testing::cstpOKHead;
using testing::cstpReplyHead;
using testing::FakeCSTPGateway;
using testing::runAwait;
using testing::settle;
using testing::TestPKI;
using testing::TLSTestSession;
using ::testing::HasSubstr;

// A sign-in that hands out a fixed token, or fails like a rejected sign-in.
CSTPTunnelBackend::SignIn signInWith(std::string token, std::shared_ptr<SharedTunnelConfig> seen = nullptr) {
    // The lambda copies token and seen, so it outlives the call that built it. It records the
    // config it receives, and an empty token makes it throw authFailed the way a rejected sign-in
    // does; the two provider parameters are not used.
    return [token, seen](const SharedTunnelConfig& config, CSTPTunnelBackend::SecondaryPasswordProvider,
                         CSTPTunnelBackend::SSOTokenProvider) -> asio::awaitable<std::string> {
        if (seen) *seen = config;
        if (token.empty()) throw AnyConnectError::authFailed("Login failed.");
        co_return token;
    };
}

std::shared_ptr<CSTPTunnelBackend> makeBackend(CSTPTunnelBackend::SignIn signIn) {
    CSTPTunnelBackend::Options options;
    options.signIn = std::move(signIn);
    // Trusting the test CA lets the TLS handshake with the fake gateway succeed; signIn may be
    // null.
    options.tunnel.additionalTrustedCAs = {TestPKI::shared().ca.certificatePEM};
    return std::make_shared<CSTPTunnelBackend>(std::move(options));
}

SharedTunnelConfig configFor(uint16_t port) {
    SharedTunnelConfig config;
    config.host = "127.0.0.1";
    config.port = port;
    config.username = "user";
    // DTLS is off, so the tunnel uses only the TLS connection the fake gateway serves.
    config.dtlsEnabled = false;
    return config;
}

// A gateway that accepts the CONNECT and reads frames until the client goes.
FakeCSTPGateway::Script acceptingGateway() {
    // The request text argument is ignored; readSome returning empty means the client has closed,
    // which ends the script.
    return [](TLSTestSession& session, std::string) -> asio::awaitable<void> {
        co_await session.write(cstpOKHead());
        while (!(co_await session.readSome()).empty()) {
        }
    };
}

class CSTPTunnelBackendTest : public ::testing::Test {
protected:
    // The next packet's text, "(none)", or "error: " and the failure's description.
    std::string read(const std::shared_ptr<CSTPTunnelBackend>& backend) {
        // settle maps a packet to its text and no packet to "(none)"; runAwait is given a
        // 20-second limit.
        return runAwait(loop.executor(), settle(backend->readPacket(), [](const std::optional<Bytes>& packet) {
                            return packet ? bytes::toString(*packet) : std::string("(none)");
                        }),
                        std::chrono::seconds(20));
    }

    // "(sent)", or "error: " and the failure's description.
    std::string write(const std::shared_ptr<CSTPTunnelBackend>& backend, const std::string& packet) {
        return runAwait(loop.executor(),
                        settle(writeThenSay(backend, bytes::fromString(packet)), [](bool) { return std::string("(sent)"); }),
                        std::chrono::seconds(20));
    }
    // writePacket's awaitable is awaited and then true is returned, giving settle a value to map
    // to "(sent)"; the backend pointer is taken by value, so the coroutine holds it while
    // suspended.
    static asio::awaitable<bool> writeThenSay(std::shared_ptr<CSTPTunnelBackend> backend, Bytes packet) {
        auto writing = backend->writePacket(std::move(packet));
        co_await std::move(writing);
        co_return true;
    }

    std::string connectFailure(const std::shared_ptr<CSTPTunnelBackend>& backend, SharedTunnelConfig config) {
        // Success reads "(connected)"; the "error: " prefix is dropped, so callers compare a
        // failure against its bare description.
        auto text = runAwait(loop.executor(), settle(backend->connect(std::move(config)), [](const TunnelNetworkConfig&) {
                                 return std::string("(connected)");
                             }));
        return text.starts_with("error: ") ? text.substr(7) : text;
    }

    runtime::EngineLoop loop;
};

TEST_F(CSTPTunnelBackendTest, SignInFailureKeepsNoTunnel) {
    FakeCSTPGateway gateway(acceptingGateway());
    auto seen = std::make_shared<SharedTunnelConfig>();
    auto backend = makeBackend(signInWith("", seen));
    auto config = configFor(gateway.port());
    config.userAgent = "Custom Agent";
    EXPECT_EQ(connectFailure(backend, config), "Auth failed: Login failed.");
    // The sign-in received the config as given, custom user agent included.
    EXPECT_EQ(*seen, config);
    // A failed sign-in leaves no inner tunnel, so a read finds nothing and the gateway never
    // receives a CONNECT.
    EXPECT_EQ(backend->inner(), nullptr);
    EXPECT_EQ(read(backend), "(none)");
    EXPECT_TRUE(gateway.requests().empty());
    backend->disconnect();
}

TEST_F(CSTPTunnelBackendTest, RefusedConnectKeepsTheTunnelForDisconnect) {
    auto afterReply = std::make_shared<std::promise<std::string>>();
    auto reply = cstpReplyHead("HTTP/1.1 401 Cookie is not acceptable", {"Content-Length: 0"});
    // The script records every byte the client sends after the refusal until the client closes,
    // then hands the hex over through the promise.
    FakeCSTPGateway gateway([afterReply, reply](TLSTestSession& session, std::string) -> asio::awaitable<void> {
        co_await session.write(reply);
        Bytes rest;
        for (;;) {
            auto chunk = co_await session.readSome();
            if (chunk.empty()) break;
            rest.insert(rest.end(), chunk.begin(), chunk.end());
        }
        afterReply->set_value(bytes::toHex(rest));
    });
    auto backend = makeBackend(signInWith("stale-token"));
    const std::string refusal = "Tunnel connect failed: Server rejected CONNECT: HTTP/1.1 401 Cookie is not acceptable";
    EXPECT_EQ(connectFailure(backend, configFor(gateway.port())), refusal);
    // After a refused CONNECT the inner tunnel is kept, so disconnect can still send a disconnect
    // frame on its connection.
    ASSERT_NE(backend->inner(), nullptr);
    EXPECT_THAT(gateway.requests().at(0), HasSubstr("\r\nCookie: webvpn=stale-token\r\n"));
    // A read after the failed connect ends at once with its failure.
    EXPECT_EQ(read(backend), "error: " + refusal);

    // disconnect sends the disconnect frame and closes, which ends the script's read loop and
    // fulfils the promise.
    backend->disconnect();
    auto wire = afterReply->get_future();
    ASSERT_EQ(wire.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The only bytes sent after the refusal are the disconnect header, with no payload.
    EXPECT_EQ(wire.get(), "5354460100000500");
    // After disconnect the inner tunnel is gone and reads find nothing; the second disconnect
    // below runs with nothing left to close.
    EXPECT_EQ(backend->inner(), nullptr);
    EXPECT_EQ(read(backend), "(none)");
    backend->disconnect();
}

TEST_F(CSTPTunnelBackendTest, GatewayDisconnectAfterQueuedPackets) {
    // The reply head and three frames go out in one write, so both data packets are queued ahead
    // of the type-5 disconnect frame.
    Bytes out = bytes::fromString(cstpOKHead());
    for (auto frame : {cstpGatewayFrame(0x00, bytes::fromString("one")), cstpGatewayFrame(0x00, bytes::fromString("two")),
                       cstpGatewayFrame(0x05)})
        out.insert(out.end(), frame.begin(), frame.end());
    FakeCSTPGateway gateway([out](TLSTestSession& session, std::string) -> asio::awaitable<void> {
        co_await session.write(out);
        while (!(co_await session.readSome()).empty()) {
        }
    });
    auto backend = makeBackend(signInWith("token"));
    EXPECT_EQ(connectFailure(backend, configFor(gateway.port())), "(connected)");
    EXPECT_EQ(read(backend), "one");
    EXPECT_EQ(read(backend), "two");
    // The disconnect is reported once the queued packets have been read, and again on every later
    // read.
    EXPECT_EQ(read(backend), "error: Tunnel connect failed: Server disconnected (type 5)");
    EXPECT_EQ(read(backend), "error: Tunnel connect failed: Server disconnected (type 5)");
    // The session is over: a write is not dropped silently.
    EXPECT_EQ(write(backend, "three"), "error: Tunnel connect failed: Server disconnected (type 5)");
    // disconnect clears the ended session, so afterwards a read finds nothing and a write fails as
    // not connected instead of repeating the gateway's disconnect.
    backend->disconnect();
    EXPECT_EQ(read(backend), "(none)");
    EXPECT_EQ(write(backend, "four"), "error: Tunnel connect failed: Not connected");
}

// A sign-in that waits on its gateway ends at once when disconnect() runs on another thread or
// the task awaiting connect is cancelled, says which, and leaves no connection open.
TEST_F(CSTPTunnelBackendTest, SignInStoppedWhileItWaits) {
    // silentHandshake accepts TCP connections but never answers the TLS handshake;
    // silentAfterRequest completes TLS, reads the request head, and never replies.
    enum class Gateway { silentHandshake, silentAfterRequest };
    enum class Stop { disconnect, cancel };
    const std::string disconnected = "error: Tunnel connect failed: disconnected";
    const std::string cancelled = "error: Tunnel connect failed: Connection cancelled";
    struct Case {
        const char* name;
        Gateway gateway;
        Stop stop;
        std::string result;
    } cases[] = {
        {"disconnect during the TLS handshake", Gateway::silentHandshake, Stop::disconnect, disconnected},
        {"disconnect while the init waits for its answer", Gateway::silentAfterRequest, Stop::disconnect, disconnected},
        {"cancel during the TLS handshake", Gateway::silentHandshake, Stop::cancel, cancelled},
        {"cancel while the init waits for its answer", Gateway::silentAfterRequest, Stop::cancel, cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto requestSeen = std::make_shared<std::promise<void>>();
        // Only one of the two gateways is built per case, and both are destroyed at the end of the
        // iteration.
        std::optional<testing::SilentTCPListener> silent;
        std::optional<testing::TLSTestServer> server;
        uint16_t port = 0;
        if (c.gateway == Gateway::silentHandshake) {
            silent.emplace();
            port = silent->port();
        } else {
            server.emplace([requestSeen](TLSTestSession& session) -> asio::awaitable<void> {
                co_await session.readUntil("\r\n\r\n");
                requestSeen->set_value();
                // Never answers; reads on until the client goes.
                while (!(co_await session.readSome()).empty()) {
                }
            });
            port = server->port();
        }
        // The product's own sign-in.
        auto backend = makeBackend(nullptr);
        auto outcome = std::make_shared<std::promise<std::string>>();
        // The coroutine lambda captures nothing and takes its inputs as parameters, so its frame
        // owns its copies and nothing depends on the lambda object outliving the call.
        auto connecting = [](std::shared_ptr<CSTPTunnelBackend> backend, SharedTunnelConfig config,
                             std::shared_ptr<std::promise<std::string>> outcome) -> asio::awaitable<void> {
            auto settling = settle(backend->connect(std::move(config)),
                                   [](const TunnelNetworkConfig&) { return std::string("(connected)"); });
            outcome->set_value(co_await std::move(settling));
        };
        // The Task handle is kept so the cancel cases can cancel it.
        auto task = runtime::Task::spawn(loop.executor(), connecting(backend, configFor(port), outcome));
        // Stopping only after the sign-in is blocked at the chosen point ensures that the stop,
        // and not a gateway answer, ends it.
        if (server) {
            ASSERT_EQ(requestSeen->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        } else {
            // The sign-in has begun once its connection reached the gateway.
            ASSERT_TRUE(silent->waitForConnection(std::chrono::seconds(10)));
        }

        // disconnect runs on the test thread while the connect coroutine runs on the loop.
        if (c.stop == Stop::disconnect)
            backend->disconnect();
        else
            task.cancel();
        auto result = outcome->get_future();
        // Far below the sign-in's own 20-second limit: only the stop can end it this soon.
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(result.get(), c.result);
        // Whichever stop is used, no inner tunnel is left behind.
        EXPECT_EQ(backend->inner(), nullptr);
        if (server) {
            // The handler returns only when its read loop sees the client close, so this shows the
            // connection did not stay open.
            EXPECT_TRUE(server->waitForHandlers(1));
        }
        backend->disconnect();
    }
}

}  // namespace
}  // namespace tirko

namespace tirko {
// Adapts the backend to the EngineConformance typed suite, with one accepting fake gateway serving
// every attempt. good pairs a backend whose sign-in returns a token with a config for that
// gateway, and failing pairs one whose sign-in throws. notConnectedText is the description the
// backend gives when used while not connected, and the executor argument is not used.
struct CSTPBackendHarness {
    explicit CSTPBackendHarness(const Executor&) : gateway(acceptingGateway()) {}

    testing::EngineAttempt good() { return {makeBackend(signInWith("token")), configFor(gateway.port())}; }
    testing::EngineAttempt failing() { return {makeBackend(signInWith("")), configFor(gateway.port())}; }
    std::string notConnectedText() { return "Tunnel connect failed: Not connected"; }

    FakeCSTPGateway gateway;
};
}  // namespace tirko

namespace tirko::testing {
// Registers the harness with the EngineConformance typed suite under the prefix CSTPBackend.
INSTANTIATE_TYPED_TEST_SUITE_P(CSTPBackend, EngineConformance, ::tirko::CSTPBackendHarness);
}  // namespace tirko::testing
