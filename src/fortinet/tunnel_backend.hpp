#pragma once

// The Fortinet engine behind SSLVPNFamilyTunnel. Its connect signs in and fetches the network
// settings, opens its own TLS stream to the gateway, turns it into the tunnel with one raw HTTP
// request, and brings up PPP over 6-byte frames. Then every IPv4 packet travels as a PPP frame in
// a Fortinet frame, and an LCP echo request goes out every keepaliveInterval. It logs nothing.

#include "fortinet/auth_client.hpp"
#include "fortinet/fortinet_frame.hpp"
#include "fortinet/ppp_engine.hpp"
#include "gateway/framed_tls_tunnel.hpp"
#include "runtime/runtime.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tirko {

// Time constants of the Fortinet engine; only tests shrink them.
struct FortinetTiming {
    using Seconds = std::chrono::duration<double>;

    // From the first LCP Configure-Request until IPCP must be up; it also bounds a pending read.
    Seconds pppBringUpLimit{15.0};
    // The restart timer: our LCP or IPCP Configure-Request goes again after this long without an
    // answer.
    Seconds lcpRestartInterval{3.0};
    // Between LCP echo requests, the first one after connect returned.
    Seconds keepaliveInterval{30.0};
};

class FortinetTunnelBackend : public FramedTLSTunnel {
public:
    struct Options {
        FortinetTiming timing;
        // CA certificates (PEM) trusted besides the system's, for the sign-in and the tunnel alike.
        std::vector<std::string> additionalTrustedCAs;
        // Seconds since 1970 for the one-time code; absent: now.
        std::function<double()> clock;
    };

    static std::shared_ptr<FortinetTunnelBackend> create(Options options = {});

    asio::awaitable<std::optional<Bytes>> readPacket() override;
    asio::awaitable<void> writePacket(Bytes packet) override;

private:
    explicit FortinetTunnelBackend(Options options);

    asio::awaitable<TunnelNetworkConfig> connectSteps(SharedTunnelConfig config) override;
    // An LCP echo request.
    asio::awaitable<void> sendKeepalive() override;
    void dropSession() noexcept override;
    std::weak_ptr<FortinetTunnelBackend> weakSelf();

    asio::awaitable<void> sendTunnelRequest(const std::string& host, const std::string& cookie);
    asio::awaitable<void> sendFramed(Bytes payload);
    // The payload of the next frame; the stream's end or failure throws.
    asio::awaitable<Bytes> readFrame();
    asio::awaitable<void> bringUp(std::shared_ptr<PPPEngine> ppp, TunnelNetworkConfig& settings);
    // Beside the bring-up's reads: sends our unanswered LCP or IPCP request again each restart
    // interval; when the engine gives up, keeps its error in `failure` and ends the reads.
    static asio::awaitable<void> runRestartTimer(std::weak_ptr<FortinetTunnelBackend> weak,
                                                 std::shared_ptr<PPPEngine> ppp,
                                                 std::shared_ptr<std::exception_ptr> failure);
    // Sends what the PPP engine queued, in order.
    asio::awaitable<void> flushPPP();

    std::shared_ptr<PPPEngine> engine() const;

    static asio::awaitable<void> sendReplies(std::weak_ptr<FortinetTunnelBackend> weak, std::vector<Bytes> frames);

    const Options options_;

    // Touched only by the one reader: connect's bring-up, then readPacket.
    FortinetFrameReader reader_;
    std::vector<Bytes> pppOut_;

    std::shared_ptr<PPPEngine> ppp_;  // under lock_
};

}  // namespace tirko
