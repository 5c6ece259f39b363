/*
 * Turns edits from the profile editor into changes on a draft VPNProfile and derives the texts and
 * flags the editor shows from that draft. SSL-family field writes go through BoundSSLVPN::write,
 * which rebuilds the whole configuration from a copy, while the certificate, route and domain
 * setters change the SSL-family or WireGuard configuration in place. Text-field helpers clean
 * typed text before it is stored: port digits, line breaks and TOTP secrets. The remaining
 * functions are pure mappings from enums or the draft to captions, alerts and button titles.
 */
#include "views/profile_editor_rules.hpp"

#include "model/totp.hpp"
#include "support/text.hpp"
#include "views/style.hpp"
#include "views/views.hpp"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cctype>
#include <limits>

namespace tirko {

std::string_view providerDisplayName(ProviderType type) {
    switch (type) {
        case ProviderType::anyConnect: return "AnyConnect";
        case ProviderType::wireguard: return "WireGuard";
        case ProviderType::globalProtect: return "GlobalProtect";
        case ProviderType::fortinet: return "Fortinet";
    }
    // Reached only for a value outside the listed enumerators, which then reads as the first
    // provider.
    return "AnyConnect";
}

// Returns a copy, so callers may change it freely. BoundSSLVPN's getters and write() both start
// from it, which is how a WireGuard draft reads as empty SSL fields.
SSLVPNFamilyConfig currentSSLConfig(const VPNProfile& draft) {
    if (const SSLVPNFamilyConfig* ssl = draft.config.sslVPN())
        return *ssl;
    return SSLVPNFamilyConfig{};
}

// --- bindings ----------------------------------------------------------------------------------------

template <class Edit>
void BoundSSLVPN::write(Edit&& edit) {
    // Copy, edit, then replace: the draft's configuration kind changes only here, and only toward
    // SSL-family.
    SSLVPNFamilyConfig config = currentSSLConfig(draft_);
    edit(config);
    draft_.config = ProviderConfig(std::move(config));
}

void BoundSSLVPN::setHost(std::string text) {
    // The lambda captures `text` by reference and moves it in; write() calls it before this
    // function returns, so the reference is still live.
    write([&](SSLVPNFamilyConfig& c) { c.host = std::move(text); });
}

std::string BoundSSLVPN::portText() const {
    const int64_t port = currentSSLConfig(draft_).port;
    // The inverse of portFromText's empty case: 443 shows as empty text, and empty text stores
    // 443, so the field round-trips.
    return port == 443 ? std::string() : formatDecimal(port);
}

void BoundSSLVPN::setPortText(std::string_view text) {
    // Parsed before write() so the lambda only stores an already-clamped value.
    const int64_t port = portFromText(text);
    write([&](SSLVPNFamilyConfig& c) { c.port = port; });
}

void BoundSSLVPN::setUsername(std::string text) {
    write([&](SSLVPNFamilyConfig& c) { c.username = std::move(text); });
}

void BoundSSLVPN::setPassword(std::string text) {
    write([&](SSLVPNFamilyConfig& c) { c.password = std::move(text); });
}

void BoundSSLVPN::setGroup(std::string text) {
    write([&](SSLVPNFamilyConfig& c) { c.group = std::move(text); });
}

void BoundSSLVPN::setTotpSecret(std::string text) {
    write([&](SSLVPNFamilyConfig& c) { c.totpSecret = std::move(text); });
}

int64_t portFromText(std::string_view text) {
    const QString typed = qs(text);
    std::u32string kept;
    // Filtering first drops spaces, letters and punctuation, so "8 443" and "port 8443" both keep
    // "8443".
    for (char32_t c : typed.toUcs4()) {
        if (QChar::isNumber(c))
            kept.push_back(c);
    }
    if (kept.empty())
        return 443;
    int64_t value = 0;
    for (char32_t c : kept) {
        // QChar::isNumber also accepts non-ASCII numerics such as '½' or Arabic-Indic digits;
        // those reach here and fall back to 443 instead of being read as digits.
        if (c < U'0' || c > U'9')
            return 443;
        const int digit = int(c - U'0');
        // Checks before multiplying so value*10+digit cannot pass INT64_MAX; a twenty-digit run
        // gives 443, not a wrapped number.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return 443;
        value = value * 10 + digit;
    }
    // Clamping, e.g. "0" gives 1 and "99999" gives 65535.
    if (value < 1)
        return 1;
    if (value > 65535)
        return 65535;
    return value;
}

void changeProvider(VPNProfile& draft, ProviderType provider) {
    draft.provider = provider;
    const bool wantsWireGuard = provider == ProviderType::wireguard;
    // Only a switch across the WireGuard/SSL boundary resets the configuration; AnyConnect to
    // Fortinet keeps host, credentials and routes because the kind stays sslVPN.
    if (draft.config.kind() == ProviderConfig::Kind::wireguard && !wantsWireGuard)
        draft.config = ProviderConfig(SSLVPNFamilyConfig{});
    else if (draft.config.kind() == ProviderConfig::Kind::sslVPN && wantsWireGuard)
        draft.config = ProviderConfig(WireGuardConfig{});
}

std::optional<std::string> experimentalNote(ProviderType provider) {
    // Only GlobalProtect and Fortinet get a note; AnyConnect and WireGuard get none.
    if (provider != ProviderType::globalProtect && provider != ProviderType::fortinet)
        return std::nullopt;
    return std::string(providerDisplayName(provider)) +
           " support is experimental: we lack test servers for it. Please contact the app author if you'd like to "
           "use it or help test it.";
}

// --- line breaks -------------------------------------------------------------------------------------

bool isLineBreak(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

EditedText withoutLineBreaks(const QString& text, int cursor) {
    EditedText out;
    out.text.reserve(text.size());
    out.cursor = cursor;
    for (int i = 0; i < text.size(); ++i) {
        if (isLineBreak(text[i])) {
            // Every removed break before the cursor moves it left by one, e.g. "ab\ncd" with
            // cursor 4 gives "abcd" with cursor 3.
            if (i < cursor)
                --out.cursor;
            continue;
        }
        out.text.append(text[i]);
    }
    return out;
}

EditedText lineBreaksAsSeparators(const QString& text, int cursor) {
    EditedText out;
    // -1 marks "not placed yet"; a cursor at the very end is never met inside the loop and is
    // placed after it.
    out.cursor = -1;
    const auto isBlank = [](QChar c) { return c == u' ' || c == u'\t'; };
    int i = 0;
    while (i < text.size()) {
        // Recorded before any chop, so the min() below pulls it back if trailing blanks are then
        // removed.
        if (i == cursor)
            out.cursor = int(out.text.size());
        if (!isLineBreak(text[i])) {
            out.text.append(text[i++]);
            continue;
        }
        // The run of breaks with the blanks around it becomes one separator.
        int to = i;
        while (to < text.size() && (isLineBreak(text[to]) || isBlank(text[to])))
            ++to;
        while (!out.text.isEmpty() && isBlank(out.text.back()))
            out.text.chop(1);
        out.cursor = std::min(out.cursor, int(out.text.size()));
        // With nothing before the run there is no entry to separate, so a leading run vanishes; a
        // trailing run still leaves ", " for the next entry.
        if (!out.text.isEmpty())
            out.text.append(out.text.back() == u',' ? QStringLiteral(" ") : QStringLiteral(", "));
        // A cursor strictly inside the run lands after the separator, ready for the next entry.
        if (cursor > i && cursor < to)
            out.cursor = int(out.text.size());
        i = to;
    }
    if (out.cursor < 0)
        out.cursor = int(out.text.size());
    return out;
}

// --- second-factor secret ----------------------------------------------------------------------------

std::optional<TOTPSecretIssue> totpSecretIssue(const VPNProfile& draft) {
    const SSLVPNFamilyConfig* ssl = draft.config.sslVPN();
    if (!ssl)
        return std::nullopt;
    std::string_view secret = ssl->totpSecret;
    // Removed before cleanup, so the later checks and base32Decode see the secret without its
    // stored prefix.
    if (secret.starts_with("base32:"))
        secret.remove_prefix(7);
    std::u32string left;
    // Upper-casing lets lower-case base32 pass the alphabet check.
    for (char32_t c : qs(secret).toUpper().toUcs4()) {
        if (c == U'-' || text::isWhitespaceOrNewline(c))
            continue;
        left.push_back(c);
    }
    if (left.empty())
        return std::nullopt;
    // Checked before the alphabet because "234567" uses only base32 characters and would otherwise
    // pass as a secret.
    if (left.size() >= 6 && left.size() <= 8) {
        bool numeric = true;
        for (char32_t c : left)
            numeric = numeric && QChar::isNumber(c);
        if (numeric)
            return TOTPSecretIssue::looksLikeOneTimeCode;
    }
    // The 33 accepted characters: A–Z, 2–7 and the padding '='; digits 0, 1, 8 and 9 fail, so
    // "123456789" is notBase32.
    constexpr std::u32string_view alphabet = U"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=";
    for (char32_t c : left) {
        if (alphabet.find(c) == std::u32string_view::npos)
            return TOTPSecretIssue::notBase32;
    }
    // Fewer than eight bits of key: the code generator would answer 000000 whatever the time.
    if (base32Decode(secret).empty())
        return TOTPSecretIssue::noKey;
    return std::nullopt;
}

std::string totpSecretMessage(std::optional<TOTPSecretIssue> issue) {
    // No issue also covers an empty secret, so the neutral caption doubles as the empty-field
    // help.
    if (!issue)
        return "Optional. The long seed your authenticator app generates 6-digit codes from. Scan it with the QR "
               "button, or leave empty to type a code on each connect.";
    if (*issue == TOTPSecretIssue::noKey)
        return "This is too short to be a TOTP secret: it holds no key, so every code made from it would be wrong. "
               "Secrets are usually 16 or 32 characters long: scan the QR code with the QR button, or click ? to see "
               "where to find it.";
    if (*issue == TOTPSecretIssue::notBase32)
        return "This can't be a TOTP secret: secrets use only letters A to Z and digits 2 to 7 (spaces and dashes "
               "are fine). If you pasted an otpauth:// link or a screenshot's text, scan the QR code with the QR "
               "button instead.";
    return "This looks like a one-time code, which expires in 30 seconds and can't be reused. tirko needs the long "
           "secret your authenticator generates codes from: scan its QR export with the QR button, or click ? to see "
           "where to find it.";
}

void applyPickedAccount(VPNProfile& draft, std::string_view secretBase32) {
    // Goes through BoundSSLVPN, so a WireGuard draft becomes SSL-family; the prefix stored here is
    // the one totpSecretIssue strips.
    BoundSSLVPN(draft).setTotpSecret("base32:" + std::string(secretBase32));
}

// --- client certificate ------------------------------------------------------------------------------

void setCertificate(VPNProfile& draft, std::string name, std::string_view bundle, std::string passphrase) {
    // Unlike the BoundSSLVPN setters, this edits in place and never changes the configuration
    // kind.
    SSLVPNFamilyConfig* ssl = draft.config.sslVPN();
    if (!ssl)
        return;
    ssl->clientCertName = std::move(name);
    // The raw bundle bytes are stored as base64 text, so the field stays a std::string with no
    // embedded zero bytes.
    ssl->clientCertP12 = QByteArray(bundle.data(), qsizetype(bundle.size())).toBase64().toStdString();
    ssl->clientCertPassword = std::move(passphrase);
}

void removeCertificate(VPNProfile& draft) {
    SSLVPNFamilyConfig* ssl = draft.config.sslVPN();
    if (!ssl)
        return;
    // All three fields are emptied together, keeping name, bundle and password in step.
    ssl->clientCertName.clear();
    ssl->clientCertP12.clear();
    ssl->clientCertPassword.clear();
}

std::string certificateName(const VPNProfile& draft) {
    const SSLVPNFamilyConfig* ssl = draft.config.sslVPN();
    return ssl ? ssl->clientCertName : std::string();
}

namespace {

// A file name as one word of a shell command: quoted when it holds anything but letters, digits
// and ./_-+ (a quote inside closes, escapes and reopens).
std::string shellWord(const std::string& name) {
    // Empty names are never plain, so they become the quoted word ''.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("./_-+").find(c) != std::string_view::npos;
    });
    if (plain) return name;
    std::string quoted = "'";
    // e.g. "my cert.p12" gives 'my cert.p12', and "it's.p12" gives 'it'\''s.p12'.
    for (const char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string certificateRejectionTitle(CertificateRejection rejection) {
    switch (rejection) {
        case CertificateRejection::wrongPassword: return "Wrong certificate password";
        case CertificateRejection::noPrivateKey: return "No private key in the certificate";
        case CertificateRejection::tooCostly: return "Certificate too costly to open";
        case CertificateRejection::unsupportedKey: return "Certificate key not supported";
        case CertificateRejection::unreadable:
        // A file too large to read is reported under the same title as one that is not a .p12
        // bundle; only the message differs.
        case CertificateRejection::tooLarge: return "Not a .p12 certificate";
    }
    return {};
}

std::string certificateRejectionMessage(CertificateRejection rejection, std::string_view fileName) {
    const std::string name(fileName);
    switch (rejection) {
        case CertificateRejection::wrongPassword:
            // Every message ends by saying the certificate was not changed, matching the rule that
            // a rejection leaves the draft's certificate in place.
            return "The password doesn't open " + name + ". The client certificate was not changed.";
        case CertificateRejection::noPrivateKey:
            return name + " holds no certificate with its private key. Export it again together with its private "
                          "key. The client certificate was not changed.";
        case CertificateRejection::unreadable:
            return name + " can't be read as a .p12 file (certificate + private key). The client certificate was not "
                          "changed.";
        case CertificateRejection::tooCostly:
            // OpenSSL 3 opens an older tool's bundle (RC2, 3DES) only with -legacy, and writes a new
            // one from the key and certificates it took out.
            return name +
                   " needs more key-derivation work to open than tirko allows: it was exported with too many "
                   "iterations. Export it again with fewer, in a terminal:\n\n"
                   "openssl pkcs12 -legacy -in " + shellWord(name) + " -nodes -out tmp.pem\n"
                   "openssl pkcs12 -export -in tmp.pem -out new.p12 -iter 2048\n\n"
                   "The first asks for this certificate's password, the second for the new file's. Then delete "
                   "tmp.pem, which holds the private key unprotected, and import new.p12. The client certificate was "
                   "not changed.";
        case CertificateRejection::unsupportedKey:
            return "The private key in " + name +
                   " is of a type or size tirko doesn't support. tirko takes RSA keys of up to 16,384 bits, DSA, "
                   "Ed25519 and Ed448 keys, and elliptic-curve keys that name their curve (such as P-256) rather than "
                   "spell out its numbers. The client certificate was not changed.";
        case CertificateRejection::tooLarge:
            return name + " is too large to be a .p12 file (certificate + private key). The client certificate was "
                          "not changed.";
    }
    return {};
}

// --- WireGuard and routing ---------------------------------------------------------------------------

std::string confText(const VPNProfile& draft) {
    const WireGuardConfig* wg = draft.config.wireguard();
    return wg ? wg->confText : std::string();
}

// The existing WireGuard configuration is copied first so its routes and partial flag survive a
// text edit.
void setConfText(VPNProfile& draft, std::string text) {
    WireGuardConfig config;
    if (const WireGuardConfig* wg = draft.config.wireguard())
        config = *wg;
    config.confText = std::move(text);
    draft.config = ProviderConfig(std::move(config));
}

std::string splitRoutes(const VPNProfile& draft) {
    if (const SSLVPNFamilyConfig* ssl = draft.config.sslVPN())
        return ssl->splitRoutes;
    // A draft whose configuration is not SSL-family is read as WireGuard here, as in
    // setSplitRoutes and applyPartialToggle.
    return draft.config.wireguard()->splitRoutes;
}

void setSplitRoutes(VPNProfile& draft, std::string text) {
    if (SSLVPNFamilyConfig* ssl = draft.config.sslVPN())
        ssl->splitRoutes = std::move(text);
    else
        draft.config.wireguard()->splitRoutes = std::move(text);
}

std::string tunnelDomains(const VPNProfile& draft) {
    const SSLVPNFamilyConfig* ssl = draft.config.sslVPN();
    return ssl ? ssl->tunnelDomains : std::string();
}

void setTunnelDomains(VPNProfile& draft, std::string text) {
    // A WireGuard configuration has no host-name list, so the text is dropped for such a draft.
    if (SSLVPNFamilyConfig* ssl = draft.config.sslVPN())
        ssl->tunnelDomains = std::move(text);
}

void applyPartialToggle(VPNProfile& draft, bool on) {
    if (SSLVPNFamilyConfig* ssl = draft.config.sslVPN()) {
        ssl->partialEnabled = on;
        if (!on) {
            // Turning partial off clears the lists, so a later switch back on starts empty rather
            // than reviving old routes.
            ssl->splitRoutes.clear();
            ssl->tunnelDomains.clear();
        }
    } else {
        WireGuardConfig* wg = draft.config.wireguard();
        wg->partialEnabled = on;
        if (!on)
            wg->splitRoutes.clear();
    }
}

RoutesNote routesNote(const VPNProfile& draft) {
    // Whitespace-only text counts as blank, so "  \n" still shows the hint.
    const bool blank = text::trimWhitespaceAndNewlines(splitRoutes(draft)).empty();
    if (draft.config.sslVPN())
        return blank ? RoutesNote::suggestionHint : RoutesNote::none;
    return blank ? RoutesNote::useAllowedIPs : RoutesNote::overrideAllowedIPs;
}

std::string routesNoteText(RoutesNote note) {
    switch (note) {
        case RoutesNote::suggestionHint:
            return "Suggest subnets from VPN server hints (X-CSTP-SPLIT-INCLUDE, fallback to /16 of each VPN-DNS "
                   "server and search domain). If services are unreachable, add CIDRs manually here.";
        case RoutesNote::useAllowedIPs: return "Use AllowedIPs as written in the WireGuard configuration.";
        case RoutesNote::overrideAllowedIPs: return "Override AllowedIPs in the conf for partial VPN routing";
        // An empty string for none lets the caller hide the label on emptiness.
        case RoutesNote::none: return {};
    }
    return {};
}

std::string routesPlaceholder(const VPNProfile& draft) {
    if (draft.config.sslVPN())
        return "(blank → suggest from server hints)   or   198.51.0.0/16,10.0.0.0/8";
    return "(blank → use AllowedIPs from conf)";
}

// --- action row --------------------------------------------------------------------------------------

bool showsCancel(const VPNProfile& draft, const VPNProfile& saved) { return !(draft == saved); }

std::optional<std::string> commandsButtonTitle(const VPNProfile& saved) {
    if (saved.provider == ProviderType::wireguard)
        return std::nullopt;
    // Keyed on the saved profile, so the title does not flicker while the draft is being edited.
    return saved.scriptedCommands.empty() ? "Commands…" : "Commands";
}

std::string deleteConfirmationTitle(const VPNProfile& saved) {
    // An empty name still yields a readable title, "Delete “Unnamed”?".
    const std::string name = saved.name.empty() ? std::string("Unnamed") : saved.name;
    return "Delete “" + name + "”?";
}

std::string deleteConfirmationMessage() {
    return "The connection and the credentials saved with it are removed. This can't be undone.";
}

}  // namespace tirko
