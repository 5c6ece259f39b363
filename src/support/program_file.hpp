#pragma once

#include <optional>
#include <string>

namespace tirko {

// Why the program at `path` cannot be started, as the end of a sentence that names it: "is
// missing", "is not a file", "is not executable" or "cannot be reached: <reason>"; nothing when it
// can be.
std::optional<std::string> whyProgramCannotStart(const std::string& path);

}  // namespace tirko
