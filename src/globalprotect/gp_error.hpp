#pragma once

#include "gateway/engine_error.hpp"

#include <string>

namespace tirko {

// The one error of the GlobalProtect sign-in and tunnel; description() is what the user sees.
// A connection that did not open or was lost may open on a later connect; a refused sign-in or a
// gateway that does not speak the protocol will refuse again.
class GPError : public EngineError {
public:
    enum class Kind { authFailed, tunnelConnectFailed, protocolError };

    static GPError authFailed(std::string message) {
        return GPError(Kind::authFailed, "GlobalProtect auth failed: ", std::move(message));
    }
    static GPError tunnelConnectFailed(std::string message) {
        return GPError(Kind::tunnelConnectFailed, "GlobalProtect tunnel failed: ", std::move(message));
    }
    static GPError protocolError(std::string message) {
        return GPError(Kind::protocolError, "GlobalProtect protocol error: ", std::move(message));
    }

    Kind kind() const { return kind_; }

private:
    GPError(Kind kind, const char* prefix, std::string message)
        : EngineError(prefix, std::move(message),
                      kind == Kind::tunnelConnectFailed ? EngineFailure::retriable : EngineFailure::fatal),
          kind_(kind) {}

    Kind kind_;
};

}  // namespace tirko
