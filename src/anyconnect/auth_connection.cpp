/*
 * Opens the sign-in's gateway connection and keeps at most one of them on the client for reuse.
 * openAuthConnection wraps a TLS channel, or whatever a test connector returns, in the
 * AuthConnection interface, with a time limit on getting ready. ensureConnection hands back the
 * kept connection while the last response allowed keep-alive, and otherwise replaces it together
 * with a reader bound to the new connection; closeConnection clears all three fields together.
 */
#include "anyconnect/auth_connection.hpp"

#include <asio/this_coro.hpp>

#include "anyconnect/anyconnect_error.hpp"
#include "anyconnect/auth_client.hpp"
#include "gateway/gateway_endpoint.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/log.hpp"

namespace tirko {
namespace {

// The sign-in's view of a gateway TLS channel.
class TLSAuthConnection : public AuthConnection {
public:
    explicit TLSAuthConnection(std::shared_ptr<TLSChannel> channel) : channel_(std::move(channel)) {}

    // The qualified names reach the free functions; unqualified, they would name these members.
    asio::awaitable<void> sendData(Bytes data) override { return tirko::sendData(channel_, std::move(data)); }
    asio::awaitable<Bytes> recvChunk() override { return tirko::recvChunk(channel_); }
    void cancel() override { channel_->cancel(); }

private:
    std::shared_ptr<TLSChannel> channel_;
};

}  // namespace

asio::awaitable<VPNAuthClient::Connection> VPNAuthClient::openAuthConnection() {
    if (options_.connector) co_return co_await options_.connector();

    auto executor = co_await asio::this_coro::executor;
    auto channel = makeGatewayChannel(executor, endpoint_);

    // While the path is unavailable the channel keeps retrying; only the time limit ends that.
    std::function<void()> cutOff = [channel] { channel->cancel(); };
    // The callback logs each wait and returns no exception, so awaitReady keeps waiting instead of
    // failing.
    std::function<asio::awaitable<void>()> open = [channel] {
        return awaitReady(channel, [](const std::string& text) {
            log::tunnel("Auth")->info("auth socket waiting, will retry: {}", text);
            return std::exception_ptr();
        });
    };
    // The timeout is recorded in a flag and handled after the try, because co_await may not appear
    // inside a catch handler.
    bool timedOut = false;
    try {
        auto opening = withTimeout(options_.timing.authConnectLimit, cutOff, open);
        co_await std::move(opening);
    } catch (const TimeoutError&) {
        timedOut = true;
    } catch (const GatewayError& e) {
        throw AnyConnectError::from(e);
    }
    if (timedOut) {
        // The channel is cut before throwing so it stops retrying.
        channel->cancel();
        // The limit also "comes first" when our own task was cancelled; that is no unreachable server.
        if (co_await runtime::isCancelled()) throw AnyConnectError::tunnelConnectFailed("Connection cancelled");
        throw AnyConnectError::tunnelConnectFailed(
            "Couldn't reach the VPN server \u2014 the network path stayed unavailable. "
            "Is another full-tunnel VPN active?");
    }
    co_return std::make_shared<TLSAuthConnection>(std::move(channel));
}

asio::awaitable<VPNAuthClient::EnsuredConnection> VPNAuthClient::ensureConnection() {
    if (conn && reader && connAlive) co_return EnsuredConnection{conn, false};
    // Also discards a connection the last response marked as spent.
    closeConnection();
    Connection opened = co_await openAuthConnection();
    conn = opened;
    // The reader's source holds its own reference to the new connection, so the reader can go on
    // reading from it while it exists.
    reader = std::make_unique<HTTPReader>([opened]() { return opened->recvChunk(); });
    connAlive = true;
    co_return EnsuredConnection{std::move(opened), true};
}

void VPNAuthClient::closeConnection() {
    // With no connection, only the fields are cleared.
    if (conn) conn->cancel();
    conn.reset();
    reader.reset();
    connAlive = false;
}

}  // namespace tirko
