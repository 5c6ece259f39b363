/*
 * Pins down edge cases of the text, byte and UUID helpers with case tables. These cover which
 * UTF-8 runs are valid and how bad ones are replaced, what each trim removes, and how pieces,
 * decimal integers, UUIDs, base64 and hex parse or reject input. Each failing row prints its
 * input.
 */
#include "support/bytes.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

TEST(Utf8, RejectsMalformedSequences) {
    struct Case { std::string bytes; bool valid; } cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xC3\xA9", true},
        {"\xF0\x9F\x94\x92", true},           // U+1F512
        {"\xC3", false},                      // truncated
        {"\xC0\xAF", false},                  // overlong "/"
        {"\xED\xA0\x80", false},              // surrogate
        {"\xF4\x90\x80\x80", false},          // above U+10FFFF
        {"\x80", false},                      // lone continuation
        {"ok\xFF", false},
    };
    for (auto& c : cases) EXPECT_EQ(text::isValidUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    // One byte above 0x7F becomes two UTF-8 bytes.
    EXPECT_EQ(text::latin1ToUTF8("\xE9"), "\xC3\xA9");
}

// Each maximal ill-formed subsequence becomes one U+FFFD; everything valid around it stays.
TEST(Utf8, ReplacingDecodeKeepsTheValidText) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case { std::string bytes; std::string text; } cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC3", r},                                  // truncated at the end
        {"\xE2\x82" "x", r + "x"},                   // truncated three-byte form: one replacement
        {"\xF0\x9F\x94", r},                        // truncated four-byte form
        {"\xC0\xAF", r + r},                         // overlong: neither byte can start anything
        {"\xED\xA0\x80", r + r + r},                // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
        {"\x80\x80", r + r},
    };
    // A truncated lead with its continuations gives one replacement, while an overlong, surrogate
    // or out-of-range form gives one per byte.
    for (auto& c : cases)
        EXPECT_EQ(text::decodeUTF8Replacing(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(Whitespace, TwoClassesTrimDifferently) {
    // U+3000 ideographic space and tab are white space; newline, U+0085 and U+2028 are not.
    const std::string s = "\t\xE3\x80\x80 a b \xC2\xA0\n";
    // The newline is not white space here, so it stops the trim and the two bytes before it stay;
    // the second trim removes them all.
    EXPECT_EQ(text::trimWhitespace(s), "a b \xC2\xA0\n");
    EXPECT_EQ(text::trimWhitespaceAndNewlines(s), "a b");
    EXPECT_EQ(text::trimWhitespaceAndNewlines("\xC2\x85x\xE2\x80\xA8\r"), "x");
    EXPECT_EQ(text::trimWhitespace("\xE2\x80\xA8x"), "\xE2\x80\xA8x");
    EXPECT_EQ(text::trimWhitespace(" \xFF "), "\xFF");  // invalid bytes stay
    // Input made only of spaces, tabs and newlines trims to empty.
    EXPECT_EQ(text::trimWhitespaceAndNewlines(" \n\t "), "");
}

TEST(Pieces, EmptyPiecesAreLeftOut) {
    using Pieces = std::vector<std::string_view>;
    struct Case { const char* text; Pieces pieces; } cases[] = {
        {"10.1.2.3", {"10", "1", "2", "3"}}, {"..10..1.", {"10", "1"}}, {"10", {"10"}},
        {"", {}}, {"...", {}},
    };
    // Leading, trailing and repeated separators give no empty pieces, so "" and "..." both give
    // none.
    for (auto& c : cases) EXPECT_EQ(text::nonEmptyPieces(c.text, '.'), c.pieces) << c.text;
}

TEST(DecimalInt, StrictWithOverflow) {
    struct Case { const char* text; std::optional<int64_t> value; } cases[] = {
        {"0", 0}, {"+42", 42}, {"-7", -7}, {"007", 7},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"1.0", std::nullopt}, {"0x10", std::nullopt}, {"--1", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // Arabic-Indic digit three
    };
    // Only an optional sign and ASCII digits are accepted, leading zeros included and no
    // surrounding space; one past either int64 limit gives nullopt rather than wrapping.
    for (auto& c : cases) EXPECT_EQ(text::parseDecimalInt(c.text), c.value) << c.text;
}

TEST(Uuid, UpperCaseTextAndStrictParse) {
    auto id = UUID::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(id);
    // text() is upper case whatever case was parsed, and parsing it back gives the same id.
    EXPECT_EQ(id->text(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(UUID::parse(id->text()), id);
    for (const char* bad : {"0f8fad5bd9cb469fa16570867728950e", "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
                            "0F8FAD5B-D9CB-469F-A165-70867728950", "0F8FAD5B-D9CB-469F-A165_70867728950E",
                            "0G8FAD5B-D9CB-469F-A165-70867728950E", ""})
        EXPECT_FALSE(UUID::parse(bad)) << bad;
    auto r = UUID::random();
    EXPECT_NE(r, UUID::random());
    // Index 14 is the first digit of the third group, so random() makes version-4 ids; two calls
    // differ.
    EXPECT_EQ(r.text()[14], '4');
}

TEST(Base64, StrictDecoding) {
    EXPECT_EQ(bytes::base64Encode(std::string_view("any carnal pleas")), "YW55IGNhcm5hbCBwbGVhcw==");
    EXPECT_EQ(bytes::base64Encode(std::string_view("ab")), "YWI=");
    EXPECT_EQ(bytes::base64Decode("YW55IGNhcm5hbCBwbGVhcw=="), bytes::fromString("any carnal pleas"));
    EXPECT_EQ(bytes::base64Decode(""), Bytes{});
    for (const char* bad : {"YWI", "YW=I", "Y===", "YW I=", "YWI=YWI=", "YWI=\n", "YW-_"})
        EXPECT_FALSE(bytes::base64Decode(bad)) << bad;
    EXPECT_EQ(bytes::fromHex("00aBfF"), (Bytes{0x00, 0xAB, 0xFF}));
    // Hex needs an even count of digits, in either case.
    EXPECT_FALSE(bytes::fromHex("abc"));
    EXPECT_FALSE(bytes::fromHex("zz"));
}

}  // namespace
}  // namespace tirko
