#pragma once

// The small PPP peer inside the Fortinet tunnel: opens LCP with a Configure-Request of MRU and
// Magic-Number (changed as the gateway's Naks and Rejects ask), accepts every option the gateway
// asks for, opens IPCP asking for an address and two name servers, and answers echo requests.
// Sans I/O: received packets go in, frames to send come out through the send callback,
// synchronously and in order. The tunnel runs the restart timer of our LCP and IPCP requests
// (restartTimerExpired), decides when PPP counts as up (ipcpUp) and bounds the bring-up with its
// own deadline. It neither authenticates nor closes the link. Not thread-safe: one handler at a time.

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
    // Our Configure-Requests of each negotiation (LCP, IPCP) within one bring-up: at most
    // maxConfigure in a row go unanswered, and at most maxFailure refusals (Nak or Reject) are
    // answered with a new request; past either the negotiation ends with
    // FortinetError::protocolError.
    static constexpr int maxConfigure = 10;
    static constexpr int maxFailure = 5;

    // Receives each PPP frame to send: ff 03, the protocol, the packet.
    using Send = std::function<void(Bytes frame)>;

    struct Frame {
        uint16_t protocol = 0;
        Bytes payload;
    };

    // Gives a new Magic-Number when the gateway Naks ours; it must not keep giving the same one.
    using MagicSource = std::function<uint32_t()>;

    // ourMagic must not be 0 (randomMagic() gives a suitable one).
    PPPEngine(Send send, uint32_t ourMagic, MagicSource newMagic = &PPPEngine::randomMagic);

    // A uniformly random Magic-Number from 1 to 2^32 - 1.
    static uint32_t randomMagic();

    // Splits a received PPP frame into protocol and packet; the address and control bytes and a
    // compressed one-byte protocol field are accepted. Absent for a frame without a protocol. The
    // packet keeps the frame's buffer, its leading bytes dropped, so a packet costs no copy.
    static std::optional<Frame> parseFrame(Bytes frame);

    void sendControl(uint16_t protocol, std::span<const uint8_t> packet);
    // A new LCP Configure-Request (new identifier, the options as negotiated so far), with a fresh
    // count of Max-Configure transmissions.
    void sendLCPRequest();
    // The same for IPCP: the address and name servers as negotiated so far.
    void sendIPCPRequest();

    // The restart timer ran out with our requests unanswered: sends each again, identifier
    // unchanged, so a late answer still counts. Throws FortinetError::protocolError once
    // maxConfigure transmissions of one went unanswered. Does nothing when no request waits.
    void restartTimerExpired();
    // A request of ours waits for an answer: the restart timer runs.
    bool requestPending() const { return lcp_.request || ipcp_.request; }
    // Goes up with every Configure-Request sent; a new one restarts the timer.
    uint32_t requestsSent() const { return requestsSent_; }

    // Only answers to our latest request count. A Configure-Nak or -Reject of it past maxFailure
    // throws FortinetError::protocolError; so may the send callback.
    void handleLCP(std::span<const uint8_t> packet);
    // A Configure-Nak of our request writes the offered address and name servers into `settings`.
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
    // What echo packets carry: our Magic-Number, or 0 once the gateway rejected the option.
    uint32_t echoMagic() const { return askMagic_ ? ourMagic_ : 0; }
    uint8_t nextIdentifier() const { return idCounter_; }

private:
    // One option of our IPCP Configure-Request: asked for until the gateway rejects it, with the
    // value the gateway last suggested.
    struct IPCPOption {
        uint8_t type;
        uint32_t value = 0;
        bool asked = true;
    };

    // Our side of one negotiation: the request that waits for an answer, and the refusals so far.
    struct Negotiation {
        struct Request {
            uint8_t identifier;
            Bytes options;
            int transmissionsLeft;  // before the restart timer gives up
        };
        uint16_t protocol;
        const char* name;  // for errors
        std::optional<Request> request = std::nullopt;
        int refusals = 0;
    };

    uint8_t takeIdentifier() { return idCounter_++; }
    // A new request: the next identifier and a fresh count of maxConfigure transmissions.
    void sendRequest(Negotiation& n, Bytes options);
    void transmit(Negotiation& n);
    // A Nak or Reject that answers our waiting request: counted against maxFailure.
    bool acceptRefusal(Negotiation& n, uint8_t identifier);
    // An Ack of our waiting request, its options unchanged: the request no longer waits.
    bool acceptAck(Negotiation& n, uint8_t identifier, std::span<const uint8_t> options);
    void applyLCPNak(std::span<const uint8_t> options);
    void applyLCPReject(std::span<const uint8_t> options);
    void applyIPCPReject(std::span<const uint8_t> options);

    Send send_;
    MagicSource newMagic_;
    bool lcpUp_ = false;
    bool ipcpUp_ = false;
    uint32_t ourMagic_;
    uint8_t idCounter_ = 1;
    uint16_t mru_ = 1500;
    bool askMRU_ = true;
    bool askMagic_ = true;
    Negotiation lcp_{ppp::lcp, "LCP"};
    Negotiation ipcp_{ppp::ipcp, "IPCP"};
    uint32_t requestsSent_ = 0;
    IPCPOption ipcpOptions_[3] = {{0x03}, {0x81}, {0x83}};
};

}  // namespace tirko
