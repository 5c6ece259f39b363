#pragma once

// The gateway's side of the PPP link inside the fake Fortinet tunnel: a strict RFC 1661/1332 peer.
// It acknowledges only a client request whose options it accepts, Naks an LCP MRU it does not want
// and an IPCP request until it asks for the address and name servers the peer assigns (or Rejects
// the Magic-Number or the name-server options, or refuses every IPCP request, when told to),
// discards IPCP until LCP is open, sends its own LCP request again when the restart timer runs out
// unanswered, checks the Magic-Number of every echo request and reply, and records what the client
// sent. Sans I/O: PPP frames in, PPP frames out.

#include "support/bytes.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tirko::testing {

struct FortinetPPPPeerOptions {
    uint32_t magic = 0x5EED5EED;
    std::string assignedAddress = "10.0.0.5";
    std::string dns1 = "10.0.0.1";
    std::string dns2 = "10.0.0.2";
    std::string peerAddress = "10.0.0.254";
    bool rejectDNS = false;      // Configure-Reject the client's name-server options
    bool neverAckIPCP = false;   // LCP comes up, IPCP never does
    // IPCP: a gateway that never settles: Configure-Nak every client request, whatever it asks
    // (the address it suggests again), or Configure-Reject every one with all its options.
    bool nakIPCPForever = false;
    bool rejectIPCPForever = false;
    // LCP: Configure-Nak a client MRU other than this one, suggesting it.
    std::optional<uint16_t> nakMRU;
    // LCP: Configure-Reject the client's Magic-Number; its echo packets must then carry 0.
    bool rejectMagic = false;
    // LCP: the client's first so many Configure-Requests get no answer (a gateway not ready yet);
    // negative: none ever does.
    int ignoreLCPRequests = 0;
    // Between transmissions of the peer's own unanswered LCP request.
    std::chrono::milliseconds restartInterval{3000};
};

class FortinetPPPPeer {
public:
    explicit FortinetPPPPeer(FortinetPPPPeerOptions options = {});

    // What the peer sends first, when the tunnel opens: its LCP Configure-Request.
    std::vector<Bytes> start();
    // One PPP frame from the client; the frames to send back.
    std::vector<Bytes> receive(std::span<const uint8_t> frame);
    // The restart timer ran out: the peer's LCP request again, same identifier, while the client
    // has not acknowledged it; nothing otherwise.
    std::vector<Bytes> restartTimerExpired();
    bool awaitsAck() const { return !theyAckedLCP_; }
    // An LCP Echo-Request to the client.
    Bytes echoRequest();
    // An IPv4 packet framed for the client.
    static Bytes ipv4Frame(std::span<const uint8_t> packet);

    bool lcpOpen() const { return weAcked_ && theyAckedLCP_; }
    bool ipcpOpen() const { return ipcpAckedTheirs_ && theyAckedIPCP_; }
    std::optional<uint32_t> clientMagic() const { return clientMagic_; }

    // What the client did, for the tests to check.
    int lcpRequests = 0;             // LCP Configure-Requests received
    int lcpNaks = 0, lcpRejects = 0;
    std::optional<uint16_t> clientMRU;  // in the client's acknowledged request
    int ipcpRequests = 0;            // IPCP Configure-Requests received
    int ipcpNaks = 0, ipcpRejects = 0;
    int echoRequestsReceived = 0;    // with the client's own Magic-Number
    int echoRepliesReceived = 0;     // with the client's own Magic-Number
    std::vector<std::string> faults; // rule breaks seen, e.g. a wrong Magic-Number
    std::vector<Bytes> ipv4Packets;  // received from the client

private:
    Bytes control(uint16_t protocol, uint8_t code, uint8_t id, std::span<const uint8_t> data);
    std::vector<Bytes> onLCP(std::span<const uint8_t> packet);
    std::vector<Bytes> onIPCP(std::span<const uint8_t> packet);
    std::vector<Bytes> openIPCP();
    Bytes ourLCPOptions() const;
    // What the client's echo packets must carry.
    std::optional<uint32_t> expectedEchoMagic() const;

    FortinetPPPPeerOptions options_;
    uint8_t nextId_ = 0x40;
    uint8_t lcpRequestId_ = 0, ipcpRequestId_ = 0;
    bool weAcked_ = false, theyAckedLCP_ = false;
    bool ipcpStarted_ = false, ipcpAckedTheirs_ = false, theyAckedIPCP_ = false;
    std::optional<uint32_t> clientMagic_;
};

}  // namespace tirko::testing
