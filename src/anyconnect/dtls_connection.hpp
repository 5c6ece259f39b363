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
#include <limits>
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
#include "runtime/timeout.hpp"
#include "runtime/timer_source.hpp"

namespace tirko {

class DTLSConnection final : public std::enable_shared_from_this<DTLSConnection> {
public:
    using Strand = asio::strand<Executor>;
    using Clock = std::chrono::steady_clock;

    // `address` is where the tunnel's TLS connection went: the UDP flow goes to the same node, so
    // round-robin DNS cannot pick another. Without it params.host is resolved. `timers` run the
    // dead-peer timer and tell the silence it measures; without them asio's steady clock does, on
    // the channel's strand.
    static std::shared_ptr<DTLSConnection> make(const Executor& ex, DTLSParams params,
                                                std::optional<asio::ip::address> address = std::nullopt,
                                                AnyConnectTiming timing = {},
                                                std::shared_ptr<TimerSource> timers = nullptr);

    ~DTLSConnection();
    DTLSConnection(const DTLSConnection&) = delete;
    DTLSConnection& operator=(const DTLSConnection&) = delete;

    const int64_t mtu;
    const DTLSParams params;

    // Inbound IP packets, oldest first, as many as one receive brought; the callee takes them out of
    // the vector.
    using PacketSink = std::function<void(std::vector<Bytes>&)>;

    // Opens the UDP flow, resumes the session and brings the channel up once a record from the
    // gateway under the new keys shows that it completed its side too. Throws the handshake's
    // error, a network error, or DTLSError::handshakeFailed("closed") after close(). onData gets the
    // inbound IP packets in order on the process loop, those before a control record before it is
    // acted on; onDead runs at most once, after close(), when the channel dies by itself.
    asio::awaitable<void> start(PacketSink onData, std::function<void()> onDead);

    // Any thread. Seals the packet into one record and sends it; false when the channel is not up,
    // when the gateway has left a dead-peer request unanswered too long, or sealing failed (the
    // caller then sends the packet over TLS).
    bool send(std::span<const uint8_t> packet);

    // Whether the channel is up. It may still refuse packets for a while (see send()).
    bool alive() const;

    // Before start(): packets go over TLS until the gateway has answered the channel for `trial`.
    void holdPacketsFor(std::chrono::duration<double> trial);

    // How long the gateway went on answering the channel's dead-peer requests: from coming up to
    // the last answer. Its own requests and packets say nothing of whether ours reach it. Zero for
    // a channel that never came up.
    std::chrono::duration<double> answeredFor() const;

    // The bytes the channel holds: the object and every buffer it keeps. Counted on its strand.
    asio::awaitable<size_t> heldBytes();

    // The owner's stop: the channel counts as dead without logging, and onDead never runs. The
    // owner calls close() after it.
    void silence();

    // Releases the timer, both loops and the UDP flow; a parked pop fails with
    // DTLSError::handshakeFailed("closed"). Changes neither flag; a second call does nothing more.
    void close();

    // The owner's stop that lets what the channel took leave first: it counts as dead at once, as
    // after silence(), but closes only once the gateway has answered a dead-peer request sent behind
    // everything already queued (so it has taken all of that), or after `limit`. A channel that is
    // not up just closes.
    asio::awaitable<void> finish(std::chrono::duration<double> limit);

    // The dead-peer probe interval and the silence after which the channel dies, in seconds:
    // probes go out every max(min interval, smaller positive of keepalive and dpd); the limit is
    // twice the larger of dpd and the interval.
    static double probeInterval(double keepalive, double dpd, double minInterval);
    static double silenceLimit(double dpd, double interval);

    // Bytes each datagram of a receive batch gets for the channel's MTU: the MTU, at least 1500,
    // plus the record's own bytes, never past the largest UDP datagram.
    static size_t receiveSlot(int64_t mtu);

    // The receive and send buffers asked of the UDP socket: a burst of every connection's window
    // at once must not overflow them. The kernel grants at most its maximum.
    static constexpr int socketBufferRequest = 4 << 20;

private:
    struct UDPFlow;

    DTLSConnection(const Executor& ex, DTLSParams params, std::optional<asio::ip::address> address,
                   AnyConnectTiming timing, std::shared_ptr<TimerSource> timers);

    asio::awaitable<std::shared_ptr<UDPFlow>> openUDP();
    asio::awaitable<void> handshake();
    // After our Finished: asks the gateway with dead-peer requests (our final flight again before
    // each repeat) until any record of its own under the new keys arrives; throws when none does.
    asio::awaitable<void> confirmKeys();
    // Sends a dead-peer request and waits up to `window` for a record from the gateway; whether one
    // has come.
    static asio::awaitable<bool> answeredWithin(std::shared_ptr<DTLSConnection> self,
                                                std::chrono::duration<double> window);
    static asio::awaitable<void> confirmation(std::shared_ptr<DTLSConnection> self);
    // On the strand: the first record from the gateway under the new keys came.
    void noteConfirmed();
    // Ends confirmation()'s wait, answered or not.
    void wakeConfirmation();
    // Makes `flow` the channel's; gives back the flow and pump it had. Throws, and closes `flow`,
    // once the channel is closed.
    std::pair<std::shared_ptr<UDPFlow>, runtime::Task> installFlow(std::shared_ptr<UDPFlow> flow);
    void closeOnStrand(std::shared_ptr<UDPFlow> flow);
    // Opens a new UDP flow in the current one's place for a handshake that starts again.
    asio::awaitable<void> replaceFlow();
    // Checks the gateway's flight and sends our final one with record and message sequence number
    // `nextSeq`. A flight without the gateway's Finished is taken as if it had come with the one
    // the master secret makes.
    void processServerFlight(const std::vector<DTLSRecord>& records, const Bytes& transcriptStart,
                             const Bytes& clientRandom, uint16_t nextSeq);

    void startReceivePump();
    void startDPDTimer();
    // On the strand: the dead-peer timer's next tick, `interval` seconds on.
    void armDPDTimer(double interval);
    // On the strand, once the channel is up: from then on the receive pump opens every datagram
    // itself, starting with those still queued.
    void handleDirectly();
    // Its records are opened where they lie: the datagram's bytes are not kept.
    void handleDatagram(std::span<uint8_t> datagram);
    // Hands the packets collected so far to onData.
    void deliverCollected();
    // Handles the datagrams already waiting on the socket, many per system call, without waiting
    // for more; the socket's error, if it reports one.
    std::error_code drainSocket(UDPFlow& flow);
    // Handles one epoch-1 record of a datagram other than application data.
    void handleRecord(const DTLSRecordView& record, const DTLSRecordLayer& layer);
    // The packet type byte and what follows it, of an authenticated record.
    void handlePayload(uint8_t lead, Bytes rest);
    void sendControl(uint8_t type);
    // Seals and queues a one-byte control record whether or not the channel is up; false when
    // there is no record layer or sealing failed.
    bool queueControl(uint8_t type);
    // On the strand: a dead-peer answer came; ends finish()'s wait once it answers the last request.
    void noteAnswer();
    // On a send: whether the gateway answers well enough to carry the packet; asks it again when
    // its last answer is old.
    bool answering();
    // On a send: whether the channel is still proving itself (see holdPacketsFor()).
    bool onTrial();
    // Sends a dead-peer request and waits for the answer to it (see finish()).
    static asio::awaitable<void> lastAnswer(std::shared_ptr<DTLSConnection> self);
    void dpdTick(double interval);
    void markDead(const std::string& reason);
    // On the strand, once closed: the outgoing batches' storage goes; a late send makes a little again,
    // which its flush lets go of.
    void releaseSendBuffers();

    // Queues one datagram for the flow as it is when the strand sends it; fire and forget.
    void sendDatagram(std::span<const uint8_t> datagram);
    // On the strand: sends every queued datagram, as many per system call as the kernel takes.
    void flushOutgoing();
    std::shared_ptr<DTLSRecordLayer> currentRecordLayer() const;

    const Strand queue_;
    const std::optional<asio::ip::address> address_;
    const AnyConnectTiming timing_;
    const std::shared_ptr<DatagramQueue> recv_;
    const std::shared_ptr<TimerSource> timers_;

    // Guards the references below (not the channel's state).
    mutable std::mutex refsLock_;
    std::shared_ptr<UDPFlow> conn_;
    // Set once during the handshake, before alive_ turns true, and never changed after: a sender
    // that saw alive_ may use it without the lock.
    std::shared_ptr<DTLSRecordLayer> recordLayer_;
    runtime::Task pumpTask_;
    bool closed_ = false;
    // Dead-peer requests sent so far, and answers counted; finish() waits, under refsLock_, until
    // the answers reach the count its own request made.
    uint64_t requestsSent_ = 0;
    uint64_t answersSeen_ = 0;
    uint64_t finishTarget_ = 0;
    std::shared_ptr<ResumeOnce<void>> finishWaiter_;
    // The gateway has sent a record under the new keys; confirmKeys() waits for it.
    bool confirmed_ = false;
    std::shared_ptr<ResumeOnce<void>> confirmWaiter_;
    // The client's last handshake datagram (ChangeCipherSpec + Finished), sent again when the
    // gateway repeats its last flight because ours was lost.
    Bytes finalFlight_;
    // The record number of the gateway's Finished, when the handshake opened one.
    std::optional<uint64_t> serverFinishedSeq_;

    // Datagrams on their way out, from any thread: sealed records back to back and their lengths.
    // The strand swaps them with its own pair, so both keep their storage from batch to batch.
    std::mutex outLock_;
    Bytes outBytes_;
    std::vector<size_t> outLengths_;
    Bytes sendingBytes_;                  // strand only
    std::vector<size_t> sendingLengths_;  // strand only

    mutable std::mutex stateLock_;
    // Changed under stateLock_; read without it on every send.
    std::atomic<bool> alive_{false};
    // Our side of the handshake completed (the gateway's may not have: alive_ waits for that); stays
    // set once the channel is down, so that a channel that finishes right after it came up still
    // reads the answer it waits for.
    std::atomic<bool> up_{false};
    bool deadFired_ = false;
    // When the channel came up, and when the last answer to one of its dead-peer requests came
    // (timers_' microseconds); unset until it came up. Only answers to our own requests count as the
    // gateway hearing us: its requests and packets say nothing of whether ours reach it.
    std::atomic<int64_t> upAt_{std::numeric_limits<int64_t>::min()};
    std::atomic<int64_t> lastAnswer_{std::numeric_limits<int64_t>::min()};
    // When the latest request went out, and the first one still unanswered (unset when none is).
    std::atomic<int64_t> lastRequest_{std::numeric_limits<int64_t>::min()};
    std::atomic<int64_t> askedAt_{std::numeric_limits<int64_t>::min()};
    // A request from a send is on its way to the strand; packets are going over TLS for want of
    // answers (logged once each way).
    std::atomic<bool> askPosted_{false};
    std::atomic<bool> detour_{false};
    // How long the channel must be answered before it carries packets (microseconds; 0: no trial).
    std::atomic<int64_t> trial_{0};
    std::function<void()> onDead_;
    PacketSink onData_;

    // Used on the strand only: the receive pump's view of the channel once it is up.
    struct Direct {
        bool on = false;
        std::shared_ptr<DTLSRecordLayer> layer;
        PacketSink onData;
        std::vector<Bytes> collected;  // data packets not yet handed to onData
        bool confirmed = false;        // the gateway's first record under the new keys came
        DTLSReplayWindow window;       // the gateway's epoch-1 records that came
    } direct_;
    Bytes drain_;  // drainSocket's buffers; strand only
    std::unique_ptr<OneShotTimer> dpdTimer_;  // strand only
    std::unique_ptr<OneShotTimer> finishTimer_;  // finish()'s bound; strand only
};

}  // namespace tirko
