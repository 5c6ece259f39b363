// The GlobalProtect engine against the fake gateway on loopback TLS: sign-in, the tunnel request,
// frames both ways, keepalives, and the failures of each step.

#include "globalprotect/gp_error.hpp"
#include "globalprotect/tunnel_backend.hpp"

#include "kit/core/test_bytes.hpp"
#include "kit/gateway/framed_tunnel_conformance.hpp"
#include "kit/globalprotect/fake_gp_gateway.hpp"
#include "kit/net/test_pki.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::concat;
using testing::FakeGPGateway;
using testing::GPGatewayScript;
using testing::gpFrame;
using testing::gpScript;
using testing::TestPKI;
using testing::framed::await;
using testing::framed::failureOf;
using testing::framed::ipv4Packet;
using Link = FakeGPGateway::Link;
using Texts = std::vector<std::string>;

// Adds the shared test PKI's CA to the trusted certificates and sets the keepalive interval from
// the argument, 30 seconds unless a test asks for a shorter one.
GPTunnelBackend::Options testOptions(double keepaliveSeconds = 30) {
    GPTunnelBackend::Options options;
    options.additionalTrustedCAs = {TestPKI::shared().ca.certificatePEM};
    options.timing.keepaliveInterval = GPTiming::Seconds(keepaliveSeconds);
    return options;
}

// A 48-byte IPv6 packet. The header starts with version 6, an 8-byte payload length, next header
// 17 (UDP) and hop limit 64, and both 16-byte addresses are filled with 0xfd. The 8 payload bytes
// all hold marker, so echoed packets can be told apart.
Bytes ipv6Packet(uint8_t marker) {
    Bytes p = {0x60, 0, 0, 0, 0, 8, 17, 64};
    p.insert(p.end(), 32, 0xfd);
    p.insert(p.end(), 8, marker);
    return p;
}

// Returns an engine whose connect to the fake gateway has completed, for tests that start from a
// running tunnel.
std::shared_ptr<GPTunnelBackend> connected(FakeGPGateway& gateway, double keepaliveSeconds = 30) {
    auto engine = GPTunnelBackend::create(testOptions(keepaliveSeconds));
    await(engine->connect(gateway.config()));
    return engine;
}

TEST(GPTunnel, ConnectsAndMovesIPv4AndIPv6) {
    FakeGPGateway gateway;
    auto engine = GPTunnelBackend::create(testOptions());
    auto config = gateway.config();
    // The group is set only to show that it never reaches the tunnel request, whose query below
    // carries just the user and the cookie.
    config.group = "not used";
    auto settings = await(engine->connect(config));
    EXPECT_EQ(settings.ipAddress, "10.0.0.5");
    EXPECT_EQ(settings.splitIncludes, (Texts{"10.1.0.0/16", "10.3.0.0/16"}));
    EXPECT_EQ(settings.mtu, 1350);

    auto tunnel = gateway.requests("tunnel");
    ASSERT_EQ(tunnel.size(), 1u);
    // The @ in the user name is sent percent-encoded as %40.
    EXPECT_EQ(tunnel[0].raw,
              "GET /ssl-tunnel-connect.sslvpn?user=alice%40corp&authcookie=7c1e0d5a9b3f4e21 HTTP/1.1\r\n"
              "Host: localhost\r\n\r\n");

    // A 60-byte IPv4 packet goes out behind its 16-byte header and comes back.
    const Bytes packet = ipv4Packet(60, 7);
    await(engine->writePacket(packet));
    // waitUntil checks the gateway's link state, here until this first packet has been recorded,
    // before the raw frame is compared byte for byte.
    ASSERT_TRUE(gateway.waitUntil([](const Link& l) { return l.packets.size() == 1; }));
    EXPECT_EQ(gateway.link().frames.back(),
              concat({bytes::fromHex("1a2b3c4d0800003c0100000000000000").value(), packet}));
    // The gateway sends the packet back, so the read returns it unchanged.
    EXPECT_EQ(await(engine->readPacket()), packet);

    const Bytes v6 = ipv6Packet(3);
    await(engine->writePacket(v6));
    ASSERT_TRUE(gateway.waitUntil([](const Link& l) { return l.packets.size() == 2; }));
    const Bytes frame = gateway.link().frames.back();
    // Only the 16-byte header, 32 hex digits, is compared; the echo read below checks the payload.
    EXPECT_EQ(bytes::toHex(frame).substr(0, 32), "1a2b3c4d86dd00300100000000000000");
    EXPECT_EQ(await(engine->readPacket()), v6);
    EXPECT_EQ(gateway.faults(), Texts{});

    // After disconnect, reads and writes fail at once with the not-connected error. A second
    // disconnect is accepted, and the gateway then sees the client close its side.
    engine->disconnect();
    EXPECT_EQ(failureOf(engine->readPacket()), "GlobalProtect tunnel failed: Not connected");
    EXPECT_EQ(failureOf(engine->writePacket(packet)), "GlobalProtect tunnel failed: Not connected");
    engine->disconnect();
    ASSERT_TRUE(gateway.waitUntil([](const Link& l) { return l.clientClosed; }));
}

TEST(GPTunnel, FramesInTheSameWriteAsStartTunnel) {
    // A keepalive, a keepalive with a payload and an empty IPv4 packet, then a packet.
    FakeGPGateway gateway(gpScript([](auto& s) {
        // These frames follow the tunnel reply in the same write, so the engine has to keep the
        // bytes that arrived with the reply and read them as frames.
        s.firstFrames = concat({gpFrame(0, {}, false), gpFrame(0, {1, 2, 3}, false), gpFrame(0x0800, {}),
                                gpFrame(0x0800, ipv4Packet(40, 1))});
    }));
    auto engine = connected(gateway);
    // Both keepalives are passed over without surfacing, and the empty IPv4 packet comes back as
    // an empty buffer.
    EXPECT_EQ(await(engine->readPacket()), Bytes{});
    EXPECT_EQ(await(engine->readPacket()), ipv4Packet(40, 1));
    engine->disconnect();
}

TEST(GPTunnel, UnknownEthertypesAreLoggedAndSkipped) {
    log::Capture capture;
    FakeGPGateway gateway;
    auto engine = connected(gateway);
    gateway.send(concat({gpFrame(0x88cc, {0xaa, 0xbb}), gpFrame(0x0001, {}), gpFrame(0x0800, ipv4Packet(30, 2))}));
    EXPECT_EQ(await(engine->readPacket()), ipv4Packet(30, 2));
    // Each unknown ethertype is named in hex without leading zeros, one log line per frame, and
    // the IPv4 frame after them is still delivered.
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.PacketTunnel.GP"),
              (Texts{"Unknown GP ethertype 0x88cc", "Unknown GP ethertype 0x1"}));
    for (const auto& line : capture.lines()) {
        if (line.logger == "com.quenbrook.tirko.PacketTunnel.GP") {
            EXPECT_EQ(line.level, spdlog::level::err);
        }
    }
    engine->disconnect();
}

TEST(GPTunnel, ReadFailures) {
    Bytes truncated = gpFrame(0x0800, ipv4Packet(40, 1));
    // Dropping the last byte leaves the frame one byte short of its payload.
    truncated.pop_back();
    struct Case {
        std::string name;
        Bytes bytes;
        bool close;
        std::string error;
    } cases[] = {
        {"HTTP in place of a frame", bytes::fromString("HTTP/1.1 400 Bad Request\r\n\r\n"), false,
         "GlobalProtect protocol error: Bad GP magic 0x48545450"},
        {"closed after 5 header bytes", bytes::fromHex("1a2b3c4d08").value(), true,
         "GlobalProtect tunnel failed: Connection closed"},
        {"closed inside a payload", truncated, true, "GlobalProtect tunnel failed: Connection closed"},
    };
    for (auto& c : cases) {
        FakeGPGateway gateway;
        auto engine = connected(gateway);
        // Only the two truncation cases close the link; the bad header must fail on its bytes
        // alone while the link stays open.
        if (c.close)
            gateway.sendThenClose(c.bytes);
        else
            gateway.send(c.bytes);
        EXPECT_EQ(failureOf(engine->readPacket()), c.error) << c.name;
        engine->disconnect();
    }
}

TEST(GPTunnel, OversizedPacketsAreRefused) {
    FakeGPGateway gateway;
    auto engine = connected(gateway);
    // 65536 is refused as a protocol error, while 65535 is accepted and echoed, so a refused write
    // does not end the tunnel.
    EXPECT_EQ(failureOf(engine->writePacket(ipv4Packet(65536, 1))),
              "GlobalProtect protocol error: Packet of 65536 bytes does not fit a GlobalProtect frame");
    // The tunnel goes on.
    await(engine->writePacket(ipv4Packet(65535, 1)));
    EXPECT_EQ(await(engine->readPacket()), ipv4Packet(65535, 1));
    engine->disconnect();
}

TEST(GPTunnel, FailedConnects) {
    struct Case {
        std::string name;
        GPGatewayScript script;
        std::string error;
    } cases[] = {
        {"502", gpScript([](auto& s) { s.tunnel = GPGatewayScript::Tunnel::badGateway; }),
         "GlobalProtect tunnel failed: Expected START_TUNNEL, got: HTTP/1.1 502"},
        {"refused login", gpScript([](auto& s) { s.login = GPGatewayScript::Login::errorText; }),
         "GlobalProtect auth failed: Invalid username or password"},
        {"no configuration", gpScript([](auto& s) { s.configStatus = 404; }),
         "GlobalProtect auth failed: POST /ssl-vpn/getconfig.esp HTTP 404: Forbidden"},
    };
    for (auto& c : cases) {
        FakeGPGateway gateway(c.script);
        auto engine = GPTunnelBackend::create(testOptions());
        // Each failure, at sign-in, at configuration or at tunnel start, yields its own error
        // text, and the engine is left unconnected afterwards.
        EXPECT_EQ(failureOf(engine->connect(gateway.config())), c.error) << c.name;
        // Nothing stays open: the engine is not connected.
        EXPECT_EQ(failureOf(engine->writePacket(ipv4Packet(40, 1))), "GlobalProtect tunnel failed: Not connected");
        engine->disconnect();
    }
}

}  // namespace

// What the GlobalProtect engine shares with the other framed-TLS engine, and the conformance
// suite of every engine.
struct GPFamily {
    using Gateway = FakeGPGateway;
    using Script = GPGatewayScript;

    static std::shared_ptr<SSLVPNFamilyTunnel> engine(double keepaliveSeconds = 30) {
        return GPTunnelBackend::create(testOptions(keepaliveSeconds));
    }
    static std::string notConnectedText() { return "GlobalProtect tunnel failed: Not connected"; }
    static Script refusedSignIn() { return gpScript([](auto& s) { s.login = Script::Login::errorText; }); }
    static Script silentTunnel() { return gpScript([](auto& s) { s.tunnel = Script::Tunnel::silent; }); }
    // The default script carries the password, cookie and TOTP secret that secrets() lists for the
    // conformance suite.
    static Script withSecrets() { return {}; }
    static Texts secrets(const Script& s) { return {s.password, s.authcookie, s.totpSecret}; }
    // Packets both ways, and a frame of an unknown ethertype, which is logged.
    static void traffic(SSLVPNFamilyTunnel& engine, Gateway& gateway) {
        await(engine.writePacket(ipv4Packet(40, 1)));
        await(engine.readPacket());
        // The unknown-ethertype frame sent first has to be skipped, so that the second read
        // returns the IPv4 packet after it.
        gateway.send(gpFrame(0x88cc, {}));
        gateway.send(gpFrame(0x0800, ipv4Packet(40, 2)));
        await(engine.readPacket());
    }
    static int keepalives(const Link& l) { return l.keepalives; }
    static void checkKeepaliveFrames(const Link& l) {
        // Every frame the link recorded is compared with one and the same 16-byte header, so this
        // holds only for a link that carried nothing but keepalives.
        for (const auto& frame : l.frames) EXPECT_EQ(bytes::toHex(frame), "1a2b3c4d000000000000000000000000");
    }
    static Texts faults(const Gateway& gateway) { return gateway.faults(); }
};

}  // namespace tirko

namespace tirko::testing {
// Both shared suites run with GPFamily as the type parameter, the engine suite through
// FramedEngineHarness.
INSTANTIATE_TYPED_TEST_SUITE_P(GPTunnel, FramedTunnelConformance, ::tirko::GPFamily);
INSTANTIATE_TYPED_TEST_SUITE_P(GPTunnel, EngineConformance, FramedEngineHarness<::tirko::GPFamily>);
}  // namespace tirko::testing
