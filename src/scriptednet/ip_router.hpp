#pragma once

// Stands between one tunnel engine and the userspace TCP connections of one command run: hands
// inbound segments to their connections, answers strays with a reset, writes the connections'
// packets to the tunnel, hands out local ports and tears everything down at the end of the run.
// All connection and table state lives on the router's strand.

#include "runtime/runtime.hpp"
#include "runtime/timer_source.hpp"
#include "scriptednet/userspace_tcp_connection.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace tirko {

// The tunnel as the router sees it.
class PacketTransport {
public:
    virtual ~PacketTransport() = default;
    // The next inbound IPv4 packet, or nothing this time (the router asks again). Throws on failure.
    virtual asio::awaitable<std::optional<Bytes>> readPacket() = 0;
    // A packet that is waiting already, without a wait; nothing when none is. Between reads.
    virtual std::optional<Bytes> tryReadPacket() { return std::nullopt; }
    // Sends one outbound IPv4 packet. Called concurrently, one task per packet. Throws on failure.
    virtual asio::awaitable<void> writePacket(Bytes packet) = 0;
    // Sends one outbound packet at once when that needs no wait; false leaves it for writePacket.
    virtual bool tryWritePacket(Bytes& packet) {
        (void)packet;
        return false;
    }
    // Called on the router's queue, like the reads.
    virtual void close() = 0;
};

// A port of the ephemeral range (49152-65535) at random. Each run has a router of its own, often
// over the tunnel address of the last one: started at one fixed port, a run would reuse the last
// run's four-tuple while the server still holds it in TIME_WAIT, which may answer the new SYN as
// the old connection's and cost the connection a resend of its SYN.
uint16_t randomEphemeralPort();

// Test seams; the defaults are the production ones.
struct IPRouterOptions {
    // Null: asio timers on the router's strand.
    std::shared_ptr<TimerSource> timers;
    std::function<uint32_t()> initialSequenceNumber = randomInitialSequenceNumber;
    // Where the router starts handing out its ephemeral ports (upward from there, wrapping).
    std::function<uint16_t()> firstPort = randomEphemeralPort;
    UserspaceTCPTiming timing;
    size_t receiveQueueLimit = UserspaceTCPConnection::defaultReceiveQueueLimit;
    size_t sendQueueLimit = UserspaceTCPConnection::defaultSendQueueLimit;
};

class IPRouter : public UserspaceTCPDelegate, public std::enable_shared_from_this<IPRouter> {
public:
    static constexpr uint16_t firstEphemeralPort = 49152;
    static constexpr int portSearchLimit = 10000;

    struct Key {
        uint16_t localPort = 0;
        uint32_t remoteIP = 0;
        uint16_t remotePort = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const {
            return std::hash<uint64_t>{}((uint64_t{key.remoteIP} << 32) | (uint64_t{key.localPort} << 16) |
                                         key.remotePort);
        }
    };

    using EstablishedHandler = std::function<void()>;
    // Received payload; an empty span is the end of the peer's stream.
    using DataHandler = std::function<void(std::span<const uint8_t>)>;
    using CloseHandler = std::function<void(const std::optional<Error>&)>;
    // Acknowledgements made room in a send queue the owner had filled (UserspaceTCPConnection::sendRoom).
    using SendRoomHandler = std::function<void()>;
    // The peer has acknowledged everything queued, the FIN included once sent
    // (UserspaceTCPDelegate::didAcknowledgeAll).
    using AllAcknowledgedHandler = std::function<void()>;

    // The executor may be multi-threaded; the router makes its own strand on it.
    static std::shared_ptr<IPRouter> create(const Executor& executor, std::shared_ptr<PacketTransport> transport,
                                            uint32_t localIP, IPRouterOptions options = {});
    IPRouter(const IPRouter&) = delete;
    IPRouter& operator=(const IPRouter&) = delete;

    // The router's serial queue.
    const asio::strand<Executor>& queue() const { return queue_; }
    uint32_t localIP() const { return localIP_; }

    // Starts the read loop.
    void start();
    // On the queue only. Emits the SYN and returns the connection; its handlers run on the queue.
    std::shared_ptr<UserspaceTCPConnection> openConnection(uint32_t remoteIP, uint16_t remotePort,
                                                           EstablishedHandler established, DataHandler data,
                                                           CloseHandler closed, SendRoomHandler sendRoom = {},
                                                           AllAcknowledgedHandler allAcknowledged = {});
    // Runs `work` later on the queue.
    void perform(std::function<void()> work);
    // Resets and closes every connection, ends the read loop and closes the transport. From the
    // queue it runs in place; from any other thread it blocks until the queue has done it, so it
    // must not be called from another handler of a single-threaded context that runs the queue.
    void stop();
    // The first half of a stop that lets the resets leave: resets and closes every connection as
    // stop() does and leaves the transport open; `written` runs on the queue once every packet
    // handed to the transport so far, the resets among them, has left it (at once when none waits
    // in a write). On the queue only.
    void resetConnections(std::function<void()> written);

    size_t connectionCount() const { return connections_.size(); }

    // UserspaceTCPDelegate
    void send(Bytes packet) override;
    void didEstablish(UserspaceTCPConnection& connection) override;
    void didReceive(UserspaceTCPConnection& connection, std::span<const uint8_t> bytes) override;
    void didClose(UserspaceTCPConnection& connection, const std::optional<TCPError>& error) override;
    void didMakeSendRoom(UserspaceTCPConnection& connection) override;
    void didAcknowledgeAll(UserspaceTCPConnection& connection) override;
    bool holdAcknowledgement(UserspaceTCPConnection& connection) override;

    // Packets that arrived together are handled as one burst, at most this many.
    static constexpr size_t burstLimit = 32;

private:
    IPRouter(const Executor& executor, std::shared_ptr<PacketTransport> transport, uint32_t localIP,
             IPRouterOptions options);

    static Key keyOf(const UserspaceTCPConnection& connection) {
        return Key{connection.localPort(), connection.remoteIP(), connection.remotePort()};
    }
    static asio::awaitable<void> readLoop(std::weak_ptr<IPRouter> weak, std::shared_ptr<PacketTransport> transport);
    void handlePacket(std::span<const uint8_t> packet);
    // Sends the acknowledgements the connections held for the burst.
    void endBurst();
    void resetAll();
    void closeAll();
    void stopOnQueue();
    void failAll(const Error& error);
    void writeEnded();
    uint16_t allocateEphemeralPort();

    const std::shared_ptr<PacketTransport> transport_;
    const uint32_t localIP_;
    asio::strand<Executor> queue_;
    IPRouterOptions options_;
    // A connection and its handlers, added and removed together.
    struct Entry {
        std::shared_ptr<UserspaceTCPConnection> connection;
        EstablishedHandler established;
        DataHandler data;
        CloseHandler closed;
        SendRoomHandler sendRoom;
        AllAcknowledgedHandler allAcknowledged;
    };
    std::unordered_map<Key, Entry, KeyHash> connections_;
    std::optional<runtime::Task> readTask_;
    std::atomic<bool> readCancelled_{false};
    uint16_t nextEphemeralPort_;
    bool stopped_ = false;
    // Handing over a burst, and the connections whose acknowledgement waits for its end.
    bool inBurst_ = false;
    std::vector<std::weak_ptr<UserspaceTCPConnection>> heldAcknowledgements_;
    // Inbound packets dropped for a bad IPv4 header or TCP checksum.
    uint64_t checksumDrops_ = 0;
    // Packets in a transport write that has not yet ended, and who waits for there to be none.
    size_t pendingWrites_ = 0;
    std::vector<std::function<void()>> writesEnded_;
};

}  // namespace tirko
