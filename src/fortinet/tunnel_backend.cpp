#include "fortinet/tunnel_backend.hpp"

#include "fortinet/fortinet_error.hpp"
#include "runtime/timeout.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <system_error>

// g++ 12 with the address sanitizer pairs asio's recycled coroutine-frame allocation with the wrong
// delete once it inlines the frame allocator here; the pairing is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tirko {

namespace {

FortinetError tooLargeForFrame(size_t payloadLength) {
    return FortinetError::protocolError("Payload of " + std::to_string(payloadLength) +
                                        " bytes does not fit a Fortinet frame");
}

}  // namespace

std::shared_ptr<FortinetTunnelBackend> FortinetTunnelBackend::create(Options options) {
    return std::shared_ptr<FortinetTunnelBackend>(new FortinetTunnelBackend(std::move(options)));
}

FortinetTunnelBackend::FortinetTunnelBackend(Options options)
    : FramedTLSTunnel(Setup{&tunnelFailedAs<FortinetError>, "Fortinet", options.additionalTrustedCAs,
                            options.timing.keepaliveInterval}),
      options_(std::move(options)) {}

std::weak_ptr<FortinetTunnelBackend> FortinetTunnelBackend::weakSelf() {
    return std::static_pointer_cast<FortinetTunnelBackend>(shared_from_this());
}

std::shared_ptr<PPPEngine> FortinetTunnelBackend::engine() const {
    std::lock_guard guard(lock_);
    return ppp_;
}

asio::awaitable<TunnelNetworkConfig> FortinetTunnelBackend::connectSteps(SharedTunnelConfig config) {
    FortinetAuthClient::Options authOptions;
    authOptions.http.additionalTrustedCAs = options_.additionalTrustedCAs;
    authOptions.clock = options_.clock;
    auto client = std::make_shared<FortinetAuthClient>(executor(), config.host, config.port, config.username,
                                                       config.password, config.group, config.totpSecret,
                                                       config.userAgent, std::move(authOptions));
    holdSignIn(client);
    const std::string cookie = co_await client->login();
    TunnelNetworkConfig settings = co_await client->fetchConfig();
    releaseSignIn();
    client.reset();

    auto conn = co_await openChannel(config.host, config.port);
    co_await sendTunnelRequest(config.host, cookie);

    auto ppp = std::make_shared<PPPEngine>([this](Bytes frame) { pppOut_.push_back(std::move(frame)); },
                                           PPPEngine::randomMagic());
    {
        std::lock_guard guard(lock_);
        ppp_ = ppp;
    }
    ppp->sendLCPRequest();
    co_await flushPPP();

    // The deadline also gives up a read that is still pending when it passes.
    std::function<void()> cutOff = [conn] { conn->cancel(); };
    std::function<asio::awaitable<void>()> loop = [this, ppp, &settings] { return bringUp(ppp, settings); };
    bool late = false;
    try {
        co_await withTimeout(options_.timing.pppBringUpLimit, cutOff, loop);
    } catch (const TimeoutError&) {
        late = true;
    }
    if (late) throw FortinetError::protocolError("PPP did not come up within 15s");
    co_return settings;
}

asio::awaitable<void> FortinetTunnelBackend::bringUp(std::shared_ptr<PPPEngine> ppp, TunnelNetworkConfig& settings) {
    auto restartFailure = std::make_shared<std::exception_ptr>();
    auto restart = runtime::Task::spawn(executor(), runRestartTimer(weakSelf(), ppp, restartFailure));
    std::exception_ptr failure;
    try {
        while (!ppp->ipcpUp()) {
            Bytes payload = co_await readFrame();
            auto frame = PPPEngine::parseFrame(std::move(payload));
            if (!frame) continue;
            if (frame->protocol == ppp::lcp)
                ppp->handleLCP(frame->payload);
            else if (frame->protocol == ppp::ipcp)
                ppp->handleIPCP(frame->payload, settings);
            // IPv4 and anything else is dropped until PPP is up.
            co_await flushPPP();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    restart.cancel();
    // A timer that gave up cut the read off: its error is the one to tell.
    if (*restartFailure) std::rethrow_exception(*restartFailure);
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> FortinetTunnelBackend::runRestartTimer(std::weak_ptr<FortinetTunnelBackend> weak,
                                                             std::shared_ptr<PPPEngine> ppp,
                                                             std::shared_ptr<std::exception_ptr> failure) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Waits on its own timer: the owner is held only between the waits.
    while (ppp->requestPending()) {
        std::chrono::duration<double> interval;
        {
            auto self = weak.lock();
            if (!self) co_return;
            interval = self->options_.timing.lcpRestartInterval;
        }
        const uint32_t sent = ppp->requestsSent();
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval));
        asio::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || co_await runtime::isCancelled()) co_return;
        // A request sent meanwhile (after a Nak or Reject) restarted the timer.
        if (ppp->requestsSent() != sent) continue;
        auto self = weak.lock();
        if (!self) co_return;
        try {
            ppp->restartTimerExpired();
            co_await self->flushPPP();
        } catch (...) {
            *failure = std::current_exception();
            if (auto conn = self->connection()) conn->cancel();
            co_return;
        }
    }
}

asio::awaitable<void> FortinetTunnelBackend::flushPPP() {
    auto frames = std::exchange(pppOut_, {});
    for (auto& frame : frames) co_await sendFramed(std::move(frame));
}

asio::awaitable<void> FortinetTunnelBackend::sendTunnelRequest(const std::string& host, const std::string& cookie) {
    std::string request = "GET /remote/sslvpn-tunnel HTTP/1.1\r\nHost: " + host +
                          "\r\nUser-Agent: tirko-fortinet\r\nCookie: SVPNCOOKIE=" + cookie + "\r\n\r\n";
    co_await sendRaw(bytes::fromString(request));
}

asio::awaitable<void> FortinetTunnelBackend::sendFramed(Bytes payload) {
    auto frame = buildFortinetFrame(payload);
    if (!frame) throw tooLargeForFrame(payload.size());
    co_await sendRaw(std::move(*frame));
}

asio::awaitable<Bytes> FortinetTunnelBackend::readFrame() {
    for (;;) {
        if (auto payload = reader_.next()) co_return std::move(*payload);
        auto conn = connectedChannel();
        Bytes chunk;
        std::exception_ptr failure;
        try {
            auto receive = conn->receive(1, 65536);
            chunk = co_await std::move(receive);
        } catch (const std::system_error&) {
            failure = std::current_exception();
        }
        // An HTTP answer in place of the tunnel is reported with what arrived of it.
        if (failure || chunk.empty()) {
            if (auto rejection = reader_.rejectionAtEnd()) throw *rejection;
            if (failure) std::rethrow_exception(failure);
            throw FortinetError::tunnelConnectFailed("Connection closed");
        }
        reader_.append(chunk);
    }
}

asio::awaitable<std::optional<Bytes>> FortinetTunnelBackend::readPacket() {
    auto self = shared_from_this();
    for (;;) {
        auto ppp = engine();
        if (!ppp || !running()) co_return std::nullopt;
        Bytes payload;
        std::exception_ptr failure;
        try {
            payload = co_await readFrame();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Disconnect cut the read off: there is nothing to hand over.
            if (!running()) co_return std::nullopt;
            std::rethrow_exception(failure);
        }
        auto frame = PPPEngine::parseFrame(std::move(payload));
        if (!frame) continue;
        if (frame->protocol == ppp::ipv4) co_return std::move(frame->payload);
        // Control packets are handled here, one at a time in arrival order; their answers go out
        // from a task of their own so the reader does not wait for the send.
        ppp->handleControl(frame->protocol, frame->payload);
        if (!pppOut_.empty()) runtime::Task::spawn(executor(), sendReplies(weakSelf(), std::exchange(pppOut_, {})));
    }
}

asio::awaitable<void> FortinetTunnelBackend::sendReplies(std::weak_ptr<FortinetTunnelBackend> weak,
                                                         std::vector<Bytes> frames) {
    for (auto& frame : frames) {
        auto self = weak.lock();
        if (!self) co_return;
        try {
            co_await self->sendFramed(std::move(frame));
        } catch (const std::exception&) {
            co_return;  // a lost tunnel shows on the next read or write
        }
    }
}

asio::awaitable<void> FortinetTunnelBackend::writePacket(Bytes packet) {
    // Frame header, then ff 03 00 21 (address, control, IPv4), then the packet: one buffer, one copy.
    static constexpr uint8_t ipv4Frame[] = {0xFF, 0x03, 0x00, 0x21};
    auto frame = buildFortinetFrame(ipv4Frame, packet);
    if (!frame) throw tooLargeForFrame(sizeof ipv4Frame + packet.size());
    // Straight to the channel: no coroutine frames of our own between the packet and the send.
    auto conn = connectedChannel();
    auto sending = conn->send(std::move(*frame));
    co_await std::move(sending);
}

asio::awaitable<void> FortinetTunnelBackend::sendKeepalive() {
    auto ppp = engine();
    if (!ppp) co_return;
    uint8_t id = 0;
    if (RAND_bytes(&id, 1) != 1) id = 0;
    co_await sendFramed(ppp->echoRequestFrame(id));
}

void FortinetTunnelBackend::dropSession() noexcept { ppp_.reset(); }

}  // namespace tirko

#pragma GCC diagnostic pop
