#pragma once

// The GlobalProtect engine behind SSLVPNFamilyTunnel. Its connect signs in and fetches the network
// settings, opens its own TLS stream to the gateway and turns it into the tunnel with one raw HTTP
// request answered by "START_TUNNEL". Then every IP packet travels in a 16-byte framed record, and
// a keepalive frame goes out every keepaliveInterval. Reads fail rather than hand over nothing:
// after disconnect (or before connect) a read with nothing buffered fails with "Not connected".
// Logs under "GP": only frames of an unknown ethertype, which are skipped.

#include "gateway/ssl_vpn_family_tunnel.hpp"
#include "gateway/tls_channel.hpp"
#include "globalprotect/auth_client.hpp"
#include "globalprotect/gp_frame.hpp"
#include "platform/path_monitor.hpp"
#include "runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tirko {

// Time constants of the GlobalProtect engine; only tests shrink them.
struct GPTiming {
    using Seconds = std::chrono::duration<double>;

    // Between keepalive frames, the first one after connect returned.
    Seconds keepaliveInterval{30.0};
};

class GPTunnelBackend : public SSLVPNFamilyTunnel, public std::enable_shared_from_this<GPTunnelBackend> {
public:
    struct Options {
        GPTiming timing;
        // CA certificates (PEM) trusted besides the system's, for the sign-in and the tunnel alike.
        std::vector<std::string> additionalTrustedCAs;
        // Seconds since 1970 for the one-time code; absent: now.
        std::function<double()> clock;
    };

    static std::shared_ptr<GPTunnelBackend> create(Options options = {});

    asio::awaitable<TunnelNetworkConfig> connect(SharedTunnelConfig config) override;
    void disconnect() noexcept override;
    asio::awaitable<std::optional<Bytes>> readPacket() override;
    // A packet longer than a frame can carry (65535 bytes) is refused with a protocol error.
    asio::awaitable<void> writePacket(Bytes packet) override;

private:
    explicit GPTunnelBackend(Options options);

    asio::awaitable<TunnelNetworkConfig> connectSteps(SharedTunnelConfig config);
    asio::awaitable<void> openTunnel(const std::string& host, int64_t port, const GPSession& session);
    asio::awaitable<void> sendRaw(Bytes data);
    // One more chunk from the stream into the reader; its end or failure throws.
    asio::awaitable<void> receiveMore();
    asio::awaitable<Bytes> receiveExact(size_t n);
    void watchPath(const std::shared_ptr<TLSChannel>& conn);
    void startKeepalive();
    void closeAfterFailedConnect() noexcept;
    std::shared_ptr<TLSChannel> connection() const;

    const Options options_;
    Executor executor_;  // set by connect, before anything runs on it

    // Touched only by the one reader: connect's tunnel opening, then readPacket.
    GPFrameReader reader_;

    mutable std::mutex lock_;
    std::shared_ptr<TLSChannel> connection_;
    std::shared_ptr<GPAuthClient> signIn_;
    std::shared_ptr<PathMonitor> pathMonitor_;
    runtime::Task keepalive_;
    std::atomic<bool> running_{false};
    bool stopped_ = false;  // disconnected: nothing opens again
};

}  // namespace tirko
