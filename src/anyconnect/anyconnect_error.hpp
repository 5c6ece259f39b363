#pragma once

#include "support/error.hpp"

#include <string>

namespace tirko {

// The one error of the AnyConnect sign-in and tunnel; description() is what the user sees.
class AnyConnectError : public Error {
public:
    enum class Kind { authFailed, tunnelConnectFailed, protocolError, noSessionToken };

    static AnyConnectError authFailed(std::string message) {
        return AnyConnectError(Kind::authFailed, "Auth failed: ", std::move(message));
    }
    static AnyConnectError tunnelConnectFailed(std::string message) {
        return AnyConnectError(Kind::tunnelConnectFailed, "Tunnel connect failed: ", std::move(message));
    }
    static AnyConnectError protocolError(std::string message) {
        return AnyConnectError(Kind::protocolError, "Protocol error: ", std::move(message));
    }
    static AnyConnectError noSessionToken() {
        return AnyConnectError(Kind::noSessionToken, "Server did not return a session token", "");
    }

    Kind kind() const { return kind_; }
    // The message the case carries (empty for noSessionToken).
    const std::string& message() const { return message_; }

private:
    AnyConnectError(Kind kind, const char* prefix, std::string message)
        : Error(prefix + message), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace tirko
