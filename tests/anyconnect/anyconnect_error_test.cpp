#include "anyconnect/anyconnect_error.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

TEST(AnyConnectError, DescriptionsAndCases) {
    struct Case {
        AnyConnectError error;
        AnyConnectError::Kind kind;
        std::string description;
    };
    const Case cases[] = {
        {AnyConnectError::protocolError("init status " + std::to_string(404)), AnyConnectError::Kind::protocolError,
         "Protocol error: init status 404"},
        {AnyConnectError::authFailed(""), AnyConnectError::Kind::authFailed, "Auth failed: "},
        {AnyConnectError::tunnelConnectFailed("Connection cancelled"), AnyConnectError::Kind::tunnelConnectFailed,
         "Tunnel connect failed: Connection cancelled"},
        {AnyConnectError::noSessionToken(), AnyConnectError::Kind::noSessionToken,
         "Server did not return a session token"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.description);
        try {
            throw c.error;
        } catch (const std::exception& e) {
            EXPECT_EQ(describe(e), c.description);  // what callers that show an error print
        }
    }
}

}  // namespace
}  // namespace tirko
