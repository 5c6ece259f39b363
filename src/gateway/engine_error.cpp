/*
 * Sorts a failure into fatal or retriable: an EngineError keeps its own verdict, a GatewayError is
 * retriable only for a failed connect, time-outs and system errors are retriable, and anything
 * else is fatal.
 */
#include "gateway/engine_error.hpp"

#include "gateway/gateway_error.hpp"
#include "runtime/timeout.hpp"

#include <system_error>

namespace tirko {

EngineFailure failureOf(const std::exception& error) {
    if (auto* engine = dynamic_cast<const EngineError*>(&error)) return engine->failure();
    if (auto* gateway = dynamic_cast<const GatewayError*>(&error))
        return gateway->kind() == GatewayError::Kind::connectFailed ? EngineFailure::retriable : EngineFailure::fatal;
    if (dynamic_cast<const TimeoutError*>(&error) || dynamic_cast<const std::system_error*>(&error))
        return EngineFailure::retriable;
    return EngineFailure::fatal;
}

EngineFailure failureOf(std::exception_ptr error) {
    // A null pointer and a thrown value that is no std::exception have nothing to judge, so both
    // count as fatal.
    if (!error) return EngineFailure::fatal;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return failureOf(e);
    } catch (...) {
        return EngineFailure::fatal;
    }
}

}  // namespace tirko
