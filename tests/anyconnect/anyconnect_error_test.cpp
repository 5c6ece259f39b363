#include "anyconnect/anyconnect_error.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

TEST(AnyConnectError, DescriptionsAndCases) {
    struct Case {
        AnyConnectError error;
        AnyConnectError::Kind kind;
        std::string description;
        EngineFailure failure;
    };
    const Case cases[] = {
        {AnyConnectError::protocolError("init status " + std::to_string(404)), AnyConnectError::Kind::protocolError,
         "Protocol error: init status 404", EngineFailure::fatal},
        {AnyConnectError::authFailed(""), AnyConnectError::Kind::authFailed, "Auth failed: ", EngineFailure::fatal},
        {AnyConnectError::tunnelConnectFailed("Connection cancelled"), AnyConnectError::Kind::tunnelConnectFailed,
         "Tunnel connect failed: Connection cancelled", EngineFailure::retriable},
        {AnyConnectError::noSessionToken(), AnyConnectError::Kind::noSessionToken,
         "Server did not return a session token", EngineFailure::fatal},
        {AnyConnectError::noSessionToken({"answer", "pin"}), AnyConnectError::Kind::noSessionToken,
         "The gateway asked for a further sign-in step (answer, pin) that tirko does not answer.",
         EngineFailure::fatal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(failureOf(c.error), c.failure);
        try {
            throw c.error;
        } catch (const std::exception& e) {
            EXPECT_EQ(describe(e), c.description);  // what callers that show an error print
        }
    }
}

// The shared gateway pieces fail in neutral words; the sign-in and the tunnel show them as theirs.
TEST(AnyConnectError, GatewayFailuresInThisFamilysWords) {
    struct Case {
        GatewayError error;
        std::string description;
    };
    const Case cases[] = {
        {GatewayError::connectFailed("Connection refused"), "Tunnel connect failed: Connection refused"},
        {GatewayError::connectFailed("Connection cancelled"), "Tunnel connect failed: Connection cancelled"},
        {GatewayError::protocolError("HTTP body too large"), "Protocol error: HTTP body too large"},
    };
    for (const auto& c : cases) EXPECT_EQ(AnyConnectError::from(c.error).description(), c.description);
}

}  // namespace
}  // namespace tirko
