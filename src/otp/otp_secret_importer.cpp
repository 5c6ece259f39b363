/*
 * Turns QR-code text into accounts by scheme: otpauth links are read from their query items and
 * label, while otpauth-migration links have their data item base64-decoded and walked as protobuf
 * wire format by a small Reader. Every read checks its length against the bytes left. Every
 * failure leaves through fail() as an ImportError whose message is chosen from its kind. Migration
 * secrets arrive as raw bytes and are re-encoded by base32Encode, while otpauth secrets are
 * stripped of whitespace and upper-cased, so both routes fill secretBase32 with upper-case text.
 */
#include "otp/otp_secret_importer.hpp"

#include "otp/otp_link.hpp"
#include "support/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <map>
#include <optional>
#include <span>

namespace tirko::OTPSecretImporter {
namespace {

// Every kind is listed in the switch; the return after it only serves a value outside the
// enumerators. The scheme appears only in the unsupported-scheme text.
std::string message(ImportError::Kind kind, const std::string& scheme) {
    using Kind = ImportError::Kind;
    switch (kind) {
        case Kind::unsupportedScheme:
            return "Not an OTP QR code (got scheme \"" + scheme + "\"). Expected otpauth:// or otpauth-migration://.";
        case Kind::missingSecret: return "QR code has no `secret` parameter.";
        case Kind::malformedURL: return "Could not parse OTP URL.";
        case Kind::malformedMigrationData: return "Could not decode otpauth-migration data.";
        case Kind::noAccounts: return "QR code did not contain any accounts.";
    }
    return "Could not parse OTP URL.";
}

// Marked noreturn so a branch can end with it and need no return; every parser failure goes
// through here with an empty scheme.
[[noreturn]] void fail(ImportError::Kind kind) { throw ImportError(kind); }

// ---- otpauth links ----------------------------------------------------------------------------

std::string_view trimSpacesAndTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Upper case of every code point that has a single upper-case one. The generator upper-cases the
// secret again (with the expanding cases such as "ß"), so the key bytes come out the same.
std::string upperCased(const std::u32string& points) {
    // Created once on first call and then kept. If the C.UTF-8 locale is unavailable, newlocale
    // gives 0 and non-ASCII letters are left unchanged.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    static_assert(sizeof(wchar_t) == sizeof(char32_t));
    std::string out;
    for (char32_t c : points) {
        // ASCII letters are upper-cased by hand, so they are handled even without the locale: 'j'
        // (0x6A) becomes 'J' (0x4A).
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
        else if (c > 0x7F && locale != locale_t(0)) c = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
        text::appendUTF8(out, c);
    }
    return out;
}

std::string secretText(std::string_view value) {
    std::u32string kept;
    // Invalid UTF-8 gives no code points and so an empty secret. Whitespace anywhere is dropped,
    // so "jbsw y3dp" becomes "JBSWY3DP".
    for (char32_t c : text::toCodePoints(value).value_or(std::u32string()))
        if (!text::isWhitespaceOrNewline(c)) kept.push_back(c);
    return upperCased(kept);
}

using QueryDictionary = std::map<std::string, std::string, std::less<>>;

// A missing key and a key with an empty value both give an empty view, so callers treat them
// alike.
std::string_view lookup(const QueryDictionary& query, std::string_view key) {
    auto it = query.find(key);
    return it == query.end() ? std::string_view() : std::string_view(it->second);
}

OTPAccount::Algorithm algorithm(const QueryDictionary& query) {
    auto it = query.find("algorithm");
    // A missing or unrecognised name falls back to sha1; case is ignored, so "SHA256" picks
    // sha256.
    std::string name = text::asciiLower(it == query.end() ? "sha1" : it->second);
    if (name == "sha256") return OTPAccount::Algorithm::sha256;
    if (name == "sha512") return OTPAccount::Algorithm::sha512;
    if (name == "md5") return OTPAccount::Algorithm::md5;
    return OTPAccount::Algorithm::sha1;
}

OTPAccount parseOTPAuthURL(const otp::LinkComponents& link) {
    QueryDictionary query;
    // Names are lower-cased, and emplace keeps the first of duplicate names, so
    // "Secret=A&secret=B" yields A. Items without a value count as empty.
    for (const auto& item : link.queryItems) query.emplace(text::asciiLower(item.name), item.value.value_or(""));

    std::string_view secret = lookup(query, "secret");
    if (secret.empty()) fail(ImportError::Kind::missingSecret);

    std::string_view path = link.path;
    if (path.starts_with('/')) path.remove_prefix(1);
    // When strict percent-decoding fails, the raw path is used as the label instead of failing the
    // import.
    std::string label = otp::percentDecodeStrict(path).value_or(std::string(path));

    OTPAccount account;
    std::string_view issuerItem = lookup(query, "issuer");
    // Only the first colon splits: "Example:alice:x" gives issuer "Example" and name "alice:x",
    // both trimmed. A non-empty issuer item wins over the label's issuer.
    if (auto colon = label.find(':'); colon != std::string::npos) {
        std::string_view labelView = label;
        std::string_view labelIssuer = trimSpacesAndTabs(labelView.substr(0, colon));
        account.name = std::string(trimSpacesAndTabs(labelView.substr(colon + 1)));
        account.issuer = std::string(issuerItem.empty() ? labelIssuer : issuerItem);
    } else {
        account.name = std::move(label);
        account.issuer = std::string(issuerItem);
    }
    // Any host other than "hotp" in any case, or no host at all, means TOTP.
    account.type = text::asciiLower(link.host.value_or("")) == "hotp" ? OTPAccount::OTPType::hotp
                                                                      : OTPAccount::OTPType::totp;
    account.algorithm = algorithm(query);
    std::string_view digits = lookup(query, "digits");
    // Missing, empty or unparseable digits fall back to 6; any value the decimal parser accepts is
    // kept as is.
    account.digits = digits.empty() ? 6 : text::parseDecimalInt(digits).value_or(6);
    account.secretBase32 = secretText(secret);
    return account;
}

// ---- the export form's protobuf ---------------------------------------------------------------

struct Reader {
    // The whole message. Every read checks remaining() before advancing offset, so offset stays
    // within bytes.size().
    std::span<const uint8_t> bytes;
    size_t offset = 0;

    size_t remaining() const { return bytes.size() - offset; }
};

// Base-128 varint, lowest group first: the bytes 0x96 0x01 give 22 | (1 << 7) = 150. Running out
// of bytes or reaching an eleventh byte fails.
uint64_t readVarint(Reader& reader) {
    uint64_t value = 0;
    unsigned shift = 0;
    for (;;) {
        if (reader.remaining() == 0) fail(ImportError::Kind::malformedMigrationData);
        uint8_t byte = reader.bytes[reader.offset++];
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;  // bits past 63 fall off
        if ((byte & 0x80) == 0) return value;
        if (shift >= 57) fail(ImportError::Kind::malformedMigrationData);
        shift += 7;
    }
}

std::span<const uint8_t> readLengthDelimited(Reader& reader) {
    uint64_t length = readVarint(reader);
    // Lengths of 2^63 or more, and lengths beyond the bytes left, fail before any cast or read.
    if (static_cast<int64_t>(length) < 0 || length > reader.remaining())
        fail(ImportError::Kind::malformedMigrationData);
    // The run is a view into the caller's buffer and is only valid while that buffer lives.
    auto run = reader.bytes.subspan(reader.offset, static_cast<size_t>(length));
    reader.offset += static_cast<size_t>(length);
    return run;
}

void skipBytes(Reader& reader, size_t count) {
    if (reader.remaining() < count) fail(ImportError::Kind::malformedMigrationData);
    reader.offset += count;
}

void skipField(Reader& reader, uint64_t wireType) {
    switch (wireType) {
        case 0: readVarint(reader); return;
        case 1: skipBytes(reader, 8); return;
        case 2: readLengthDelimited(reader); return;
        case 5: skipBytes(reader, 4); return;
        default: fail(ImportError::Kind::malformedMigrationData);  // groups (3, 4) and 6, 7
    }
}

// A name or issuer that is not valid UTF-8 becomes empty instead of failing the account.
std::string utf8OrEmpty(std::span<const uint8_t> run) {
    std::string_view bytes(reinterpret_cast<const char*>(run.data()), run.size());
    return text::isValidUTF8(bytes) ? std::string(bytes) : std::string();
}

// Reads fields 1 to 3 only as length-delimited and fields 4 to 6 only as varints. A known field
// number with another wire type is skipped like an unknown field, and a repeated field overwrites
// the earlier one.
std::optional<OTPAccount> parseOtpParameters(std::span<const uint8_t> message) {
    Reader reader{message};
    OTPAccount account;
    Bytes secret;
    while (reader.remaining() > 0) {
        uint64_t tag = readVarint(reader);
        uint64_t wireType = tag & 7;
        uint64_t field = tag >> 3;
        if (wireType == 2 && field >= 1 && field <= 3) {
            auto run = readLengthDelimited(reader);
            if (field == 1) secret.assign(run.begin(), run.end());
            if (field == 2) account.name = utf8OrEmpty(run);
            if (field == 3) account.issuer = utf8OrEmpty(run);
        } else if (wireType == 0 && field >= 4 && field <= 6) {
            uint64_t value = readVarint(reader);
            if (field == 4) {
                account.algorithm = value == 2   ? OTPAccount::Algorithm::sha256
                                    : value == 3 ? OTPAccount::Algorithm::sha512
                                    : value == 4 ? OTPAccount::Algorithm::md5
                                                 : OTPAccount::Algorithm::sha1;
            }
            if (field == 5) account.digits = value == 2 ? 8 : 6;
            if (field == 6) account.type = value == 1 ? OTPAccount::OTPType::hotp : OTPAccount::OTPType::totp;
        } else {
            skipField(reader, wireType);
        }
    }
    // An account without secret bytes is dropped instead of failing the batch.
    if (secret.empty()) return std::nullopt;
    account.secretBase32 = base32Encode(secret);
    return account;
}

std::vector<OTPAccount> parseMigrationURL(const otp::LinkComponents& link) {
    const otp::LinkQueryItem* data = nullptr;
    // The name must be exactly "data", unlike otpauth query names, which are lower-cased first;
    // the first matching item is used.
    for (const auto& item : link.queryItems) {
        if (item.name == "data") {
            data = &item;
            break;
        }
    }
    if (!data || !data->value || data->value->empty()) fail(ImportError::Kind::malformedURL);

    std::string base64 = *data->value;
    // URL-safe characters are mapped to the standard alphabet, and the value is padded with '=' to
    // a multiple of 4: a 6-character value gets 2.
    for (char& c : base64) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    if (base64.size() % 4 != 0) base64.append(4 - base64.size() % 4, '=');
    auto payload = bytes::base64Decode(base64);
    if (!payload) fail(ImportError::Kind::malformedMigrationData);

    auto accounts = parseMigrationPayload(*payload);
    // The payload can decode yet yield no account, for example when every entry lacks a secret.
    if (accounts.empty()) fail(ImportError::Kind::noAccounts);
    return accounts;
}

}  // namespace

ImportError::ImportError(Kind kind, std::string scheme)
    : Error(message(kind, scheme)), kind_(kind), scheme_(std::move(scheme)) {}

std::vector<OTPAccount> parse(std::string_view text) {
    auto link = otp::splitLink(text::trimWhitespaceAndNewlines(text));
    if (!link) fail(ImportError::Kind::malformedURL);
    // The scheme is compared case-insensitively, and an unsupported-scheme error carries the
    // lower-cased form.
    std::string scheme = text::asciiLower(link->scheme);
    if (scheme == "otpauth") return {parseOTPAuthURL(*link)};
    if (scheme == "otpauth-migration") return parseMigrationURL(*link);
    throw ImportError(ImportError::Kind::unsupportedScheme, scheme);
}

std::vector<OTPAccount> parseMigrationPayload(const Bytes& payload) {
    // Only length-delimited field 1 is an account; each one is parsed on its own, in order, and
    // anything else at the top level is skipped. An empty payload gives an empty list.
    Reader reader{payload};
    std::vector<OTPAccount> accounts;
    while (reader.remaining() > 0) {
        uint64_t tag = readVarint(reader);
        uint64_t wireType = tag & 7;
        if (wireType == 2 && (tag >> 3) == 1) {
            if (auto account = parseOtpParameters(readLengthDelimited(reader))) accounts.push_back(std::move(*account));
        } else {
            skipField(reader, wireType);
        }
    }
    return accounts;
}

std::string base32Encode(const Bytes& bytes) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    // Five bits per character, rounded up: 10 bytes give 16 characters, and 1 byte gives 2.
    out.reserve((bytes.size() * 8 + 4) / 5);
    uint32_t buffer = 0;  // only the pending bits matter; at most 12 of them
    unsigned pending = 0;
    for (uint8_t byte : bytes) {
        // Masking to 12 bits keeps the at most 4 leftover bits plus the new 8 bits, so older bits
        // cannot spill out.
        buffer = ((buffer << 8) | byte) & 0xFFF;
        pending += 8;
        while (pending >= 5) {
            // Takes the oldest 5 pending bits. For the byte 0xFF, 11111 gives '7'. The 3 bits left
            // are shifted up by 2 below and give 11100 = 28, which is '4', so the result is "74".
            out.push_back(kAlphabet[(buffer >> (pending - 5)) & 31]);
            pending -= 5;
        }
    }
    if (pending > 0) out.push_back(kAlphabet[(buffer << (5 - pending)) & 31]);
    return out;
}

}  // namespace tirko::OTPSecretImporter
