#pragma once

#include "support/error.hpp"

#include <string>

namespace tirko {

// What the shared gateway pieces (TLS channel, HTTP reader) fail with. Each engine maps it to its
// own family's text before a user sees it; the message is the part every family keeps.
class GatewayError : public Error {
public:
    enum class Kind { connectFailed, protocolError };

    // The connection could not be opened or was cancelled while opening.
    static GatewayError connectFailed(std::string message) {
        return GatewayError(Kind::connectFailed, "Connection failed: ", std::move(message));
    }
    // The gateway sent what the reader cannot take.
    static GatewayError protocolError(std::string message) {
        return GatewayError(Kind::protocolError, "Protocol error: ", std::move(message));
    }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    GatewayError(Kind kind, const char* prefix, std::string message)
        : Error(prefix + message), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace tirko
