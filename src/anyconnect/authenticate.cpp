// The sign-in entry, an operation of VPNAuthClient.

#include "anyconnect/anyconnect_error.hpp"
#include "anyconnect/auth_client.hpp"
#include "support/log.hpp"

#include <exception>

namespace tirko {

asio::awaitable<std::string> VPNAuthClient::authenticate() {
    std::optional<std::string> token;
    std::exception_ptr failure;
    std::optional<std::string> unavailable;  // why the XML exchange cannot be used
    try {
        token = co_await aggregateAuth();
    } catch (const AnyConnectError& e) {
        // A refusal ends the sign-in; anything else of ours means the exchange is not usable here.
        if (e.kind() == AnyConnectError::Kind::authFailed)
            failure = std::current_exception();
        else
            unavailable = e.description();
    } catch (...) {
        // Timeouts, cancellation and platform errors end the sign-in unchanged.
        failure = std::current_exception();
    }
    closeConnection();
    if (token) co_return *token;
    if (failure) std::rethrow_exception(failure);

    log::tunnel("Auth")->info("XML POST auth unavailable ({}); using form login", *unavailable);
    try {
        token = co_await formLogin();
    } catch (...) {
        failure = std::current_exception();
    }
    closeConnection();
    if (failure) std::rethrow_exception(failure);
    co_return *token;
}

}  // namespace tirko
