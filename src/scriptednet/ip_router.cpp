#include "scriptednet/ip_router.hpp"

#include "model/address.hpp"
#include "scriptednet/tcp_packet.hpp"
#include "support/log.hpp"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <exception>
#include <future>
#include <random>
#include <vector>

// (runtime.hpp, rule 7)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tirko {

namespace {

auto routerLog() { return log::app("ScriptedNet.IPRouter"); }

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return tirko::describe(e);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

uint16_t randomEphemeralPort() {
    static thread_local std::mt19937 random{std::random_device{}()};
    return static_cast<uint16_t>(std::uniform_int_distribution<int>(IPRouter::firstEphemeralPort, 65535)(random));
}

std::shared_ptr<IPRouter> IPRouter::create(const Executor& executor, std::shared_ptr<PacketTransport> transport,
                                           uint32_t localIP, IPRouterOptions options) {
    return std::shared_ptr<IPRouter>(new IPRouter(executor, std::move(transport), localIP, std::move(options)));
}

IPRouter::IPRouter(const Executor& executor, std::shared_ptr<PacketTransport> transport, uint32_t localIP,
                   IPRouterOptions options)
    : transport_(std::move(transport)),
      localIP_(localIP),
      queue_(asio::make_strand(executor)),
      options_(std::move(options)) {
    if (!options_.timers) options_.timers = std::make_shared<AsioTimerSource>(queue_);
    if (!options_.initialSequenceNumber) options_.initialSequenceNumber = randomInitialSequenceNumber;
    nextEphemeralPort_ = std::max(options_.firstPort ? options_.firstPort() : randomEphemeralPort(), firstEphemeralPort);
}

void IPRouter::start() {
    readTask_ = runtime::Task::spawn(queue_, readLoop(weak_from_this(), transport_));
}

// Holds the router only between reads, so a dropped router ends the loop at its next round.
asio::awaitable<void> IPRouter::readLoop(std::weak_ptr<IPRouter> weak, std::shared_ptr<PacketTransport> transport) {
    for (;;) {
        if (co_await runtime::isCancelled()) co_return;
        std::optional<Bytes> packet;
        std::exception_ptr failure;
        try {
            auto read = transport->readPacket();
            packet = co_await std::move(read);
        } catch (...) {
            failure = std::current_exception();
        }
        bool cancelled = co_await runtime::isCancelled();
        auto self = weak.lock();
        if (!self || cancelled || self->readCancelled_) co_return;
        if (failure) {
            std::string text = describe(failure);
            routerLog()->error("transport read failed: {}", text);
            self->failAll(Error(text));
            co_return;
        }
        if (packet) {
            // What arrived with it is handled without a wait between packets, and acknowledged once.
            self->inBurst_ = true;
            self->handlePacket(*packet);
            for (size_t n = 1; n < burstLimit && !self->readCancelled_; ++n) {
                auto more = transport->tryReadPacket();
                if (!more) break;
                self->handlePacket(*more);
            }
            self->endBurst();
        } else {
            // A transport with nothing at once must not starve the rest of the queue.
            self.reset();
            co_await asio::post(asio::use_awaitable);
        }
    }
}

std::shared_ptr<UserspaceTCPConnection> IPRouter::openConnection(uint32_t remoteIP, uint16_t remotePort,
                                                                 EstablishedHandler established, DataHandler data,
                                                                 CloseHandler closed, SendRoomHandler sendRoom,
                                                                 AllAcknowledgedHandler allAcknowledged) {
    assert(queue_.running_in_this_thread());
    uint16_t port = allocateEphemeralPort();
    auto connection = std::make_shared<UserspaceTCPConnection>(localIP_, port, remoteIP, remotePort,
                                                               weak_from_this(), *options_.timers,
                                                               options_.initialSequenceNumber, options_.timing,
                                                               options_.receiveQueueLimit, options_.sendQueueLimit);
    Key key{port, remoteIP, remotePort};
    connections_[key] = Entry{connection, std::move(established), std::move(data), std::move(closed),
                              std::move(sendRoom), std::move(allAcknowledged)};
    connection->connect();
    return connection;
}

void IPRouter::perform(std::function<void()> work) { asio::post(queue_, std::move(work)); }

void IPRouter::stop() {
    if (queue_.running_in_this_thread()) {
        stopOnQueue();
    } else {
        std::promise<void> done;
        asio::dispatch(queue_, [this, &done] {
            stopOnQueue();
            done.set_value();
        });
        done.get_future().wait();
    }
}

// The transport is closed here too, never from the caller's thread: the read loop starts its reads
// and receives its cancellation on the queue, and a close racing with either is a data race on the
// transport's I/O object.
void IPRouter::stopOnQueue() {
    closeAll();
    readCancelled_ = true;
    if (readTask_) readTask_->cancel();
    readTask_.reset();
    transport_->close();
}

uint16_t IPRouter::allocateEphemeralPort() {
    for (int attempt = 0; attempt < portSearchLimit; ++attempt) {
        uint16_t candidate = nextEphemeralPort_;
        nextEphemeralPort_ = nextEphemeralPort_ == 65535 ? firstEphemeralPort : static_cast<uint16_t>(candidate + 1);
        bool inUse = false;
        for (const auto& [key, entry] : connections_) {
            if (key.localPort == candidate) {
                inUse = true;
                break;
            }
        }
        if (!inUse) return candidate;
    }
    return randomEphemeralPort();
}

void IPRouter::handlePacket(std::span<const uint8_t> packet) {
    auto header = parseIPv4Packet(packet);
    if (!header || header->protocol != ipProtocolTCP || header->destination != localIP_) return;
    // Cut at the total length, so that padding behind a packet never becomes stream bytes.
    auto payload = ipv4Payload(packet, *header);
    if (!payload) return;
    // A packet damaged behind the gateway is dropped as if lost, so the peer sends it again; read
    // as good, its bytes would reach the command in a stream that ends cleanly.
    const char* damaged = nullptr;
    if (internetChecksum(packet.first(size_t{header->headerLength} * 4)) != 0)
        damaged = "IPv4 header";
    else if (tcpChecksum(header->source, header->destination, *payload, static_cast<uint16_t>(payload->size())) != 0)
        damaged = "TCP";
    if (damaged) {
        ++checksumDrops_;
        routerLog()->debug("dropped a packet from {} with a bad {} checksum ({} so far)", formatIPv4(header->source),
                           damaged, checksumDrops_);
        return;
    }
    auto segment = TCPSegment::parse(*payload);
    if (!segment) return;
    auto found = connections_.find(Key{segment->destinationPort, header->source, segment->sourcePort});
    if (found != connections_.end()) {
        auto connection = found->second.connection;
        connection->handle(*segment);
        return;
    }
    if (segment->flags.contains(TCPFlags::RST)) return;
    send(buildTCPPacket(header->destination, header->source, segment->destinationPort, segment->sourcePort,
                        segment->ackNumber, 0, TCPFlags::RST, 0, {}, std::nullopt, 0));
}

// The list keeps its capacity from burst to burst: no allocation per burst. Nothing a connection
// does on burstEnded() holds an acknowledgement again, since the burst is over.
void IPRouter::endBurst() {
    inBurst_ = false;
    for (const auto& weak : heldAcknowledgements_)
        if (auto connection = weak.lock()) connection->burstEnded();
    heldAcknowledgements_.clear();
}

bool IPRouter::holdAcknowledgement(UserspaceTCPConnection& connection) {
    if (!inBurst_) return false;
    heldAcknowledgements_.push_back(connection.weak_from_this());
    return true;
}

// Resets every connection and closes it as reset; didClose removes the entries as it goes.
void IPRouter::resetAll() {
    std::vector<std::shared_ptr<UserspaceTCPConnection>> all;
    all.reserve(connections_.size());
    for (const auto& [key, entry] : connections_) all.push_back(entry.connection);
    for (const auto& connection : all) {
        send(buildTCPPacket(connection->localIP(), connection->remoteIP(), connection->localPort(),
                            connection->remotePort(), connection->sndNxt(), connection->rcvNxt(),
                            TCPFlags::RST | TCPFlags::ACK, 65535, {}, std::nullopt, 0));
        connection->abort(TCPError::rstReceived());
    }
}

void IPRouter::closeAll() {
    if (stopped_) return;
    stopped_ = true;
    resetAll();
    connections_.clear();
}

void IPRouter::resetConnections(std::function<void()> written) {
    assert(queue_.running_in_this_thread());
    closeAll();
    if (pendingWrites_ == 0) {
        written();
        return;
    }
    writesEnded_.push_back(std::move(written));
}

void IPRouter::writeEnded() {
    if (--pendingWrites_ > 0) return;
    for (auto& waiter : std::exchange(writesEnded_, {})) waiter();
}

void IPRouter::failAll(const Error& error) {
    resetAll();
    std::vector<CloseHandler> leftover;
    for (auto& [key, entry] : connections_) leftover.push_back(std::move(entry.closed));
    for (auto& handler : leftover) {
        if (handler) handler(error);
    }
    connections_.clear();
}

void IPRouter::send(Bytes packet) {
    // Most packets leave without a wait, and then without a task of their own.
    if (transport_->tryWritePacket(packet)) return;
    ++pendingWrites_;
    runtime::Task::spawn(
        queue_,
        [](std::shared_ptr<PacketTransport> transport, Bytes packet,
           std::weak_ptr<IPRouter> weak) -> asio::awaitable<void> {
            try {
                auto write = transport->writePacket(std::move(packet));
                co_await std::move(write);
            } catch (...) {
                // A lost packet is made good, if at all, by the connection's retransmission.
            }
            if (auto self = weak.lock()) self->writeEnded();
        }(transport_, std::move(packet), weak_from_this()));
}

// Each handler is copied before it runs: it may remove its own entry (a stop from inside it).
void IPRouter::didEstablish(UserspaceTCPConnection& connection) {
    auto found = connections_.find(keyOf(connection));
    if (found == connections_.end() || !found->second.established) return;
    auto handler = found->second.established;
    handler();
}

void IPRouter::didReceive(UserspaceTCPConnection& connection, std::span<const uint8_t> bytes) {
    auto found = connections_.find(keyOf(connection));
    if (found == connections_.end() || !found->second.data) return;
    auto handler = found->second.data;
    handler(bytes);
}

void IPRouter::didMakeSendRoom(UserspaceTCPConnection& connection) {
    auto found = connections_.find(keyOf(connection));
    if (found == connections_.end() || !found->second.sendRoom) return;
    auto handler = found->second.sendRoom;
    handler();
}

void IPRouter::didAcknowledgeAll(UserspaceTCPConnection& connection) {
    auto found = connections_.find(keyOf(connection));
    if (found == connections_.end() || !found->second.allAcknowledged) return;
    auto handler = found->second.allAcknowledged;
    handler();
}

void IPRouter::didClose(UserspaceTCPConnection& connection, const std::optional<TCPError>& error) {
    Key key = keyOf(connection);
    auto found = connections_.find(key);
    if (found != connections_.end() && found->second.closed) {
        auto handler = found->second.closed;
        std::optional<Error> reported;
        if (error) reported = *error;
        handler(reported);
    }
    connections_.erase(key);
}

}  // namespace tirko

#pragma GCC diagnostic pop
