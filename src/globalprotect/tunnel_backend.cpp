/*
 * Implements the GlobalProtect tunnel on top of FramedTLSTunnel. connectSteps signs in with a
 * GPAuthClient and fetches the network settings. openTunnel then opens the channel, sends the
 * tunnel-connect GET and waits for START_TUNNEL. After that, readPacket and writePacket move IP
 * packets as frames, and sendKeepalive sends empty frames. reader_ serves both the handshake
 * answer and the frames, so bytes that arrive right after START_TUNNEL are not lost.
 */
#include "globalprotect/tunnel_backend.hpp"

#include "gateway/form_encoding.hpp"
#include "globalprotect/gp_error.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <cstdio>

// (runtime.hpp, rule 7)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tirko {

namespace {

constexpr std::string_view startTunnel = "START_TUNNEL";

}  // namespace

std::shared_ptr<GPTunnelBackend> GPTunnelBackend::create(Options options) {
    // readPacket calls shared_from_this, so a backend must be owned by a shared_ptr, and create
    // provides one.
    return std::shared_ptr<GPTunnelBackend>(new GPTunnelBackend(std::move(options)));
}

GPTunnelBackend::GPTunnelBackend(Options options)
    : FramedTLSTunnel(Setup{&tunnelFailedAs<GPError>, "GP", options.additionalTrustedCAs,
                            options.timing.keepaliveInterval}),
      options_(std::move(options)) {}

asio::awaitable<TunnelNetworkConfig> GPTunnelBackend::connectSteps(SharedTunnelConfig config) {
    // The group, the client certificate and the routing fields play no part here.
    GPAuthClient::Options authOptions;
    authOptions.http.additionalTrustedCAs = options_.additionalTrustedCAs;
    authOptions.clock = options_.clock;
    auto client = std::make_shared<GPAuthClient>(executor(), config.host, config.port, config.username,
                                                 config.password, config.totpSecret, config.userAgent,
                                                 std::move(authOptions));
    // The sign-in client is held only through login and getConfig; it is released and dropped
    // before the tunnel opens.
    holdSignIn(client);
    auto login = client->login();  // (runtime.hpp, rule 2)
    const GPSession session = co_await std::move(login);
    auto fetch = client->getConfig(session);
    TunnelNetworkConfig settings = co_await std::move(fetch);
    releaseSignIn();
    client.reset();

    // The channel is opened only once both HTTP steps have succeeded, so a refused login or a
    // missing address never opens it.
    auto open = openTunnel(config.host, config.port, session);
    co_await std::move(open);
    co_return settings;
}

asio::awaitable<void> GPTunnelBackend::openTunnel(const std::string& host, int64_t port, const GPSession& session) {
    auto opening = openChannel(host, port);
    co_await std::move(opening);

    const std::string query =
        formURLEncode(makeQueryItems(OrderedStringMap{{"user", session.user}, {"authcookie", session.authcookie}}));
    const std::string request =
        "GET /ssl-tunnel-connect.sslvpn?" + query + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    auto send = sendRaw(bytes::fromString(request));
    co_await std::move(send);

    // What follows the twelve bytes belongs to the first frames and stays buffered.
    auto receive = receiveExact(startTunnel.size());
    // receiveExact keeps receiving until twelve bytes are buffered. Any other answer throws
    // tunnelConnectFailed, and a non-UTF-8 answer is shown as "<binary>".
    const Bytes answer = co_await std::move(receive);
    const std::string text = bytes::toString(answer);
    if (text != startTunnel)
        throw GPError::tunnelConnectFailed("Expected START_TUNNEL, got: " +
                                           (text::isValidUTF8(text) ? text : std::string("<binary>")));
}

asio::awaitable<void> GPTunnelBackend::receiveMore() {
    auto conn = connectedChannel();
    auto receive = conn->receive(1, 65536);
    Bytes chunk = co_await std::move(receive);
    // An empty chunk is taken to mean the gateway closed the connection.
    if (chunk.empty()) throw GPError::tunnelConnectFailed("Connection closed");
    reader_.append(chunk);
}

asio::awaitable<Bytes> GPTunnelBackend::receiveExact(size_t n) {
    for (;;) {
        // Returns as soon as reader_ holds n bytes; otherwise it receives once more and tries
        // again.
        if (auto bytes = reader_.take(n)) co_return std::move(*bytes);
        co_await receiveMore();
    }
}

asio::awaitable<std::optional<Bytes>> GPTunnelBackend::readPacket() {
    auto self = shared_from_this();
    for (;;) {
        // Frames a receive took beyond the one handed over stay behind after a disconnect.
        if (!running()) fail("Not connected");
        auto frame = reader_.next();
        if (!frame) {
            co_await receiveMore();
            continue;
        }
        // Keepalive frames and frames with an unknown ethertype are skipped, so the loop returns
        // only a packet or ends by throwing. For example, ethertype 0x88cc is logged as "Unknown
        // GP ethertype 0x88cc" and dropped.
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
    // Only a packet longer than 65535 bytes gets here.
    if (!frame)
        throw GPError::protocolError("Packet of " + std::to_string(packet.size()) +
                                     " bytes does not fit a GlobalProtect frame");
    // Straight to the channel, one send per frame: no coroutine frames of our own between the
    // packet and the send, and frames of concurrent senders never interleave.
    auto conn = connectedChannel();
    auto sending = conn->send(std::move(*frame));
    co_await std::move(sending);
}

// A keepalive has ethertype 0, frame type 0 and no payload, so it is the 16-byte header alone.
asio::awaitable<void> GPTunnelBackend::sendKeepalive() {
    // An empty payload always fits a frame.
    return sendRaw(*buildGPFrame({}, gpEthertypeKeepalive, false));
}

}  // namespace tirko

#pragma GCC diagnostic pop
