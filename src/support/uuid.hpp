#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tirko {

// A UUID that travels as upper-case 8-4-4-4-12 text.
class UUID {
public:
    UUID() = default;  // all zero
    explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

    static UUID random();  // version 4, from the system's secure random source
    // Only the 36-character hyphenated form (hex digits in either case).
    static std::optional<UUID> parse(std::string_view text);

    std::string text() const;  // upper case
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }

    auto operator<=>(const UUID&) const = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

}  // namespace tirko
