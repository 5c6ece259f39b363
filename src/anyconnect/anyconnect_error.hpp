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
    // The gateway refused with a bare 401 or 403: no text of its own, no form. ocserv answers so when
    // it wants a client certificate and the handshake brought none.
    static AnyConnectError refusedWithoutReason(bool hasCertificate) {
        return authFailed(std::string("The gateway refused the sign-in without giving a reason. ") +
                          (hasCertificate ? "It may not accept this connection's client certificate."
                                          : "It may want a client certificate: add one in this connection's settings "
                                            "(Import .p12)."));
    }
    static AnyConnectError protocolError(std::string message) {
        return AnyConnectError(Kind::protocolError, "Protocol error: ", std::move(message));
    }
    // With `askedFields`, the gateway answered with a further step of the sign-in, a form asking for
    // those fields, that this client does not answer: the text says so instead. The names are the
    // gateway's words inside ours: a few are named, each short and on one line.
    static AnyConnectError noSessionToken(const std::vector<std::string>& askedFields = {}) {
        if (askedFields.empty()) return AnyConnectError(Kind::noSessionToken, "Server did not return a session token", "");
        constexpr size_t shown = 3, longest = 40;
        std::vector<std::string> named;
        size_t nameable = 0;
        for (const auto& field : askedFields) {
            std::string name = text::plainExcerpt(field, longest);
            if (name.empty()) continue;
            if (++nameable <= shown) named.push_back(std::move(name));
        }
        if (named.empty())
            return AnyConnectError(Kind::noSessionToken, "",
                                   "The gateway asked for a further sign-in step that tirko does not answer.");
        std::string list = text::joined(named, ", ");
        if (nameable > shown) list += " and " + std::to_string(nameable - shown) + " more";
        return AnyConnectError(Kind::noSessionToken, "",
                               "The gateway asked for a further sign-in step (" + list + ") that tirko does not answer.");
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
