#pragma once

// The QR scanner sheet's rules: what a scanned text gives (an explanation, one account, or a
// choice), which panel and status line the sheet shows, and the account picker's texts.

#include "otp/otp_account.hpp"
#include "otp/qr_scanner_coordinator.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

// An account the one-time-code generator can use: time-based, SHA-1, 6 digits, and a secret that
// gives at least one byte of key. A blank one, or one letter, would overwrite the stored secret
// and make every code 000000.
bool isUsableAccount(const OTPAccount& account);

struct ScanOutcome {
    enum class Kind { unusable, one, several };
    Kind kind = Kind::unusable;
    std::string message;              // unusable: why, for the orange line
    std::vector<OTPAccount> accounts;  // one, several: the usable accounts in the code's order
};

// The scanned text parsed and filtered.
ScanOutcome scanOutcome(std::string_view text);

// "QR code contains no SHA1 / 6-digit TOTP accounts", with " (skipped N non-SHA1/6-digit entries)"
// when N is at least 1, and a full stop.
std::string noUsableAccountsMessage(size_t skipped);

enum class ScannerPanel { checking, preview, denied, noCamera };
ScannerPanel scannerPanel(QRScannerCoordinator::AuthState state);

struct ScannerStatusLine {
    enum class Kind { none, importMessage, failure, hints };
    Kind kind = Kind::none;
    std::string text;  // importMessage, failure
};
// The first that applies: the import message, the camera's failure, nothing while a choice is
// pending, the hints while the camera is allowed.
ScannerStatusLine scannerStatusLine(const std::optional<std::string>& importMessage,
                                    const std::optional<std::string>& failureMessage, bool choosing,
                                    QRScannerCoordinator::AuthState state);

inline constexpr std::string_view kScannerHint =
    "Point the camera at the TOTP QR code from your authenticator app or your VPN provider.";
inline constexpr std::string_view kScannerExportHint =
    "Google Authenticator: tap **Transfer accounts** → **Export accounts** → select **ONLY** the VPN 2FA "
    "account → **Next** to display the QR.";

// Rich text of a line whose "**…**" spans are bold; everything else is shown as written.
std::string boldSpansHTML(std::string_view text);

// "2 accounts found in this QR code."
std::string accountsFoundText(size_t count);
// "6-digit SHA1 TOTP"
std::string accountKindText(const OTPAccount& account);

}  // namespace tirko
