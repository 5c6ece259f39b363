/*
 * A test double for a GlobalProtect gateway: kindOf sorts each request, and State answers the
 * login, the getconfig and the tunnel request from the script it was built with. The login checks
 * the whole form and the password, with a TOTP code when a secret is set, then replies in the way
 * the script's Login value chooses. getconfig wants the same session fields plus the SESSID cookie
 * that a successful login set. A valid tunnel request gets "START_TUNNEL" and then 16-byte frames,
 * which takeFrames parses, records and, when the script asks, echoes. Faults gather under the
 * shared lock, and send and sendThenClose post writes to the open tunnel.
 */
#include "kit/globalprotect/fake_gp_gateway.hpp"

#include "model/totp.hpp"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <utility>

namespace tirko::testing {

std::string gpConfigXML() {
    return R"(<?xml version="1.0" encoding="UTF-8" ?>
<response status="success">
  <need-tunnel>yes</need-tunnel>
  <ssl-tunnel-url>/ssl-tunnel-connect.sslvpn</ssl-tunnel-url>
  <portal>corp-gw</portal>
  <user>alice@corp</user>
  <ip-address>10.0.0.5</ip-address>
  <netmask>255.255.255.255</netmask>
  <mtu>1350</mtu>
  <dns>
    <member>10.0.0.53</member>
    <member>10.0.0.54</member>
  </dns>
  <dns-suffix>
    <member>corp.example</member>
  </dns-suffix>
  <access-routes>
    <member>10.1.0.0/16</member>
    <member>10.3.0.0/16</member>
  </access-routes>
  <exclude-access-routes>
    <member>10.2.0.0/24</member>
  </exclude-access-routes>
  <timeout>86400</timeout>
</response>
)";
}

// The header is 16 bytes: four fixed marker bytes, the big-endian ethertype, the big-endian
// payload length, a type byte (1 for a packet) and seven zero bytes. For example, a 20-byte IPv4
// payload gives bytes 4–7 of 08 00 00 14 and byte 8 of 1.
Bytes gpFrame(uint16_t ethertype, const Bytes& payload, bool carriesPacket) {
    Bytes frame = {0x1a, 0x2b, 0x3c, 0x4d};
    bytes::appendBE16(frame, ethertype);
    bytes::appendBE16(frame, static_cast<uint16_t>(payload.size()));
    frame.push_back(carriesPacket ? 1 : 0);
    frame.insert(frame.end(), 7, 0);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string errorReply(const std::string& text) {
    return "<response status=\"error\"><error>" + text + "</error></response>";
}

// The reply holds sixteen arguments in a fixed order: the authcookie is the third, the domain the
// fifteenth and replyUser the sixteenth. An empty replyUser leaves that last argument empty.
std::string loginReply(const GPGatewayScript& s, bool cookieInCDATA) {
    const std::string cookie = cookieInCDATA ? "<![CDATA[" + s.authcookie + "]]>" : s.authcookie;
    const std::vector<std::string> args = {
        "(null)", s.portal, cookie, s.preloginCookie, s.portalUserAuthCookie, "4100", "(null)", "tunnel", "-1",
        "4100", "10.0.0.5", "", "", "", s.domain, s.replyUser,
    };
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<jnlp>\n<application-desc>\n";
    for (const auto& arg : args) xml += "<argument>" + arg + "</argument>\n";
    xml += "</application-desc>\n</jnlp>\n";
    return xml;
}

// The comparison ignores order but counts duplicates, so a field that is sent twice or left out
// makes it fail. `expected` is taken by value, so sorting it leaves the caller's list alone.
bool sameFields(const Pairs& got, Pairs expected) {
    Pairs sortedGot = got;
    std::sort(sortedGot.begin(), sortedGot.end());
    std::sort(expected.begin(), expected.end());
    return sortedGot == expected;
}

// Returns the first match. A missing field and an empty one both give "".
std::string value(const Pairs& pairs, const std::string& name) {
    for (const auto& [n, v] : pairs)
        if (n == name) return v;
    return "";
}

}  // namespace

struct FakeGPGateway::State : FramedTunnels<GPLink> {
    GPGatewayScript script;
    // Guarded by `lock`. takeFrames pushes here directly because its caller already holds that
    // lock.
    std::vector<std::string> faults;  // under lock

    explicit State(GPGatewayScript script) : FramedTunnels(&FakeGPGateway::kindOf), script(std::move(script)) {}

    std::vector<std::string> allFaults() const {
        std::lock_guard guard(lock);
        return faults;
    }

    void fault(std::string text) {
        std::lock_guard guard(lock);
        faults.push_back(std::move(text));
    }

    // Falls back to the script's username when the login reply named no user.
    std::string sessionUser() const { return script.replyUser.empty() ? script.username : script.replyUser; }

    // With a secret, the password must be followed by the 6-digit code for the current 30-second
    // step or for the one before it. That lets a code made just before a step boundary still pass.
    bool validPasswd(const std::string& passwd) const {
        if (script.totpSecret.empty()) return passwd == script.password;
        const double now = static_cast<double>(std::time(nullptr));
        return passwd == script.password + generateTOTP(script.totpSecret, now, 6, 30) ||
               passwd == script.password + generateTOTP(script.totpSecret, now - 30, 6, 30);
    }

    ScriptedReply respond(const RecordedRequest& request) override {
        const std::string kind = kindOf(request);
        if (kind == "login") return login(request);
        if (kind == "getconfig") return getConfig(request);
        return ScriptedReply::bare(404, "Not Found");
    }

    ScriptedReply login(const RecordedRequest& request) {
        using L = GPGatewayScript::Login;
        const Pairs form = formPairs(request.body);
        const std::string computer = value(form, "computer");
        // The expected passwd and computer are copied from the form itself, so this check only
        // proves that they are present. validPasswd and the emptiness test judge their values.
        const bool fields = sameFields(form, {
            {"prot", "https:"}, {"server", "localhost"}, {"inputStr", ""}, {"jnlpReady", "jnlpReady"},
            {"user", script.username}, {"passwd", value(form, "passwd")}, {"computer", computer},
            {"ok", "Login"}, {"direct", "yes"}, {"clientVer", "4100"}, {"clientos", "Mac"},
            {"os-version", "Apple Mac OS X 14.0.0"}, {"portal-userauthcookie", ""},
            {"portal-prelogonuserauthcookie", ""}, {"ipv6-support", "no"},
        });
        if (!fields || computer.empty() || !validPasswd(value(form, "passwd"))) {
            fault("login form: " + request.body);
            return ScriptedReply::page(errorReply("Invalid username or password"));
        }
        switch (script.login) {
            case L::ok:
                return ScriptedReply::page(loginReply(script, false), script.loginStatus, "Whatever")
                    .cookie("SESSID", script.sessionCookie);
            case L::cdataCookie: return ScriptedReply::page(loginReply(script, true), script.loginStatus, "Whatever");
            case L::errorText: return ScriptedReply::page(errorReply(script.errorText), script.loginStatus, "Whatever");
            case L::longPage: {
                // Pads the text up to 300 characters, each one chosen by its position. With the
                // default 15-character prefix, the first added character is 'a' + 15 % 26, which
                // is 'p'.
                std::string page = script.longPageText.empty() ? "Login refused: " : script.longPageText;
                while (page.size() < 300) page += static_cast<char>('a' + page.size() % 26);
                ScriptedReply reply = ScriptedReply::page(page, script.loginStatus, "Whatever");
                // Replaces every header of the page with a plain-text Content-Type.
                reply.headers = {{"Content-Type", "text/plain"}};
                return reply;
            }
        }
        // Reached only when script.login holds a value outside the four named cases.
        return ScriptedReply::bare(500, "Internal Server Error");
    }

    ScriptedReply getConfig(const RecordedRequest& request) {
        const Pairs form = formPairs(request.body);
        const std::string computer = value(form, "computer");
        const bool fields = sameFields(form, {
            {"user", sessionUser()}, {"authcookie", script.authcookie}, {"portal", script.portal},
            {"domain", script.domain}, {"computer", computer}, {"os-version", "Apple Mac OS X 14.0.0"},
            {"clientos", "Mac"}, {"preferred-ip", ""}, {"preferred-ipv6", ""}, {"app-version", "tirko-1.0"},
            {"client-ip", ""}, {"client-ipv6", ""}, {"client-version", "4100"},
        });
        if (!fields || computer.empty()) {
            fault("getconfig form: " + request.body);
            return ScriptedReply::page(errorReply("Invalid authentication cookie"), 401, "Unauthorized");
        }
        // The Cookie header must be exactly "SESSID=" plus the session cookie. A missing header
        // compares unequal, so it is refused too.
        if (request.header("Cookie") != "SESSID=" + script.sessionCookie) {
            fault("getconfig without the login's cookie: " + request.header("Cookie").value_or("none"));
            return ScriptedReply::page(errorReply("Session expired"), 401, "Unauthorized");
        }
        // The status override is checked only after the form and the cookie have passed, so a bad
        // request still faults first.
        if (script.configStatus != 200) return ScriptedReply::page("Forbidden", script.configStatus, "Forbidden");
        return ScriptedReply::page(script.configXML);
    }

    // --- the tunnel, on the server's thread ---

    bool validTunnelRequest(const RecordedRequest& request) const {
        const std::string prefix = "/ssl-tunnel-connect.sslvpn?";
        // Unlike the forms, the query must list user and then authcookie in this order, with
        // nothing else. The request must also carry only a Host header.
        if (!request.target.starts_with(prefix)) return false;
        const Pairs query = formPairs(request.target.substr(prefix.size()));
        const Pairs expected = {{"user", sessionUser()}, {"authcookie", script.authcookie}};
        return query == expected && request.headers == Pairs{{"Host", "localhost"}} &&
               request.raw.ends_with(" HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }

    // Takes the client's whole frames out of `buffer` (under lock); false at a frame it cannot read.
    bool takeFrames(Tunnel& t, Bytes& buffer, std::vector<Bytes>& echoes) {
        while (buffer.size() >= 16) {
            // A wrong marker cannot be resynchronised, so parsing stops and the caller gets false.
            if (!(buffer[0] == 0x1a && buffer[1] == 0x2b && buffer[2] == 0x3c && buffer[3] == 0x4d)) {
                faults.push_back("bad magic from the client");
                return false;
            }
            const uint16_t ethertype = static_cast<uint16_t>((buffer[4] << 8) | buffer[5]);
            const size_t length = (buffer[6] << 8) | buffer[7];
            // An incomplete frame stays in the buffer until more bytes arrive. The length field
            // can reach at most 65535.
            if (buffer.size() < 16 + length) break;
            Bytes frame(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(16 + length));
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(16 + length));
            const Bytes payload(frame.begin() + 16, frame.end());
            const bool tailZero = frame[9] == 0 && frame[10] == 0 && frame[11] == 0 && frame[12] == 0 &&
                                  frame[13] == 0 && frame[14] == 0 && frame[15] == 0;
            // A keepalive is an all-zero header with no payload.
            if (ethertype == 0 && length == 0 && frame[8] == 0 && tailZero) {
                ++t.record.keepalives;
            } else if ((ethertype == 0x0800 || ethertype == 0x86DD) && frame[8] == 1 && tailZero) {
                t.record.packets.push_back(payload);
                if (script.echo) echoes.push_back(gpFrame(ethertype, payload));
            } else {
                faults.push_back("unexpected frame header " + bytes::toHex(Bytes(frame.begin(), frame.begin() + 16)));
            }
            t.record.frames.push_back(std::move(frame));
        }
        return true;
    }

    asio::awaitable<void> runTunnel(TLSTestSession& session, const RecordedRequest& request) override {
        // A scripted badGateway refuses without a fault. A malformed request is refused and also
        // recorded as a fault.
        if (script.tunnel == GPGatewayScript::Tunnel::badGateway || !validTunnelRequest(request)) {
            if (script.tunnel != GPGatewayScript::Tunnel::badGateway) fault("tunnel request: " + request.raw);
            co_await refuseTunnel(session, "502 Bad Gateway", "<html><body><h1>502 Bad Gateway</h1></body></html>");
            co_return;
        }

        if (script.tunnel == GPGatewayScript::Tunnel::silent) {
            co_await ignoreClient(session);
            co_return;
        }

        auto t = std::make_shared<Tunnel>();
        open(t, session);
        // The first frames go in the same write as the greeting, so the client must handle frames
        // that arrive together with it.
        Bytes hello = bytes::fromString("START_TUNNEL");
        hello.insert(hello.end(), script.firstFrames.begin(), script.firstFrames.end());
        t->writer->send(std::move(hello));

        // The closure holds the shared tunnel, so the tunnel outlives this coroutine's frame for
        // as long as relay keeps the callback.
        TakeFrames take = [this, t](Bytes& buffer, std::vector<Bytes>& echoes) {
            return takeFrames(*t, buffer, echoes);
        };
        auto relaying = relay(session, t, std::move(take));
        co_await std::move(relaying);
    }
};

FakeGPGateway::FakeGPGateway(GPGatewayScript script, TLSTestServerOptions server)
    : FramedFakeGateway(std::make_shared<State>(std::move(script)), std::move(server)) {}

FakeGPGateway::State& FakeGPGateway::state() const { return static_cast<State&>(*state_); }

SharedTunnelConfig FakeGPGateway::config() const {
    SharedTunnelConfig config;
    // The profile ID is fixed, and the group is set to a placeholder that the gateway never
    // checks.
    config.profileID = "0B7D3E2A-94C1-4F6B-8A2E-5C3D1F0E9A47";
    config.providerType = "globalprotect";
    config.host = "localhost";
    config.port = port();
    config.username = state().script.username;
    config.password = state().script.password;
    config.group = "ignored-group";
    config.totpSecret = state().script.totpSecret;
    config.userAgent = "PAN GlobalProtect";
    return config;
}

std::string FakeGPGateway::kindOf(const RecordedRequest& request) {
    if (request.method == "POST" && request.target == "/ssl-vpn/login.esp") return "login";
    if (request.method == "POST" && request.target == "/ssl-vpn/getconfig.esp") return "getconfig";
    if (request.method == "GET" && request.target.starts_with("/ssl-tunnel-connect.sslvpn")) return "tunnel";
    // Any other request is named by its method and target, for example "GET /", and respond
    // answers it with 404.
    return request.method + " " + request.target;
}

std::vector<std::string> FakeGPGateway::faults() const {
    return state().allFaults();
}

void FakeGPGateway::send(Bytes data) {
    // Posted through the state so that the write happens on the open tunnel's writer.
    state_->post([data = std::move(data)](auto& t) { t.writer->send(data); });
}

void FakeGPGateway::sendThenClose(Bytes data) {
    state_->post([data = std::move(data)](auto& t) {
        t.writer->send(data);
        // The stream ends only after the queued data has been written out.
        t.writer->endWhenDrained();
    });
}

}  // namespace tirko::testing
