#pragma once

// The profile editor's rules over a draft profile: the SSL-family text bindings, the port rule,
// the provider change, the routing toggle and field bindings, the second-factor secret check, the
// client certificate fields and the texts that follow the draft. Plain functions over values; the
// editor widget only calls them.

#include "model/profile.hpp"
#include "views/profile_card_state.hpp"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tirko {

// "AnyConnect", "WireGuard", "GlobalProtect", "Fortinet".
std::string_view providerDisplayName(ProviderType type);

// The SSL-family configuration the bindings read: the draft's own, or for a WireGuard draft a fresh
// one (empty texts, port 443, partial on).
SSLVPNFamilyConfig currentSSLConfig(const VPNProfile& draft);

// Text bindings onto the SSL-family fields of a draft. Every setter replaces the draft's whole
// configuration with the current SSL configuration holding the new value, so a WireGuard draft
// becomes an SSL-family one; nothing else of the draft changes.
class BoundSSLVPN {
public:
    explicit BoundSSLVPN(VPNProfile& draft) : draft_(draft) {}

    std::string host() const { return currentSSLConfig(draft_).host; }
    void setHost(std::string text);
    // Empty for port 443 (the field then shows its placeholder), else the port in decimal.
    std::string portText() const;
    void setPortText(std::string_view text);
    std::string username() const { return currentSSLConfig(draft_).username; }
    void setUsername(std::string text);
    std::string password() const { return currentSSLConfig(draft_).password; }
    void setPassword(std::string text);
    std::string group() const { return currentSSLConfig(draft_).group; }
    void setGroup(std::string text);
    std::string totpSecret() const { return currentSSLConfig(draft_).totpSecret; }
    void setTotpSecret(std::string text);

private:
    template <class Edit>
    void write(Edit&& edit);

    VPNProfile& draft_;
};

// A port from typed text: only Unicode numeric characters count; nothing left, a non-ASCII digit or
// a value past 64 bits gives 443; anything else is clamped to 1...65535.
int64_t portFromText(std::string_view text);

// Selecting a provider: a WireGuard draft turned SSL-family gets a fresh SSL configuration, an
// SSL-family draft turned WireGuard a fresh WireGuard one; between the SSL families every field
// stays.
void changeProvider(VPNProfile& draft, ProviderType provider);

// "Fortinet support is experimental: …" for GlobalProtect and Fortinet; none otherwise.
std::optional<std::string> experimentalNote(ProviderType provider);

// The line-break characters of a text field: LF, VT, FF, CR, NEL, LS, PS.
bool isLineBreak(QChar c);

// The text of a single-line field with every line break removed, and where a cursor at `cursor`
// ends up in it.
struct EditedText {
    QString text;
    int cursor = 0;
};
EditedText withoutLineBreaks(const QString& text, int cursor);
// The text of a list field (networks, host names): a run of line breaks separates two entries as a
// comma does (", ", or a blank after a comma already typed); a run at the start is dropped.
EditedText lineBreaksAsSeparators(const QString& text, int cursor);

// --- second-factor secret ------------------------------------------------------------------------

enum class TOTPSecretIssue { looksLikeOneTimeCode, notBase32, noKey };

// What is wrong with the draft's secret, if anything: a pasted one-time code, characters outside the
// alphabet, or too few letters for one byte of key. Only the exact prefix "base32:" is dropped:
// the code generator knows no other spelling, so "BASE32:…" is reported as not base32.
std::optional<TOTPSecretIssue> totpSecretIssue(const VPNProfile& draft);
// The caption or warning under the secret field.
std::string totpSecretMessage(std::optional<TOTPSecretIssue> issue);
// The stored form of an account picked from a scanned code.
void applyPickedAccount(VPNProfile& draft, std::string_view secretBase32);

// --- client certificate ---------------------------------------------------------------------------

// The three certificate fields together: the file's name, its bytes as one line of padded base64,
// the pass phrase. A WireGuard draft is left alone.
void setCertificate(VPNProfile& draft, std::string name, std::string_view bundle, std::string passphrase);
void removeCertificate(VPNProfile& draft);
// The attached file's name; empty for none and for a WireGuard draft.
std::string certificateName(const VPNProfile& draft);

// Why a chosen file was not attached, told in an alert; the draft keeps its certificate.
// tooCostly: its key derivations ask for more work than a read is allowed; unsupportedKey: its key
// is of a kind or size the reader does not take.
enum class CertificateRejection { unreadable, wrongPassword, noPrivateKey, tooLarge, tooCostly, unsupportedKey };
std::string certificateRejectionTitle(CertificateRejection rejection);
std::string certificateRejectionMessage(CertificateRejection rejection, std::string_view fileName);
// PKCS#12 files are a few kilobytes; a chosen file past this is not read.
inline constexpr int64_t kMaxCertificateFileBytes = 1 << 20;

// --- WireGuard and routing -----------------------------------------------------------------------

// The configuration text; empty for an SSL-family draft.
std::string confText(const VPNProfile& draft);
// Stores a WireGuard configuration with the text, keeping the WireGuard routes and partial flag
// (empty and off when the draft was SSL-family).
void setConfText(VPNProfile& draft, std::string text);
std::string splitRoutes(const VPNProfile& draft);
void setSplitRoutes(VPNProfile& draft, std::string text);
std::string tunnelDomains(const VPNProfile& draft);
void setTunnelDomains(VPNProfile& draft, std::string text);
// "Use Partial VPN by default": sets the configuration's partial flag; off also empties the networks
// and, for the SSL families, the host names. The card's own switch value is the caller's.
void applyPartialToggle(VPNProfile& draft, bool on);

enum class RoutesNote { suggestionHint, useAllowedIPs, overrideAllowedIPs, none };
RoutesNote routesNote(const VPNProfile& draft);
std::string routesNoteText(RoutesNote note);
std::string routesPlaceholder(const VPNProfile& draft);

// --- action row -----------------------------------------------------------------------------------

// Cancel shows while the draft differs from the saved profile.
bool showsCancel(const VPNProfile& draft, const VPNProfile& saved);
// The Commands button follows the saved profile: absent for WireGuard, "Commands…" without saved
// commands, "Commands" with some.
std::optional<std::string> commandsButtonTitle(const VPNProfile& saved);

// The confirmation asked before a profile is deleted.
std::string deleteConfirmationTitle(const VPNProfile& saved);
std::string deleteConfirmationMessage();

}  // namespace tirko
