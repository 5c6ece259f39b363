// The sign-in entry, an operation of VPNAuthClient.

#include "anyconnect/anyconnect_error.hpp"
#include "anyconnect/auth_client.hpp"
#include "runtime/runtime.hpp"
#include "support/log.hpp"

#include <exception>

namespace tirko {
namespace {

AnyConnectError cancelled() { return AnyConnectError::tunnelConnectFailed("Connection cancelled"); }

}  // namespace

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
    // A cancelled sign-in tries nothing more, whatever its cut connection failed with.
    if (co_await runtime::isCancelled()) throw cancelled();
    if (failure) std::rethrow_exception(failure);

    log::tunnel("Auth")->info("XML POST auth unavailable ({}); using form login", *unavailable);
    try {
        token = co_await formLogin();
    } catch (...) {
        failure = std::current_exception();
    }
    closeConnection();
    if (failure && co_await runtime::isCancelled()) throw cancelled();
    if (failure) std::rethrow_exception(failure);
    co_return *token;
}

}  // namespace tirko
