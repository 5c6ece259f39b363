/*
 * Turns a scanned QR text into a ScanOutcome, picks the scanner sheet's panel and status line from
 * the camera's permission state, and builds the picker's texts. scanOutcome parses with
 * OTPSecretImporter, keeps only the accounts isUsableAccount accepts, and falls back to
 * noUsableAccountsMessage when none is left. The other functions are pure mappings with no shared
 * state.
 */
#include "views/qr_scanner_rules.hpp"

#include "model/totp.hpp"
#include "otp/otp_secret_importer.hpp"
#include "views/style.hpp"

#include <algorithm>
#include <cctype>

namespace tirko {

bool isUsableAccount(const OTPAccount& a) {
    // All four tests must pass. A secret whose base32 decodes to zero bytes fails even when the
    // type, algorithm and digits match.
    return a.type == OTPAccount::OTPType::totp && a.algorithm == OTPAccount::Algorithm::sha1 && a.digits == 6 &&
           !base32Decode(a.secretBase32).empty();
}

std::string noUsableAccountsMessage(size_t skipped) {
    std::string message = "QR code contains no SHA1 / 6-digit TOTP accounts";
    // The parenthesis appears only for a positive count. 0 gives the bare sentence and its full
    // stop, and 3 gives "(skipped 3 non-SHA1/6-digit entries)." at the end.
    if (skipped >= 1)
        message += " (skipped " + formatDecimal(int64_t(skipped)) + " non-SHA1/6-digit entries)";
    return message + ".";
}

ScanOutcome scanOutcome(std::string_view text) {
    ScanOutcome outcome;
    std::vector<OTPAccount> parsed;
    try {
        parsed = OTPSecretImporter::parse(text);
    } catch (const OTPSecretImporter::ImportError& e) {
        outcome.message = e.description();
        return outcome;
    }
    for (const OTPAccount& a : parsed) {
        if (isUsableAccount(a))
            outcome.accounts.push_back(a);
    }
    if (outcome.accounts.empty()) {
        // With nothing usable, every parsed entry was skipped, so the parsed count is the skipped
        // count. An empty parse gives 0 and no parenthesis.
        outcome.message = noUsableAccountsMessage(parsed.size());
        return outcome;
    }
    outcome.kind = outcome.accounts.size() == 1 ? ScanOutcome::Kind::one : ScanOutcome::Kind::several;
    return outcome;
}

ScannerPanel scannerPanel(QRScannerCoordinator::AuthState state) {
    using S = QRScannerCoordinator::AuthState;
    switch (state) {
    case S::checking:
        return ScannerPanel::checking;
    case S::authorized:
        return ScannerPanel::preview;
    case S::denied:
        return ScannerPanel::denied;
    case S::noCamera:
        return ScannerPanel::noCamera;
    }
    // Reached only by a value outside the four named states.
    return ScannerPanel::checking;
}

ScannerStatusLine scannerStatusLine(const std::optional<std::string>& importMessage,
                                    const std::optional<std::string>& failureMessage, bool choosing,
                                    QRScannerCoordinator::AuthState state) {
    using K = ScannerStatusLine::Kind;
    // The order is the priority: an import message hides a camera failure, and either one hides
    // the hints.
    if (importMessage)
        return {K::importMessage, *importMessage};
    if (failureMessage)
        return {K::failure, *failureMessage};
    if (choosing)
        return {};
    if (state == QRScannerCoordinator::AuthState::authorized)
        return {K::hints, {}};
    return {};
}

std::string boldSpansHTML(std::string_view text) {
    std::string out;
    bool bold = false;
    for (size_t i = 0; i < text.size(); ++i) {
        // An opening "**" counts only when a closing one follows, so the tags always pair. "**A**
        // <b" gives "<b>A</b> &lt;b", while a lone "a**b" stays as written.
        if (text.compare(i, 2, "**") == 0 && (bold || text.find("**", i + 2) != std::string_view::npos)) {
            out += bold ? "</b>" : "<b>";
            bold = !bold;
            ++i;
            continue;
        }
        switch (text[i]) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out += text[i];
        }
    }
    return out;
}

std::string accountsFoundText(size_t count) {
    return formatDecimal(int64_t(count)) + " accounts found in this QR code.";
}

std::string accountKindText(const OTPAccount& account) {
    std::string algorithm(rawValue(account.algorithm));
    std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return formatDecimal(account.digits) + "-digit " + algorithm + " TOTP";
}

}  // namespace tirko
