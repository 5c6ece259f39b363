#pragma once

// A scripted tunnel engine for tests of whatever drives an SSLVPNFamilyTunnel: it "connects" at
// once, hands over the inbound packets a test delivers and records the packets written to it.

#include "runtime/timeout.hpp"
#include "gateway/ssl_vpn_family_tunnel.hpp"
#include "support/error.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tirko::testing {

class FakeTunnel final : public SSLVPNFamilyTunnel {
public:
    // Every failure of the fake; its description is the scripted text (or "Not connected").
    class Failure : public Error {
    public:
        using Error::Error;
    };

    FakeTunnel();
    ~FakeTunnel() override;

    // What connect returns unless told otherwise: inner address 198.18.0.2 with MTU 1400.
    static TunnelNetworkConfig defaultNetwork();

    // --- script (any thread) ---
    void setNetwork(TunnelNetworkConfig network);
    // connect throws Failure(description) from now on; none makes it succeed again.
    void failConnect(std::optional<std::string> description);
    // writePacket throws Failure(description) while connected; none makes writes succeed again.
    void failWrites(std::optional<std::string> description);
    // An inbound packet, handed to the waiting or next read (a cancelled read ends with no packet). Packets delivered before connect wait.
    void deliver(Bytes packet);
    // The gateway ends the tunnel: packets already delivered are still read, then every read fails
    // with Failure(description) until disconnect; writes fail with "Not connected".
    void loseTunnel(std::string description);

    // --- observations (any thread) ---
    bool isConnected() const;
    bool readWaiting() const;
    int connectCount() const;
    int disconnectCount() const;
    std::optional<SharedTunnelConfig> lastConfig() const;
    std::vector<Bytes> written() const;
    // Called with each accepted outbound packet, on the writer's task and outside the fake's lock.
    void onWrite(std::function<void(const Bytes&)> observer);

    // --- SSLVPNFamilyTunnel ---
    asio::awaitable<TunnelNetworkConfig> connect(SharedTunnelConfig config) override;
    void disconnect() noexcept override;
    asio::awaitable<std::optional<Bytes>> readPacket() override;
    asio::awaitable<void> writePacket(Bytes packet) override;

private:
    using Waiter = ResumeOnce<std::optional<Bytes>>;

    enum class State { idle, connected, lost, disconnected };

    // Under lock_: what a read gets now, or false when it has to wait.
    bool takeReadOutcome(std::exception_ptr& error, std::optional<Bytes>& packet);
    static void complete(const std::shared_ptr<Waiter>& waiter, std::exception_ptr error,
                         std::optional<Bytes> packet);

    mutable std::mutex lock_;
    State state_ = State::idle;
    TunnelNetworkConfig network_;
    std::optional<std::string> connectError_;
    std::optional<std::string> writeError_;
    std::string lostReason_;
    std::deque<Bytes> inbound_;
    std::shared_ptr<Waiter> waiter_;
    int connects_ = 0;
    int disconnects_ = 0;
    std::optional<SharedTunnelConfig> lastConfig_;
    std::vector<Bytes> written_;
    std::function<void(const Bytes&)> observer_;
};

}  // namespace tirko::testing
