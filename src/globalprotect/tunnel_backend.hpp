#pragma once

// The GlobalProtect engine behind SSLVPNFamilyTunnel. Its connect signs in and fetches the network
// settings, opens its own TLS stream to the gateway and turns it into the tunnel with one raw HTTP
// request answered by "START_TUNNEL". Then every IP packet travels in a 16-byte framed record, and
// a keepalive frame goes out every keepaliveInterval. Reads fail rather than hand over nothing:
// after disconnect (or before connect) a read with nothing buffered fails with "Not connected".
// Logs under "GP": only frames of an unknown ethertype, which are skipped.

#include "gateway/framed_tls_tunnel.hpp"
#include "globalprotect/auth_client.hpp"
#include "globalprotect/gp_frame.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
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

class GPTunnelBackend : public FramedTLSTunnel {
public:
    struct Options {
        GPTiming timing;
        // CA certificates (PEM) trusted besides the system's, for the sign-in and the tunnel alike.
        std::vector<std::string> additionalTrustedCAs;
        // Seconds since 1970 for the one-time code; absent: now.
        std::function<double()> clock;
    };

    static std::shared_ptr<GPTunnelBackend> create(Options options = {});

    asio::awaitable<std::optional<Bytes>> readPacket() override;
    // A packet longer than a frame can carry (65535 bytes) is refused with a protocol error.
    asio::awaitable<void> writePacket(Bytes packet) override;

private:
    explicit GPTunnelBackend(Options options);

    asio::awaitable<TunnelNetworkConfig> connectSteps(SharedTunnelConfig config) override;
    // A frame of ethertype 0 without payload.
    asio::awaitable<void> sendKeepalive() override;
    asio::awaitable<void> openTunnel(const std::string& host, int64_t port, const GPSession& session);
    // One more chunk from the stream into the reader; its end or failure throws.
    asio::awaitable<void> receiveMore();
    asio::awaitable<Bytes> receiveExact(size_t n);

    const Options options_;

    // Touched only by the one reader: connect's tunnel opening, then readPacket.
    GPFrameReader reader_;
};

}  // namespace tirko
