#include "kit/gateway/fake_tunnel.hpp"

#include <stdexcept>

namespace tirko::testing {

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

// Queued packets are served first even in the lost state, so packets delivered before a loss are
// still read before reads start failing. Returns false only when connected with an empty queue. In
// idle or disconnected it returns true with packet left empty, so the read ends at once. For
// example, two packets delivered before connect stay queued and the read returns no packet.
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

// Callers release lock_ before calling this, so whatever the resumed reader does next runs without
// the fake's lock held.
void FakeTunnel::complete(const std::shared_ptr<Waiter>& waiter, std::exception_ptr error,
                          std::optional<Bytes> packet) {
    if (error)
        waiter->resumeThrowing(std::move(error));
    else
        waiter->resume(std::move(packet));
}

void FakeTunnel::deliver(Bytes packet) {
    std::shared_ptr<Waiter> waiter;
    std::exception_ptr error;
    std::optional<Bytes> outcome;
    {
        std::lock_guard g(lock_);
        inbound_.push_back(std::move(packet));
        // Moving waiter_ out clears it, so a parked read is resumed exactly once. A packet that
        // arrives with no read waiting just stays queued.
        if (waiter_ && takeReadOutcome(error, outcome)) waiter = std::move(waiter_);
    }
    if (waiter) complete(waiter, error, std::move(outcome));
}

void FakeTunnel::loseTunnel(std::string description) {
    std::shared_ptr<Waiter> waiter;
    std::exception_ptr error;
    std::optional<Bytes> outcome;
    {
        std::lock_guard g(lock_);
        // Before connect, after disconnect or on a second loss this does nothing, so the first
        // loss's reason is kept.
        if (state_ != State::connected) return;
        state_ = State::lost;
        lostReason_ = std::move(description);
        if (waiter_ && takeReadOutcome(error, outcome)) waiter = std::move(waiter_);
    }
    if (waiter) complete(waiter, error, std::move(outcome));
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

// The count and config are recorded before the scripted error is checked, so failed attempts still
// show in connectCount and lastConfig. A failure leaves state_ as it was.
asio::awaitable<TunnelNetworkConfig> FakeTunnel::connect(SharedTunnelConfig config) {
    std::lock_guard g(lock_);
    ++connects_;
    lastConfig_ = std::move(config);
    if (connectError_) throw Failure(*connectError_);
    state_ = State::connected;
    co_return network_;
}

// Counts every call, even without a connection. Queued packets are dropped, and a parked read ends
// with no packet. Later reads return no packet at once, and loseTunnel no longer applies.
void FakeTunnel::disconnect() noexcept {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard g(lock_);
        ++disconnects_;
        state_ = State::disconnected;
        inbound_.clear();
        waiter = std::move(waiter_);
    }
    if (waiter) waiter->resume(std::nullopt);
}

asio::awaitable<std::optional<Bytes>> FakeTunnel::readPacket() {
    {
        // Outcomes known now are thrown or returned here rather than handed through a waiter.
        std::unique_lock g(lock_);
        std::exception_ptr error;
        std::optional<Bytes> packet;
        if (takeReadOutcome(error, packet)) {
            if (!error) co_return packet;
            // An error here only comes from the lost state, so the reason is copied while still
            // under lock and thrown after unlocking.
            auto reason = lostReason_;
            g.unlock();
            throw Failure(reason);
        }
    }
    // The first callback checks again under lock, because deliver, loseTunnel or disconnect may
    // run between the fast path above and the suspension. The second takes any parked waiter and
    // ends the read with no packet, as a cancelled read does.
    co_return co_await suspendOnce<std::optional<Bytes>>(
        [this](std::shared_ptr<Waiter> waiter) {
            std::exception_ptr error;
            std::optional<Bytes> packet;
            {
                std::lock_guard g(lock_);
                if (!takeReadOutcome(error, packet)) {
                    // Only one read may be parked at a time.
                    if (waiter_) throw std::logic_error("FakeTunnel: two reads at once");
                    waiter_ = std::move(waiter);
                    return;
                }
            }
            complete(waiter, error, std::move(packet));
        },
        [this] {
            std::shared_ptr<Waiter> waiter;
            {
                std::lock_guard g(lock_);
                waiter = std::move(waiter_);
            }
            if (waiter) waiter->resume(std::nullopt);
        });
}

asio::awaitable<void> FakeTunnel::writePacket(Bytes packet) {
    std::function<void(const Bytes&)> observer;
    {
        std::lock_guard g(lock_);
        // The state is checked before the scripted write error, so failWrites only shows while
        // connected. Rejected packets are not recorded and do not reach the observer.
        if (state_ != State::connected) throw Failure("Not connected");
        if (writeError_) throw Failure(*writeError_);
        written_.push_back(packet);
        // The observer is copied so it can be called after the lock is released.
        observer = observer_;
    }
    if (observer) observer(packet);
    co_return;
}

}  // namespace tirko::testing
