#pragma once

#include "gateway/engine_error.hpp"
#include "model/tunnel_records.hpp"
#include "support/bytes.hpp"

#include <asio/awaitable.hpp>

#include <optional>

namespace tirko {

// An engine that signs in to an SSL-VPN gateway, opens the tunnel and moves raw IP packets.
// One engine serves one connection: not connected, connected after connect, not connected again
// after disconnect or after the tunnel is lost (which shows as a read error). Engines are shared
// objects (std::shared_ptr) running on their caller's io_context.
//
// The caller's pattern: connect once, then readPacket over and over from one task while other tasks
// call writePacket, then disconnect.
class SSLVPNFamilyTunnel {
public:
    virtual ~SSLVPNFamilyTunnel() = default;

    // Signs in, opens the tunnel and returns what the gateway assigned. Every failure throws the
    // engine's error (an EngineError: its description is shown to the user, failureOf tells whether
    // to try again); the engine then stays not connected.
    virtual asio::awaitable<TunnelNetworkConfig> connect(SharedTunnelConfig config) = 0;

    // Stops timers and reading and closes the connection. Safe from any thread, at any time, more than
    // once, also while a read waits: that read then ends with an error or with no packet.
    virtual void disconnect() noexcept = 0;

    // The next inbound IP packet; while connected it waits for one. No packet when there is none to
    // hand over this time, at once when not connected. A thrown error means the tunnel is lost.
    virtual asio::awaitable<std::optional<Bytes>> readPacket() = 0;

    // An inbound packet that is waiting already, without a wait; nothing when none is (readPacket then
    // waits, or reports a lost tunnel). From the reading task, between its reads.
    virtual std::optional<Bytes> tryReadPacket() { return std::nullopt; }

    // Sends one outbound IP packet; safe to call concurrently with itself and with a read. Fails with
    // the engine's "Not connected" error when not connected.
    virtual asio::awaitable<void> writePacket(Bytes packet) = 0;

    // Sends `packet` at once when that needs no wait: true then, and the packet is taken. False
    // leaves it as it was, for writePacket (which waits, or reports why it can't send). Any thread.
    virtual bool tryWritePacket(Bytes& packet) {
        (void)packet;
        return false;
    }
};

}  // namespace tirko
