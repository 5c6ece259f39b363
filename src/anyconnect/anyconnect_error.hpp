#pragma once

#include "gateway/engine_error.hpp"
#include "gateway/gateway_error.hpp"
#include "support/text.hpp"

#include <string>
#include <vector>

namespace tirko {

// The one error of the AnyConnect sign-in and tunnel; description() is what the user sees.
class AnyConnectError : public EngineError {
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
    // With `askedFields`, the gateway answered with a further step of the sign-in, a form asking for
    // those fields, that this client does not answer: the text says so instead.
    static AnyConnectError noSessionToken(const std::vector<std::string>& askedFields = {}) {
        if (askedFields.empty()) return AnyConnectError(Kind::noSessionToken, "Server did not return a session token", "");
        return AnyConnectError(Kind::noSessionToken, "",
                               "The gateway asked for a further sign-in step (" + text::joined(askedFields, ", ") +
                                   ") that tirko does not answer.");
    }

    // A failure of the shared gateway pieces in this family's words: a connection that did not
    // open is tunnelConnectFailed, an unreadable reply protocolError, with the same message.
    static AnyConnectError from(const GatewayError& error) {
        return error.kind() == GatewayError::Kind::connectFailed ? tunnelConnectFailed(error.message())
                                                                 : protocolError(error.message());
    }

    Kind kind() const { return kind_; }
    // message(): what the case carries (for noSessionToken, the further step's text or nothing).

private:
    AnyConnectError(Kind kind, const char* prefix, std::string message)
        : EngineError(prefix, std::move(message),
                      kind == Kind::tunnelConnectFailed ? EngineFailure::retriable : EngineFailure::fatal),
          kind_(kind) {}

    Kind kind_;
};

}  // namespace tirko
