#pragma once

#include <string>
#include <string_view>

namespace tirko::text {

// Lower case over all of Unicode (one-to-one mappings of the C library's UTF-8 locale), for
// comparing user-visible names without regard to letter case. Text that is not valid UTF-8 is
// lowered in its ASCII letters only.
std::string unicodeLower(std::string_view utf8);

}  // namespace tirko::text
