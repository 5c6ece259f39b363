/*
 * Fakes a Fortinet SSL VPN gateway driven by a FortinetGatewayScript. It answers the logincheck
 * POST in one step, or in two with a TOTP code. It serves the config XML to requests carrying the
 * scripted SVPNCOOKIE, and on the tunnel GET it runs a PPP peer over frames marked 0x5050. State
 * plugs into FramedTunnels: respond() answers plain HTTP, and runTunnel() takes over the TLS
 * session. The client's bytes go through takeFrames() to the peer, and the peer's counters and
 * faults are copied into the tunnel's record. The gateway's public send methods post work to the
 * running tunnel.
 */
#include "kit/fortinet/fake_fortinet_gateway.hpp"

#include "model/totp.hpp"
#include "support/text.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <ctime>
#include <map>

namespace tirko::testing {

// The default config: one DNS server, a DNS domain, an assigned address, two split-tunnel routes
// (the second marked include="0"), and MTU 1400.
std::string fortinetConfigXML() {
    return R"(<?xml version="1.0" encoding="utf-8"?>
<sslvpn-tunnel ver="2" dtls="1">
  <ipv4>
    <dns ipv4="10.0.0.53"/>
    <dns domain="corp.example"/>
    <assigned-addr ipv4="10.0.0.5" mask="255.255.255.255"/>
    <split-tunnel-info>
      <addr ip="10.1.0.0" mask="255.255.0.0"/>
      <addr ip="10.2.0.0" mask="255.255.255.0" include="0"/>
    </split-tunnel-info>
  </ipv4>
  <mtu value="1400"/>
</sslvpn-tunnel>
)";
}

namespace {

// A later field of the same name overwrites an earlier one, so a repeated field counts once in the
// five-field check at 624.
std::map<std::string, std::string> formOf(const RecordedRequest& request) {
    std::map<std::string, std::string> out;
    for (auto& [name, value] : formPairs(request.body)) out[name] = value;
    return out;
}

// A login failure page longer than 200 characters, as gateways send.
std::string refusalPage() {
    // 260 dots push the page past 200 characters.
    std::string page = "<html><head><title>Login failed</title></head><body><p>";
    page += std::string(260, '.');
    page += "</p></body></html>";
    return page;
}

// The Content-Type is set to text/plain, and the cookie carries path, secure and HttpOnly
// attributes.
ScriptedReply withCookie(std::string body, const std::string& value) {
    ScriptedReply reply = ScriptedReply::page(std::move(body));
    reply.headers = {{"Content-Type", "text/plain"}};
    reply.headers.emplace_back("Set-Cookie", "SVPNCOOKIE=" + value + "; path=/; secure; HttpOnly");
    return reply;
}

struct FortinetTunnel : FramedTunnel<FortinetLink> {
    FortinetPPPPeer peer;
    std::vector<std::string> frameFaults;  // under the gateway's lock
    // The peer's restart timer, while the tunnel runs: it must go before the server's loop
    // does, which the tunnel may outlive. On the session's loop, like `ended`.
    std::shared_ptr<asio::steady_timer> restartTimer;
    // Set when runTunnel ends; retransmit() checks it after every wait.
    bool ended = false;
    explicit FortinetTunnel(FortinetPPPPeerOptions options) : peer(std::move(options)) {}
};

}  // namespace

struct FakeFortinetGateway::State : FramedTunnels<FortinetLink> {
    FortinetGatewayScript script;

    // kindOf is handed to the FramedTunnels base, and respond() uses it as well.
    explicit State(FortinetGatewayScript script)
        : FramedTunnels(&FakeFortinetGateway::kindOf), script(std::move(script)) {}

    ScriptedReply respond(const RecordedRequest& request) override {
        const std::string kind = kindOf(request);
        if (kind == "logincheck") return loginCheck(request);
        if (kind == "config") {
            auto cookieHeader = request.header("Cookie").value_or("");
            // The cookie is looked for as a substring, so other cookies may come with it.
            // configForbidden refuses even a correct cookie.
            if (script.configForbidden || cookieHeader.find("SVPNCOOKIE=" + script.cookie) == std::string::npos)
                return ScriptedReply::page("<html><body>Forbidden</body></html>", 403, "Forbidden");
            // A scripted redirect takes precedence over the XML.
            if (!script.configRedirect.empty()) return ScriptedReply::redirect(302, script.configRedirect);
            ScriptedReply reply = ScriptedReply::page(script.configXML);
            return reply;
        }
        return ScriptedReply::bare(404, "Not Found");
    }

    bool validCode(const std::string& code) const {
        // Accepts the code of the current 30-second step or the previous one. For example, at now
        // = 95 the codes for times 95 and 65 (steps 3 and 2) both pass, so a code made just before
        // a step boundary still works.
        const double now = static_cast<double>(std::time(nullptr));
        return code == generateTOTP(script.totpSecret, now, 6, 30) ||
               code == generateTOTP(script.totpSecret, now - 30, 6, 30);
    }

    ScriptedReply loginCheck(const RecordedRequest& request) {
        auto form = formOf(request);
        // A form that has a code field is taken as the second step.
        const bool second = form.contains("code");
        if (!second) {
            // The form must have exactly these five fields; any extra field refuses the login.
            bool credentials = form.size() == 5 && form["username"] == script.username &&
                               form["credential"] == script.password && form["realm"] == script.realm &&
                               form["ajax"] == "1" && form["just_logged_in"] == "1";
            if (script.login == FortinetGatewayScript::Login::refused || !credentials)
                return ScriptedReply::page(script.refusalPage.empty() ? refusalPage() : script.refusalPage);
            switch (script.login) {
                case FortinetGatewayScript::Login::ok: return withCookie("ret=1,redir=/remote/index", script.cookie);
                case FortinetGatewayScript::Login::emptyCookie: return withCookie("ret=1,redir=/remote/index", "");
                case FortinetGatewayScript::Login::twoStep:
                    return ScriptedReply::page(
                        "ret=2,reqid=7,polid=1-1-1,grp=g,portal=p,magic=1-ab,tokeninfo=,chal_msg=Token");
                case FortinetGatewayScript::Login::refused: break;
            }
            return ScriptedReply::page(refusalPage());
        }
        // The expected form holds the sent code itself, so the equality checks only the other
        // fields and the field count; validCode() checks the code.
        const std::map<std::string, std::string> expected = {
            {"reqid", "7"},  {"polid", "1-1-1"}, {"grp", "g"}, {"portal", "p"}, {"magic", "1-ab"},
            {"username", script.username}, {"realm", script.realm}, {"code", form["code"]},
        };
        if (script.login == FortinetGatewayScript::Login::twoStep && form == expected && validCode(form["code"]))
            return withCookie("ret=1,redir=/remote/index", script.cookie);
        // Any mismatch, and any code sent when the script is not twoStep, gets ret=0.
        return ScriptedReply::page("ret=0,reqid=7");
    }

    // --- the tunnel, on the server's thread ---

    static Bytes framed(std::span<const uint8_t> ppp) {
        // Layout: a big-endian total length (payload + 6), then 0x5050, then the payload length,
        // then the PPP bytes. For example, a 4-byte PPP frame gives 00 0a 50 50 00 04 followed by
        // the 4 bytes.
        Bytes frame;
        bytes::appendBE16(frame, static_cast<uint16_t>(ppp.size() + 6));
        bytes::appendBE16(frame, 0x5050);
        bytes::appendBE16(frame, static_cast<uint16_t>(ppp.size()));
        frame.insert(frame.end(), ppp.begin(), ppp.end());
        return frame;
    }

    // Several frames in one write.
    static Bytes framedAll(const std::vector<Bytes>& ppps) {
        Bytes all;
        for (const auto& ppp : ppps) {
            Bytes frame = framed(ppp);
            all.insert(all.end(), frame.begin(), frame.end());
        }
        return all;
    }

    static void sendFrames(Tunnel& t, const std::vector<Bytes>& ppps) {
        Bytes all = framedAll(ppps);
        // Nothing is sent when there are no frames or the tunnel has no writer.
        if (!all.empty() && t.writer) t.writer->send(std::move(all));
    }

    static void refreshRecord(FortinetTunnel& t) {
        t.record.lcpOpen = t.peer.lcpOpen();
        t.record.ipcpOpen = t.peer.ipcpOpen();
        t.record.clientMagic = t.peer.clientMagic();
        t.record.clientMRU = t.peer.clientMRU;
        t.record.lcpRequests = t.peer.lcpRequests;
        t.record.lcpNaks = t.peer.lcpNaks;
        t.record.lcpRejects = t.peer.lcpRejects;
        t.record.ipcpRequests = t.peer.ipcpRequests;
        t.record.ipcpNaks = t.peer.ipcpNaks;
        t.record.ipcpRejects = t.peer.ipcpRejects;
        t.record.echoRequestsReceived = t.peer.echoRequestsReceived;
        t.record.echoRepliesReceived = t.peer.echoRepliesReceived;
        // Rebuilt from both lists on each call: frame-level faults first, then the peer's, so
        // nothing is counted twice.
        t.record.faults = t.frameFaults;
        t.record.faults.insert(t.record.faults.end(), t.peer.faults.begin(), t.peer.faults.end());
        t.record.ipv4Packets = t.peer.ipv4Packets;
    }

    // The peer's own LCP request goes again each restart interval until the client acknowledges it.
    asio::awaitable<void> retransmit(std::shared_ptr<FortinetTunnel> t, std::shared_ptr<asio::steady_timer> timer) {
        // Waits one restart interval each round. It returns when the timer is cancelled, when the
        // tunnel has ended, or once the peer no longer awaits an acknowledgement.
        for (;;) {
            timer->expires_after(script.ppp.restartInterval);
            asio::error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec || t->ended) co_return;
            std::vector<Bytes> frames;
            {
                // The peer is read and changed under the gateway's lock; its frames are sent after
                // the lock is released.
                std::lock_guard guard(lock);
                if (!t->peer.awaitsAck()) co_return;
                frames = t->peer.restartTimerExpired();
            }
            sendFrames(*t, frames);
        }
    }

    void sendEchoRequest(Tunnel& t) {
        Bytes request;
        {
            std::lock_guard guard(lock);
            // The tunnels this state opens are FortinetTunnels, made in runTunnel.
            request = static_cast<FortinetTunnel&>(t).peer.echoRequest();
        }
        sendFrames(t, {request});
    }

    // Takes the client's whole frames out of `buffer`: the peer answers, IPv4 comes back.
    bool takeFrames(FortinetTunnel& t, Bytes& buffer, std::vector<Bytes>& replies) {
        std::vector<Bytes> ppps;
        bool readable = true;
        // The header fields are checked before the length, so a bad header is reported even when
        // the frame has only partly arrived.
        while (buffer.size() >= 6) {
            const size_t total = (buffer[0] << 8) | buffer[1];
            const size_t magic = (buffer[2] << 8) | buffer[3];
            const size_t length = (buffer[4] << 8) | buffer[5];
            // On a bad header, a fault is recorded and parsing stops, leaving the buffer as it is,
            // and the function returns false.
            if (magic != 0x5050 || total != length + 6) {
                t.frameFaults.push_back("bad frame header from the client");
                readable = false;
                break;
            }
            // An incomplete frame stays in the buffer until more bytes arrive.
            if (buffer.size() < total) break;
            Bytes frame(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(total));
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(total));
            t.record.frames.push_back(frame);
            std::span<const uint8_t> ppp(frame.data() + 6, length);
            for (auto& reply : t.peer.receive(ppp)) ppps.push_back(std::move(reply));
            // With echoIPv4, a PPP frame whose protocol field (bytes 2 and 3) is 0x0021, IPv4, is
            // sent back with its packet from byte 4 on.
            if (script.echoIPv4 && ppp.size() > 4 && ppp[2] == 0x00 && ppp[3] == 0x21)
                ppps.push_back(FortinetPPPPeer::ipv4Frame(ppp.subspan(4)));
        }
        refreshRecord(t);
        // All the replies from one call go out as a single write.
        if (Bytes all = framedAll(ppps); !all.empty()) replies.push_back(std::move(all));
        return readable;
    }

    asio::awaitable<void> runTunnel(TLSTestSession& session, const RecordedRequest& request) override {
        using T = FortinetGatewayScript::Tunnel;
        // Unlike the config request, the tunnel needs a Cookie header that is exactly the scripted
        // cookie.
        if (script.tunnel == T::rejectCookie || request.header("Cookie") != "SVPNCOOKIE=" + script.cookie) {
            co_await refuseTunnel(session, "403 Forbidden",
                                  "<html><head><title>403 Forbidden</title></head><body>Your session has expired or "
                                  "the cookie is not valid. Please sign in again to continue.</body></html>");
            co_return;
        }
        if (script.tunnel == T::silent) {
            co_await ignoreClient(session);
            co_return;
        }
        if (script.tunnel == T::closeMidFrame) {
            // The start of a header claiming a 10-byte frame, cut off after the first magic byte,
            // so the client meets a truncated frame.
            const Bytes partial = {0x00, 0x0a, 0x50};
            co_await session.write(partial);
            endStream(session);
            co_await ignoreClient(session);
            co_return;
        }

        auto t = std::make_shared<FortinetTunnel>(script.ppp);
        open(t, session, script.byteByByte);
        // The peer's opening frames go out before the retransmit loop starts.
        sendFrames(*t, t->peer.start());
        t->restartTimer = std::make_shared<asio::steady_timer>(t->executor);
        asio::co_spawn(t->executor, retransmit(t, t->restartTimer), asio::detached);
        // However the tunnel ends, the peer's timer ends with it.
        struct StopRetransmitting {
            std::shared_ptr<FortinetTunnel> t;
            // Runs however runTunnel leaves, including on an exception or cancellation. The cancel
            // wakes retransmit() with an error so that it returns.
            ~StopRetransmitting() {
                t->ended = true;
                t->restartTimer->cancel();
                t->restartTimer.reset();
            }
        } stopRetransmitting{t};

        // Holding t keeps the tunnel alive for as long as the relay may call this.
        TakeFrames take = [this, t](Bytes& buffer, std::vector<Bytes>& replies) {
            return takeFrames(*t, buffer, replies);
        };
        auto relaying = relay(session, t, std::move(take));
        co_await std::move(relaying);
    }
};

FakeFortinetGateway::FakeFortinetGateway(FortinetGatewayScript script, TLSTestServerOptions server)
    : FramedFakeGateway(std::make_shared<State>(std::move(script)), std::move(server)) {}

FakeFortinetGateway::State& FakeFortinetGateway::state() const { return static_cast<State&>(*state_); }

SharedTunnelConfig FakeFortinetGateway::config() const {
    SharedTunnelConfig config;
    config.profileID = "6F1E0C3A-5B2D-4C8E-9A7F-1D2E3F405162";
    config.providerType = "fortinet";
    config.host = "localhost";
    config.port = port();
    config.username = state().script.username;
    config.password = state().script.password;
    // The script's realm goes in as the config's group.
    config.group = state().script.realm;
    config.totpSecret = state().script.totpSecret;
    config.userAgent = "Open Fortinet Client";
    return config;
}

std::string FakeFortinetGateway::kindOf(const RecordedRequest& request) {
    if (request.method == "POST" && request.target == "/remote/logincheck") return "logincheck";
    if (request.method == "GET" && request.target == "/remote/fortisslvpn_xml?dual_stack=1") return "config";
    if (request.method == "GET" && request.target == "/remote/sslvpn-tunnel") return "tunnel";
    // Any other request is named by its method and target, which no branch of respond() matches,
    // so it gets the 404.
    return request.method + " " + request.target;
}

void FakeFortinetGateway::sendFrame(Bytes pppFrame) {
    // The frame is built now and sent on the running tunnel through post().
    state_->post([frame = std::move(pppFrame)](auto& t) { State::sendFrames(t, {frame}); });
}

void FakeFortinetGateway::sendEchoRequest() {
    // The captured State pointer keeps the state alive until the posted work runs.
    state_->post([state = std::static_pointer_cast<State>(state_)](auto& t) { state->sendEchoRequest(t); });
}

void FakeFortinetGateway::sendIPv4(Bytes packet) { sendFrame(FortinetPPPPeer::ipv4Frame(packet)); }

void FakeFortinetGateway::closeMidFrame() {
    state_->post([](auto& t) {
        // The same cut-off header as the closeMidFrame script, but on a running tunnel; the stream
        // ends once everything queued before it has been sent.
        t.writer->send(Bytes{0x00, 0x0a, 0x50});
        t.writer->endWhenDrained();
    });
}

}  // namespace tirko::testing
