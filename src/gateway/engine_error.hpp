#pragma once

// Whether a failed engine is worth another connect. Each family's error class says it for its own
// cases; whoever drives engines (the command runner, a reconnect) asks failureOf and never looks at
// a family's error kinds.

#include "support/error.hpp"

#include <exception>
#include <string>
#include <string_view>

namespace tirko {

enum class EngineFailure {
    // The gateway refused us or spoke what we cannot follow: the same connect would fail again.
    fatal,
    // The gateway or the path was unreachable, or the tunnel dropped: a later connect may succeed.
    retriable,
};

// Base of every engine family's error.
class EngineError : public Error {
public:
    EngineError(std::string text, EngineFailure failure) : Error(std::move(text)), failure_(failure) {}
    // The family's prefix before a case's message: the description is both, message() the second.
    EngineError(std::string_view prefix, std::string message, EngineFailure failure)
        : Error(std::string(prefix) + message), failure_(failure), message_(std::move(message)) {}

    EngineFailure failure() const { return failure_; }
    // The message of the case, without the family's prefix.
    const std::string& message() const { return message_; }

private:
    EngineFailure failure_;
    std::string message_;
};

// An EngineError's own class; a time-out, a transport error (std::system_error) or a gateway
// connection that could not be opened is retriable; anything else is fatal.
EngineFailure failureOf(const std::exception& error);
EngineFailure failureOf(std::exception_ptr error);

}  // namespace tirko
