/*
 * Tests OTPAccount. The display name joins issuer and name with ": ", falls back to whichever one
 * is non-empty, and then to "Account". Algorithm and type raw values convert both ways and match
 * only the exact lower-case text. Equality covers all six fields.
 */
#include "otp/otp_account.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

TEST(OTPAccount, DisplayName) {
    struct Case {
        const char* issuer;
        const char* name;
        const char* shown;
    } cases[] = {
        {"ACME", "alice", "ACME: alice"},
        {"ACME", "", "ACME"},
        {"", "alice", "alice"},
        {"", "", "Account"},
    };
    for (const auto& c : cases) {
        OTPAccount account;
        account.name = c.name;
        account.issuer = c.issuer;
        EXPECT_EQ(account.displayName(), c.shown) << c.issuer << "|" << c.name;
    }
}

TEST(OTPAccount, RawValuesMatchExactly) {
    using A = OTPAccount::Algorithm;
    using T = OTPAccount::OTPType;
    // Every case converts to its raw value and back to itself.
    for (auto a : {A::sha1, A::sha256, A::sha512, A::md5}) EXPECT_EQ(algorithmFromRawValue(rawValue(a)), a);
    for (auto t : {T::totp, T::hotp}) EXPECT_EQ(otpTypeFromRawValue(rawValue(t)), t);
    EXPECT_EQ(rawValue(A::sha512), "sha512");
    EXPECT_EQ(rawValue(T::hotp), "hotp");
    // Upper case, a hyphen, a trailing space and the empty string are all rejected.
    for (const char* raw : {"SHA1", "sha-256", "", "sha1 "}) EXPECT_FALSE(algorithmFromRawValue(raw)) << raw;
    for (const char* raw : {"TOTP", "", "motp"}) EXPECT_FALSE(otpTypeFromRawValue(raw)) << raw;
}

TEST(OTPAccount, EqualityComparesEveryField) {
    // Aggregate order is name, issuer, secretBase32, algorithm, digits, type.
    const OTPAccount base{"alice", "ACME", "JBSWY3DP", OTPAccount::Algorithm::sha1, 6, OTPAccount::OTPType::totp};
    EXPECT_EQ(base, OTPAccount(base));
    auto changed = [&](auto edit) {
        OTPAccount other = base;
        edit(other);
        return other;
    };
    EXPECT_NE(base, changed([](OTPAccount& a) { a.name = "bob"; }));
    EXPECT_NE(base, changed([](OTPAccount& a) { a.issuer = ""; }));
    EXPECT_NE(base, changed([](OTPAccount& a) { a.secretBase32 = "JBSWY3DQ"; }));
    EXPECT_NE(base, changed([](OTPAccount& a) { a.algorithm = OTPAccount::Algorithm::md5; }));
    EXPECT_NE(base, changed([](OTPAccount& a) { a.digits = 8; }));
    EXPECT_NE(base, changed([](OTPAccount& a) { a.type = OTPAccount::OTPType::hotp; }));
}

}  // namespace
}  // namespace tirko
