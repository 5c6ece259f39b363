#pragma once

// One loopback listener of a command run: every local client that connects is bridged, both ways
// and byte for byte, to a fresh userspace TCP connection through the run's router. Listener,
// local sockets and bridges all live on the router's queue. Neither way queues more than a bound:
// a slow reader on either side holds the writer on the other back.

#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "scriptednet/ip_router.hpp"
#include "support/error.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tirko {

class PortForwardError : public Error {
public:
    enum class Kind { notInitialized };
    static PortForwardError notInitialized() {
        return PortForwardError(Kind::notInitialized, "Port forwarder not initialised");
    }
    Kind kind() const { return kind_; }

private:
    PortForwardError(Kind kind, const char* text) : Error(text), kind_(kind) {}
    Kind kind_;
};

// Opens once; waiters before and after the opening all go on. Safe from any thread.
class ContinuationGate {
public:
    asio::awaitable<void> wait();
    void open();
    bool isOpen() const;

private:
    mutable std::mutex lock_;
    bool opened_ = false;
    std::vector<std::shared_ptr<ResumeOnce<void>>> waiters_;
};

class PortForwarder : public std::enable_shared_from_this<PortForwarder> {
public:
    static constexpr size_t localReadLimit = 16384;
    // How long the listener rests after a failed accept before it takes clients again.
    static constexpr std::chrono::milliseconds acceptRetryPause{250};

    PortForwarder(uint32_t remoteIP, uint16_t remotePort, std::shared_ptr<IPRouter> router);
    PortForwarder(const PortForwarder&) = delete;
    PortForwarder& operator=(const PortForwarder&) = delete;

    // A listener on 127.0.0.1 only, with address reuse, on `port` (0: the system picks), on the
    // router's queue. Throws std::system_error when the port cannot be bound.
    static std::shared_ptr<asio::ip::tcp::acceptor> makeListener(const std::shared_ptr<IPRouter>& router,
                                                                 uint16_t port);

    uint32_t remoteIP() const { return remoteIP_; }
    uint16_t remotePort() const { return remotePort_; }
    // 0 until start() has returned.
    uint16_t localPort() const { return localPort_; }

    // Set by the runner before start(); cancelListener() stops taking new clients.
    std::shared_ptr<asio::ip::tcp::acceptor> listener;
    void cancelListener();

    // Listens and starts accepting. Throws PortForwardError::notInitialized without a listener
    // and std::system_error when listening fails. Listening is immediate, so it cannot hang.
    asio::awaitable<void> start();

    // The bridge of one local client; on the router's queue.
    void acceptLocal(asio::ip::tcp::socket local);

    // On the router's queue, once the command has exited. Calls `done` once no bridge of these
    // forwarders owes the remote anything more: every byte its client wrote has been acknowledged,
    // and so has its FIN when the client has ended (or the bridge has closed). At once when nothing
    // is owed; a client that is still open and idle owes nothing.
    static void whenBridgesSettled(const std::vector<std::shared_ptr<PortForwarder>>& forwarders,
                                   std::function<void()> done);
    // On the router's queue: what each bridge still owes the remote, one text a bridge (for the
    // log of a run's end); empty when none owes anything.
    static std::vector<std::string> owedToRemotes(const std::vector<std::shared_ptr<PortForwarder>>& forwarders);
    // On the router's queue: how far the remote has acknowledged each bridge that still owes it
    // something. Two marks differ when the remote took bytes (or a FIN) in between.
    static std::vector<std::pair<const void*, uint32_t>> deliveryMarks(
        const std::vector<std::shared_ptr<PortForwarder>>& forwarders);

private:
    class LocalStream;
    class SendRoom;
    class Bridge;
    static asio::awaitable<void> acceptLoop(std::weak_ptr<PortForwarder> weak,
                                            std::shared_ptr<asio::ip::tcp::acceptor> listener);
    static asio::awaitable<void> bridge(std::shared_ptr<ContinuationGate> gate, std::shared_ptr<LocalStream> local,
                                        std::shared_ptr<SendRoom> room,
                                        std::shared_ptr<UserspaceTCPConnection> connection,
                                        std::shared_ptr<IPRouter> router);
    static asio::awaitable<void> drainLocal(std::shared_ptr<LocalStream> local, std::shared_ptr<SendRoom> room,
                                            std::shared_ptr<UserspaceTCPConnection> connection,
                                            std::shared_ptr<IPRouter> router);

    const uint32_t remoteIP_;
    const uint16_t remotePort_;
    uint16_t localPort_ = 0;
    const std::shared_ptr<IPRouter> router_;
    // The bridges still running; on the router's queue.
    std::vector<std::weak_ptr<Bridge>> bridges_;
};

}  // namespace tirko
