#pragma once

// The DTLS 1.2 data channel of a CSTP tunnel: a UDP flow to the gateway that resumes the session
// agreed in the CONNECT exchange, then carries IP packets in epoch-1 records, answers and sends
// dead-peer probes, and reports its own death once. Never restarted: a new bring-up makes a new one.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "anyconnect/cstp_connect.hpp"
#include "anyconnect/datagram_queue.hpp"
#include "anyconnect/dtls_record.hpp"
#include "anyconnect/timing.hpp"
#include "support/bytes.hpp"
#include "runtime/runtime.hpp"

namespace tirko {

class DTLSConnection final : public std::enable_shared_from_this<DTLSConnection> {
public:
    using Strand = asio::strand<Executor>;
    using Clock = std::chrono::steady_clock;

    // `address` is where the tunnel's TLS connection went: the UDP flow goes to the same node, so
    // round-robin DNS cannot pick another. Without it params.host is resolved.
    static std::shared_ptr<DTLSConnection> make(const Executor& ex, DTLSParams params,
                                                std::optional<asio::ip::address> address = std::nullopt,
                                                AnyConnectTiming timing = {});

    ~DTLSConnection();
    DTLSConnection(const DTLSConnection&) = delete;
    DTLSConnection& operator=(const DTLSConnection&) = delete;

    const int64_t mtu;
    const DTLSParams params;

    // Opens the UDP flow, resumes the session and brings the channel up. Throws the handshake's
    // error, a network error, or DTLSError::handshakeFailed("closed") after close(). onData gets each
    // inbound IP packet in order on the process loop; onDead runs at most once, after close(), when
    // the channel dies by itself.
    asio::awaitable<void> start(std::function<void(Bytes)> onData, std::function<void()> onDead);

    // Any thread. Seals the packet into one record and sends it; false when the channel is not up
    // or sealing failed (the caller then sends the packet over TLS).
    bool send(std::span<const uint8_t> packet);

    // Whether the channel is up and may carry packets.
    bool alive() const;

    // The owner's stop: the channel counts as dead without logging, and onDead never runs. The
    // owner calls close() after it.
    void silence();

    // Releases the timer, both loops and the UDP flow; a parked pop fails with
    // DTLSError::handshakeFailed("closed"). Changes neither flag; a second call does nothing more.
    void close();

    // The dead-peer probe interval and the silence after which the channel dies, in seconds:
    // probes go out every max(min interval, smaller positive of keepalive and dpd); the limit is
    // twice the larger of dpd and the interval.
    static double probeInterval(double keepalive, double dpd, double minInterval);
    static double silenceLimit(double dpd, double interval);

private:
    struct UDPFlow;

    DTLSConnection(const Executor& ex, DTLSParams params, std::optional<asio::ip::address> address,
                   AnyConnectTiming timing);

    asio::awaitable<std::shared_ptr<UDPFlow>> openUDP();
    asio::awaitable<void> handshake();
    asio::awaitable<std::optional<std::vector<DTLSRecord>>> collectFlight(std::chrono::duration<double> timeout);
    asio::awaitable<std::vector<DTLSRecord>> completeFlight(std::vector<DTLSRecord> records,
                                                            std::chrono::duration<double> timeout);
    void processServerFlight(const std::vector<DTLSRecord>& records, const Bytes& transcriptStart,
                             const Bytes& clientRandom, uint64_t nextEpoch0Seq, uint16_t finishedMessageSeq);

    void startReceivePump();
    void startDPDTimer();
    // On the strand, once the channel is up: from then on the receive pump opens every datagram
    // itself, starting with those still queued.
    void handleDirectly();
    void handleDatagram(std::span<const uint8_t> datagram);
    // Handles the datagrams already waiting on the socket, many per system call, without waiting
    // for more; the socket's error, if it reports one.
    std::error_code drainSocket(UDPFlow& flow);
    // Handles one epoch-1 record of a datagram other than application data.
    void handleRecord(const DTLSRecordView& record, const DTLSRecordLayer& layer);
    // The packet type byte and what follows it, of an authenticated record.
    void handlePayload(uint8_t lead, Bytes rest);
    void noteInbound();
    void sendControl(uint8_t type);
    void dpdTick(double interval);
    void markDead(const std::string& reason);

    // Sends one datagram on the flow as it is now; fire and forget.
    void sendDatagram(Bytes datagram);
    std::shared_ptr<DTLSRecordLayer> currentRecordLayer() const;

    const Strand queue_;
    const std::optional<asio::ip::address> address_;
    const AnyConnectTiming timing_;
    const std::shared_ptr<DatagramQueue> recv_;

    // Guards the references below (not the channel's state).
    mutable std::mutex refsLock_;
    std::shared_ptr<UDPFlow> conn_;
    std::shared_ptr<DTLSRecordLayer> recordLayer_;
    runtime::Task pumpTask_;
    runtime::Task dpdTask_;
    bool closed_ = false;
    // The client's last handshake datagram (ChangeCipherSpec + Finished), sent again when the
    // gateway repeats its last flight because ours was lost.
    Bytes finalFlight_;

    mutable std::mutex stateLock_;
    bool alive_ = false;
    bool deadFired_ = false;
    // When the last authenticated record came (steady clock ticks); written for every packet.
    std::atomic<Clock::rep> lastInbound_;
    std::function<void()> onDead_;
    std::function<void(Bytes)> onData_;

    // Used on the strand only: the receive pump's view of the channel once it is up.
    struct Direct {
        bool on = false;
        std::shared_ptr<DTLSRecordLayer> layer;
        std::function<void(Bytes)> onData;
    } direct_;
    Bytes drain_;  // drainSocket's buffers; strand only
};

}  // namespace tirko
