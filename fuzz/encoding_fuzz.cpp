// The byte and text encodings over any bytes: base64, hex, base32, UTF-8, white space, decimal
// numbers and letter case. Each decoder must agree with its encoder.

#include "fuzz_support.hpp"
#include "model/totp.hpp"
#include "support/bytes.hpp"
#include "support/text.hpp"
#include "support/unicode_case.hpp"

using namespace tirko;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    const Bytes raw(data, data + size);

    auto base64 = bytes::base64Encode(raw);
    require(bytes::base64Decode(base64) == raw);
    if (auto decoded = bytes::base64Decode(text)) require(bytes::base64Decode(bytes::base64Encode(*decoded)) == decoded);

    require(bytes::fromHex(bytes::toHex(raw)) == raw);
    if (auto decoded = bytes::fromHex(text)) require(bytes::toHex(*decoded) == text::asciiLower(text));

    // In ASCII text every letter and every digit 2-7 carries five bits; the rest is skipped.
    size_t digits = 0;
    bool ascii = true;
    for (char c : text::asciiUpper(text)) {
        digits += (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    Bytes key = base32Decode(text);
    if (ascii) require(key.size() == digits * 5 / 8);
    std::string code = generateTOTP(text, 59.0);
    require(code.size() == 6 && code.find_first_not_of("0123456789") == std::string::npos);

    const bool valid = text::isValidUTF8(text);
    require(text::decodeUTF8(text).has_value() == valid);
    auto points = text::toCodePoints(text);
    require(points.has_value() == valid);
    if (points) require(text::fromCodePoints(*points) == text);
    require(text::isValidUTF8(text::latin1ToUTF8(text)));

    for (auto trim : {&text::trimWhitespace, &text::trimWhitespaceAndNewlines}) {
        std::string trimmed = trim(text);
        require(text.find(trimmed) != std::string_view::npos && trim(trimmed) == trimmed);
    }
    if (auto value = text::parseDecimalInt(text)) require(text::parseDecimalInt(std::to_string(*value)) == value);

    std::string lower = text::unicodeLower(text);
    require(text::isValidUTF8(lower) == valid);
    require(text::equalsIgnoringASCIICase(text::asciiLower(text), text::asciiUpper(text)));
    return 0;
}
