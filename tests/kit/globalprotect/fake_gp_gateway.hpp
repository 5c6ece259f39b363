#pragma once

// A fake GlobalProtect gateway (a framed-TLS fake of the kit): the login (/ssl-vpn/login.esp,
// which checks every form field and sets a session cookie), the configuration
// (/ssl-vpn/getconfig.esp, which checks the session's fields and that cookie), and the tunnel
// request that turns the connection into 16-byte frames after "START_TUNNEL". In the tunnel it
// echoes the client's packets and records every frame. Requests are classified by kindOf; faults
// come on demand.

#include "kit/gateway/framed_gateway.hpp"
#include "model/tunnel_records.hpp"
#include "support/bytes.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tirko::testing {

// The configuration reply most tests use: address 10.0.0.5, mask 255.255.255.255, MTU 1350, name
// servers 10.0.0.53 and 10.0.0.54, search domain corp.example, includes 10.1.0.0/16 and
// 10.3.0.0/16, excludes 10.2.0.0/24.
std::string gpConfigXML();

// A frame as a gateway sends it: header (type 1 when `carriesPacket`) and payload.
Bytes gpFrame(uint16_t ethertype, const Bytes& payload, bool carriesPacket = true);

struct GPGatewayScript {
    enum class Login {
        ok,            // sixteen arguments: portal, authcookie, cookies, domain, the reply's user
        errorText,     // an <error> element with errorText
        cdataCookie,   // the authcookie argument stands in a CDATA section
        longPage,      // a 300-character text page instead of XML
    };
    enum class Tunnel {
        normal,      // "START_TUNNEL", then frames
        badGateway,  // "HTTP/1.1 502 Bad Gateway" and a page, then the end of the stream
        silent,      // no answer to the tunnel request
    };

    Login login = Login::ok;
    int loginStatus = 200;
    std::string username = "alice";
    std::string password = "p+ss w&rd=1";
    std::string totpSecret = "JBSWY3DPEHPK3PXP";  // empty: the password alone is expected
    std::string errorText = "Invalid username or password";
    // What the login reply gives; an empty replyUser leaves the sixteenth argument empty.
    std::string authcookie = "7c1e0d5a9b3f4e21";
    std::string portal = "corp-gw";
    std::string domain = "corp";
    std::string replyUser = "alice@corp";
    std::string preloginCookie = "pre-1";
    std::string portalUserAuthCookie = "empty";
    // A successful login sets the HTTP cookie "SESSID" to this; getconfig is refused without it.
    std::string sessionCookie = "9d2c41e07ab3";
    // The longPage reply; empty: 300 ASCII characters.
    std::string longPageText;

    int configStatus = 200;
    std::string configXML = gpConfigXML();

    Tunnel tunnel = Tunnel::normal;
    // Frames sent in the same write as "START_TUNNEL".
    Bytes firstFrames;
    bool echo = true;  // IPv4 and IPv6 packets from the client come straight back
};

// The usual script with `change` applied to it.
GPGatewayScript gpScript(auto change) {
    GPGatewayScript script;
    change(script);
    return script;
}

// What the client did on the latest tunnel: besides the frames, its keepalives and packets.
struct GPLink : FramedLink {
    int keepalives = 0;  // frames of ethertype 0 and type 0 without payload
    std::vector<Bytes> packets;
};

class FakeGPGateway : public FramedFakeGateway<GPLink> {
public:
    using Link = GPLink;

    explicit FakeGPGateway(GPGatewayScript script = {}, TLSTestServerOptions server = {});

    // The record an engine connects with: this gateway, the script's credentials and secret.
    SharedTunnelConfig config() const;

    // "login", "getconfig", "tunnel" or "METHOD target".
    static std::string kindOf(const RecordedRequest& request);
    // What the gateway found wrong in the requests and frames it got ("" entries never).
    std::vector<std::string> faults() const;

    // On the open tunnel: any bytes (a frame, or garbage), or bytes followed by the end of the stream.
    void send(Bytes data);
    void sendThenClose(Bytes data);

private:
    struct State;
    State& state() const;
};

}  // namespace tirko::testing
