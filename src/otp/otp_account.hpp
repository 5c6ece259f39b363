#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tirko {

// One authenticator account as read from a QR code: enough to hand its secret to the profile
// editor and to tell accounts apart in a picker. A plain value; equality compares every field.
struct OTPAccount {
    enum class Algorithm { sha1, sha256, sha512, md5 };
    enum class OTPType { totp, hotp };

    std::string name;
    std::string issuer;  // may be empty
    // Base32 text, upper case. The one-time-code generator reads it after a "base32:" prefix.
    std::string secretBase32;
    Algorithm algorithm = Algorithm::sha1;
    int64_t digits = 6;  // as the source declared it; no range is enforced
    OTPType type = OTPType::totp;

    // "issuer: name", or whichever of the two is not empty, or "Account".
    std::string displayName() const;

    bool operator==(const OTPAccount&) const = default;
};

std::string_view rawValue(OTPAccount::Algorithm algorithm);
std::string_view rawValue(OTPAccount::OTPType type);
// Exact, case-sensitive matches of the raw values; absent for any other text.
std::optional<OTPAccount::Algorithm> algorithmFromRawValue(std::string_view raw);
std::optional<OTPAccount::OTPType> otpTypeFromRawValue(std::string_view raw);

}  // namespace tirko
