/*
 * Checks how failureOf sorts a stored exception into a retriable or a fatal EngineFailure. An
 * EngineError keeps the verdict it was built with; an unreachable gateway, a TimeoutError and a
 * connection reset carried as std::system_error are retriable. A garbled gateway reply, any other
 * exception type, a thrown non-exception such as an int and a null exception_ptr are all fatal.
 */
#include "gateway/engine_error.hpp"

#include "gateway/gateway_error.hpp"
#include "runtime/timeout.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace tirko {
namespace {

TEST(EngineError, WhatIsWorthAnotherConnect) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        EngineFailure failure;
    };
    const Case cases[] = {
        {"engine, fatal", std::make_exception_ptr(EngineError("Auth failed: no", EngineFailure::fatal)),
         EngineFailure::fatal},
        {"engine, retriable", std::make_exception_ptr(EngineError("dropped", EngineFailure::retriable)),
         EngineFailure::retriable},
        {"gateway unreachable", std::make_exception_ptr(GatewayError::connectFailed("Connection refused")),
         EngineFailure::retriable},
        {"gateway garbled", std::make_exception_ptr(GatewayError::protocolError("Bad status line: ")),
         EngineFailure::fatal},
        {"time-out", std::make_exception_ptr(TimeoutError()), EngineFailure::retriable},
        {"transport", std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::connection_reset))),
         EngineFailure::retriable},
        {"anything else", std::make_exception_ptr(std::logic_error("bug")), EngineFailure::fatal},
        {"not an exception", std::make_exception_ptr(42), EngineFailure::fatal},
        {"none", nullptr, EngineFailure::fatal},
    };
    // Each case is classified on its own, so the table order carries no meaning; the "none" case
    // shows that an empty exception_ptr is treated as fatal.
    for (const auto& c : cases) EXPECT_EQ(failureOf(c.error), c.failure) << c.name;
}

}  // namespace
}  // namespace tirko
