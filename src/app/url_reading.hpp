#pragma once

// How the URL actions read a link, apart from what they do with it (url_reading.cpp): Qt Core and
// the model only, so that a fuzz target reads links as the app does.

#include "support/log.hpp"

#include <string>
#include <string_view>

namespace tirko::url_reading {

spdlog::logger& logger();

// Decoded text can hold line breaks and other control characters; in a log line they would
// forge lines of their own.
std::string printable(std::string_view text);

}  // namespace tirko::url_reading
