/*
 * Strict UTF-8 decoding and encoding, white-space trimming, excerpts, splitting, decimal parsing
 * and ASCII case helpers. nextCodePoint is the one decoder: validation, code point lists,
 * replacement decoding and trimming all go through it. lastCodePointStart reuses it backwards by
 * finding a lead byte and decoding forward from there. Every encoding goes through appendUTF8. No
 * function here keeps state between calls.
 */
#include "support/text.hpp"

#include <limits>

namespace tirko::text {
namespace {

// Decodes one code point at s[i]; advances i. Returns false on an invalid sequence.
bool nextCodePoint(std::string_view s, size_t& i, char32_t& out) {
    // Callers keep i below s.size(); every loop in this file does.
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        out = b0;
        i += 1;
        return true;
    }
    int len;
    char32_t cp;
    char32_t min;
    // The lead byte's high bits give the length and its low bits the start of the value; min is
    // the smallest value that needs that length.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // Continuation bytes (10xxxxxx) and F8 to FF cannot start a sequence.
        return false;
    }
    if (s.size() - i < static_cast<size_t>(len)) return false;
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), surrogates and values past
    // U+10FFFF; lead bytes F5 to F7 fail here as too large.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out = cp;
    i += len;
    return true;
}

// Start of the last code point ending at `end` (exclusive), or npos when the bytes there are invalid.
size_t lastCodePointStart(std::string_view s, size_t end, char32_t& out) {
    size_t start = end;
    // A code point has at most four bytes, so four steps back are enough to find its lead byte.
    // Decoding forward from there must end exactly at end; otherwise the tail is invalid, as with
    // a stray continuation byte after a complete character.
    for (int k = 0; k < 4 && start > 0; ++k) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
            size_t i = start;
            if (nextCodePoint(s, i, out) && i == end) return start;
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

template <typename Pred>
std::string trimWith(std::string_view s, Pred pred) {
    // Front first, then back. An invalid byte stops either scan, so it and everything beyond it
    // stay in the result.
    size_t begin = 0;
    while (begin < s.size()) {
        size_t i = begin;
        char32_t c;
        if (!nextCodePoint(s, i, c) || !pred(c)) break;
        begin = i;
    }
    size_t end = s.size();
    while (end > begin) {
        char32_t c;
        size_t start = lastCodePointStart(s, end, c);
        // start < begin keeps the back scan from reaching into bytes the front scan already
        // removed.
        if (start == std::string_view::npos || start < begin || !pred(c)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    size_t i = 0;
    char32_t c;
    while (i < bytes.size())
        if (!nextCodePoint(bytes, i, c)) return false;
    return true;
}

std::optional<std::string> decodeUTF8(std::string_view bytes) {
    if (!isValidUTF8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::string decodeUTF8Replacing(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t next = i;
        char32_t c;
        // Valid sequences are copied byte for byte.
        if (nextCodePoint(bytes, next, c)) {
            out.append(bytes.substr(i, next - i));
            i = next;
            continue;
        }
        // The lead byte and the continuation bytes that could still have completed it.
        const auto lead = static_cast<unsigned char>(bytes[i]);
        int needed = 0;
        unsigned char low = 0x80, high = 0xBF;
        // low and high bound only the second byte: after E0 it must be A0 to BF, after ED 80 to
        // 9F, after F0 90 to BF, after F4 80 to 8F; later bytes take 80 to BF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // E2 82 41 gives one U+FFFD for E2 82 and then "A"; E0 80 gives two, because 80 is below
        // A0 and is replaced on its own.
        size_t length = 1;
        for (int k = 0; k < needed && i + length < bytes.size(); ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + length]);
            if (b < low || b > high) break;
            low = 0x80;
            high = 0xBF;
            ++length;
        }
        appendUTF8(out, 0xFFFD);
        i += length;
    }
    return out;
}

std::optional<std::u32string> toCodePoints(std::string_view utf8) {
    std::u32string out;
    // The byte count is an upper bound on the number of code points.
    out.reserve(utf8.size());
    size_t i = 0;
    char32_t c;
    while (i < utf8.size()) {
        if (!nextCodePoint(utf8, i, c)) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

void appendUTF8(std::string& out, char32_t cp) {
    // The value's range picks the byte count: U+20AC becomes E2 82 AC.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string fromCodePoints(std::u32string_view codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    for (char32_t c : codePoints) appendUTF8(out, c);
    return out;
}

std::string latin1ToUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Byte E9 becomes C3 A9; ASCII bytes pass unchanged.
    for (char b : bytes) appendUTF8(out, static_cast<unsigned char>(b));
    return out;
}

bool isWhitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x20: case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool isWhitespaceOrNewline(char32_t c) {
    return isWhitespace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string trimWhitespace(std::string_view s) { return trimWith(s, isWhitespace); }
std::string trimWhitespaceAndNewlines(std::string_view s) { return trimWith(s, isWhitespaceOrNewline); }

std::string firstCharacters(std::string_view text, size_t count) {
    size_t cut = 0;
    // Counts characters by lead bytes without validating: each step takes one byte plus the
    // continuation bytes after it, so C3 A9 counts once and a lone byte counts as one character.
    for (size_t n = 0; cut < text.size() && n < count; ++n) {
        ++cut;
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    }
    return std::string(text.substr(0, cut));
}

namespace {

// Characters that move or hide what follows them rather than show anything: C0 and C1 controls,
// the line and paragraph separators, and the invisible format marks (joiners, direction marks,
// embeddings, overrides and isolates, the byte order mark).
bool isUnshown(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

std::string plainExcerpt(std::string_view text, size_t count) {
    // The replacing decode always yields valid UTF-8, so toCodePoints cannot be absent here.
    const std::u32string decoded = *toCodePoints(decodeUTF8Replacing(text));
    std::u32string shown;
    for (const char32_t c : decoded) {
        if (isUnshown(c)) continue;
        // count counts shown characters only, and the ellipsis is added only when one more shown
        // character exists: with count 3, "abcd" gives "abc…" and "abc" stays "abc".
        if (shown.size() == count) {
            shown += U'\u2026';
            break;
        }
        shown += c;
    }
    return fromCodePoints(shown);
}

std::vector<std::string_view> nonEmptyPieces(std::string_view s, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // start may equal s.size(), so the text after the last separator is taken; start then passes
    // the end and the loop stops. Empty input gives no pieces.
    while (start <= s.size()) {
        size_t end = s.find(separator, start);
        if (end == std::string_view::npos) end = s.size();
        if (end > start) pieces.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

std::optional<int64_t> parseDecimalInt(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A lone sign or empty text gives absent.
    if (s.empty()) return std::nullopt;
    // Accumulate as a negative number so INT64_MIN is reachable.
    int64_t value = 0;
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        int digit = ch - '0';
        // Stops before value * 10 - digit would fall below INT64_MIN; (min + digit) / 10 truncates
        // toward zero, which gives the smallest value still allowed. With value
        // -922337203685477580, digit 8 passes and reaches min, while digit 9 fails.
        if (value < (min + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // min has no positive counterpart, so "9223372036854775808" without a minus is absent while
    // "-9223372036854775808" parses.
    if (value == min) return std::nullopt;
    return -value;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    // Bytes outside A to Z stay as they are, including every byte of a multi-byte UTF-8 sequence.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    // Lengths first, then byte by byte with A to Z folded; all other bytes must match exactly.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool startsWithIgnoringASCIICase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsIgnoringASCIICase(s.substr(0, prefix.size()), prefix);
}

}  // namespace tirko::text
