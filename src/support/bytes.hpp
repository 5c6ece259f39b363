#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

using Bytes = std::vector<uint8_t>;

namespace bytes {

inline Bytes fromString(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Lower-case hex of every byte.
std::string toHex(const uint8_t* data, size_t size);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }
// Pairs of hex digits in either case, nothing else; absent on odd length or another character.
std::optional<Bytes> fromHex(std::string_view hex);

// Standard base64 (RFC 4648 alphabet) with "=" padding.
std::string base64Encode(const uint8_t* data, size_t size);
inline std::string base64Encode(std::string_view s) {
    return base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }
// Strict: only the alphabet, length a multiple of 4, padding only at the end, no white space.
std::optional<Bytes> base64Decode(std::string_view text);

// Big-endian integer helpers for wire formats.
inline void appendBE16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void appendBE24(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    appendBE16(out, static_cast<uint16_t>(v));
}
inline void appendBE32(Bytes& out, uint32_t v) {
    appendBE16(out, static_cast<uint16_t>(v >> 16));
    appendBE16(out, static_cast<uint16_t>(v));
}

}  // namespace bytes
}  // namespace tirko
