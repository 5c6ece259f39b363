/*
 * Names an account for display and maps its algorithm and code type to lower-case raw words and
 * back.
 */
#include "otp/otp_account.hpp"

namespace tirko {

// With issuer "Example" and name "user" this gives "Example: user"; with both empty it gives
// "Account".
std::string OTPAccount::displayName() const {
    if (!issuer.empty() && !name.empty()) return issuer + ": " + name;
    if (!issuer.empty()) return issuer;
    if (!name.empty()) return name;
    return "Account";
}

std::string_view rawValue(OTPAccount::Algorithm algorithm) {
    switch (algorithm) {
        case OTPAccount::Algorithm::sha1: return "sha1";
        case OTPAccount::Algorithm::sha256: return "sha256";
        case OTPAccount::Algorithm::sha512: return "sha512";
        case OTPAccount::Algorithm::md5: return "md5";
    }
    return "sha1";
}

std::string_view rawValue(OTPAccount::OTPType type) {
    // Any value other than hotp reads as "totp".
    return type == OTPAccount::OTPType::hotp ? "hotp" : "totp";
}

// Matches exactly and case-sensitively: "SHA1" gives nullopt.
std::optional<OTPAccount::Algorithm> algorithmFromRawValue(std::string_view raw) {
    for (auto a : {OTPAccount::Algorithm::sha1, OTPAccount::Algorithm::sha256, OTPAccount::Algorithm::sha512,
                   OTPAccount::Algorithm::md5})
        if (rawValue(a) == raw) return a;
    return std::nullopt;
}

std::optional<OTPAccount::OTPType> otpTypeFromRawValue(std::string_view raw) {
    for (auto t : {OTPAccount::OTPType::totp, OTPAccount::OTPType::hotp})
        if (rawValue(t) == raw) return t;
    return std::nullopt;
}

}  // namespace tirko
