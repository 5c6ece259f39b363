#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko::text {

// --- strict UTF-8 ---------------------------------------------------------------------------
// Rejects overlong forms, surrogates, code points above U+10FFFF and truncated sequences.
bool isValidUTF8(std::string_view bytes);
// The input as text when it is valid UTF-8; absent otherwise.
std::optional<std::string> decodeUTF8(std::string_view bytes);
// The input as text, each maximal ill-formed subsequence replaced by U+FFFD (the Unicode
// standard's recommended practice), so one bad byte costs one character, not the whole text.
std::string decodeUTF8Replacing(std::string_view bytes);
// Decodes to code points; absent on invalid input.
std::optional<std::u32string> toCodePoints(std::string_view utf8);
void appendUTF8(std::string& out, char32_t codePoint);
std::string fromCodePoints(std::u32string_view codePoints);
// Every byte as the code point of the same value (ISO Latin-1).
std::string latin1ToUTF8(std::string_view bytes);

// --- white space ----------------------------------------------------------------------------
// "white space": Unicode general category Zs plus the tab.
bool isWhitespace(char32_t c);
// "white space and newlines": white space plus U+000A-U+000D, U+0085, U+2028, U+2029.
bool isWhitespaceOrNewline(char32_t c);
// Trims from both ends; bytes that are not valid UTF-8 count as non-space.
std::string trimWhitespace(std::string_view s);
std::string trimWhitespaceAndNewlines(std::string_view s);

// The first `count` characters (code points) of UTF-8 text; the text whole when it is shorter.
std::string firstCharacters(std::string_view text, size_t count);
// Text from elsewhere (a gateway's name for a field, say) shown inside a sentence of ours: control
// and invisible format characters (line breaks, escapes, direction overrides) dropped, bytes that
// are no UTF-8 replaced, and past `count` characters cut with an ellipsis.
std::string plainExcerpt(std::string_view text, size_t count);

// --- pieces ---------------------------------------------------------------------------------
// The pieces between `separator`s, empty ones left out ("/10//8/" gives "10", "8").
std::vector<std::string_view> nonEmptyPieces(std::string_view s, char separator);
// The items with `separator` between each two.
std::string joined(const std::vector<std::string>& items, std::string_view separator);

// --- numbers --------------------------------------------------------------------------------
// Optional "+" or "-", then one or more ASCII digits, nothing else. Overflow gives absent.
std::optional<int64_t> parseDecimalInt(std::string_view s);

// --- ASCII case -----------------------------------------------------------------------------
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);
bool startsWithIgnoringASCIICase(std::string_view s, std::string_view prefix);

}  // namespace tirko::text
