#pragma once

// What the framed-TLS engines (Fortinet, GlobalProtect) must do alike against their fake gateways,
// as a typed test suite, and the engine conformance harness they share. A family's tests describe
// the family in one type and instantiate both:
//
//   struct MyFamily {
//       using Gateway = ...;  // the family's fake gateway (kit/gateway/framed_gateway.hpp)
//       using Script = ...;   // its script
//       static std::shared_ptr<SSLVPNFamilyTunnel> engine(double keepaliveSeconds = 30);
//       static std::string notConnectedText();    // description of the engine's "Not connected"
//       static Script refusedSignIn();            // the sign-in is refused
//       static Script silentTunnel();             // the tunnel request gets no answer
//       static Script withSecrets();              // a sign-in that uses every secret the script has
//       static Texts secrets(const Script&);      // those secrets, the one-time codes left out
//       static void traffic(SSLVPNFamilyTunnel&, Gateway&);  // what runs on the tunnel before disconnect
//       static int keepalives(const Gateway::Link&);        // what the gateway counted
//       static void checkKeepaliveFrames(const Gateway::Link&);  // the frames of a tunnel that only kept alive
//       static Texts faults(const Gateway&);      // what the gateway found wrong
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Prefix, FramedTunnelConformance, MyFamily);
//   INSTANTIATE_TYPED_TEST_SUITE_P(Prefix, EngineConformance, FramedEngineHarness<MyFamily>);

#include "kit/core/async_test.hpp"
#include "kit/gateway/engine_conformance.hpp"
#include "kit/net/test_pki.hpp"
#include "kit/net/tls_test_server.hpp"
#include "model/totp.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tirko::testing {

namespace framed {

using Texts = std::vector<std::string>;

// Runs one call of the engine on the shared engine thread and waits for its end.
template <class T>
T await(asio::awaitable<T> body) {
    return conformance_detail::await(sharedEngine().executor(), std::move(body));
}

// The description of the call's failure, "" when it succeeded.
template <class T>
std::string failureOf(asio::awaitable<T> body) {
    try {
        await(std::move(body));
        return "";
    } catch (const std::exception& e) {
        return describe(e);
    }
}

// An IPv4 header and a payload, `size` bytes in all, from the tunnel address.
inline Bytes ipv4Packet(size_t size, uint8_t marker) {
    Bytes p = {0x45, 0, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0, marker, 0, 0, 64, 17, 0, 0,
               10, 0, 0, 5, 198, 18, 1, 1};
    while (p.size() < size) p.push_back(marker);
    return p;
}

}  // namespace framed

// The engine conformance suite's harness for a framed-TLS family.
template <class Family>
struct FramedEngineHarness {
    explicit FramedEngineHarness(const Executor&) {}

    EngineAttempt good() { return {Family::engine(), gateway.config()}; }
    EngineAttempt failing() { return {Family::engine(), refusing.config()}; }
    std::string notConnectedText() { return Family::notConnectedText(); }

    typename Family::Gateway gateway;
    typename Family::Gateway refusing{Family::refusedSignIn()};
};

template <class Family>
class FramedTunnelConformance : public ::testing::Test {};

TYPED_TEST_SUITE_P(FramedTunnelConformance);

TYPED_TEST_P(FramedTunnelConformance, AnUntrustedGatewaySeesNoPost) {
    TLSTestServerOptions server;
    server.certificate = TestPKI::shared().untrusted;
    typename TypeParam::Gateway gateway({}, server);
    auto engine = TypeParam::engine();
    EXPECT_FALSE(framed::failureOf(engine->connect(gateway.config())).empty());
    EXPECT_TRUE(gateway.requests().empty());
}

TYPED_TEST_P(FramedTunnelConformance, NoLogLineHoldsASecret) {
    log::Capture capture;
    const auto script = TypeParam::withSecrets();
    typename TypeParam::Gateway gateway(script);
    auto engine = TypeParam::engine();
    framed::await(engine->connect(gateway.config()));
    TypeParam::traffic(*engine, gateway);
    engine->disconnect();
    const double now = static_cast<double>(std::time(nullptr));
    framed::Texts secrets = TypeParam::secrets(script);
    secrets.push_back(generateTOTP(script.totpSecret, now, 6, 30));
    secrets.push_back(generateTOTP(script.totpSecret, now - 30, 6, 30));
    for (const std::string& secret : secrets) {
        EXPECT_FALSE(capture.contains(secret)) << secret;
    }
}

TYPED_TEST_P(FramedTunnelConformance, KeepalivesWhileRunningAndNoneAfterDisconnect) {
    using Link = typename TypeParam::Gateway::Link;
    typename TypeParam::Gateway gateway;
    auto engine = TypeParam::engine(0.05);
    framed::await(engine->connect(gateway.config()));
    ASSERT_TRUE(gateway.waitUntil([](const Link& l) { return TypeParam::keepalives(l) >= 2; }));
    TypeParam::checkKeepaliveFrames(gateway.link());
    engine->disconnect();
    ASSERT_TRUE(gateway.waitUntil([](const Link& l) { return l.clientClosed; }));
    const int sent = TypeParam::keepalives(gateway.link());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(TypeParam::keepalives(gateway.link()), sent);
    EXPECT_EQ(TypeParam::faults(gateway), framed::Texts{});
}

TYPED_TEST_P(FramedTunnelConformance, DisconnectEndsAConnectWaitingForTheTunnel) {
    // Disconnect is what ends the wait, long before any time limit of the family's own.
    typename TypeParam::Gateway gateway(TypeParam::silentTunnel());
    auto engine = TypeParam::engine();
    auto pending = conformance_detail::start(sharedEngine().executor(), engine->connect(gateway.config()));
    for (int i = 0; i < 500 && gateway.requests("tunnel").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(gateway.requests("tunnel").size(), 1u);
    EXPECT_FALSE(pending.waitFor(std::chrono::milliseconds(100)));
    engine->disconnect();
    ASSERT_TRUE(pending.waitFor(std::chrono::seconds(10)));
    EXPECT_THROW(pending.get(), std::exception);
    EXPECT_EQ(framed::failureOf(engine->writePacket(framed::ipv4Packet(40, 1))), TypeParam::notConnectedText());
}

REGISTER_TYPED_TEST_SUITE_P(FramedTunnelConformance, AnUntrustedGatewaySeesNoPost, NoLogLineHoldsASecret,
                            KeepalivesWhileRunningAndNoneAfterDisconnect, DisconnectEndsAConnectWaitingForTheTunnel);

}  // namespace tirko::testing
