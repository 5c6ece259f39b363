#include "support/unicode_case.hpp"

#include <gtest/gtest.h>

namespace tirko::text {
namespace {

TEST(UnicodeCase, Lower) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"VPN.Example.ORG", "vpn.example.org"},
        {"VERTRIEB-ÄÖÜ", "vertrieb-äöü"},
        {"ΑΘΗΝΑ", "αθηνα"},
        {"Ⅻ ＡＢ", "ⅻ ａｂ"},  // letter-like numerals and full-width letters
        {"\xff" "ABC", "\xff" "abc"},   // not UTF-8: ASCII letters only
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unicodeLower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tirko::text
