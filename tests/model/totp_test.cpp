#include "model/totp.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace tirko {
namespace {

// The SHA-1 key of the published TOTP test vectors ("12345678901234567890") in base32.
constexpr const char* kVectorKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(Base32Decode, StandardAndLenientForms) {
    struct Case {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"", ""},
        {"MY======", "f"},
        {"MZXW6YTBOI======", "foobar"},
        {"MZXW6YTBOI", "foobar"},          // padding never required
        {"mzxw 6ytb-oi", "foobar"},        // lower case, spaces, dashes skipped
        {"MZ=XW6=YTBOI", "foobar"},        // "=" anywhere
        {"M0Z1X8W96YTBOI", "foobar"},      // 0, 1, 8, 9 are not base32 digits
        {"MZXW6YTBOJ", "foobar"},          // leftover bits dropped, whatever they hold
        {"M", ""},
        {"\xff" "MZXW6YTBOI\xc3", "foobar"},  // stray bytes that are not UTF-8 are skipped
    };
    for (const auto& c : cases)
        EXPECT_EQ(bytes::toString(base32Decode(c.text)), c.bytes) << c.text;
}

TEST(Base32Decode, UpperCasingIsUnicodeAware) {
    // "ß" upper-cases to "SS" and the "ﬁ" ligature to "FI"; an "a" carrying a combining accent
    // is a different character and not part of the alphabet.
    EXPECT_EQ(base32Decode("\xc3\x9f" "SSS"), base32Decode("SSSSS"));
    EXPECT_EQ(base32Decode("\xef\xac\x81" "FI"), base32Decode("FIFI"));
    EXPECT_EQ(base32Decode("MZXW6YTBOI" "a\xcc\x81"), base32Decode("MZXW6YTBOI"));
}

TEST(GenerateTOTP, PublishedSHA1Vectors) {
    struct Case {
        double time;
        const char* code;
    } cases[] = {
        {59, "94287082"},
        {1111111109, "07081804"},
        {1111111111, "14050471"},
        {1234567890, "89005924"},
        {2000000000, "69279037"},
        {20000000000, "65353130"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(generateTOTP(kVectorKey, c.time, 8, 30), c.code) << c.time;
        // Six digits are the last six of the eight, leading zeros kept.
        EXPECT_EQ(generateTOTP(kVectorKey, c.time, 6, 30), std::string(c.code).substr(2)) << c.time;
    }
    EXPECT_EQ(generateTOTP(kVectorKey, 1111111109), "081804");
}

TEST(GenerateTOTP, SpellingsOfTheSameSecret) {
    const std::string expected = generateTOTP(kVectorKey, 1234567890);
    for (const char* secret : {
             "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",
             "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
             "gezd-gnbv-gy3t-qojq-gezd-gnbv-gy3t-qojq",
             "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====",
             "base32:GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
             "base32:gezd gnbv gy3t qojq gezd gnbv gy3t qojq",
         })
        EXPECT_EQ(generateTOTP(secret, 1234567890), expected) << secret;

    // Only the exact lower-case prefix is removed; otherwise its letters and "32" are key bits.
    EXPECT_NE(generateTOTP("BASE32:GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 1234567890), expected);
}

TEST(GenerateTOTP, SecretWithoutKeyBytesGivesZeros) {
    for (const char* secret : {"", "base32:", "0189-", "base32: = - 0 1 8 9"})
        EXPECT_EQ(generateTOTP(secret, 1234567890, 8, 30), "000000") << secret;
}

TEST(GenerateTOTP, TimeSteps) {
    // 1111111109 and 1111111111 lie in neighbouring 30-second steps; 1111111080 starts the first.
    EXPECT_EQ(generateTOTP(kVectorKey, 1111111080), generateTOTP(kVectorKey, 1111111109.9));
    EXPECT_NE(generateTOTP(kVectorKey, 1111111109), generateTOTP(kVectorKey, 1111111111));
    // Another period moves the step: t / 60 = 18518518 both times.
    EXPECT_EQ(generateTOTP(kVectorKey, 1111111080, 6, 60), generateTOTP(kVectorKey, 1111111119, 6, 60));
    // Without a time the clock is read: the code is six decimal digits.
    std::string now = generateTOTP(kVectorKey);
    EXPECT_EQ(now.size(), 6u);
    EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos);
}

TEST(GenerateTOTP, DigitsAtTheEdgesOfTheRange) {
    // Zero digits: everything modulo 1, written without padding. Eighteen: the whole 31-bit value.
    EXPECT_EQ(generateTOTP(kVectorKey, 59, 0, 30), "0");
    EXPECT_EQ(generateTOTP(kVectorKey, 59, 18, 30).size(), 18u);
    EXPECT_TRUE(generateTOTP(kVectorKey, 59, 18, 30).ends_with("94287082"));
}

TEST(GenerateTOTP, ArgumentsOutsideTheDomainAreRejected) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double time;
        int digits;
        double period;
    } cases[] = {
        {59, -1, 30}, {59, 19, 30}, {59, 6, 0}, {59, 6, -30}, {59, 6, nan},
        {-60, 6, 30}, {nan, 6, 30}, {1e30, 6, 1}, {inf, 6, 30},
    };
    for (const auto& c : cases)
        EXPECT_THROW(generateTOTP(kVectorKey, c.time, c.digits, c.period), std::invalid_argument)
            << c.time << " " << c.digits << " " << c.period;
}

}  // namespace
}  // namespace tirko
