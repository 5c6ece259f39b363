#pragma once

// Small helpers shared by the fuzz targets.

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tirko::fuzz {

// A broken property is reported like a crash, with the input that broke it.
inline void require(bool condition) {
    if (!condition) std::abort();
}

inline std::string_view asText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tirko::fuzz
