#include "anyconnect/dtls_connection.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "anyconnect/dtls_handshake.hpp"
#include "support/error.hpp"
#include "support/log.hpp"

namespace tirko {

namespace {

constexpr int attemptsPerClientHello = 4;
constexpr size_t maxDatagram = 65535;

// DTLS packet types inside the channel's records.
constexpr uint8_t typeData = 0x00;
constexpr uint8_t typeDPDRequest = 0x03;
constexpr uint8_t typeDPDResponse = 0x04;
constexpr uint8_t typeDisconnect = 0x05;
constexpr uint8_t typeCompressed = 0x08;

std::shared_ptr<spdlog::logger> logger() { return log::tunnel("DTLS"); }

// A whole, unfragmented handshake message of type `type` in an epoch-0 handshake record.
bool carriesHandshake(const DTLSRecord& record, uint8_t type) {
    if (record.type != dtls::handshake || record.epoch != 0) return false;
    const auto& f = record.fragment;
    if (f.size() < DTLSHandshake::headerLength) return false;
    const size_t length = (size_t{f[9]} << 16) | (size_t{f[10]} << 8) | f[11];
    return f.size() >= DTLSHandshake::headerLength + length && f[0] == type;
}

const DTLSRecord* firstHandshake(const std::vector<DTLSRecord>& records, uint8_t type) {
    for (const auto& record : records)
        if (carriesHandshake(record, type)) return &record;
    return nullptr;
}

bool anyEpoch1(const std::vector<DTLSRecord>& records) {
    return std::any_of(records.begin(), records.end(), [](const DTLSRecord& r) { return r.epoch == 1; });
}

void append(std::vector<DTLSRecord>& to, std::vector<DTLSRecord> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

bool isTimeout(const DTLSError& e) { return e.code() == DTLSError::Code::timeout; }

}  // namespace

struct DTLSConnection::UDPFlow {
    explicit UDPFlow(const Strand& strand) : socket(strand) {}
    // Opened and connected before it is published; after that used only on the strand.
    asio::ip::udp::socket socket;
    // Whether runs of equal datagrams may go out as one message the kernel cuts up again (UDP
    // segmentation offload); off for good after the first refusal. Strand only once published.
    bool segmentation = false;

    // Sends the datagrams laid out back to back in `bytes`, with the given lengths, in order, as
    // many per system call as the kernel takes. UDP may lose any of them; one the socket refuses is
    // dropped like a lost one, and so is the rest when the socket's buffer is full.
    void sendAll(const Bytes& bytes, const std::vector<size_t>& lengths);
};

void DTLSConnection::UDPFlow::sendAll(const Bytes& bytes, const std::vector<size_t>& lengths) {
    constexpr size_t perCall = 64;
    // A run is cut into at most this many datagrams, and its bytes must fit one UDP message over
    // IPv6 as over IPv4.
    constexpr size_t maxSegments = 64;
    constexpr size_t maxRunBytes = 65535 - 8 - 40;
    struct Message {
        size_t datagrams = 0;
        size_t bytes = 0;
        uint16_t segment = 0;  // the length to cut at; 0 for a single datagram
        alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> control{};
    };
    std::array<Message, perCall> messages;
    std::array<mmsghdr, perCall> headers{};
    std::array<iovec, perCall> pieces{};
    // After a run was refused, the rest of this batch goes datagram by datagram.
    bool runs = segmentation;
    size_t at = 0, offset = 0;
    while (at < lengths.size() && socket.is_open()) {
        size_t count = 0;
        for (size_t next = at, o = offset; count < perCall && next < lengths.size(); ++count) {
            Message& m = messages[count];
            m = Message{};
            const size_t length = lengths[next];
            m.datagrams = 1;
            m.bytes = length;
            // Equal datagrams, and at most one shorter one to end the run, as the kernel requires.
            while (runs && length > 0 && next + m.datagrams < lengths.size() && m.datagrams < maxSegments) {
                const size_t more = lengths[next + m.datagrams];
                if (more > length || more == 0 || m.bytes + more > maxRunBytes) break;
                m.bytes += more;
                ++m.datagrams;
                if (more < length) break;
            }
            headers[count] = {};
            pieces[count] = {const_cast<uint8_t*>(bytes.data()) + o, m.bytes};
            headers[count].msg_hdr.msg_iov = &pieces[count];
            headers[count].msg_hdr.msg_iovlen = 1;
            if (m.datagrams > 1) {
                m.segment = static_cast<uint16_t>(length);
                headers[count].msg_hdr.msg_control = m.control.data();
                headers[count].msg_hdr.msg_controllen = m.control.size();
                cmsghdr* c = CMSG_FIRSTHDR(&headers[count].msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                std::memcpy(CMSG_DATA(c), &m.segment, sizeof m.segment);
            }
            next += m.datagrams;
            o += m.bytes;
        }
        const int sent = ::sendmmsg(socket.native_handle(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // full: the rest is lost
        if (sent < 0 && messages[0].datagrams > 1) {
            // The kernel, the route or the device will not cut runs (or an earlier error surfaced
            // here): the same datagrams go again one by one.
            runs = false;
            if (errno == EINVAL || errno == EIO || errno == EMSGSIZE || errno == EOPNOTSUPP || errno == ENOPROTOOPT)
                segmentation = false;
            continue;
        }
        // A refused datagram (say, an unreachable port reported late) is skipped.
        const size_t done = sent > 0 ? static_cast<size_t>(sent) : 1;
        for (size_t i = 0; i < done; ++i) {
            at += messages[i].datagrams;
            offset += messages[i].bytes;
        }
    }
}

std::shared_ptr<DTLSConnection> DTLSConnection::make(const Executor& ex, DTLSParams params,
                                                     std::optional<asio::ip::address> address,
                                                     AnyConnectTiming timing, std::shared_ptr<TimerSource> timers) {
    return std::shared_ptr<DTLSConnection>(
        new DTLSConnection(ex, std::move(params), address, timing, std::move(timers)));
}

DTLSConnection::DTLSConnection(const Executor& ex, DTLSParams p, std::optional<asio::ip::address> address,
                               AnyConnectTiming timing, std::shared_ptr<TimerSource> timers)
    : mtu(p.mtu),
      params(std::move(p)),
      queue_(asio::make_strand(ex)),
      address_(address),
      timing_(timing),
      recv_(std::make_shared<DatagramQueue>()),
      timers_(timers ? std::move(timers) : std::make_shared<AsioTimerSource>(queue_)) {}

DTLSConnection::~DTLSConnection() = default;

double DTLSConnection::probeInterval(double keepalive, double dpd, double minInterval) {
    double base = 0;
    for (double value : {keepalive, dpd})
        if (value > 0 && (base == 0 || value < base)) base = value;
    return std::max(minInterval, base);
}

double DTLSConnection::silenceLimit(double dpd, double interval) { return 2 * std::max(dpd, interval); }

// ---- start and the UDP flow

asio::awaitable<void> DTLSConnection::start(PacketSink onData, std::function<void()> onDead) {
    {
        std::lock_guard guard(stateLock_);
        onData_ = std::move(onData);
        onDead_ = std::move(onDead);
    }
    installFlow(co_await openUDP());
    startReceivePump();
    co_await handshake();
    {
        std::lock_guard guard(stateLock_);
        if (deadFired_) throw DTLSError::handshakeFailed("closed");
        up_ = true;
    }
    // Whatever came in between the handshake's last read and now is handled there too.
    asio::post(queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->handleDirectly();
    });
    // A gateway that lost our Finished has no session for our records: packets sent now would be
    // lost until the dead-peer timer gave up on the channel.
    co_await confirmKeys();
    {
        std::lock_guard guard(stateLock_);
        if (deadFired_) throw DTLSError::handshakeFailed("closed");
        alive_ = true;
        upAt_ = timers_->now().count();
        lastAnswer_ = upAt_.load();
        askedAt_ = std::numeric_limits<int64_t>::min();  // the start's requests were answered
    }
    startDPDTimer();
    logger()->info("DTLS data channel up (cipher {}, mtu {})", params.cipher.name(), mtu);
}

asio::awaitable<std::shared_ptr<DTLSConnection::UDPFlow>> DTLSConnection::openUDP() {
    if (params.port < 0 || params.port > 65535)
        throw DTLSError::handshakeFailed("UDP port " + std::to_string(params.port) + " out of range");
    const auto port = static_cast<uint16_t>(params.port);
    asio::ip::udp::endpoint endpoint;
    if (address_) {
        endpoint = asio::ip::udp::endpoint(*address_, port);
    } else {
        asio::ip::udp::resolver resolver(queue_);
        auto results = co_await resolver.async_resolve(params.host, std::to_string(port),
                                                       asio::ip::resolver_base::numeric_service, asio::use_awaitable);
        if (results.empty()) throw DTLSError::handshakeFailed("UDP endpoint not found");
        endpoint = results.begin()->endpoint();
    }
    auto flow = std::make_shared<UDPFlow>(queue_);
    flow->socket.open(endpoint.protocol());
    std::error_code ignored;
    flow->socket.set_option(asio::socket_base::receive_buffer_size(socketBufferRequest), ignored);
    flow->socket.set_option(asio::socket_base::send_buffer_size(socketBufferRequest), ignored);
    asio::socket_base::receive_buffer_size receiveBuffer;
    asio::socket_base::send_buffer_size sendBuffer;
    flow->socket.get_option(receiveBuffer, ignored);
    flow->socket.get_option(sendBuffer, ignored);
    logger()->debug("DTLS socket buffers: receive {} bytes, send {} bytes", receiveBuffer.value(), sendBuffer.value());
    flow->socket.connect(endpoint);
    // Kernels that know UDP segmentation answer this query; older ones refuse it.
    int segment = 0;
    socklen_t size = sizeof segment;
    flow->segmentation = ::getsockopt(flow->socket.native_handle(), SOL_UDP, UDP_SEGMENT, &segment, &size) == 0;
    co_return flow;
}

void DTLSConnection::sendDatagram(std::span<const uint8_t> datagram) {
    bool first = false;
    {
        std::lock_guard guard(outLock_);
        first = outLengths_.empty();
        outBytes_.insert(outBytes_.end(), datagram.begin(), datagram.end());
        outLengths_.push_back(datagram.size());
    }
    // One hand-over to the strand for all datagrams queued until it runs.
    if (first)
        asio::post(queue_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->flushOutgoing();
        });
}

void DTLSConnection::flushOutgoing() {
    {
        std::lock_guard guard(outLock_);
        sendingBytes_.swap(outBytes_);
        sendingLengths_.swap(outLengths_);
    }
    std::shared_ptr<UDPFlow> flow;
    bool closed = false;
    {
        std::lock_guard guard(refsLock_);
        flow = conn_;
        closed = closed_;
    }
    // What was queued for a flow that is closed or not open yet is dropped like lost datagrams.
    if (flow) flow->sendAll(sendingBytes_, sendingLengths_);
    sendingBytes_.clear();
    sendingLengths_.clear();
    // A writer that saw the channel alive just before it died queued this: a closed channel keeps
    // no batch storage.
    if (closed) {
        releaseSendBuffers();
        return;
    }
    // A rare burst far above the usual does not keep its memory.
    constexpr size_t keptBytes = 1 << 20;
    if (sendingBytes_.capacity() > keptBytes) Bytes().swap(sendingBytes_);
}

std::shared_ptr<DTLSRecordLayer> DTLSConnection::currentRecordLayer() const {
    std::lock_guard guard(refsLock_);
    return recordLayer_;
}

// ---- the handshake

asio::awaitable<void> DTLSConnection::handshake() {
    const DTLSCipherSuite suites[] = {params.cipher};
    auto window = timing_.dtlsReplyWindow;
    for (int attempt = 0;; ++attempt) {
        // A gateway that lost a datagram of its flight may never send it again, not even for our
        // ClientHello repeated (the real gateway of the test bed sends nothing more): each try after
        // the first starts afresh from a new port, which the gateway takes as a new start.
        if (attempt > 0) co_await replaceFlow();
        const Bytes clientRandom = makeClientRandom();
        Bytes hello = DTLSHandshake::build(DTLSHandshake::clientHello, 0,
                                           DTLSMessages::clientHelloBody(clientRandom, params.sessionID, {}, suites));
        sendDatagram(DTLSRecord::buildEpoch0(dtls::handshake, 0, hello));
        bool cookieSent = false;
        // The gateway's flight comes in several datagrams in any order; what is not part of it (a
        // stray datagram, a repeat) is only skipped, and the wait ends with the window.
        std::vector<DTLSRecord> flight;
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(window);
        for (;;) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) break;
            Bytes datagram;
            try {
                datagram = co_await recv_->pop(left, queue_);
            } catch (const DTLSError& e) {
                if (!isTimeout(e)) throw;
                break;
            }
            auto records = DTLSRecord::parseDatagram(datagram);
            if (!cookieSent) {
                if (const auto* verify = firstHandshake(records, DTLSHandshake::helloVerifyRequest)) {
                    std::optional<Bytes> cookie;
                    if (auto message = DTLSHandshake::parse(verify->fragment))
                        cookie = DTLSMessages::helloVerifyCookie(message->first.body);
                    if (cookie) {
                        if (cookie->empty()) throw DTLSError::timeout();
                        hello = DTLSHandshake::build(
                            DTLSHandshake::clientHello, 1,
                            DTLSMessages::clientHelloBody(clientRandom, params.sessionID, *cookie, suites));
                        sendDatagram(DTLSRecord::buildEpoch0(dtls::handshake, 1, hello));
                        cookieSent = true;
                        flight.clear();
                        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(window);
                        continue;
                    }
                }
            }
            append(flight, std::move(records));
            if (firstHandshake(flight, DTLSHandshake::serverHello) && anyEpoch1(flight)) break;
        }
        // A flight without its Finished goes on too: the gateway may never repeat a Finished that
        // was lost, but it waits for ours.
        if (firstHandshake(flight, DTLSHandshake::serverHello)) {
            processServerFlight(flight, hello, clientRandom, cookieSent ? 2 : 1);
            co_return;
        }
        if (attempt + 1 >= attemptsPerClientHello) throw DTLSError::timeout();
        logger()->debug("DTLS handshake: no whole answer within {:.1f} s, starting again from a new port",
                        window.count());
        window *= 2;
    }
}

std::pair<std::shared_ptr<DTLSConnection::UDPFlow>, runtime::Task> DTLSConnection::installFlow(
    std::shared_ptr<UDPFlow> flow) {
    {
        std::lock_guard guard(refsLock_);
        if (!closed_) return {std::exchange(conn_, flow), std::exchange(pumpTask_, {})};
    }
    closeOnStrand(std::move(flow));
    throw DTLSError::handshakeFailed("closed");
}

void DTLSConnection::closeOnStrand(std::shared_ptr<UDPFlow> flow) {
    asio::dispatch(queue_, [flow = std::move(flow)] {
        std::error_code ignored;
        flow->socket.close(ignored);
    });
}

asio::awaitable<void> DTLSConnection::replaceFlow() {
    auto [old, pump] = installFlow(co_await openUDP());
    pump.cancel();
    // On the strand, ahead of the new ClientHello: what the old port brought is dropped, and its
    // pump, which checks that its flow is still the channel's, stops.
    asio::dispatch(queue_, [self = shared_from_this(), old = std::move(old)] {
        std::error_code ignored;
        old->socket.close(ignored);
        self->recv_->takeBuffered();
        self->startReceivePump();
    });
}

void DTLSConnection::processServerFlight(const std::vector<DTLSRecord>& records, const Bytes& transcriptStart,
                                         const Bytes& clientRandom, uint16_t nextSeq) {
    const auto cipher = params.cipher;
    std::optional<DTLSHandshake::Message> serverHello;
    std::optional<DTLSMessages::ServerHello> hello;
    if (const auto* record = firstHandshake(records, DTLSHandshake::serverHello)) {
        if (auto parsed = DTLSHandshake::parse(record->fragment)) {
            serverHello = std::move(parsed->first);
            hello = DTLSMessages::parseServerHello(serverHello->body);
        }
    }
    if (!hello) throw DTLSError::handshakeFailed("no ServerHello");
    if (hello->cipherSuite != cipher.rawValue())
        throw DTLSError::handshakeFailed(
            fmt::format("server selected 0x{:x}, expected {}", hello->cipherSuite, cipher.name()));

    auto layer = std::make_shared<DTLSRecordLayer>(
        cipher, deriveDTLSKeys(params.masterSecret, clientRandom, hello->serverRandom, cipher));
    {
        std::lock_guard guard(refsLock_);
        recordLayer_ = layer;
    }

    Bytes transcript = transcriptStart;
    transcript.insert(transcript.end(), serverHello->raw.begin(), serverHello->raw.end());
    const Bytes expected =
        finishedVerifyData(params.masterSecret, "server finished", transcriptHash(transcript, cipher), cipher);

    auto encrypted = std::find_if(records.begin(), records.end(), [](const DTLSRecord& r) { return r.epoch == 1; });
    Bytes serverFinished;
    if (encrypted != records.end()) {
        const Bytes plaintext = layer->open(*encrypted);
        auto finished = DTLSHandshake::parse(plaintext);
        if (!finished || finished->first.type != DTLSHandshake::finished)
            throw DTLSError::handshakeFailed("epoch-1 record was not a Finished");
        if (expected != finished->first.body) throw DTLSError::finishedMismatch();
        serverFinished = std::move(finished->first.raw);
        std::lock_guard guard(refsLock_);
        serverFinishedSeq_ = encrypted->seq;
    } else {
        // The gateway's Finished is what the shared master secret makes it; the channel still counts
        // as up only once a record of the gateway's opens under the keys (confirmKeys()), which no
        // one without the secret can make.
        serverFinished = DTLSHandshake::build(DTLSHandshake::finished, serverHello->messageSeq + 1, expected);
    }

    transcript.insert(transcript.end(), serverFinished.begin(), serverFinished.end());
    const Bytes verifyData =
        finishedVerifyData(params.masterSecret, "client finished", transcriptHash(transcript, cipher), cipher);
    const uint8_t ccs[] = {0x01};
    Bytes datagram = DTLSRecord::buildEpoch0(dtls::changeCipherSpec, nextSeq, ccs);
    const Bytes sealed =
        layer->seal(dtls::handshake, DTLSHandshake::build(DTLSHandshake::finished, nextSeq, verifyData));
    datagram.insert(datagram.end(), sealed.begin(), sealed.end());
    {
        std::lock_guard guard(refsLock_);
        finalFlight_ = datagram;
    }
    sendDatagram(datagram);
}

asio::awaitable<void> DTLSConnection::confirmKeys() {
    auto self = shared_from_this();
    auto window = timing_.dtlsReplyWindow;
    for (int attempts = 0;; window *= 2) {
        auto waiting = answeredWithin(self, window);
        if (co_await std::move(waiting)) co_return;
        if (co_await runtime::isCancelled()) throw DTLSError::handshakeFailed("closed");
        Bytes again;
        {
            std::lock_guard guard(refsLock_);
            if (closed_) throw DTLSError::handshakeFailed("closed");
            again = finalFlight_;
        }
        if (++attempts >= attemptsPerClientHello)
            throw DTLSError::handshakeFailed("no answer from the gateway under the new keys");
        sendDatagram(again);
    }
}

asio::awaitable<bool> DTLSConnection::answeredWithin(std::shared_ptr<DTLSConnection> self,
                                                     std::chrono::duration<double> window) {
    std::function<void()> giveUp = [self] { self->wakeConfirmation(); };
    std::function<asio::awaitable<void>()> answered = [self] { return confirmation(self); };
    try {
        auto bounded = withTimeout(window, giveUp, answered);
        co_await std::move(bounded);
    } catch (const TimeoutError&) {
    }
    bool confirmed = false;
    {
        std::lock_guard guard(self->refsLock_);
        confirmed = self->confirmed_;
    }
    co_return confirmed;
}

asio::awaitable<void> DTLSConnection::confirmation(std::shared_ptr<DTLSConnection> self) {
    std::function<void()> onCancel = [self] { self->wakeConfirmation(); };
    auto wait = suspendOnce<void>(
        [&](std::shared_ptr<ResumeOnce<void>> once) {
            bool done = false;
            {
                std::lock_guard guard(self->refsLock_);
                done = self->confirmed_ || self->closed_;
                if (!done) self->confirmWaiter_ = once;
            }
            if (done || !self->queueControl(typeDPDRequest)) once->resume();
        },
        onCancel);
    co_await std::move(wait);
}

void DTLSConnection::noteConfirmed() {
    direct_.confirmed = true;
    {
        std::lock_guard guard(refsLock_);
        confirmed_ = true;
    }
    wakeConfirmation();
}

void DTLSConnection::wakeConfirmation() {
    std::shared_ptr<ResumeOnce<void>> waiter;
    {
        std::lock_guard guard(refsLock_);
        waiter = std::move(confirmWaiter_);
    }
    if (waiter) waiter->resume();
}

// ---- after the handshake

void DTLSConnection::startReceivePump() {
    // By hand, not spawnWeakLoop: the owner is locked between waits, never across one (runtime.hpp, rule 3).
    auto body = [](std::weak_ptr<DTLSConnection> weak, std::shared_ptr<DatagramQueue> recv) -> asio::awaitable<void> {
        Bytes buffer;  // handshake datagrams, until the channel is up
        for (;;) {
            if (co_await runtime::isCancelled()) co_return;
            std::shared_ptr<UDPFlow> flow;
            bool direct = false;
            {
                auto self = weak.lock();
                if (!self) co_return;
                {
                    std::lock_guard guard(self->refsLock_);
                    flow = self->conn_;
                }
                if (!flow) co_return;
                if (!self->direct_.on && self->up_) self->handleDirectly();
                direct = self->direct_.on;
                // Once up, whatever is waiting is taken in batches, and the pump waits only for the
                // socket to become readable: one system call per wake-up besides the wait.
                if (direct) {
                    if (auto failure = self->drainSocket(*flow)) {
                        self->markDead("receive error: " + describe(std::system_error(failure)));
                        co_return;
                    }
                }
            }
            std::error_code error;
            if (direct) {
                co_await flow->socket.async_wait(asio::socket_base::wait_read,
                                                 asio::redirect_error(asio::use_awaitable, error));
                if (error == asio::error::operation_aborted) co_return;
                if (error) {
                    if (auto self = weak.lock())
                        self->markDead("receive error: " + describe(std::system_error(error)));
                    co_return;
                }
                continue;
            }
            buffer.resize(maxDatagram);
            const size_t size = co_await flow->socket.async_receive(asio::buffer(buffer),
                                                                    asio::redirect_error(asio::use_awaitable, error));
            if (error == asio::error::operation_aborted) co_return;  // close() has closed the queue already
            auto self = weak.lock();
            if (!self) co_return;
            {
                // A handshake that started again from a new port has left this one behind.
                std::lock_guard guard(self->refsLock_);
                if (self->conn_ != flow) co_return;
            }
            if (!self->direct_.on && self->up_) self->handleDirectly();
            if (error) {
                if (self->direct_.on)
                    self->markDead("receive error: " + describe(std::system_error(error)));
                else
                    recv->close(std::system_error(error));
                co_return;
            }
            if (size == 0) continue;
            const std::span<uint8_t> datagram(buffer.data(), size);
            if (!self->direct_.on) {
                recv->push(Bytes(datagram.begin(), datagram.end()));
                continue;
            }
            self->handleDatagram(datagram);
            self->deliverCollected();
        }
    };
    auto task = runtime::Task::spawn(queue_, body(weak_from_this(), recv_));
    std::lock_guard guard(refsLock_);
    pumpTask_ = task;
    if (closed_) task.cancel();
}

size_t DTLSConnection::receiveSlot(int64_t mtu) {
    // Datagrams of this channel never exceed its MTU plus the record's own bytes; a longer one is
    // cut off and dropped like a lost one. The MTU is the gateway's word: no datagram is larger
    // than UDP allows, whatever it says.
    if (mtu > static_cast<int64_t>(maxDatagram) - 256) return maxDatagram;
    return static_cast<size_t>(std::max<int64_t>(mtu, 1500)) + 256;
}

void DTLSConnection::handleDirectly() {
    if (direct_.on || !up_) return;
    direct_.on = true;
    {
        std::lock_guard guard(refsLock_);
        direct_.layer = recordLayer_;
        if (serverFinishedSeq_) direct_.window.note(*serverFinishedSeq_);
    }
    {
        std::lock_guard guard(stateLock_);
        direct_.onData = onData_;
    }
    for (auto& datagram : recv_->takeBuffered()) handleDatagram(datagram);
    deliverCollected();
}

std::error_code DTLSConnection::drainSocket(UDPFlow& flow) {
    constexpr size_t perCall = 32;
    const size_t slot = receiveSlot(mtu);
    if (drain_.size() != perCall * slot) drain_.assign(perCall * slot, 0);
    std::array<mmsghdr, perCall> headers{};
    std::array<iovec, perCall> pieces{};
    for (int rounds = 0; rounds < 64 && flow.socket.is_open(); ++rounds) {
        for (size_t i = 0; i < perCall; ++i) {
            pieces[i] = {drain_.data() + i * slot, slot};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &pieces[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(flow.socket.native_handle(), headers.data(), perCall, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            return std::error_code(errno, std::system_category());
        }
        for (int i = 0; i < got && flow.socket.is_open(); ++i) {
            if (headers[static_cast<size_t>(i)].msg_hdr.msg_flags & MSG_TRUNC) continue;
            handleDatagram(std::span<uint8_t>(drain_.data() + static_cast<size_t>(i) * slot,
                                              headers[static_cast<size_t>(i)].msg_len));
        }
        deliverCollected();
        // Fewer than asked for: the socket had no more.
        if (static_cast<size_t>(got) < perCall) return {};
    }
    return {};
}

void DTLSConnection::handleDatagram(std::span<uint8_t> datagram) {
    DTLSRecordWalker records(datagram);
    while (const auto record = records.next()) {
        if (record->epoch() != 1 || !direct_.layer) continue;
        // A record that came before, or is too old to tell, counts for nothing: no packet twice, no
        // answer or sign of life replayed.
        const uint64_t seq = record->seq();
        if (!direct_.window.isNew(seq)) continue;
        if (record->type() != dtls::applicationData) {  // rare: a repeated Finished, an alert
            handleRecord(*record, *direct_.layer);
            continue;
        }
        // Decrypted in the receive buffer, then copied once into the buffer it is handed over in.
        const auto fragment =
            datagram.subspan(static_cast<size_t>(record->fragment.data() - datagram.data()), record->fragment.size());
        uint8_t lead = 0;
        Bytes packet;
        size_t length = 0;
        try {
            length = direct_.layer->openInPlace(record->header, fragment, lead, packet);
        } catch (...) {
            continue;
        }
        direct_.window.note(seq);
        if (!direct_.confirmed) noteConfirmed();
        if (length != 0) handlePayload(lead, std::move(packet));
    }
}

void DTLSConnection::deliverCollected() {
    if (direct_.collected.empty()) return;
    if (direct_.onData) direct_.onData(direct_.collected);
    direct_.collected.clear();
}

void DTLSConnection::handleRecord(const DTLSRecordView& record, const DTLSRecordLayer& layer) {
    uint8_t lead = 0;
    Bytes rest;
    size_t length = 0;
    try {
        length = layer.open(record.header, record.fragment, lead, rest);
    } catch (...) {
        return;
    }
    // Only what authenticates moves the window: spoofed datagrams must not hide genuine ones.
    direct_.window.note(record.seq());
    if (record.type() == dtls::handshake) {
        // The gateway repeats its last flight when our Finished got lost; answer it again.
        if (length > 0) rest.insert(rest.begin(), lead);
        auto message = DTLSHandshake::parse(rest);
        if (message && message->first.type == DTLSHandshake::finished) {
            Bytes again;
            {
                std::lock_guard guard(refsLock_);
                again = finalFlight_;
            }
            if (!again.empty()) sendDatagram(again);
        }
        return;
    }
    if (length > 0) handlePayload(lead, std::move(rest));
}

void DTLSConnection::handlePayload(uint8_t lead, Bytes rest) {
    switch (lead) {
        case typeData:
            if (!rest.empty()) direct_.collected.push_back(std::move(rest));
            break;
        case typeDPDRequest:
            sendControl(typeDPDResponse);
            break;
        case typeDPDResponse:
            noteAnswer();
            break;
        case typeDisconnect:
            deliverCollected();  // what came before the end is not lost with it
            markDead("server sent disconnect");
            break;
        case typeCompressed:
            deliverCollected();
            markDead("server sent a compressed packet (no compression was advertised)");
            break;
        default:
            break;
    }
}

bool DTLSConnection::alive() const { return alive_.load(std::memory_order_acquire); }

std::chrono::duration<double> DTLSConnection::answeredFor() const {
    const int64_t up = upAt_.load(std::memory_order_relaxed);
    const int64_t last = lastAnswer_.load(std::memory_order_relaxed);
    if (up == std::numeric_limits<int64_t>::min() || last == std::numeric_limits<int64_t>::min())
        return std::chrono::duration<double>(0);
    return std::chrono::microseconds(std::max<int64_t>(0, last - up));
}

asio::awaitable<size_t> DTLSConnection::heldBytes() {
    auto count = [](std::shared_ptr<DTLSConnection> self) -> asio::awaitable<size_t> {
        size_t bytes = sizeof(DTLSConnection) + self->sendingBytes_.capacity() +
                       self->sendingLengths_.capacity() * sizeof(size_t) + self->drain_.capacity() +
                       self->direct_.collected.capacity() * sizeof(Bytes);
        for (const auto& packet : self->direct_.collected) bytes += packet.capacity();
        {
            std::lock_guard guard(self->outLock_);
            bytes += self->outBytes_.capacity() + self->outLengths_.capacity() * sizeof(size_t);
        }
        {
            std::lock_guard guard(self->refsLock_);
            bytes += self->finalFlight_.capacity();
        }
        co_return bytes;
    };
    co_return co_await asio::co_spawn(queue_, count(shared_from_this()), asio::use_awaitable);
}

bool DTLSConnection::answering() {
    using Micros = std::chrono::microseconds;
    const auto micros = [](std::chrono::duration<double> d) { return std::chrono::duration_cast<Micros>(d).count(); };
    const int64_t now = timers_->now().count();
    const int64_t busyProbe = micros(timing_.dtlsBusyProbeInterval);
    const int64_t asked = askedAt_.load(std::memory_order_relaxed);
    const int64_t lastAnswer = lastAnswer_.load(std::memory_order_relaxed);
    const int64_t lastRequest = lastRequest_.load(std::memory_order_relaxed);
    // Traffic that flows is what a cut flow loses: while it does, the gateway is asked every
    // second or so whether it still hears us, instead of once per dead-peer interval.
    if (now - lastAnswer > busyProbe && now - lastRequest > busyProbe && !askPosted_.exchange(true)) {
        asio::post(queue_, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->sendControl(typeDPDRequest);
            self->askPosted_.store(false);
        });
    }
    const bool answered = asked == std::numeric_limits<int64_t>::min() || now - asked <= micros(timing_.dtlsUnansweredLimit);
    if (detour_.load(std::memory_order_relaxed) == answered && detour_.exchange(!answered) == answered) {
        if (answered)
            logger()->info("the gateway answers again; packets go over DTLS");
        else
            logger()->info("no answer from the gateway for {:g} s; packets go over TLS until it answers",
                           timing_.dtlsUnansweredLimit.count());
    }
    return answered;
}

void DTLSConnection::holdPacketsFor(std::chrono::duration<double> trial) {
    trial_.store(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(trial).count()));
}

bool DTLSConnection::onTrial() {
    const int64_t trial = trial_.load(std::memory_order_relaxed);
    if (trial == 0) return false;
    if (lastAnswer_.load(std::memory_order_relaxed) - upAt_.load(std::memory_order_relaxed) < trial) return true;
    if (trial_.exchange(0) != 0)
        logger()->info("the gateway has answered the channel for {:.0f} s; packets go over DTLS",
                       static_cast<double>(trial) / 1e6);
    return false;
}

bool DTLSConnection::send(std::span<const uint8_t> packet) {
    // answering() comes first: while packets flow it asks the gateway, which is what ends a trial.
    if (!alive() || !answering() || onTrial()) return false;
    // recordLayer_ is fixed once the channel is up (see its note): no lock, no reference count.
    DTLSRecordLayer* layer = recordLayer_.get();
    if (!layer) return false;
    // Sealed into this thread's own buffer, then copied into the outgoing batch under its lock.
    thread_local Bytes sealed;
    try {
        layer->seal(dtls::applicationData, typeData, packet, sealed);
    } catch (...) {
        return false;
    }
    sendDatagram(sealed);
    return true;
}

void DTLSConnection::sendControl(uint8_t type) {
    if (alive()) queueControl(type);
}

bool DTLSConnection::queueControl(uint8_t type) {
    auto layer = currentRecordLayer();
    if (!layer) return false;
    const uint8_t plaintext[] = {type};
    Bytes sealed;
    try {
        sealed = layer->seal(dtls::applicationData, plaintext);
    } catch (...) {
        return false;
    }
    if (type == typeDPDRequest) {
        std::lock_guard guard(refsLock_);
        ++requestsSent_;
        const int64_t now = timers_->now().count();
        lastRequest_.store(now, std::memory_order_relaxed);
        int64_t none = std::numeric_limits<int64_t>::min();
        askedAt_.compare_exchange_strong(none, now, std::memory_order_relaxed);
    }
    sendDatagram(sealed);
    return true;
}

void DTLSConnection::noteAnswer() {
    if (upAt_.load(std::memory_order_relaxed) != std::numeric_limits<int64_t>::min())
        lastAnswer_.store(timers_->now().count(), std::memory_order_relaxed);
    askedAt_.store(std::numeric_limits<int64_t>::min(), std::memory_order_relaxed);
    std::shared_ptr<ResumeOnce<void>> waiter;
    {
        std::lock_guard guard(refsLock_);
        ++answersSeen_;
        if (finishWaiter_ && answersSeen_ >= finishTarget_) waiter = std::move(finishWaiter_);
    }
    if (waiter) waiter->resume();
}

asio::awaitable<void> DTLSConnection::lastAnswer(std::shared_ptr<DTLSConnection> self) {
    auto wait = suspendOnce<void>([&](std::shared_ptr<ResumeOnce<void>> once) {
        bool closed = false;
        {
            std::lock_guard guard(self->refsLock_);
            closed = self->closed_;
            if (!closed) {
                self->finishTarget_ = self->requestsSent_ + 1;
                self->finishWaiter_ = once;
            }
        }
        if (closed || !self->queueControl(typeDPDRequest)) once->resume();
    });
    co_await std::move(wait);
}

asio::awaitable<void> DTLSConnection::finish(std::chrono::duration<double> limit) {
    bool wasUp = false;
    {
        std::lock_guard guard(stateLock_);
        wasUp = alive_;
        alive_ = false;
        deadFired_ = true;
    }
    if (wasUp) {
        // The gateway reads its datagrams in order: its answer to a request that follows the last
        // queued packet means it has them all, the packets a run's end resets its connections with
        // among them. UDP may lose either, so the wait is bounded, on the channel's own clock: the
        // bound closes the channel, which ends the wait.
        auto self = shared_from_this();
        auto cutOff = std::make_shared<std::atomic<bool>>(false);
        const auto bound = std::chrono::ceil<std::chrono::milliseconds>(limit);
        asio::dispatch(queue_, [weak = weak_from_this(), cutOff, bound] {
            auto channel = weak.lock();
            if (!channel) return;
            {
                std::lock_guard guard(channel->refsLock_);
                if (channel->closed_) return;
            }
            channel->finishTimer_ = channel->timers_->makeTimer();
            channel->finishTimer_->start(bound, [weak, cutOff] {
                cutOff->store(true);
                if (auto closing = weak.lock()) closing->close();
            });
        });
        const auto started = Clock::now();
        try {
            auto answered = lastAnswer(self);
            co_await std::move(answered);
        } catch (...) {
        }
        logger()->debug("closing: {} after {} ms",
                        cutOff->load() ? "no answer to the last dead-peer request"
                                       : "the gateway answered the last dead-peer request",
                        log::millisecondsSince(started));
    }
    close();
}

void DTLSConnection::startDPDTimer() {
    const double interval = probeInterval(params.keepalive, params.dpd, timing_.dtlsMinProbeInterval.count());
    asio::dispatch(queue_, [weak = weak_from_this(), interval] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->refsLock_);
            if (self->closed_) return;
        }
        self->dpdTimer_ = self->timers_->makeTimer();
        self->armDPDTimer(interval);
    });
}

void DTLSConnection::armDPDTimer(double interval) {
    const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(interval));
    // The timer holds the channel weakly: a dropped channel ends the ticks.
    dpdTimer_->start(step, [weak = weak_from_this(), interval] {
        auto self = weak.lock();
        if (!self || !self->alive()) return;
        self->dpdTick(interval);
        if (self->dpdTimer_ && self->alive()) self->armDPDTimer(interval);
    });
}

void DTLSConnection::dpdTick(double interval) {
    auto silence = [this] {
        const std::chrono::microseconds last(lastAnswer_.load(std::memory_order_relaxed));
        return std::chrono::duration<double>(timers_->now() - last).count();
    };
    {
        std::lock_guard guard(stateLock_);
        if (!alive_) return;
    }
    if (silence() > silenceLimit(params.dpd, interval)) {
        const auto seconds = static_cast<int64_t>(std::floor(silence()));
        markDead("DPD timeout (silent " + std::to_string(seconds) + "s)");
        return;
    }
    sendControl(typeDPDRequest);
}

void DTLSConnection::markDead(const std::string& reason) {
    std::function<void()> onDead;
    {
        std::lock_guard guard(stateLock_);
        if (deadFired_) return;
        alive_ = false;
        deadFired_ = true;
        onDead = onDead_;
    }
    logger()->info("DTLS data channel down: {} — falling back to TLS", reason);
    close();
    if (onDead) onDead();
}

void DTLSConnection::silence() {
    std::lock_guard guard(stateLock_);
    alive_ = false;
    deadFired_ = true;
}

void DTLSConnection::close() {
    runtime::Task pump;
    std::shared_ptr<ResumeOnce<void>> finishing;
    std::shared_ptr<UDPFlow> flow;
    {
        std::lock_guard guard(refsLock_);
        closed_ = true;
        pump = std::exchange(pumpTask_, {});
        flow = std::move(conn_);
        conn_.reset();
        finishing = std::move(finishWaiter_);
    }
    if (finishing) finishing->resume();
    wakeConfirmation();
    pump.cancel();
    recv_->close(DTLSError::handshakeFailed("closed"));
    if (flow) closeOnStrand(std::move(flow));
    // After the handler under way, which may still walk a datagram in the receive buffers: the
    // timer and the buffers go, so a channel kept after its end holds only its few fields.
    asio::post(queue_, [self = shared_from_this()] {
        self->dpdTimer_.reset();
        self->finishTimer_.reset();
        Bytes().swap(self->drain_);
        self->releaseSendBuffers();
        self->recv_->takeBuffered();
    });
}

void DTLSConnection::releaseSendBuffers() {
    {
        std::lock_guard guard(outLock_);
        Bytes().swap(outBytes_);
        std::vector<size_t>().swap(outLengths_);
    }
    Bytes().swap(sendingBytes_);
    std::vector<size_t>().swap(sendingLengths_);
}

}  // namespace tirko
