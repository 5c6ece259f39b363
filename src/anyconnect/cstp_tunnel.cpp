#include "anyconnect/cstp_tunnel.hpp"

#include "anyconnect/anyconnect_error.hpp"
#include "platform/path_monitor.hpp"
#include "runtime/async_queue.hpp"
#include "runtime/timeout.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <asio/dispatch.hpp>
#include <asio/error.hpp>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>

namespace tirko {

namespace {

constexpr size_t maxReplyHead = 65536;
constexpr size_t masterSecretLength = 48;
// Bytes of frames that may wait for the socket before packet writers wait too.
constexpr size_t unsentLimit = 256 * 1024;

std::exception_ptr connectionClosed() {
    return std::make_exception_ptr(AnyConnectError::tunnelConnectFailed("Connection closed"));
}

// Awaitables here are made in their own statements (runtime.hpp, rule 2).

// One frame in one send; its failure is the caller's to ignore or pass on.
asio::awaitable<void> sendFrame(std::shared_ptr<TLSChannel> conn, Bytes frame) {
    auto op = sendData(std::move(conn), std::move(frame));
    co_await std::move(op);
}

// DPD requests and answers: nothing is done about a failed send.
asio::awaitable<void> sendFrameIgnoringFailure(std::shared_ptr<TLSChannel> conn, Bytes frame) {
    try {
        auto op = sendData(std::move(conn), std::move(frame));
        co_await std::move(op);
    } catch (...) {
    }
}

// The DISCONNECT, then this side's end once it is on the socket, then the wait for the gateway's
// end: the connection is closed only once the gateway has read everything, since the kernel drops
// what it still holds for a closed socket as soon as the gateway sends anything more, and with it
// the packets before the DISCONNECT (a reset the run's end queued last).
asio::awaitable<void> sendDisconnectThenFinish(std::shared_ptr<TLSChannel> conn, std::shared_ptr<bool> handed,
                                              std::chrono::steady_clock::time_point started) {
    auto sending = sendFrame(conn, Bytes(cstpDisconnectFrame.begin(), cstpDisconnectFrame.end()));
    co_await std::move(sending);
    *handed = true;
    log::tunnel("CSTP")->debug("disconnect: DISCONNECT handed to the socket after {} ms",
                               log::millisecondsSince(started));
    auto finishing = conn->finish();
    co_await std::move(finishing);
}

asio::awaitable<void> sendDisconnectFrame(std::shared_ptr<TLSChannel> conn, double limit) {
    const auto started = std::chrono::steady_clock::now();
    auto handed = std::make_shared<bool>(false);
    std::function<void()> cutOff = [conn] { conn->cancel(); };
    std::function<asio::awaitable<void>()> sendIt = [conn, handed, started] {
        return sendDisconnectThenFinish(conn, handed, started);
    };
    const char* outcome = "the gateway ended the connection";
    try {
        auto op = withTimeout(limit, cutOff, sendIt);
        co_await std::move(op);
    } catch (const TimeoutError&) {
        outcome = *handed ? "the gateway did not end the connection within the limit; connection cut"
                          : "DISCONNECT not out within the limit; connection cut";
    } catch (const std::exception&) {
        outcome = "DISCONNECT not sent; connection closed";
    }
    conn->cancel();
    log::tunnel("CSTP")->debug("disconnect: {} after {} ms", outcome, log::millisecondsSince(started));
}

// The packets the engine took before a disconnect() leave before the session ends: the DTLS
// channel closes once the gateway has all it was given, then the DISCONNECT frame follows what the
// TLS channel still holds. The gateway drops whatever comes after the DISCONNECT, on either
// channel. All within `limit`, at most half of it for the DTLS channel.
asio::awaitable<void> closeChannels(std::shared_ptr<DTLSConnection> dtls, std::shared_ptr<TLSChannel> conn,
                                    std::chrono::duration<double> limit) {
    const auto started = std::chrono::steady_clock::now();
    if (dtls) {
        auto finishing = dtls->finish(limit / 2);
        co_await std::move(finishing);
        log::tunnel("CSTP")->debug("disconnect: DTLS channel closed after {} ms", log::millisecondsSince(started));
    }
    if (!conn) co_return;
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
    auto sending = sendDisconnectFrame(std::move(conn), std::max(0.0, (limit - spent).count()));
    co_await std::move(sending);
}

// Waits `pause` on a timer of `timers`, made and dropped on `serial`; a cancel of the task ends the
// wait early.
asio::awaitable<void> pauseOn(std::shared_ptr<TimerSource> timers, asio::strand<Executor> serial,
                              std::chrono::duration<double> pause) {
    struct Held {
        std::mutex lock;
        std::shared_ptr<ResumeOnce<void>> waiter;
        std::unique_ptr<OneShotTimer> timer;  // on `serial` only
    };
    auto held = std::make_shared<Held>();
    const auto after = std::chrono::ceil<std::chrono::milliseconds>(pause);
    std::function<void()> onCancel = [held] {
        std::shared_ptr<ResumeOnce<void>> waiter;
        {
            std::lock_guard guard(held->lock);
            waiter = held->waiter;
        }
        if (waiter) waiter->resume();
    };
    try {
        auto wait = suspendOnce<void>(
            [&](std::shared_ptr<ResumeOnce<void>> once) {
                {
                    std::lock_guard guard(held->lock);
                    held->waiter = once;
                }
                asio::dispatch(serial, [held, timers, once, after] {
                    held->timer = timers->makeTimer();
                    held->timer->start(after, [once] { once->resume(); });
                });
            },
            onCancel);
        co_await std::move(wait);
    } catch (...) {
    }
    asio::dispatch(serial, [held] {
        held->timer.reset();
        std::lock_guard guard(held->lock);
        held->waiter.reset();
    });
}

// The pause after a failed start: twice the one before, up to the longest.
std::chrono::duration<double> longerPause(std::chrono::duration<double> pause, const AnyConnectTiming& timing) {
    return pause.count() > 0 ? std::min(pause * 2, timing.dtlsLongestRetryPause) : timing.dtlsRetryPause;
}

// How long the gateway must have gone on answering a channel to count as one that worked: a few
// of its dead-peer intervals.
std::chrono::duration<double> provenLife(const DTLSParams& params, const AnyConnectTiming& timing) {
    const double interval =
        DTLSConnection::probeInterval(params.keepalive, params.dpd, timing.dtlsMinProbeInterval.count());
    return std::chrono::duration<double>(3 * std::max(params.dpd, interval));
}

}  // namespace

std::shared_ptr<CSTPTunnel> CSTPTunnel::create(const Executor& ex, const SharedTunnelConfig& config, std::string cookie,
                                               Options options) {
    return std::shared_ptr<CSTPTunnel>(new CSTPTunnel(ex, config, std::move(cookie), std::move(options)));
}

CSTPTunnel::CSTPTunnel(const Executor& ex, const SharedTunnelConfig& config, std::string cookie, Options options)
    : executor_(ex),
      endpoint_(GatewayEndpoint::of(config, options.additionalTrustedCAs, options.timing.connectRetryInterval)),
      cookie_(std::move(cookie)),
      dtlsAllowed_(config.dtlsEnabled),
      options_(std::move(options)),
      timerStrand_(asio::make_strand(executor_)),
      timers_(options_.timers ? options_.timers : std::make_shared<AsioTimerSource>(timerStrand_)) {}

std::shared_ptr<TLSChannel> CSTPTunnel::connection() const {
    std::lock_guard guard(lock_);
    return connection_;
}

std::exception_ptr CSTPTunnel::recordedFailure() const {
    std::lock_guard guard(lock_);
    return failure_;
}

std::optional<DTLSParams> CSTPTunnel::pendingDTLSParams() const {
    std::lock_guard guard(dtlsLock_);
    return pendingDTLSParams_;
}

asio::awaitable<std::shared_ptr<TLSChannel>> CSTPTunnel::openTLSConnection() {
    auto conn = makeGatewayChannel(executor_, endpoint_);
    {
        std::lock_guard guard(lock_);
        if (disconnected_) throw AnyConnectError::tunnelConnectFailed("disconnected");
        opening_ = conn;
    }
    // A path that is not there now is not waited for: the tunnel reports it at once.
    try {
        auto ready = awaitReadyOrFailWithoutPath(conn);
        co_await std::move(ready);
    } catch (const GatewayError& e) {
        throw AnyConnectError::from(e);
    }
    co_return conn;
}

asio::awaitable<TunnelNetworkConfig> CSTPTunnel::connect() {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_return co_await connectSteps();
    } catch (...) {
        failure = std::current_exception();
        // After a disconnect() the pending send or read ends with whatever the cut-off looks like
        // ("Operation aborted", or the gateway closing on our DISCONNECT); the caller learns why.
        std::lock_guard guard(lock_);
        if (disconnected_) failure = std::make_exception_ptr(AnyConnectError::tunnelConnectFailed("disconnected"));
    }
    // No reader will ever fill the queue of a tunnel that did not come up: a read fails with the
    // connect's error at once instead of waiting forever, and so does a write.
    fail(failure);
    std::rethrow_exception(failure);
}

asio::awaitable<TunnelNetworkConfig> CSTPTunnel::connectSteps() {
    auto conn = co_await openTLSConnection();
    {
        std::lock_guard guard(lock_);
        opening_.reset();
        if (disconnected_) {
            conn->cancel();
            throw AnyConnectError::tunnelConnectFailed("disconnected");
        }
        connection_ = conn;
        connectionKept_ = conn;
        sendConnection_.store(conn.get(), std::memory_order_release);
    }
    watchPath(conn);

    Bytes masterSecret(masterSecretLength);
    if (RAND_bytes(masterSecret.data(), static_cast<int>(masterSecret.size())) != 1)
        throw AnyConnectError::tunnelConnectFailed("The system's random generator failed");
    auto request = bytes::fromString(buildConnectRequest(endpoint_.host, cookie_, bytes::toHex(masterSecret)));
    auto sending = send(std::move(request));
    co_await std::move(sending);

    auto head = co_await readHTTPHeaders();
    auto config = parseConnectResponse(head);
    prepareDTLS(head, masterSecret, config);
    // A gateway may end a session it has not heard from within a few of the intervals it announces.
    const auto& timing = options_.timing;
    const auto announced = parseCSTPIntervals(head);
    probeInterval_ = std::chrono::duration<double>(announcedProbeInterval(
        announced.keepalive, announced.dpd, timing.dpdInterval.count(), timing.shortestAnnouncedInterval.count(),
        timing.longestAnnouncedInterval.count()));

    {
        std::lock_guard guard(lock_);
        // A disconnect() during the exchange wins: nothing is started for a tunnel already stopped.
        if (disconnected_) throw AnyConnectError::tunnelConnectFailed("disconnected");
        running_ = true;
    }
    startDPDTimer();
    startTLSReader();
    startDTLSBringUp();
    co_return config;
}

asio::awaitable<void> CSTPTunnel::send(Bytes data) {
    auto conn = connection();
    if (!conn) throw AnyConnectError::tunnelConnectFailed("Not connected");
    auto op = sendData(std::move(conn), std::move(data));
    co_await std::move(op);
}

asio::awaitable<Bytes> CSTPTunnel::receiveExact(size_t n) {
    auto conn = connection();
    if (!conn) throw AnyConnectError::tunnelConnectFailed("Not connected");
    auto op = tirko::receiveExact(std::move(conn), n, connectionClosed());
    co_return co_await std::move(op);
}

asio::awaitable<std::string> CSTPTunnel::readHTTPHeaders() {
    // One byte at a time, so nothing after the blank line is taken from the frames that follow.
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
        auto byte = co_await receiveExact(1);
        head.push_back(static_cast<char>(byte[0]));
        if (head.size() > maxReplyHead) throw AnyConnectError::protocolError("HTTP response too large");
    }
    if (!text::isValidUTF8(head)) co_return std::string();
    co_return head;
}

asio::awaitable<void> CSTPTunnel::writePacket(Bytes packet) {
    if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(recordedFailure());
    // A packet is not held until the socket took it while little is waiting: a frame lost with a
    // connection that fails is a lost packet, and the failure reaches the reader. Writers wait
    // only behind a full backlog, or learn why the packet can't go.
    if (tryWritePacket(packet)) co_return;
    auto frame = buildCSTPFrame(CSTPPacketType::data, packet);
    if (!frame)
        throw AnyConnectError::protocolError("Packet of " + std::to_string(packet.size()) +
                                             " bytes is too large for a CSTP frame");
    auto conn = connection();
    if (!conn) co_return;  // disconnected: the frame is dropped
    // The tunnel is held only across this wait. Straight to the channel: one coroutine frame less
    // than going through sendFrame.
    auto self = shared_from_this();
    auto sending = conn->send(std::move(*frame));
    co_await std::move(sending);
}

bool CSTPTunnel::tryWritePacket(Bytes& packet) {
    if (failed_.load(std::memory_order_acquire)) return false;
    if (sendOverDTLS(packet)) {
        packet.clear();
        return true;
    }
    // Kept alive by connectionKept_ (see there): no lock and no reference count per packet.
    TLSChannel* conn = sendConnection_.load(std::memory_order_acquire);
    if (!conn) return false;
    // Header and packet are copied together into a buffer the channel reuses: no frame of its own.
    const auto header = cstpFrameHeader(CSTPPacketType::data, packet.size());
    if (!header || !conn->sendWithoutWaiting(*header, packet, unsentLimit)) return false;
    packet.clear();
    return true;
}

void CSTPTunnel::prepareDTLS(std::string_view head, const Bytes& masterSecret, TunnelNetworkConfig& config) {
    {
        std::lock_guard guard(dtlsLock_);
        pendingDTLSParams_.reset();
    }
    if (!dtlsAllowed_) return;
    auto offer = parseDTLSHeaders(head);
    if (!offer) return;
    config.mtu = std::min(config.mtu, offer->mtu);
    // Within the bounds, like the TLS channel's; the channel probes as often as the shorter asks.
    const auto& timing = options_.timing;
    auto bounded = [&](double seconds) {
        return boundedInterval(seconds, timing.shortestAnnouncedInterval.count(),
                               timing.longestAnnouncedInterval.count());
    };
    DTLSParams params{.host = endpoint_.host,
                      .port = offer->port,
                      .sessionID = offer->sessionID,
                      .masterSecret = masterSecret,
                      .cipher = offer->cipher,
                      .mtu = offer->mtu,
                      .keepalive = bounded(offer->keepalive),
                      .dpd = bounded(offer->dpd)};
    std::lock_guard guard(dtlsLock_);
    pendingDTLSParams_ = std::move(params);
}

void CSTPTunnel::startDTLSBringUp() {
    std::optional<DTLSParams> params;
    {
        std::lock_guard guard(dtlsLock_);
        params = pendingDTLSParams_;
    }
    if (!dtlsAllowed_ || !params) return;
    // UDP goes to the node the TLS connection reached, not to whatever the name resolves to now.
    std::optional<asio::ip::address> address;
    if (auto conn = connection())
        if (auto remote = conn->remoteEndpoint()) address = remote->address();
    adoptTask(&CSTPTunnel::dtlsBringUpTask_,
              runtime::Task::spawn(executor_, dtlsBringUp(weak_from_this(), std::move(*params), address)));
}

asio::awaitable<void> CSTPTunnel::dtlsBringUp(std::weak_ptr<CSTPTunnel> tunnel, DTLSParams params,
                                              std::optional<asio::ip::address> address) {
    // A start that failed (lost datagrams, a gateway that did not finish its side) is tried again
    // later in the session, after a pause that grows to its bound; so is a channel that died (a
    // path dark for a while, a suspended laptop), each try with a new channel. Traffic stays on TLS
    // meanwhile.
    AnyConnectTiming timing;
    std::shared_ptr<TimerSource> timers;
    std::optional<asio::strand<Executor>> serial;
    {
        auto self = tunnel.lock();
        if (!self) co_return;
        timing = self->options_.timing;
        timers = self->timers_;
        serial = self->timerStrand_;
    }
    const auto proven = provenLife(params, timing);
    std::chrono::duration<double> pause{0};
    int youngDeaths = 0;  // in a row
    for (;;) {
        if (pause.count() > 0) {
            auto pausing = pauseOn(timers, *serial, pause);
            co_await std::move(pausing);
        }
        if (co_await runtime::isCancelled()) co_return;
        std::shared_ptr<DTLSConnection> channel;
        std::shared_ptr<InboundQueue> inbound;
        {
            auto self = tunnel.lock();
            if (!self || !self->running_) co_return;
            channel = DTLSConnection::make(self->executor_, params, address, timing, self->options_.timers);
            inbound = self->inbound_;
        }
        // One young death may be an outage; several in a row are a path that cuts flows a while after
        // their handshake, where each new channel would take packets into the void again.
        if (youngDeaths >= timing.dtlsYoungDeathsBeforeTrial) {
            channel->holdPacketsFor(proven);
            log::tunnel("CSTP")->info(
                "DTLS: {} channels in a row died young; this one carries packets once the gateway has answered it for {:.0f} s",
                youngDeaths, proven.count());
        }
        // Told once the channel has died by itself; a stop of the tunnel cancels the wait instead.
        auto died = std::make_shared<runtime::AsyncQueue<bool>>(
            std::make_exception_ptr(DTLSError::handshakeFailed("closed")));
        DTLSConnection::PacketSink onData = [inbound](std::vector<Bytes>& packets) { inbound->pushAll(packets); };
        std::function<void()> onDead = [tunnel, which = channel.get(), died] {
            if (auto self = tunnel.lock()) {
                std::lock_guard guard(self->dtlsLock_);
                if (self->dtls_.get() == which) {
                    self->dtls_.reset();
                    self->dtlsSend_.store(nullptr, std::memory_order_release);
                }
            }
            died->push(true);
        };
        bool up = true;
        try {
            auto starting = channel->start(std::move(onData), std::move(onDead));
            co_await std::move(starting);
        } catch (const std::exception& e) {
            up = false;
            log::tunnel("CSTP")->info("DTLS start failed: {}; staying on TLS", describe(e));
        }
        const bool cancelled = co_await runtime::isCancelled();
        bool inUse = false;
        if (up && !cancelled) {
            auto self = tunnel.lock();
            if (self && self->running_) {
                std::lock_guard guard(self->dtlsLock_);
                if (!self->dtlsStopped_) {
                    self->dtls_ = channel;
                    self->dtlsKept_.push_back(channel);
                    self->dtlsSend_.store(channel.get(), std::memory_order_release);
                    inUse = true;
                }
            }
        }
        if (inUse) {
            try {
                auto dying = died->pop();
                co_await std::move(dying);
            } catch (...) {
                co_return;  // the tunnel stopped; it ends the channel itself
            }
            // A channel whose probes the gateway stopped answering soon after it came up counts as
            // a failed start: a path that lets the handshake through and then drops the flow would
            // otherwise take the user's packets into the void for a dead-peer limit every few
            // seconds. Only one that worked for a while (lost in a hand-over, a suspend) comes back
            // after the shortest pause.
            const auto answered = channel->answeredFor();
            pause = answered >= proven ? timing.dtlsRetryPause : longerPause(pause, timing);
            youngDeaths = answered >= proven ? 0 : youngDeaths + 1;
            log::tunnel("CSTP")->info("DTLS: the gateway answered the channel for {:.0f} s; a new channel in {:g} s",
                                      answered.count(), pause.count());
            continue;
        }
        channel->silence();
        channel->close();
        if (up || cancelled) co_return;
        pause = longerPause(pause, timing);
    }
}

bool CSTPTunnel::sendOverDTLS(const Bytes& packet) {
    // Kept alive by dtlsKept_ (see there): no lock and no reference count per packet.
    DTLSConnection* channel = dtlsSend_.load(std::memory_order_acquire);
    if (!channel || !channel->alive() || static_cast<int64_t>(packet.size()) > channel->mtu) return false;
    return channel->send(packet);
}

bool CSTPTunnel::dtlsAlive() const {
    std::shared_ptr<DTLSConnection> channel;
    {
        std::lock_guard guard(dtlsLock_);
        channel = dtls_;
    }
    return channel && channel->alive();
}

asio::awaitable<size_t> CSTPTunnel::retiredDTLSBytes() const {
    std::vector<std::shared_ptr<DTLSConnection>> retired;
    {
        std::lock_guard guard(dtlsLock_);
        for (const auto& channel : dtlsKept_)
            if (channel != dtls_) retired.push_back(channel);
    }
    size_t bytes = 0;
    for (const auto& channel : retired) {
        auto counting = channel->heldBytes();
        bytes += co_await std::move(counting);
    }
    co_return bytes;
}

std::shared_ptr<DTLSConnection> CSTPTunnel::takeDTLS() {
    runtime::Task bringUp;
    {
        std::lock_guard guard(lock_);
        bringUp = std::exchange(dtlsBringUpTask_, {});
    }
    bringUp.cancel();
    std::shared_ptr<DTLSConnection> channel;
    {
        std::lock_guard guard(dtlsLock_);
        dtlsStopped_ = true;
        channel = std::move(dtls_);
        dtls_.reset();
        dtlsSend_.store(nullptr, std::memory_order_release);
    }
    return channel;
}

void CSTPTunnel::stopDTLS() {
    auto channel = takeDTLS();
    if (!channel) return;
    channel->silence();
    channel->close();
}

// A task may start running inside spawn, so it is spawned outside the lock and handed over after;
// a disconnect() in between finds no handle, and the task is cancelled here instead.
void CSTPTunnel::adoptTask(runtime::Task CSTPTunnel::*slot, runtime::Task task) {
    runtime::Task earlier;
    bool stopped = false;
    {
        std::lock_guard guard(lock_);
        stopped = disconnected_;
        if (!stopped) earlier = std::exchange(this->*slot, task);
    }
    earlier.cancel();
    if (stopped) task.cancel();
}

void CSTPTunnel::startDPDTimer() {
    adoptTask(&CSTPTunnel::keepaliveTimer_,
              runtime::Task::spawn(executor_, dpdLoop(weak_from_this(), probeInterval_)));
}

asio::awaitable<void> CSTPTunnel::dpdLoop(std::weak_ptr<CSTPTunnel> tunnel, std::chrono::duration<double> interval) {
    // By hand, not spawnWeakLoop: the owner is locked between waits, never across one (runtime.hpp, rule 3).
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += step;
        timer.expires_at(next);
        asio::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || co_await runtime::isCancelled()) co_return;
        std::shared_ptr<TLSChannel> conn;
        {
            auto self = tunnel.lock();
            if (!self || !self->running_) co_return;
            conn = self->connection();
        }
        if (!conn) continue;
        auto frame = buildCSTPFrame(CSTPPacketType::dpdRequest, {});
        runtime::Task::spawn(ex, sendFrameIgnoringFailure(std::move(conn), std::move(*frame)));
    }
}

// Turns the channel's bytes into frames as they arrive: data packets go to the inbound queue, DPD
// requests are answered, and the gateway's disconnect, a compressed packet or bad framing fails the
// tunnel. Holds the tunnel weakly; after disconnect() whatever arrives is dropped.
struct CSTPTunnel::FrameReader {
    std::weak_ptr<CSTPTunnel> tunnel;
    std::weak_ptr<TLSChannel> conn;
    std::shared_ptr<InboundQueue> inbound;
    Executor executor;
    Bytes partial;  // the start of a frame whose rest has not come yet
    std::vector<Bytes> packets;  // the packets of one arrival, handed over together
    bool stopped = false;

    void onData(std::span<const uint8_t> bytes) {
        if (stopped) return;
        auto self = tunnel.lock();
        if (!self || !self->running_) return;
        if (partial.empty()) {
            const size_t used = handleFrames(*self, bytes);
            if (!stopped) partial.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
        } else {
            partial.insert(partial.end(), bytes.begin(), bytes.end());
            const size_t used = handleFrames(*self, partial);
            if (!stopped) partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(used));
        }
    }

    void onEnd(std::exception_ptr error) {
        if (stopped) return;
        stopped = true;
        auto self = tunnel.lock();
        if (!self || !self->running_) return;
        if (!error) {
            error = connectionClosed();
        } else {
            // Only the path monitor cancels the connection of a running tunnel.
            try {
                std::rethrow_exception(error);
            } catch (const std::system_error& e) {
                if (e.code() == asio::error::operation_aborted)
                    error = std::make_exception_ptr(AnyConnectError::tunnelConnectFailed("Connection cancelled"));
            } catch (...) {
            }
        }
        self->fail(std::move(error));
    }

    void stop(CSTPTunnel& self, std::exception_ptr error) {
        stopped = true;
        inbound->pushAll(packets);
        self.fail(std::move(error));
    }

    // Handles every whole frame at the start of `bytes`; the bytes used. Data packets reach the
    // queue in one hand-over, before whatever failure a later frame records.
    size_t handleFrames(CSTPTunnel& self, std::span<const uint8_t> bytes) {
        size_t at = 0;
        while (!stopped && bytes.size() - at >= cstpHeaderLength) {
            const std::span<const uint8_t, cstpHeaderLength> header(bytes.data() + at, cstpHeaderLength);
            auto parsed = parseCSTPHeader(header);
            if (!parsed) {
                stop(self, std::make_exception_ptr(AnyConnectError::protocolError("Bad CSTP magic: " + cstpMagicList(header))));
                break;
            }
            if (bytes.size() - at - cstpHeaderLength < parsed->length) break;  // the rest comes later
            const auto payload = bytes.subspan(at + cstpHeaderLength, parsed->length);
            at += cstpHeaderLength + parsed->length;
            auto type = cstpPacketTypeFromByte(parsed->type);
            if (!type) continue;  // unknown types are skipped with their payload
            switch (*type) {
                case CSTPPacketType::data:
                    packets.emplace_back(payload.begin(), payload.end());
                    break;
                case CSTPPacketType::dpdRequest:
                    // Answered from its own task so a slow send never holds up reading.
                    if (auto channel = conn.lock()) {
                        auto answer = buildCSTPFrame(CSTPPacketType::dpdResponse, {});
                        runtime::Task::spawn(executor, sendFrameIgnoringFailure(std::move(channel), std::move(*answer)));
                    }
                    break;
                case CSTPPacketType::disconnect:
                case CSTPPacketType::terminate:
                    stop(self, std::make_exception_ptr(AnyConnectError::tunnelConnectFailed(
                                   "Server disconnected (type " + std::to_string(parsed->type) + ")")));
                    break;
                case CSTPPacketType::compressed:
                    stop(self, std::make_exception_ptr(AnyConnectError::protocolError(
                                   "Server sent a compressed packet, which tirko did not advertise support for. "
                                   "Turn off compression on the gateway.")));
                    break;
                case CSTPPacketType::dpdResponse:
                case CSTPPacketType::keepalive:
                    break;
            }
        }
        inbound->pushAll(packets);
        return at;
    }
};

void CSTPTunnel::startTLSReader() {
    auto conn = connection();
    if (!conn) return;
    auto reader = std::make_shared<FrameReader>();
    reader->tunnel = weak_from_this();
    reader->conn = conn;
    reader->inbound = inbound_;
    reader->executor = executor_;
    conn->startReading([reader](std::span<const uint8_t> bytes) { reader->onData(bytes); },
                       [reader](std::exception_ptr error) { reader->onEnd(std::move(error)); });
}

void CSTPTunnel::fail(std::exception_ptr error) {
    {
        std::lock_guard guard(lock_);
        if (!failure_) failure_ = error;
    }
    failed_.store(true, std::memory_order_release);
    inbound_->fail(std::move(error));
    // A session the gateway ended takes no more traffic on any channel.
    stopDTLS();
}

void CSTPTunnel::watchPath(const std::shared_ptr<TLSChannel>& conn) {
    auto monitor = watchChannelPath(executor_, conn, "CSTP");
    if (!monitor) return;
    std::lock_guard guard(lock_);
    if (disconnected_) {
        monitor->stop();
        return;
    }
    pathMonitor_ = std::move(monitor);
}

void CSTPTunnel::disconnect() noexcept {
    runtime::Task keepalive;
    std::shared_ptr<TLSChannel> conn, opening;
    std::shared_ptr<PathMonitor> pathMonitor;
    {
        // Under the lock, so a connect finishing at the same moment can't set running_ again after it.
        std::lock_guard guard(lock_);
        disconnected_ = true;
        running_ = false;
        keepalive = std::exchange(keepaliveTimer_, {});
        conn = std::exchange(connection_, nullptr);
        sendConnection_.store(nullptr, std::memory_order_release);
        opening = std::exchange(opening_, nullptr);
        pathMonitor = std::exchange(pathMonitor_, nullptr);
    }
    if (pathMonitor) pathMonitor->stop();
    keepalive.cancel();
    // The reader drops what still arrives (running_ is off) and stops with the connection. The
    // DTLS channel takes nothing more, but what it took still leaves.
    auto channel = takeDTLS();
    inbound_->fail(AnyConnectError::tunnelConnectFailed("disconnected"));
    if (opening) opening->cancel();
    if (!conn && !channel) return;
    runtime::Task::spawn(executor_, closeChannels(std::move(channel), std::move(conn), options_.timing.disconnectSendLimit));
}

}  // namespace tirko
