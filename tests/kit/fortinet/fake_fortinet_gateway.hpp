#pragma once

// A fake Fortinet gateway (a framed-TLS fake of the kit): the sign-in (/remote/logincheck, one or
// two steps), the configuration XML, and the tunnel request that turns the connection into 6-byte
// frames carrying PPP, with a strict PPP peer on the gateway's side. Requests are classified by
// kindOf; faults come on demand.

#include "model/tunnel_records.hpp"
#include "support/bytes.hpp"
#include "kit/gateway/framed_gateway.hpp"
#include "kit/fortinet/fortinet_ppp_peer.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tirko::testing {

// The configuration reply most tests use: address 10.0.0.5, name server 10.0.0.53, search domain
// corp.example, includes 10.1.0.0/16, excludes 10.2.0.0/24, MTU 1400.
std::string fortinetConfigXML();

struct FortinetGatewayScript {
    enum class Login {
        ok,           // the first POST with the right credentials sets the cookie
        twoStep,      // the first asks for a code; the second, with the right code and fields, sets it
        refused,      // an HTML page, no cookie
        emptyCookie,  // "SVPNCOOKIE" set with an empty value
    };
    enum class Tunnel {
        normal,             // PPP with the strict peer
        rejectCookie,       // "HTTP/1.1 403 Forbidden" and a page, then the end of the stream
        silent,             // nothing at all after the tunnel request
        closeMidFrame,      // three bytes of a frame, then the end of the stream
    };

    Login login = Login::ok;
    Tunnel tunnel = Tunnel::normal;
    std::string username = "alice";
    std::string password = "p+ss w&rd=1";
    std::string realm = "staff";
    std::string totpSecret = "JBSWY3DPEHPK3PXP";
    std::string cookie = "4f2a9c0d17e5";
    bool configForbidden = false;  // the configuration GET gets a 403
    // When set, the configuration GET is redirected there (302).
    std::string configRedirect;
    // The page of a refused sign-in; empty: an ASCII page longer than 200 characters.
    std::string refusalPage;
    std::string configXML = fortinetConfigXML();
    FortinetPPPPeerOptions ppp;
    bool byteByByte = false;  // every byte the gateway sends in the tunnel in a write of its own
    bool echoIPv4 = true;     // IPv4 packets from the client come straight back
};

// What the client did on the latest tunnel: besides the frames, the PPP peer's view.
struct FortinetLink : FramedLink {
    bool lcpOpen = false, ipcpOpen = false;
    std::optional<uint32_t> clientMagic;
    std::optional<uint16_t> clientMRU;
    int lcpRequests = 0, lcpNaks = 0, lcpRejects = 0;
    int ipcpRequests = 0, ipcpNaks = 0, ipcpRejects = 0;
    int echoRequestsReceived = 0, echoRepliesReceived = 0;
    std::vector<std::string> faults;
    std::vector<Bytes> ipv4Packets;
};

class FakeFortinetGateway : public FramedFakeGateway<FortinetLink> {
public:
    using Link = FortinetLink;

    explicit FakeFortinetGateway(FortinetGatewayScript script = {}, TLSTestServerOptions server = {});

    // The record an engine connects with: this gateway, the script's credentials and secret.
    SharedTunnelConfig config() const;

    // "logincheck", "config", "tunnel" or "METHOD target".
    static std::string kindOf(const RecordedRequest& request);

    // On the open tunnel: an LCP Echo-Request, any PPP frame, an IPv4 packet, or the first three
    // bytes of a frame followed by the end of the stream.
    void sendEchoRequest();
    void sendFrame(Bytes pppFrame);
    void sendIPv4(Bytes packet);
    void closeMidFrame();

private:
    struct State;
    State& state() const;
};

}  // namespace tirko::testing
