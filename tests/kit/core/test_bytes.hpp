#pragma once

// Byte strings the tests build their inputs from.

#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace tirko::testing {

// The bytes a hex literal of a test spells; a bad literal fails the test.
inline Bytes hex(std::string_view text) {
    auto value = bytes::fromHex(text);
    EXPECT_TRUE(value) << "not hex: " << text;
    return value.value_or(Bytes{});
}

// `length` bytes counting up from `start` (wrapping at 256).
inline Bytes counting(size_t length, uint8_t start) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(start + i);
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace tirko::testing
