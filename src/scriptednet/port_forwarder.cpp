#include "scriptednet/port_forwarder.hpp"

#include "model/address.hpp"
#include "support/log.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cassert>
#include <deque>
#include <poll.h>
#include <optional>
#include <utility>
#include <vector>

// (runtime.hpp, rule 7)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tirko {

using asio::ip::tcp;

asio::awaitable<void> ContinuationGate::wait() {
    {
        std::lock_guard guard(lock_);
        if (opened_) co_return;
    }
    co_await suspendOnce<void>([this](std::shared_ptr<ResumeOnce<void>> once) {
        bool openedMeanwhile = false;
        {
            std::lock_guard guard(lock_);
            if (opened_)
                openedMeanwhile = true;
            else
                waiters_.push_back(std::move(once));
        }
        if (openedMeanwhile) once->resume();
    });
}

void ContinuationGate::open() {
    std::vector<std::shared_ptr<ResumeOnce<void>>> taken;
    {
        std::lock_guard guard(lock_);
        opened_ = true;
        taken.swap(waiters_);
    }
    for (auto& waiter : taken) waiter->resume();
}

bool ContinuationGate::isOpen() const {
    std::lock_guard guard(lock_);
    return opened_;
}

// The local client's socket with its queue of bytes from the tunnel. On the router's queue only.
// Every byte that leaves the queue, written or dropped, is reported to the tunnel-side connection,
// whose window is what the queue has room for: the queue stays bounded however slowly the client
// reads.
class PortForwarder::LocalStream : public std::enable_shared_from_this<LocalStream> {
public:
    explicit LocalStream(tcp::socket socket) : socket(std::move(socket)) {}

    void attach(std::weak_ptr<UserspaceTCPConnection> connection) { connection_ = std::move(connection); }

    void write(std::span<const uint8_t> bytes) {
        if (closing_ || finishing_ || gone_) {
            passedOn(bytes.size());
            return;
        }
        pending_.emplace_back(bytes.begin(), bytes.end());
        pump();
    }
    // Ends the client's receive direction once every queued byte is out.
    void finish() {
        finishing_ = true;
        pump();
    }
    // Closes once every queued byte is out, so the tail of a reply is not lost.
    void closeAfterPending() {
        closing_ = true;
        pump();
    }
    // Drops the client at once with a reset, so that it reads an error and not an end of stream
    // it would take for a complete reply.
    void abort() {
        closing_ = true;
        // A write under way still uses the front buffer; its completion clears the rest.
        if (!writing_) dropPending();
        std::error_code ignored;
        if (socket.is_open()) socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    }

    tcp::socket socket;

private:
    void pump() {
        if (writing_ || !socket.is_open()) return;
        if (!pending_.empty()) {
            writing_ = true;
            // Everything queued goes in one write: a system call for each segment cost downloads dearly.
            writeBuffers_.clear();
            for (const auto& chunk : pending_) {
                if (writeBuffers_.size() == maxChunksAWrite) break;
                writeBuffers_.push_back(asio::buffer(chunk));
            }
            asio::async_write(socket, writeBuffers_,
                              [self = shared_from_this(), chunks = writeBuffers_.size()](const std::error_code& error,
                                                                                         size_t written) {
                                  self->writing_ = false;
                                  if (error || !self->socket.is_open()) {
                                      // The client went away: nothing to keep, now or later.
                                      self->gone_ = true;
                                      self->dropPending();
                                  } else {
                                      self->passedOn(written);
                                      self->pending_.erase(self->pending_.begin(), self->pending_.begin() + chunks);
                                  }
                                  self->pump();
                              });
            return;
        }
        std::error_code ignored;
        if (closing_) {
            socket.close(ignored);
        } else if (finishing_ && !shutDown_) {
            shutDown_ = true;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    void passedOn(size_t bytes) {
        if (auto connection = connection_.lock()) connection->consumed(bytes);
    }
    void dropPending() {
        size_t dropped = 0;
        for (const auto& chunk : pending_) dropped += chunk.size();
        pending_.clear();
        passedOn(dropped);
    }

    static constexpr size_t maxChunksAWrite = 64;  // within any system's limit of buffers a call

    std::weak_ptr<UserspaceTCPConnection> connection_;
    std::deque<Bytes> pending_;
    std::vector<asio::const_buffer> writeBuffers_;  // the chunks of the write under way
    bool writing_ = false;
    bool gone_ = false;
    bool finishing_ = false;
    bool closing_ = false;
    bool shutDown_ = false;
};

// Wakes a bridge that waits for room in its connection's send queue: when acknowledgements made
// some, and for good once the connection has closed. On the router's queue only.
class PortForwarder::SendRoom {
public:
    asio::awaitable<void> wait() {
        if (ended_) co_return;
        co_await suspendOnce<void>([this](std::shared_ptr<ResumeOnce<void>> once) { waiter_ = std::move(once); });
    }
    void made() {
        if (auto waiter = std::exchange(waiter_, nullptr)) waiter->resume();
    }
    void end() {
        ended_ = true;
        made();
    }
    bool ended() const { return ended_; }

private:
    bool ended_ = false;
    std::shared_ptr<ResumeOnce<void>> waiter_;
};

// What the end of a run needs to know of one bridge: whether it still owes the remote something
// its client wrote, and when it no longer does. On the router's queue only.
class PortForwarder::Bridge {
public:
    Bridge(std::shared_ptr<LocalStream> local, std::weak_ptr<UserspaceTCPConnection> connection)
        : local_(std::move(local)), connection_(std::move(connection)) {}

    // True while the bridge owes the remote something; `done` then runs once it no longer does.
    bool waitIfOwing(std::function<void()> done) {
        if (!owesRemote()) return false;
        whenSettled_ = std::move(done);
        return true;
    }
    // How far the remote has acknowledged what it owes; none when it owes nothing.
    std::optional<std::pair<const void*, uint32_t>> mark() const {
        if (!owesRemote()) return std::nullopt;
        auto connection = connection_.lock();
        return std::pair<const void*, uint32_t>{connection.get(), connection->sndUna()};
    }
    // What it owes, with what its connection waits on; empty when it owes nothing.
    std::string owed() const {
        if (!owesRemote()) return {};
        auto connection = connection_.lock();
        if (connection->state() == TCPState::synSent)
            return "bytes its client wrote, unread until the remote answers the handshake";
        // The send buffer holds the data bytes from sndUna on; the FIN, once sent, is one more.
        const size_t queued = connection->sendBuffer().size();
        const size_t unacknowledged = std::min<size_t>(queued, connection->sndNxt() - connection->sndUna());
        if (queued == 0 && !connection->finQueued())
            return "bytes its client wrote, still unread in the client's socket";
        return std::to_string(queued - unacknowledged) + " bytes not sent, " + std::to_string(unacknowledged) +
               " sent and unacknowledged" + (connection->finQueued() ? " and the FIN" : "") + "; the peer's window " +
               std::to_string(connection->sndWnd()) + ", the congestion window " +
               std::to_string(connection->congestionWindow()) + ", the next timeout " +
               std::to_string(connection->retransmissionTimeout().count()) + " ms after " +
               std::to_string(connection->retransmitCount()) + " expiries";
    }
    // Something that may have settled it happened: the handshake, an acknowledgement of all that
    // was queued, the close.
    void progressed() {
        if (whenSettled_ && !owesRemote()) std::exchange(whenSettled_, nullptr)();
    }

private:
    // Bytes the client wrote that the remote has not acknowledged yet (still in the client's
    // socket, queued or in flight), or the client's end whose FIN the remote has not acknowledged.
    // The client's socket may hold its end behind bytes not yet read, so unread bytes count as
    // owed even when the client could still be open: the kernel would deliver them either way.
    bool owesRemote() const {
        auto connection = connection_.lock();
        if (!connection || connection->state() == TCPState::closed) return false;
        if (connection->sndUna() != connection->sndNxt() || !connection->sendBuffer().empty()) return true;
        if (connection->finSent()) return false;
        if (connection->finQueued()) return true;
        if (!local_->socket.is_open()) return false;
        pollfd client{local_->socket.native_handle(), POLLIN | POLLRDHUP, 0};
        return ::poll(&client, 1, 0) == 1 && (client.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    const std::shared_ptr<LocalStream> local_;
    const std::weak_ptr<UserspaceTCPConnection> connection_;
    std::function<void()> whenSettled_;
};

PortForwarder::PortForwarder(uint32_t remoteIP, uint16_t remotePort, std::shared_ptr<IPRouter> router)
    : remoteIP_(remoteIP), remotePort_(remotePort), router_(std::move(router)) {}

std::shared_ptr<tcp::acceptor> PortForwarder::makeListener(const std::shared_ptr<IPRouter>& router, uint16_t port) {
    auto acceptor = std::make_shared<tcp::acceptor>(router->queue());
    acceptor->open(tcp::v4());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return acceptor;
}

void PortForwarder::cancelListener() {
    if (!listener) return;
    std::error_code ignored;
    listener->close(ignored);
    listener.reset();
}

asio::awaitable<void> PortForwarder::start() {
    if (!listener) throw PortForwardError::notInitialized();
    listener->listen(asio::socket_base::max_listen_connections);
    localPort_ = listener->local_endpoint().port();
    log::app("ScriptedNet.PortForward")
        ->info("port-forward 127.0.0.1:{} → {}:{}", localPort_, formatIPv4(remoteIP_), remotePort_);
    runtime::Task::spawn(router_->queue(), acceptLoop(weak_from_this(), listener));
    co_return;
}

// Holds the forwarder only between accepts; a closed listener or a dropped forwarder ends it. Any
// other failure (out of descriptors, say) is passing: the loop pauses and takes clients again,
// logging once for each run of failures.
asio::awaitable<void> PortForwarder::acceptLoop(std::weak_ptr<PortForwarder> weak, std::shared_ptr<tcp::acceptor> listener) {
    bool failing = false;
    for (;;) {
        std::error_code error;
        auto socket = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (!listener->is_open() || error == asio::error::operation_aborted) co_return;
        if (error) {
            if (error == asio::error::connection_aborted) continue;
            if (!failing)
                log::app("ScriptedNet.PortForward")->error("accept failed: {}; trying again", error.message());
            failing = true;
            asio::steady_timer pause(listener->get_executor(), acceptRetryPause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
            continue;
        }
        failing = false;
        auto self = weak.lock();
        if (!self) co_return;
        self->acceptLocal(std::move(socket));
    }
}

void PortForwarder::acceptLocal(tcp::socket socket) {
    auto local = std::make_shared<LocalStream>(std::move(socket));
    auto gate = std::make_shared<ContinuationGate>();
    auto room = std::make_shared<SendRoom>();
    // Made before its connection, whose handlers it is handed to; it learns the connection after.
    auto tracked = std::make_shared<std::shared_ptr<Bridge>>();
    auto progressed = [tracked] {
        if (*tracked) (*tracked)->progressed();
    };
    auto connection = router_->openConnection(
        remoteIP_, remotePort_,
        [gate, progressed] {
            gate->open();
            progressed();
        },
        [local](std::span<const uint8_t> bytes) {
            if (bytes.empty())
                local->finish();
            else
                local->write(bytes);
        },
        [local, gate, room, progressed](const std::optional<Error>& error) {
            if (error)
                local->abort();
            else
                local->closeAfterPending();
            // A bridge still waiting for a handshake or for send room that will never come ends too.
            gate->open();
            room->end();
            progressed();
        },
        [room] { room->made(); }, progressed);
    local->attach(connection);
    *tracked = std::make_shared<Bridge>(local, connection);
    std::erase_if(bridges_, [](const std::weak_ptr<Bridge>& bridge) { return bridge.expired(); });
    bridges_.push_back(*tracked);
    runtime::Task::spawn(router_->queue(), bridge(gate, local, room, connection, router_));
}

void PortForwarder::whenBridgesSettled(const std::vector<std::shared_ptr<PortForwarder>>& forwarders,
                                       std::function<void()> done) {
    auto left = std::make_shared<size_t>(1);
    std::function<void()> one = [left, done = std::move(done)] {
        if (--*left == 0) done();
    };
    for (const auto& forwarder : forwarders) {
        for (const auto& weak : forwarder->bridges_) {
            auto bridge = weak.lock();
            if (bridge && bridge->waitIfOwing(one)) ++*left;
        }
    }
    one();
}

std::vector<std::string> PortForwarder::owedToRemotes(const std::vector<std::shared_ptr<PortForwarder>>& forwarders) {
    std::vector<std::string> owed;
    for (const auto& forwarder : forwarders)
        for (const auto& weak : forwarder->bridges_)
            if (auto bridge = weak.lock())
                if (auto text = bridge->owed(); !text.empty()) owed.push_back(std::move(text));
    return owed;
}

std::vector<std::pair<const void*, uint32_t>> PortForwarder::deliveryMarks(
    const std::vector<std::shared_ptr<PortForwarder>>& forwarders) {
    std::vector<std::pair<const void*, uint32_t>> marks;
    for (const auto& forwarder : forwarders)
        for (const auto& weak : forwarder->bridges_)
            if (auto bridge = weak.lock())
                if (auto mark = bridge->mark()) marks.push_back(*mark);
    return marks;
}

// Nothing is read from the client before the tunnel side is established; its early bytes wait
// in its own socket.
asio::awaitable<void> PortForwarder::bridge(std::shared_ptr<ContinuationGate> gate, std::shared_ptr<LocalStream> local,
                                            std::shared_ptr<SendRoom> room,
                                            std::shared_ptr<UserspaceTCPConnection> connection,
                                            std::shared_ptr<IPRouter> router) {
    co_await gate->wait();
    // (runtime.hpp, rule 2)
    auto drain = drainLocal(std::move(local), std::move(room), std::move(connection), std::move(router));
    co_await std::move(drain);
}

// Runs on the router's queue (the bridge was spawned there), so it drives the connection directly.
// While the connection's send queue is full nothing is read: the client's bytes wait in its own
// socket, and its writes block once that is full.
asio::awaitable<void> PortForwarder::drainLocal(std::shared_ptr<LocalStream> local, std::shared_ptr<SendRoom> room,
                                                std::shared_ptr<UserspaceTCPConnection> connection,
                                                [[maybe_unused]] std::shared_ptr<IPRouter> router) {
    Bytes buffer(localReadLimit);
    for (;;) {
        while (connection->sendRoom() == 0 && !room->ended()) co_await room->wait();
        // Closed meanwhile: its close handler has dealt with the client.
        if (room->ended()) co_return;
        const size_t wanted = std::min(buffer.size(), connection->sendRoom());
        std::error_code error;
        size_t length = co_await local->socket.async_read_some(asio::buffer(buffer.data(), wanted),
                                                               asio::redirect_error(asio::use_awaitable, error));
        assert(router->queue().running_in_this_thread());
        if (error || length == 0) {
            // End of the client's stream, or its failure: our FIN follows the bytes still queued.
            connection->close();
            co_return;
        }
        connection->send(std::span(buffer).first(length));
    }
}

}  // namespace tirko

#pragma GCC diagnostic pop
