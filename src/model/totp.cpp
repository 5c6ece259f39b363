#include "model/totp.hpp"

#include "support/text.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace tirko {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Full Unicode upper-casing differs from ASCII upper-casing in base32 terms only for the few
// characters whose upper case holds a Latin capital letter ("ß" -> "SS", "ﬁ" -> "FI", ...).
// The ones that gain a combining mark ("ǰ" -> "J" + caron) stay one character that is not in
// the alphabet, which the extender check below takes care of.
struct SpecialUpper {
    char32_t from;
    std::u32string_view to;
};
constexpr SpecialUpper kSpecialUpper[] = {
    {0x00DF, U"SS"},         {0x0131, U"I"},          {0x0149, U"\u02BCN"},    {0x017F, U"S"},
    {0x01F0, U"J\u030C"},    {0x0345, U"\u0399"},     {0x1E96, U"H\u0331"},    {0x1E97, U"T\u0308"},
    {0x1E98, U"W\u030A"},    {0x1E99, U"Y\u030A"},    {0x1E9A, U"A\u02BE"},    {0xFB00, U"FF"},
    {0xFB01, U"FI"},         {0xFB02, U"FL"},         {0xFB03, U"FFI"},        {0xFB04, U"FFL"},
    {0xFB05, U"ST"},         {0xFB06, U"ST"},
};

// Code points that join the preceding character (combining marks, joiners, variation
// selectors): a letter followed by one is a different character and not part of the alphabet.
bool extendsCharacter(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
           (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200C ||
           c == 0x200D;
}

// Code points of the text; a byte that starts no valid sequence becomes U+FFFD.
std::u32string lenientCodePoints(std::string_view text) {
    std::u32string out;
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        std::optional<std::u32string> cp;
        if (len != 0 && i + len <= text.size()) cp = text::toCodePoints(text.substr(i, len));
        if (cp && cp->size() == 1) {
            out += *cp;
            i += len;
        } else {
            out += U'\uFFFD';
            i += 1;
        }
    }
    return out;
}

std::u32string upperCased(std::u32string_view text) {
    std::u32string out;
    for (char32_t c : text) {
        if (c >= U'a' && c <= U'z') {
            out += static_cast<char32_t>(c - U'a' + U'A');
            continue;
        }
        bool special = false;
        for (const auto& s : kSpecialUpper) {
            if (s.from == c) {
                out += s.to;
                special = true;
                break;
            }
        }
        if (!special) out += c;
    }
    return out;
}

std::string totpError(const char* what) {
    return std::string("generateTOTP: ") + what;
}

}  // namespace

Bytes base32Decode(std::string_view text) {
    std::u32string upper = upperCased(lenientCodePoints(text));
    Bytes out;
    uint32_t accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < upper.size(); ++i) {
        char32_t c = upper[i];
        if (i + 1 < upper.size() && extendsCharacter(upper[i + 1])) continue;
        if (c > 0x7F) continue;
        auto index = kAlphabet.find(static_cast<char>(c));
        if (index == std::string_view::npos) continue;
        // Only the low bits matter: keep the accumulator small so it never overflows.
        accumulator = ((accumulator << 5) | static_cast<uint32_t>(index)) & 0xFFFF;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(accumulator >> bits));
        }
    }
    return out;
}

std::string generateTOTP(std::string_view secret, std::optional<double> time, int digits, double period) {
    if (digits < 0 || digits > 18) throw std::invalid_argument(totpError("digits must be 0...18"));
    if (!std::isfinite(period) || period <= 0) throw std::invalid_argument(totpError("period must be positive"));

    constexpr std::string_view prefix = "base32:";
    if (secret.starts_with(prefix)) secret.remove_prefix(prefix.size());
    Bytes key = base32Decode(secret);
    if (key.empty()) return "000000";

    double t = time ? *time
                    : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double steps = std::trunc(t / period);
    // 2^64 is exact as a double; anything at or above it (or negative, or NaN) has no counter.
    if (!(steps >= 0 && steps < 18446744073709551616.0))
        throw std::invalid_argument(totpError("time out of range"));
    auto counter = static_cast<uint64_t>(steps);

    uint8_t message[8];
    for (int i = 7; i >= 0; --i) {
        message[i] = static_cast<uint8_t>(counter);
        counter >>= 8;
    }
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message, sizeof message, mac, &macLength) ||
        macLength != 20)
        throw std::runtime_error(totpError("HMAC-SHA1 failed"));

    unsigned offset = mac[19] & 0x0F;
    uint32_t value = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                     (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
    auto modulus = static_cast<uint64_t>(std::pow(10.0, digits));
    std::string code = std::to_string(value % modulus);
    if (code.size() < static_cast<size_t>(digits)) code.insert(0, static_cast<size_t>(digits) - code.size(), '0');
    return code;
}

}  // namespace tirko
