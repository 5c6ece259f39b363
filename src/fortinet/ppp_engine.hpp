#pragma once

// The small PPP peer inside the Fortinet tunnel: opens LCP with one Configure-Request, accepts
// every option the gateway asks for, opens IPCP asking for an address and two name servers, and
// answers echo requests. Sans I/O: received packets go in, frames to send come out through the
// send callback, synchronously and in order. It neither authenticates, nor retransmits on a
// timer, nor closes the link; the tunnel decides when PPP counts as up (ipcpUp) and bounds the
// bring-up with its own deadline. Not thread-safe: one handler at a time.

#include "model/tunnel_records.hpp"
#include "support/bytes.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace tirko {

namespace ppp {
constexpr uint16_t ipv4 = 0x0021;
constexpr uint16_t lcp = 0xC021;
constexpr uint16_t ipcp = 0x8021;
}  // namespace ppp

class PPPEngine {
public:
    // Receives each PPP frame to send: ff 03, the protocol, the packet.
    using Send = std::function<void(Bytes frame)>;

    struct Frame {
        uint16_t protocol = 0;
        Bytes payload;
    };

    // ourMagic must not be 0 (randomMagic() gives a suitable one).
    PPPEngine(Send send, uint32_t ourMagic);

    // A uniformly random Magic-Number from 1 to 2^32 - 1.
    static uint32_t randomMagic();

    // Splits a received PPP frame into protocol and packet; the address and control bytes and a
    // compressed one-byte protocol field are accepted. Absent for a frame without a protocol. The
    // packet keeps the frame's buffer, its leading bytes dropped, so a packet costs no copy.
    static std::optional<Frame> parseFrame(Bytes frame);

    void sendControl(uint16_t protocol, std::span<const uint8_t> packet);
    void sendLCPRequest();
    void sendIPCPRequest();

    void handleLCP(std::span<const uint8_t> packet);
    // A Configure-Nak writes the offered address and name servers into `settings`.
    void handleIPCP(std::span<const uint8_t> packet, TunnelNetworkConfig& settings);
    void applyIPCPNak(std::span<const uint8_t> options, TunnelNetworkConfig& settings);
    // The data phase's entry: LCP and IPCP packets are handled, what IPCP learns is dropped, and
    // other protocols are ignored.
    void handleControl(uint16_t protocol, std::span<const uint8_t> packet);

    // The PPP frame of an LCP Echo-Request with identifier `id` and our Magic-Number.
    Bytes echoRequestFrame(uint8_t id) const;

    bool lcpUp() const { return lcpUp_; }
    bool ipcpUp() const { return ipcpUp_; }
    uint32_t ourMagic() const { return ourMagic_; }
    uint8_t nextIdentifier() const { return idCounter_; }

private:
    // One option of our IPCP Configure-Request: asked for until the gateway rejects it, with the
    // value the gateway last suggested.
    struct IPCPOption {
        uint8_t type;
        uint32_t value = 0;
        bool asked = true;
    };

    uint8_t takeIdentifier() { return idCounter_++; }
    void applyIPCPReject(std::span<const uint8_t> options);

    Send send_;
    bool lcpUp_ = false;
    bool ipcpUp_ = false;
    uint32_t ourMagic_;
    uint8_t idCounter_ = 1;
    IPCPOption ipcpOptions_[3] = {{0x03}, {0x81}, {0x83}};
};

}  // namespace tirko
