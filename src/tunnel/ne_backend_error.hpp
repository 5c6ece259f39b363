#pragma once

#include "support/error.hpp"

#include <string>

namespace tirko {

// The tunnel controller's one error: whatever its cause, it carries the text the user sees, and its
// description is that text alone.
class NEBackendError : public Error {
public:
    static NEBackendError noProfile(std::string text) { return NEBackendError(std::move(text)); }

private:
    explicit NEBackendError(std::string text) : Error(std::move(text)) {}
};

}  // namespace tirko
