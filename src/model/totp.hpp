#pragma once

#include "support/bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tirko {

// Lenient base32 (RFC 4648 alphabet): the text is upper-cased, characters outside the alphabet
// ("=", white space, "-", 0, 1, 8, 9, ...) are skipped anywhere, and leftover bits are dropped.
Bytes base32Decode(std::string_view text);

// Time-based one-time code (HMAC-SHA1) for a base32 secret, optionally prefixed "base32:".
// time: seconds since 1970 (absent: now). A secret without key bytes gives "000000".
// digits must be 0...18, period finite and positive, and time / period must fit an unsigned
// 64-bit counter; other arguments throw std::invalid_argument.
std::string generateTOTP(std::string_view secret, std::optional<double> time = std::nullopt,
                         int digits = 6, double period = 30);

}  // namespace tirko
