// Feeds arbitrary bytes to the one-time-code importer twice: as the text of a QR code, and as an
// export payload, both directly and wrapped in an "otpauth-migration://" link. Besides crashes,
// hangs and sanitizer reports it checks that every failure is an ImportError, that accounts only
// carry UTF-8 text and, for the export form, non-empty base32 secrets, and that the link and the
// bare payload agree.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "otp/otp_secret_importer.hpp"
#include "support/text.hpp"

namespace {

using tirko::Bytes;
using tirko::OTPAccount;
namespace importer = tirko::OTPSecretImporter;

void check(bool ok) {
    if (!ok) std::abort();
}

void checkText(const std::vector<OTPAccount>& accounts) {
    for (const auto& a : accounts)
        check(tirko::text::isValidUTF8(a.name) && tirko::text::isValidUTF8(a.issuer) &&
              tirko::text::isValidUTF8(a.secretBase32));
}

void checkExportSecrets(const std::vector<OTPAccount>& accounts) {
    for (const auto& a : accounts) {
        check(!a.secretBase32.empty());
        check(a.secretBase32.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") == std::string::npos);
        check(a.digits == 6 || a.digits == 8);
    }
}

std::string urlSafe(std::string base64) {
    for (char& c : base64) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!base64.empty() && base64.back() == '=') base64.pop_back();
    return base64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto accounts = importer::parse(text);
        check(!accounts.empty());
        checkText(accounts);
    } catch (const importer::ImportError&) {
    }

    Bytes payload(data, data + size);
    std::vector<OTPAccount> direct;
    bool malformed = false;
    try {
        direct = importer::parseMigrationPayload(payload);
        checkText(direct);
        checkExportSecrets(direct);
    } catch (const importer::ImportError& e) {
        check(e.kind() == importer::ImportError::Kind::malformedMigrationData);
        malformed = true;
    }
    if (size == 0) return 0;  // an empty "data" value is a malformed link, not an empty payload
    const std::string link = "otpauth-migration://offline?data=" + urlSafe(tirko::bytes::base64Encode(payload));
    try {
        auto viaLink = importer::parse(link);
        check(!malformed && viaLink == direct);
    } catch (const importer::ImportError& e) {
        auto expected = malformed ? importer::ImportError::Kind::malformedMigrationData
                                  : importer::ImportError::Kind::noAccounts;
        check(e.kind() == expected && (malformed || direct.empty()));
    }
    return 0;
}
