#include "globalprotect/tunnel_backend.hpp"

#include "gateway/form_encoding.hpp"
#include "gateway/gateway_endpoint.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/keepalive.hpp"
#include "globalprotect/gp_error.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <asio/this_coro.hpp>

#include <cstdio>

// (runtime.hpp, rule 7)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tirko {

namespace {

GPError notConnected() { return GPError::tunnelConnectFailed("Not connected"); }

constexpr std::string_view startTunnel = "START_TUNNEL";

}  // namespace

std::shared_ptr<GPTunnelBackend> GPTunnelBackend::create(Options options) {
    return std::shared_ptr<GPTunnelBackend>(new GPTunnelBackend(std::move(options)));
}

GPTunnelBackend::GPTunnelBackend(Options options) : options_(std::move(options)) {}

std::shared_ptr<TLSChannel> GPTunnelBackend::connection() const {
    std::lock_guard guard(lock_);
    return connection_;
}

asio::awaitable<TunnelNetworkConfig> GPTunnelBackend::connect(SharedTunnelConfig config) {
    auto self = shared_from_this();
    executor_ = co_await asio::this_coro::executor;
    std::exception_ptr failure;
    try {
        co_return co_await connectSteps(std::move(config));
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed connect leaves nothing open: the engine stays not connected.
    closeAfterFailedConnect();
    std::rethrow_exception(failure);
}

asio::awaitable<TunnelNetworkConfig> GPTunnelBackend::connectSteps(SharedTunnelConfig config) {
    // The group, the client certificate and the routing fields play no part here.
    GPAuthClient::Options authOptions;
    authOptions.http.additionalTrustedCAs = options_.additionalTrustedCAs;
    authOptions.clock = options_.clock;
    auto client = std::make_shared<GPAuthClient>(executor_, config.host, config.port, config.username,
                                                 config.password, config.totpSecret, config.userAgent,
                                                 std::move(authOptions));
    {
        std::lock_guard guard(lock_);
        if (stopped_) throw GPError::tunnelConnectFailed("Connection cancelled");
        signIn_ = client;
    }
    auto login = client->login();  // (runtime.hpp, rule 2)
    const GPSession session = co_await std::move(login);
    auto fetch = client->getConfig(session);
    TunnelNetworkConfig settings = co_await std::move(fetch);
    {
        std::lock_guard guard(lock_);
        signIn_.reset();
    }
    client.reset();

    auto open = openTunnel(config.host, config.port, session);
    co_await std::move(open);
    {
        std::lock_guard guard(lock_);
        if (stopped_) throw GPError::tunnelConnectFailed("Connection cancelled");
        running_ = true;
    }
    startKeepalive();
    co_return settings;
}

asio::awaitable<void> GPTunnelBackend::openTunnel(const std::string& host, int64_t port, const GPSession& session) {
    GatewayEndpoint endpoint;
    endpoint.host = host;
    endpoint.port = port;
    endpoint.additionalTrustedCAs = options_.additionalTrustedCAs;
    auto conn = makeGatewayChannel(executor_, endpoint);
    {
        std::lock_guard guard(lock_);
        if (stopped_) throw GPError::tunnelConnectFailed("Connection cancelled");
        connection_ = conn;
    }
    // A path that is not there now is not waited for.
    std::optional<GPError> failed;
    try {
        auto ready = awaitReadyOrFailWithoutPath(conn);
        co_await std::move(ready);
    } catch (const GatewayError& e) {
        failed = GPError::tunnelConnectFailed(e.message());
    }
    if (failed) throw *failed;
    watchPath(conn);

    const std::string query =
        formURLEncode(makeQueryItems(OrderedStringMap{{"user", session.user}, {"authcookie", session.authcookie}}));
    const std::string request =
        "GET /ssl-tunnel-connect.sslvpn?" + query + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    auto send = sendRaw(bytes::fromString(request));
    co_await std::move(send);

    // What follows the twelve bytes belongs to the first frames and stays buffered.
    auto receive = receiveExact(startTunnel.size());
    const Bytes answer = co_await std::move(receive);
    const std::string text = bytes::toString(answer);
    if (text != startTunnel)
        throw GPError::tunnelConnectFailed("Expected START_TUNNEL, got: " +
                                           (text::isValidUTF8(text) ? text : std::string("<binary>")));
}

void GPTunnelBackend::watchPath(const std::shared_ptr<TLSChannel>& conn) {
    auto monitor = watchChannelPath(executor_, conn, "GP");
    if (!monitor) return;
    std::lock_guard guard(lock_);
    if (stopped_) {
        monitor->stop();
        return;
    }
    pathMonitor_ = std::move(monitor);
}

asio::awaitable<void> GPTunnelBackend::sendRaw(Bytes data) {
    auto conn = connection();
    if (!conn) throw notConnected();
    auto send = conn->send(std::move(data));
    co_await std::move(send);
}

asio::awaitable<void> GPTunnelBackend::receiveMore() {
    auto conn = connection();
    if (!conn) throw notConnected();
    auto receive = conn->receive(1, 65536);
    Bytes chunk = co_await std::move(receive);
    if (chunk.empty()) throw GPError::tunnelConnectFailed("Connection closed");
    reader_.append(chunk);
}

asio::awaitable<Bytes> GPTunnelBackend::receiveExact(size_t n) {
    for (;;) {
        if (auto bytes = reader_.take(n)) co_return std::move(*bytes);
        co_await receiveMore();
    }
}

asio::awaitable<std::optional<Bytes>> GPTunnelBackend::readPacket() {
    auto self = shared_from_this();
    for (;;) {
        // Frames a receive took beyond the one handed over stay behind after a disconnect.
        if (!running_) throw notConnected();
        auto frame = reader_.next();
        if (!frame) {
            co_await receiveMore();
            continue;
        }
        switch (frame->ethertype) {
            case gpEthertypeIPv4:
            case gpEthertypeIPv6:
                co_return std::move(frame->payload);
            case gpEthertypeKeepalive:
                break;
            default: {
                char hex[5];
                std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(frame->ethertype));
                log::tunnel("GP")->error("Unknown GP ethertype 0x{}", hex);
                break;
            }
        }
    }
}

asio::awaitable<void> GPTunnelBackend::writePacket(Bytes packet) {
    auto frame = buildGPFrame(packet, gpEthertypeOf(packet), true);
    if (!frame)
        throw GPError::protocolError("Packet of " + std::to_string(packet.size()) +
                                     " bytes does not fit a GlobalProtect frame");
    auto conn = connection();
    if (!conn) throw notConnected();
    // Straight to the channel, one send per frame: no coroutine frames of our own between the
    // packet and the send, and frames of concurrent senders never interleave.
    auto sending = conn->send(std::move(*frame));
    co_await std::move(sending);
}

void GPTunnelBackend::startKeepalive() {
    auto wanted = [](GPTunnelBackend& self) { return self.running_.load(); };
    // An empty payload always fits a frame.
    auto beat = [](GPTunnelBackend& self) { return self.sendRaw(*buildGPFrame({}, gpEthertypeKeepalive, false)); };
    auto task = runtime::Task::spawn(executor_, runKeepalive(weak_from_this(), options_.timing.keepaliveInterval,
                                                             wanted, beat));
    std::lock_guard guard(lock_);
    if (stopped_) {
        task.cancel();
        return;
    }
    keepalive_ = std::move(task);
}

void GPTunnelBackend::closeAfterFailedConnect() noexcept {
    std::shared_ptr<TLSChannel> conn;
    std::shared_ptr<PathMonitor> monitor;
    {
        std::lock_guard guard(lock_);
        running_ = false;
        conn = std::exchange(connection_, nullptr);
        monitor = std::exchange(pathMonitor_, nullptr);
        signIn_.reset();
    }
    if (monitor) monitor->stop();
    if (conn) conn->cancel();
}

void GPTunnelBackend::disconnect() noexcept {
    std::shared_ptr<TLSChannel> conn;
    std::shared_ptr<PathMonitor> monitor;
    std::shared_ptr<GPAuthClient> signIn;
    runtime::Task keepalive;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        running_ = false;
        keepalive = std::exchange(keepalive_, {});
        conn = std::exchange(connection_, nullptr);
        monitor = std::exchange(pathMonitor_, nullptr);
        signIn = std::exchange(signIn_, nullptr);
    }
    keepalive.cancel();
    if (monitor) monitor->stop();
    if (conn) conn->cancel();
    if (signIn) signIn->cancel();
}

}  // namespace tirko
