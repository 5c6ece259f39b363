#pragma once

// Turns the text of an authenticator's QR code into accounts: a single-account "otpauth://"
// link, or an "otpauth-migration://" export whose "data" item is base64 of a protobuf message
// holding several accounts. Stateless and pure; it never logs (the input carries secrets).

#include "otp/otp_account.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tirko::OTPSecretImporter {

class ImportError : public Error {
public:
    enum class Kind { unsupportedScheme, missingSecret, malformedURL, malformedMigrationData, noAccounts };

    // scheme: the lower-cased scheme, for unsupportedScheme only.
    explicit ImportError(Kind kind, std::string scheme = {});
    Kind kind() const { return kind_; }
    const std::string& scheme() const { return scheme_; }

private:
    Kind kind_;
    std::string scheme_;
};

// The accounts of one QR code's text, in the order the code lists them; throws ImportError.
std::vector<OTPAccount> parse(std::string_view text);

// The export form's message once its base64 is decoded. Accounts without a secret are left out;
// the list may be empty. Any malformed byte fails the whole message (malformedMigrationData).
std::vector<OTPAccount> parseMigrationPayload(const Bytes& payload);

// RFC 4648 base32, upper case, without "=" fill.
std::string base32Encode(const Bytes& bytes);

}  // namespace tirko::OTPSecretImporter
