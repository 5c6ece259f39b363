/*
 * Stands in for a packet tunnel in memory. A test drives its state through connect, deliver,
 * loseTunnel and disconnect, while the client reads and writes through coroutines. Every field is
 * guarded by lock_. At most one read can be parked as a Waiter, and it is completed after the lock
 * is released; its handler is posted to its own executor. The state, whether connected, lost or
 * disconnected, decides what a read receives, and failConnect and failWrites script the failures.
 */
#include "support/fake_tunnel.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <stdexcept>

namespace tirko::testing {

namespace {

// Type-erases an asio completion handler behind Waiter, so lock-guarded code can hold one pending
// read without knowing the handler's type.
template <class Handler>
class HandlerWaiter final : public FakeTunnel::Waiter {
public:
    explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) {}

    // The reader continues on its own executor, never inside the caller that ended its wait.
    void complete(std::exception_ptr error, std::optional<Bytes> packet) override {
        auto ex = asio::get_associated_executor(handler_);
        // The handler is moved out, so each waiter is completed only once.
        asio::post(ex, [handler = std::move(handler_), error, packet = std::move(packet)]() mutable {
            std::move(handler)(error, std::move(packet));
        });
    }

private:
    Handler handler_;
};

}  // namespace

FakeTunnel::FakeTunnel() : network_(defaultNetwork()) {}

FakeTunnel::~FakeTunnel() = default;

TunnelNetworkConfig FakeTunnel::defaultNetwork() {
    TunnelNetworkConfig n;
    n.ipAddress = "198.18.0.2";
    n.netmask = "255.255.255.255";
    n.gateway = "198.18.0.1";
    n.dnsServers = {"198.18.0.53"};
    n.mtu = 1400;
    return n;
}

void FakeTunnel::setNetwork(TunnelNetworkConfig network) {
    std::lock_guard g(lock_);
    network_ = std::move(network);
}

void FakeTunnel::failConnect(std::optional<std::string> description) {
    std::lock_guard g(lock_);
    connectError_ = std::move(description);
}

void FakeTunnel::failWrites(std::optional<std::string> description) {
    std::lock_guard g(lock_);
    writeError_ = std::move(description);
}

// The caller must hold lock_. It returns true when a read can finish now. Queued packets come
// first even after a loss, so a lost tunnel drains its inbound packets before reporting the
// Failure. When not connected it returns true with neither an error nor a packet set, which the
// read sees as nullopt. It returns false only when connected with nothing queued.
bool FakeTunnel::takeReadOutcome(std::exception_ptr& error, std::optional<Bytes>& packet) {
    if ((state_ == State::connected || state_ == State::lost) && !inbound_.empty()) {
        packet = std::move(inbound_.front());
        inbound_.pop_front();
        return true;
    }
    if (state_ == State::lost) {
        error = std::make_exception_ptr(Failure(lostReason_));
        return true;
    }
    return state_ != State::connected;  // not connected: no packet, at once
}

// Queues the packet even when no read is waiting. A parked reader is woken only if the packet
// makes its outcome ready.
void FakeTunnel::deliver(Bytes packet) {
    std::shared_ptr<Waiter> waiter;
    std::exception_ptr error;
    std::optional<Bytes> outcome;
    {
        std::lock_guard g(lock_);
        inbound_.push_back(std::move(packet));
        if (waiter_ && takeReadOutcome(error, outcome)) waiter = std::move(waiter_);
    }
    // The waiter is completed after the lock is released.
    if (waiter) waiter->complete(error, std::move(outcome));
}

// Acts only on a connected tunnel, so a second loss or a loss after disconnect is ignored. A
// reader is parked only while connected with nothing queued, so a parked reader here receives the
// Failure carrying the description.
void FakeTunnel::loseTunnel(std::string description) {
    std::shared_ptr<Waiter> waiter;
    std::exception_ptr error;
    std::optional<Bytes> outcome;
    {
        std::lock_guard g(lock_);
        if (state_ != State::connected) return;
        state_ = State::lost;
        lostReason_ = std::move(description);
        if (waiter_ && takeReadOutcome(error, outcome)) waiter = std::move(waiter_);
    }
    if (waiter) waiter->complete(error, std::move(outcome));
}

bool FakeTunnel::isConnected() const {
    std::lock_guard g(lock_);
    return state_ == State::connected;
}

bool FakeTunnel::readWaiting() const {
    std::lock_guard g(lock_);
    return waiter_ != nullptr;
}

int FakeTunnel::connectCount() const {
    std::lock_guard g(lock_);
    return connects_;
}

int FakeTunnel::disconnectCount() const {
    std::lock_guard g(lock_);
    return disconnects_;
}

std::optional<SharedTunnelConfig> FakeTunnel::lastConfig() const {
    std::lock_guard g(lock_);
    return lastConfig_;
}

std::vector<Bytes> FakeTunnel::written() const {
    std::lock_guard g(lock_);
    return written_;
}

void FakeTunnel::onWrite(std::function<void(const Bytes&)> observer) {
    std::lock_guard g(lock_);
    observer_ = std::move(observer);
}

// The call and its config are counted and recorded even when failConnect makes it throw. On
// failure the state is left unchanged.
asio::awaitable<TunnelNetworkConfig> FakeTunnel::connect(SharedTunnelConfig config) {
    std::lock_guard g(lock_);
    ++connects_;
    lastConfig_ = std::move(config);
    if (connectError_) throw Failure(*connectError_);
    state_ = State::connected;
    co_return network_;
}

// Counts every call, drops queued packets and ends any pending read with nullopt and no error.
void FakeTunnel::disconnect() noexcept {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard g(lock_);
        ++disconnects_;
        state_ = State::disconnected;
        inbound_.clear();
        waiter = std::move(waiter_);
    }
    if (waiter) waiter->complete(nullptr, std::nullopt);
}

// If takeReadOutcome can answer, the read completes at once, though still through the posted
// handler. Otherwise it parks as waiter_. A second read while one is parked fails with logic_error
// instead of replacing the first.
asio::awaitable<std::optional<Bytes>> FakeTunnel::readPacket() {
    using Signature = void(std::exception_ptr, std::optional<Bytes>);
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        [this](auto handler) {
            auto waiter = std::make_shared<HandlerWaiter<decltype(handler)>>(std::move(handler));
            std::exception_ptr error;
            std::optional<Bytes> packet;
            {
                std::lock_guard g(lock_);
                if (!takeReadOutcome(error, packet)) {
                    if (waiter_) {
                        error = std::make_exception_ptr(std::logic_error("FakeTunnel: two reads at once"));
                    } else {
                        waiter_ = std::move(waiter);
                        return;
                    }
                }
            }
            waiter->complete(error, std::move(packet));
        },
        asio::use_awaitable);
}

// A write made while not connected fails before failWrites is consulted, and nothing is recorded
// on either failure. The observer runs outside lock_, so it can call back into the tunnel, for
// example deliver, which takes the lock itself.
asio::awaitable<void> FakeTunnel::writePacket(Bytes packet) {
    std::function<void(const Bytes&)> observer;
    {
        std::lock_guard g(lock_);
        if (state_ != State::connected) throw Failure("Not connected");
        if (writeError_) throw Failure(*writeError_);
        written_.push_back(packet);
        observer = observer_;
    }
    if (observer) observer(packet);
    co_return;
}

}  // namespace tirko::testing
