#pragma once

#include "gateway/engine_error.hpp"

#include <string>

namespace tirko {

// The one error of the Fortinet sign-in, tunnel and PPP link; description() is what the user sees.
// A connection that did not open or was lost may open on a later connect; a refused sign-in or a
// gateway that does not speak the protocol will refuse again.
class FortinetError : public EngineError {
public:
    enum class Kind { authFailed, tunnelConnectFailed, protocolError };

    static FortinetError authFailed(std::string message) {
        return FortinetError(Kind::authFailed, "Fortinet auth failed: ", std::move(message));
    }
    static FortinetError tunnelConnectFailed(std::string message) {
        return FortinetError(Kind::tunnelConnectFailed, "Fortinet tunnel failed: ", std::move(message));
    }
    static FortinetError protocolError(std::string message) {
        return FortinetError(Kind::protocolError, "Fortinet protocol error: ", std::move(message));
    }

    Kind kind() const { return kind_; }
    // The message the case carries, without the prefix.
    const std::string& message() const { return message_; }

private:
    FortinetError(Kind kind, const char* prefix, std::string message)
        : EngineError(prefix + message,
                      kind == Kind::tunnelConnectFailed ? EngineFailure::retriable : EngineFailure::fatal),
          kind_(kind),
          message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace tirko
