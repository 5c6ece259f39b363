// The Fortinet engine against the fake gateway on loopback TLS: sign-in, the tunnel request, PPP
// with a strict peer, packets both ways, keepalives, and the failures of each step.

#include "fortinet/fortinet_error.hpp"
#include "fortinet/tunnel_backend.hpp"

#include "kit/fortinet/fake_fortinet_gateway.hpp"
#include "kit/gateway/framed_tunnel_conformance.hpp"
#include "kit/net/test_pki.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::FakeFortinetGateway;
using testing::FortinetGatewayScript;
using testing::TestPKI;
using testing::framed::await;
using testing::framed::failureOf;
using testing::framed::ipv4Packet;
using Link = FakeFortinetGateway::Link;
using Texts = std::vector<std::string>;

// Builds engine options that trust the shared test CA, so the gateway's loopback TLS certificate
// verifies. Each timing is given in seconds and wrapped in FortinetTiming::Seconds. Defaults: a 15
// s PPP bring-up limit, a 30 s keepalive interval and a 3 s LCP restart interval.
FortinetTunnelBackend::Options testOptions(double bringUpSeconds = 15, double keepaliveSeconds = 30,
                                           double lcpRestartSeconds = 3) {
    FortinetTunnelBackend::Options options;
    options.additionalTrustedCAs = {TestPKI::shared().ca.certificatePEM};
    options.timing.pppBringUpLimit = FortinetTiming::Seconds(bringUpSeconds);
    options.timing.keepaliveInterval = FortinetTiming::Seconds(keepaliveSeconds);
    options.timing.lcpRestartInterval = FortinetTiming::Seconds(lcpRestartSeconds);
    return options;
}

// Checks an engine that is not connected: a read resolves to an empty optional rather than
// failing, and a write fails with this exact text.
void expectNotConnected(const std::shared_ptr<FortinetTunnelBackend>& engine) {
    EXPECT_EQ(await(engine->readPacket()), std::nullopt);
    EXPECT_EQ(failureOf(engine->writePacket(ipv4Packet(40, 1))), "Fortinet tunnel failed: Not connected");
}

TEST(FortinetTunnel, BringsUpPPPAndMovesPackets) {
    FakeFortinetGateway gateway;
    auto engine = FortinetTunnelBackend::create(testOptions());
    auto settings = await(engine->connect(gateway.config()));

    // This script's gateway address equals the assigned address, with a /32 netmask.
    EXPECT_EQ(settings.ipAddress, "10.0.0.5");
    EXPECT_EQ(settings.gateway, "10.0.0.5");
    EXPECT_EQ(settings.netmask, "255.255.255.255");
    // The configuration's name server first, then those PPP suggested, none twice.
    EXPECT_EQ(settings.dnsServers, (Texts{"10.0.0.53", "10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(settings.searchDomains, Texts{"corp.example"});
    EXPECT_EQ(settings.splitIncludes, Texts{"10.1.0.0/16"});
    EXPECT_EQ(settings.splitExcludes, Texts{"10.2.0.0/24"});
    EXPECT_EQ(settings.mtu, 1400);

    // Exactly one tunnel request must reach the gateway, and its raw text is compared byte for
    // byte, including the Host line and the session cookie from sign-in.
    auto tunnelRequests = gateway.requests("tunnel");
    ASSERT_EQ(tunnelRequests.size(), 1u);
    EXPECT_EQ(tunnelRequests[0].raw,
              "GET /remote/sslvpn-tunnel HTTP/1.1\r\nHost: localhost\r\nUser-Agent: tirko-fortinet\r\n"
              "Cookie: SVPNCOOKIE=4f2a9c0d17e5\r\n\r\n");

    // A snapshot of what the gateway's PPP peer has seen so far; it is re-read after each later
    // exchange.
    Link link = gateway.link();
    EXPECT_TRUE(link.lcpOpen && link.ipcpOpen);
    EXPECT_EQ(link.faults, Texts{});
    // Asked for 0.0.0.0 first, then for what the Nak suggested, which was acknowledged.
    EXPECT_EQ(link.ipcpRequests, 2);
    EXPECT_EQ(link.ipcpNaks, 1);
    ASSERT_FALSE(link.frames.empty());
    // The first frame ends with the client's magic number, so that number must have been
    // negotiated before the expected hex can be built.
    ASSERT_TRUE(link.clientMagic);
    Bytes magic;
    bytes::appendBE32(magic, *link.clientMagic);
    // The fixed hex prefix is followed by the magic number written big-endian.
    EXPECT_EQ(bytes::toHex(link.frames[0]), "001850500012ff03c021" "0101000e010405dc0506" + bytes::toHex(magic));

    // A 100-byte packet goes out as 110 bytes and comes back from the gateway.
    Bytes packet = ipv4Packet(100, 7);
    await(engine->writePacket(packet));
    // waitUntil polls the gateway's link until the predicate holds, because the write completing
    // does not mean the gateway has parsed the frame yet.
    ASSERT_TRUE(gateway.waitUntil([](const Link& l) { return !l.ipv4Packets.empty(); }));
    link = gateway.link();
    // The expected frame is this header followed by the unchanged packet bytes.
    Bytes expected = bytes::fromHex("006e50500068ff030021").value();
    expected.insert(expected.end(), packet.begin(), packet.end());
    EXPECT_EQ(link.frames.back(), expected);
    // The gateway sends the packet back, so the next read returns it.
    EXPECT_EQ(await(engine->readPacket()), packet);

    // Control packets of the data phase never surface; the packet after them does.
    gateway.sendEchoRequest();
    gateway.sendFrame(bytes::fromHex("ff03c0210b090008cafebabe").value());  // Discard-Request
    gateway.sendIPv4(ipv4Packet(60, 9));
    EXPECT_EQ(await(engine->readPacket()), ipv4Packet(60, 9));
    // The echo request sent earlier must have been answered exactly once, even though the engine
    // never surfaced it.
    ASSERT_TRUE(gateway.waitUntil([](const Link& l) { return l.echoRepliesReceived == 1; }));
    EXPECT_EQ(gateway.link().faults, Texts{});

    // Disconnecting twice is exercised, and in between the engine must report itself not
    // connected.
    engine->disconnect();
    expectNotConnected(engine);
    engine->disconnect();
}

TEST(FortinetTunnel, AsksForWhatTheGatewaySuggestsAndLeavesOutWhatItRejects) {
    FortinetGatewayScript assigning;
    // The gateway assigns an address different from its own, so ipAddress follows the assignment
    // while gateway stays 10.0.0.5.
    assigning.ppp.assignedAddress = "10.0.0.7";
    FakeFortinetGateway gateway(assigning);
    auto engine = FortinetTunnelBackend::create(testOptions());
    auto settings = await(engine->connect(gateway.config()));
    EXPECT_EQ(settings.ipAddress, "10.0.0.7");
    EXPECT_EQ(settings.gateway, "10.0.0.5");
    EXPECT_TRUE(gateway.link().ipcpOpen);
    engine->disconnect();

    FortinetGatewayScript rejecting;
    // With DNS rejected, only the configuration's name server is left, and IPCP still opens after
    // the single Reject.
    rejecting.ppp.rejectDNS = true;
    FakeFortinetGateway strict(rejecting);
    auto second = FortinetTunnelBackend::create(testOptions());
    settings = await(second->connect(strict.config()));
    EXPECT_EQ(settings.dnsServers, Texts{"10.0.0.53"});
    Link link = strict.link();
    EXPECT_EQ(link.ipcpRejects, 1);
    EXPECT_TRUE(link.ipcpOpen);
    EXPECT_EQ(link.faults, Texts{});
    second->disconnect();
}

// A strict peer that Naks our MRU, Rejects our Magic-Number or ignores our first requests: LCP comes
// up with what it asks, each refusal answered by one request and silence by the restart timer.
TEST(FortinetTunnel, LCPFollowsTheGatewaysNaksAndRejects) {
    // Each case configures the gateway's PPP peer and lists the LCP counts and options the gateway
    // should record. The "both" case needs three requests because the Nak and the Reject are each
    // answered separately before the final Ack.
    struct Case {
        std::string name;
        std::function<void(testing::FortinetPPPPeerOptions&)> peer;
        int requests, naks, rejects;  // what the gateway saw
        std::optional<uint16_t> mru;  // in the request it acknowledged
        bool magic;
    } cases[] = {
        {"MRU Nak'd", [](auto& p) { p.nakMRU = 1354; }, 2, 1, 0, 1354, true},
        {"Magic-Number rejected", [](auto& p) { p.rejectMagic = true; }, 2, 0, 1, 1500, false},
        {"both", [](auto& p) { p.nakMRU = 1354; p.rejectMagic = true; }, 3, 1, 1, 1354, false},
        {"first two requests unanswered", [](auto& p) { p.ignoreLCPRequests = 2; }, 3, 0, 0, 1500, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FortinetGatewayScript script;
        c.peer(script.ppp);
        script.ppp.restartInterval = 20ms;  // the gateway repeats its own request quickly too
        FakeFortinetGateway gateway(script);
        // A 50 ms keepalive makes the engine's own echo requests arrive within the wait below, and
        // a 100 ms LCP restart retries ignored requests quickly.
        auto engine = FortinetTunnelBackend::create(testOptions(15, 0.05, 0.1));
        EXPECT_EQ(await(engine->connect(gateway.config())).ipAddress, "10.0.0.5");
        Link link = gateway.link();
        EXPECT_TRUE(link.lcpOpen && link.ipcpOpen);
        EXPECT_EQ(link.lcpRequests, c.requests);
        EXPECT_EQ(link.lcpNaks, c.naks);
        EXPECT_EQ(link.lcpRejects, c.rejects);
        // 1500 is what the engine asks for when the gateway does not Nak the MRU.
        EXPECT_EQ(link.clientMRU, c.mru);
        EXPECT_EQ(link.clientMagic.has_value(), c.magic);
        // Echoes both ways carry the negotiated number, 0 without one; the peer checks it.
        gateway.sendEchoRequest();
        gateway.sendIPv4(ipv4Packet(60, 9));
        EXPECT_EQ(await(engine->readPacket()), ipv4Packet(60, 9));
        // echoRequestsReceived counts keepalives from the engine, which only arrive because of the
        // short keepalive interval.
        EXPECT_TRUE(gateway.waitUntil(
            [](const Link& l) { return l.echoRepliesReceived == 1 && l.echoRequestsReceived >= 1; }));
        link = gateway.link();
        EXPECT_EQ(link.faults, Texts{});
        // The request count is unchanged after the data exchange, so echoes and traffic did not
        // restart LCP.
        EXPECT_EQ(link.lcpRequests, c.requests);
        engine->disconnect();
    }
}

TEST(FortinetTunnel, FramesSplitByteByByte) {
    FortinetGatewayScript script;
    // The gateway delivers frames split into single bytes, so the engine has to reassemble frames
    // across many reads in both the PPP setup and the data phase.
    script.byteByByte = true;
    FakeFortinetGateway gateway(script);
    auto engine = FortinetTunnelBackend::create(testOptions());
    EXPECT_EQ(await(engine->connect(gateway.config())).ipAddress, "10.0.0.5");
    await(engine->writePacket(ipv4Packet(300, 3)));
    EXPECT_EQ(await(engine->readPacket()), ipv4Packet(300, 3));
    engine->disconnect();
}

TEST(FortinetTunnel, FailedConnects) {
    using Tunnel = FortinetGatewayScript::Tunnel;
    // A count of -1 means the case does not check that count. lcpRestartSeconds feeds the LCP
    // restart interval for that case.
    struct Case {
        std::string name;
        FortinetGatewayScript script;
        std::string error;  // exact, or the start of the text when it ends with "..."
        double lcpRestartSeconds = 3;
        int lcpRequests = -1;  // that the gateway saw, when it matters
        int ipcpRequests = -1;
    };
    // Starts from a default script and applies one change, so each case differs from the working
    // gateway in a single respect.
    auto with = [](auto change) {
        FortinetGatewayScript s;
        change(s);
        return s;
    };
    // The engine's error carries only the first 126 characters of the gateway's response, which is
    // why the expected text cuts it with substr.
    const std::string rejection =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 153\r\nConnection: close\r\n\r\n"
        "<html><head><title>403 Forbidden</title></head><body>Your session has expired or the cookie is not valid. "
        "Please sign in again to continue.</body></html>";
    Case cases[] = {
        {"wrong cookie", with([](auto& s) { s.tunnel = Tunnel::rejectCookie; }),
         "Fortinet tunnel failed: Server rejected tunnel: " + rejection.substr(0, 126)},
        {"silence", with([](auto& s) { s.tunnel = Tunnel::silent; }),
         "Fortinet protocol error: PPP did not come up within 15s"},
        {"no IPCP", with([](auto& s) { s.ppp.neverAckIPCP = true; }),
         "Fortinet protocol error: PPP did not come up within 15s"},
        // Ten requests 10 ms apart, then the timer gives up before the deadline.
        {"LCP never answered", with([](auto& s) { s.ppp.ignoreLCPRequests = -1; }),
         "Fortinet protocol error: LCP negotiation failed: 10 Configure-Requests went unanswered", 0.01, 10},
        // A gateway that refuses every IPCP request gets one new request per refusal, six in all.
        {"IPCP Nak'd forever", with([](auto& s) { s.ppp.nakIPCPForever = true; }),
         "Fortinet protocol error: IPCP negotiation did not converge: the gateway refused our "
         "Configure-Request 6 times", 3, -1, 6},
        {"IPCP rejected forever", with([](auto& s) { s.ppp.rejectIPCPForever = true; }),
         "Fortinet protocol error: IPCP negotiation did not converge: the gateway refused our "
         "Configure-Request 6 times", 3, -1, 6},
        {"IPCP never answered", with([](auto& s) { s.ppp.neverAckIPCP = true; }),
         "Fortinet protocol error: IPCP negotiation failed: 10 Configure-Requests went unanswered", 0.01, -1, 10},
        {"closed mid-frame", with([](auto& s) { s.tunnel = Tunnel::closeMidFrame; }),
         "Fortinet tunnel failed: Connection closed"},
        {"refused", with([](auto& s) { s.login = FortinetGatewayScript::Login::refused; }),
         "Fortinet auth failed: No SVPNCOOKIE in response: <html><head><title>Login failed..."},
        {"no configuration", with([](auto& s) { s.configForbidden = true; }),
         "Fortinet auth failed: fortisslvpn_xml HTTP 403"},
    };
    for (auto& c : cases) {
        FakeFortinetGateway gateway(c.script);
        // Passes 0.3 s as the PPP bring-up limit for every case, keeping the keepalive at 30 s.
        auto engine = FortinetTunnelBackend::create(testOptions(0.3, 30, c.lcpRestartSeconds));
        auto text = failureOf(engine->connect(gateway.config()));
        // Expected texts ending in "..." are prefixes, because the rest of the gateway's response
        // is not pinned down.
        if (c.error.ends_with("..."))
            EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << text;
        else
            EXPECT_EQ(text, c.error) << c.name;
        if (c.lcpRequests >= 0) {
            // The gateway may still be counting the last request when the failure reaches the
            // test. This waits up to 2 s, ignores the wait's result and then checks the exact
            // count, so extra requests also fail.
            gateway.waitUntil([&](const Link& l) { return l.lcpRequests >= c.lcpRequests; }, 2s);
            EXPECT_EQ(gateway.link().lcpRequests, c.lcpRequests) << c.name;
        }
        if (c.ipcpRequests >= 0) {
            gateway.waitUntil([&](const Link& l) { return l.ipcpRequests >= c.ipcpRequests; }, 2s);
            EXPECT_EQ(gateway.link().ipcpRequests, c.ipcpRequests) << c.name;
        }
        // A failed connect must leave the engine reporting itself not connected, and a later
        // disconnect must still be accepted.
        expectNotConnected(engine);
        engine->disconnect();
    }
}

TEST(FortinetTunnel, GatewayClosingMidFrameEndsReads) {
    FakeFortinetGateway gateway;
    auto engine = FortinetTunnelBackend::create(testOptions());
    await(engine->connect(gateway.config()));
    // Unlike a disconnect, which makes reads return empty, a connection dropped mid-frame makes
    // the pending read fail with this text.
    gateway.closeMidFrame();
    EXPECT_EQ(failureOf(engine->readPacket()), "Fortinet tunnel failed: Connection closed");
    engine->disconnect();
}

}  // namespace

// What the Fortinet engine shares with the other framed-TLS engine, and the conformance suite of
// every engine.
struct FortinetFamily {
    using Gateway = FakeFortinetGateway;
    using Script = FortinetGatewayScript;

    // The conformance suites create engines through this call, with a 15 s bring-up limit and the
    // requested keepalive interval.
    static std::shared_ptr<SSLVPNFamilyTunnel> engine(double keepaliveSeconds = 30) {
        return FortinetTunnelBackend::create(testOptions(15, keepaliveSeconds));
    }
    // Must match the text that expectNotConnected checks.
    static std::string notConnectedText() { return "Fortinet tunnel failed: Not connected"; }
    static Script refusedSignIn() { return withLogin(Script::Login::refused); }
    // A gateway that accepts the tunnel request but then sends nothing.
    static Script silentTunnel() {
        Script s;
        s.tunnel = Script::Tunnel::silent;
        return s;
    }
    // The two-step sign-in: its code comes from the secret.
    static Script withSecrets() { return withLogin(Script::Login::twoStep); }
    static Script withLogin(Script::Login login) {
        Script s;
        s.login = login;
        return s;
    }
    // The script's password, cookie and TOTP secret, handed to the shared suites.
    static Texts secrets(const Script& s) { return {s.password, s.cookie, s.totpSecret}; }
    // A no-op: this family needs no extra traffic for the shared tests.
    static void traffic(SSLVPNFamilyTunnel&, Gateway&) {}
    // Echo requests; the peer checks that each carries our magic number.
    static int keepalives(const Link& l) { return l.echoRequestsReceived; }
    // A no-op: the gateway's peer already checks each echo's magic number and records any mismatch
    // in faults.
    static void checkKeepaliveFrames(const Link&) {}
    // Read from a fresh link snapshot on each call.
    static Texts faults(const Gateway& gateway) { return gateway.link().faults; }
};

}  // namespace tirko

namespace tirko::testing {
// Runs the shared framed-TLS suite and the suite every engine shares against this family, both
// named FortinetTunnel.
INSTANTIATE_TYPED_TEST_SUITE_P(FortinetTunnel, FramedTunnelConformance, ::tirko::FortinetFamily);
INSTANTIATE_TYPED_TEST_SUITE_P(FortinetTunnel, EngineConformance, FramedEngineHarness<::tirko::FortinetFamily>);
}  // namespace tirko::testing
