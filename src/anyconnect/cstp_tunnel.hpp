#pragma once

// The CSTP tunnel: one TLS connection to the gateway that, after the CONNECT exchange, carries IP
// packets in CSTP frames both ways. One tunnel serves one connection attempt and is never reused.
//
// Threads: connect runs in the caller's task; the reader, the dead-peer timer, DPD sends and the
// DISCONNECT sender are tasks on the tunnel's executor. Every frame goes out in one send on the
// channel, whose sends leave one after another, so frames never interleave on the wire.

#include "anyconnect/cstp_connect.hpp"
#include "anyconnect/cstp_frame.hpp"
#include "anyconnect/dtls_connection.hpp"
#include "anyconnect/inbound_queue.hpp"
#include "anyconnect/timing.hpp"
#include "gateway/gateway_endpoint.hpp"
#include "gateway/tls_channel.hpp"
#include "model/tunnel_records.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer_source.hpp"

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tirko {

class PathMonitor;

class CSTPTunnel : public std::enable_shared_from_this<CSTPTunnel> {
public:
    using ParsedDTLS = tirko::ParsedDTLS;

    struct Options {
        AnyConnectTiming timing;
        // Extra trust anchors (PEM) next to the system store; tests pass their CA here.
        std::vector<std::string> additionalTrustedCAs;
        // The clock of the DTLS channels: the pause between starts, how long a channel counts as
        // having worked, its dead-peer timer and its last wait at the end. Null: asio's steady clock.
        std::shared_ptr<TimerSource> timers;
    };

    // The gateway, the client identity and whether DTLS is allowed come from the record; the
    // session token from the sign-in.
    static std::shared_ptr<CSTPTunnel> create(const Executor& ex, const SharedTunnelConfig& config, std::string cookie,
                                              Options options = {});
    CSTPTunnel(const CSTPTunnel&) = delete;
    CSTPTunnel& operator=(const CSTPTunnel&) = delete;

    // Opens the connection, sends CONNECT and starts the reader and the dead-peer timer. Called once.
    // A failure leaves what was opened for disconnect() to close, and is recorded in `inbound`.
    asio::awaitable<TunnelNetworkConfig> connect();

    // Sends one IP packet in a data frame. After disconnect() the packet is dropped; once the tunnel
    // has failed, the write fails with the tunnel's failure. Returns once the frame is queued, or,
    // when much is still waiting for the socket, once it was handed to the socket.
    asio::awaitable<void> writePacket(Bytes packet);
    // Sends `packet` at once when that needs no wait: over DTLS, or queued behind a small backlog on
    // the TLS channel. False leaves it as it was, for writePacket. Any thread.
    bool tryWritePacket(Bytes& packet);

    // Stops everything and closes the connection after a DISCONNECT frame sent within the time
    // limit. Any thread, any number of times; only the first sends anything.
    void disconnect() noexcept;

    // Where inbound packets wait; the owner pops them.
    InboundQueue& inbound() const { return *inbound_; }

    // What the DTLS channel would resume with, when the gateway offered it and DTLS is allowed.
    std::optional<DTLSParams> pendingDTLSParams() const;

    // Whether the DTLS data channel is up and carrying the packets that fit it.
    bool dtlsAlive() const;

    // The bytes held by the DTLS channels that are no longer in use (see dtlsKept_).
    asio::awaitable<size_t> retiredDTLSBytes() const;

    bool running() const { return running_.load(); }
    const std::string& host() const { return endpoint_.host; }
    int64_t port() const { return endpoint_.port; }

private:
    CSTPTunnel(const Executor& ex, const SharedTunnelConfig& config, std::string cookie, Options options);

    asio::awaitable<TunnelNetworkConfig> connectSteps();
    asio::awaitable<std::shared_ptr<TLSChannel>> openTLSConnection();
    asio::awaitable<void> send(Bytes data);
    asio::awaitable<Bytes> receiveExact(size_t n);
    asio::awaitable<std::string> readHTTPHeaders();
    void prepareDTLS(std::string_view head, const Bytes& masterSecret, TunnelNetworkConfig& config);
    void adoptTask(runtime::Task CSTPTunnel::*slot, runtime::Task task);
    void startDPDTimer();
    void startTLSReader();
    // The DTLS data channel: bring-up after connect, packet routing in writePacket, teardown in
    // disconnect. Whatever happens to it, traffic goes on over TLS.
    void startDTLSBringUp();
    static asio::awaitable<void> dtlsBringUp(std::weak_ptr<CSTPTunnel> tunnel, DTLSParams params,
                                             std::optional<asio::ip::address> address);
    bool sendOverDTLS(const Bytes& packet);
    // Takes the channel out of use and stops a bring-up under way; the caller ends the channel.
    std::shared_ptr<DTLSConnection> takeDTLS();
    void stopDTLS();

    std::shared_ptr<TLSChannel> connection() const;
    // Cancels the connection when its network path goes away, so the tunnel fails instead of hanging.
    void watchPath(const std::shared_ptr<TLSChannel>& conn);

    // Records the tunnel's failure (the first stays) for reads and writes, and stops DTLS.
    void fail(std::exception_ptr error);
    std::exception_ptr recordedFailure() const;

    struct FrameReader;
    static asio::awaitable<void> dpdLoop(std::weak_ptr<CSTPTunnel> tunnel, std::chrono::duration<double> interval);

    const Executor executor_;
    const GatewayEndpoint endpoint_;
    const std::string cookie_;
    const bool dtlsAllowed_;
    const Options options_;
    // The pause between DTLS starts runs on these timers, used on this strand only.
    const asio::strand<Executor> timerStrand_;
    const std::shared_ptr<TimerSource> timers_;

    // How often the TLS channel sends a dead-peer request; set by connect before the timer starts.
    std::chrono::duration<double> probeInterval_{0};
    std::atomic<bool> running_{false};
    const std::shared_ptr<InboundQueue> inbound_ = std::make_shared<InboundQueue>();

    // Guards the connection, the task handles and the disconnected mark; never held across a wait.
    mutable std::mutex lock_;
    std::shared_ptr<TLSChannel> connection_;
    // What packet writers send over: connection_ as a plain pointer, read without the lock. The
    // channel set here stays owned by connectionKept_ until the tunnel ends, so a writer holding the
    // pointer needs no reference of its own.
    std::atomic<TLSChannel*> sendConnection_{nullptr};
    std::shared_ptr<TLSChannel> connectionKept_;
    std::shared_ptr<TLSChannel> opening_;  // the connection while its open is under way
    runtime::Task keepaliveTimer_;
    runtime::Task dtlsBringUpTask_;
    std::shared_ptr<PathMonitor> pathMonitor_;
    bool disconnected_ = false;
    std::exception_ptr failure_;  // the tunnel's first failure, for writes
    std::atomic<bool> failed_{false};  // set once failure_ is; spares a write the lock

    mutable std::mutex dtlsLock_;
    std::optional<DTLSParams> pendingDTLSParams_;
    std::shared_ptr<DTLSConnection> dtls_;
    // What writers send over: dtls_ as a plain pointer, read without the lock. A channel once set
    // here stays owned by dtlsKept_ until the tunnel ends, so a writer holding the pointer needs no
    // reference of its own. A dead channel keeps only a few KiB (DTLSConnection::close()).
    std::atomic<DTLSConnection*> dtlsSend_{nullptr};
    std::vector<std::shared_ptr<DTLSConnection>> dtlsKept_;
    bool dtlsStopped_ = false;  // a bring-up that ends after stopDTLS closes its channel itself
};

}  // namespace tirko
