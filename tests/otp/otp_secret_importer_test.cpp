#include "otp/otp_secret_importer.hpp"

#include "model/totp.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace tirko {

// gtest finds a PrintTo overload by argument-dependent lookup in the value's namespace. It
// therefore sits in tirko rather than the anonymous namespace, and failure messages show every
// field.
void PrintTo(const OTPAccount& a, std::ostream* os) {
    *os << "{name=\"" << a.name << "\" issuer=\"" << a.issuer << "\" secret=\"" << a.secretBase32
        << "\" " << rawValue(a.algorithm) << " digits=" << a.digits << " " << rawValue(a.type) << "}";
}

namespace {

using OTPSecretImporter::ImportError;
using Kind = ImportError::Kind;
using Algorithm = OTPAccount::Algorithm;
using OTPType = OTPAccount::OTPType;

// The defaults are SHA-1, six digits and TOTP, the values expected when a link names none.
OTPAccount account(std::string name, std::string issuer, std::string secret, Algorithm algorithm = Algorithm::sha1,
                   int64_t digits = 6, OTPType type = OTPType::totp) {
    return {std::move(name), std::move(issuer), std::move(secret), algorithm, digits, type};
}

OTPAccount parseOne(const std::string& text) {
    auto accounts = OTPSecretImporter::parse(text);
    EXPECT_EQ(accounts.size(), 1u) << text;
    // When the count is wrong, the failure is recorded and an empty account returned, so the
    // caller's checks run without indexing an empty vector.
    return accounts.empty() ? OTPAccount{} : accounts.front();
}

// The error a text gives, or a note that it gave none.
std::string errorOf(const std::function<void()>& run, Kind* kind = nullptr) {
    try {
        run();
    } catch (const ImportError& e) {
        if (kind) *kind = e.kind();
        return e.description();
    }
    // Returned when no ImportError was thrown, so a comparison with an expected message fails and
    // prints this note. Other exception types are not caught and reach gtest.
    return "(no error)";
}

std::string parseError(const std::string& text, Kind* kind = nullptr) {
    return errorOf([&] { OTPSecretImporter::parse(text); }, kind);
}

// ---- a tiny protobuf writer for export payloads ------------------------------------------------

struct Proto {
    // The encoded message so far. Each method appends to it and returns *this, so calls chain.
    Bytes bytes;

    Proto& raw(std::initializer_list<uint8_t> b) {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    // Base-128 with the low seven bits first and the top bit set on every byte except the last:
    // 300 gives 0xAC, then 0x02.
    Proto& varint(uint64_t v) {
        while (v >= 0x80) {
            bytes.push_back(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    // A tag is the field number shifted left three bits, with the wire type in the low bits, so
    // field 1 with wire type 2 is the single byte 0x0A.
    Proto& tag(uint64_t field, uint64_t wire) { return varint(field << 3 | wire); }
    Proto& number(uint64_t field, uint64_t v) { return tag(field, 0).varint(v); }
    // Wire type 2: a varint length, then the bytes.
    Proto& run(uint64_t field, const Bytes& b) {
        tag(field, 2).varint(b.size());
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    Proto& run(uint64_t field, std::string_view s) { return run(field, bytes::fromString(s)); }
    // A nested message is a length-delimited run of its own bytes.
    Proto& message(uint64_t field, const Proto& m) { return run(field, m.bytes); }
};

// One account message as the export writes it.
Proto otpParameters(std::string_view secret, std::string_view name, std::string_view issuer, uint64_t algorithm = 1,
                    uint64_t digits = 1, uint64_t type = 2) {
    Proto p;
    // Fields 1 to 6 are secret, name, issuer, algorithm, digits and type. By the EnumCase table
    // further down, the defaults 1, 1 and 2 read as SHA-1, six digits and TOTP.
    p.run(1, secret).run(2, name).run(3, issuer).number(4, algorithm).number(5, digits).number(6, type);
    return p;
}

// Turns standard base64 into the URL-safe alphabet and drops the "=" fill; migrationLink puts this
// form into data=. SpellingsOfTheDataDecodeAlike covers standard base64 as well.
std::string urlSafeUnfilled(std::string base64) {
    for (char& c : base64) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!base64.empty() && base64.back() == '=') base64.pop_back();
    return base64;
}

std::string migrationLink(const Bytes& payload) {
    return "otpauth-migration://offline?data=" + urlSafeUnfilled(bytes::base64Encode(payload));
}

std::vector<OTPAccount> parsePayload(const Proto& p) { return OTPSecretImporter::parse(migrationLink(p.bytes)); }

std::string payloadError(const Proto& p) { return parseError(migrationLink(p.bytes)); }

// Expected texts for a payload that cannot be read, and for one that reads but holds no account
// with a secret.
const std::string kMalformedData = "Could not decode otpauth-migration data.";
const std::string kNoAccounts = "QR code did not contain any accounts.";

// ---- otpauth links -------------------------------------------------------------------------------

TEST(OTPAuthLink, LabelIssuerAndName) {
    // The label splits at its first colon into issuer and name, each trimmed of spaces and tabs
    // after decoding. A non-empty issuer item replaces the label's issuer and an empty one does
    // not. When several issuer items appear, the first wins whatever its case.
    struct Case {
        const char* link;
        const char* issuer;
        const char* name;
    } cases[] = {
        {"otpauth://totp/ACME:alice?secret=A&issuer=", "ACME", "alice"},
        {"otpauth://totp/ACME%20%3A%20%20alice?secret=A", "ACME", "alice"},
        {"otpauth://totp/%09ACME%09:%09alice%09?secret=A", "ACME", "alice"},
        {"otpauth://totp/a:b:c?secret=A", "a", "b:c"},
        {"otpauth://totp/Label:bob?secret=A&issuer=Item", "Item", "bob"},
        {"otpauth://totp/Label:bob?secret=A&ISSUER=Item&issuer=Later", "Item", "bob"},
        {"otpauth://totp/:bob?secret=A", "", "bob"},
        {"otpauth://totp/ACME:?secret=A", "ACME", ""},
        // Without a colon the label is the name, spaces and all.
        {"otpauth://totp/%20bob%20?secret=A&issuer=X", "X", " bob "},
        {"otpauth://totp/bob?secret=A", "", "bob"},
        {"otpauth://totp?secret=A", "", ""},
        // The label is decoded twice; a doubly escaped colon still splits it.
        {"otpauth://totp/Caf%25C3%25A9:al%2540ice?secret=A", "Caf\xc3\xa9", "al@ice"},
        {"otpauth://totp/ACME%253Abob?secret=A", "ACME", "bob"},
        {"otpauth://totp/Caf\xc3\xa9:%E2%82%AC?secret=A", "Caf\xc3\xa9", "\xe2\x82\xac"},
        // A second decoding that fails leaves the once-decoded label.
        {"otpauth://totp/100%25:bob?secret=A", "100%", "bob"},
        {"otpauth://totp/x%25FF:bob?secret=A", "x%FF", "bob"},
        // Links written loosely: raw spaces, a stray "%".
        {"otpauth://totp/ACME Co:alice smith?secret=A", "ACME Co", "alice smith"},
        {"otpauth://totp/50%:off?secret=A", "50%", "off"},
    };
    for (const auto& c : cases) {
        auto a = parseOne(c.link);
        EXPECT_EQ(a.issuer, c.issuer) << c.link;
        EXPECT_EQ(a.name, c.name) << c.link;
    }
}

TEST(OTPAuthLink, WholeAccounts) {
    // Scheme, host, parameter names and the algorithm value match in any case. Items the parser
    // does not use, such as period, counter and image, are ignored. When the secret appears twice,
    // the first occurrence wins, matched in any case as "Secret=cc" shows.
    struct Case {
        std::string link;
        OTPAccount expected;
    } cases[] = {
        {"otpauth://totp/ACME:alice?secret=JBSW%20Y3DP&issuer=", account("alice", "ACME", "JBSWY3DP")},
        {"OTPAUTH://HOTP/Example:bob?SECRET=jbswy3dp&ISSUER=Corp&ALGORITHM=SHA512&DIGITS=8",
         account("bob", "Corp", "JBSWY3DP", Algorithm::sha512, 8, OTPType::hotp)},
        {"otpauth://totp/x?secret=AB&algorithm=sha256&period=60&counter=5&image=http://i",
         account("x", "", "AB", Algorithm::sha256)},
        // Leading and trailing white space and line breaks around the text.
        {"  \r\n\totpauth://totp/x?secret=AB#fragment\n ", account("x", "", "AB")},
        // The secret keeps whatever it holds apart from white space, upper-cased; "+" stays a plus.
        {"otpauth://totp/x?secret=jb%09sw%0Ay3%C2%A0dp%E3%80%80=0189+/x", account("x", "", "JBSWY3DP=0189+/X")},
        {"otpauth://totp/x?secret=caf%C3%A9", account("x", "", "CAF\xc3\x89")},
        // Only white space: the presence test passes and the secret is empty.
        {"otpauth://totp/x?secret=%20%20%20", account("x", "", "")},
        {"otpauth://totp/x?secret=AAAA&secret=BBBB", account("x", "", "AAAA")},
        {"otpauth://totp/x?Secret=cc&secret=dd", account("x", "", "CC")},
    };
    for (const auto& c : cases) EXPECT_EQ(parseOne(c.link), c.expected) << c.link;
}

// The type comes from the URL host in any case, with user info and port ignored. Any other host,
// an empty host, or no authority at all gives TOTP.
TEST(OTPAuthLink, TypeFromHost) {
    struct Case {
        const char* link;
        OTPType type;
    } cases[] = {
        {"otpauth://hotp/x?secret=A", OTPType::hotp},
        {"otpauth://HoTp/x?secret=A", OTPType::hotp},
        {"otpauth://user@hotp:99/x?secret=A", OTPType::hotp},
        {"otpauth://totp/x?secret=A", OTPType::totp},
        {"otpauth://steam/x?secret=A", OTPType::totp},
        {"otpauth:///x?secret=A", OTPType::totp},
        {"otpauth:hotp/x?secret=A", OTPType::totp},  // no authority, so no host
    };
    for (const auto& c : cases) EXPECT_EQ(parseOne(c.link).type, c.type) << c.link;
}

TEST(OTPAuthLink, AlgorithmAndDigits) {
    // An algorithm that is empty or unknown, such as "sha3-256" or "sha-256", falls back to SHA-1.
    struct AlgorithmCase {
        const char* query;
        Algorithm algorithm;
    } algorithms[] = {
        {"", Algorithm::sha1},          {"&algorithm=", Algorithm::sha1},
        {"&algorithm=SHA1", Algorithm::sha1},  {"&algorithm=sha256", Algorithm::sha256},
        {"&algorithm=SHA512", Algorithm::sha512}, {"&Algorithm=Md5", Algorithm::md5},
        {"&algorithm=sha3-256", Algorithm::sha1}, {"&algorithm=sha-256", Algorithm::sha1},
    };
    for (const auto& c : algorithms)
        EXPECT_EQ(parseOne(std::string("otpauth://totp/x?secret=A") + c.query).algorithm, c.algorithm) << c.query;

    // digits is read as a whole signed 64-bit integer with an optional "+", raw or as %2B, and
    // leading zeros allowed. There is no range check, so 0, -3 and 10 are kept. Anything else
    // falls back to 6: 9223372036854775808 (one past INT64_MAX), surrounding spaces, a decimal
    // point, a lone or doubled sign, or a full-width digit. The first digits item wins whatever
    // its case.
    struct DigitsCase {
        const char* query;
        int64_t digits;
    } digits[] = {
        {"", 6},
        {"&digits=", 6},
        {"&digits=8", 8},
        {"&digits=%2B8", 8},
        {"&digits=+8", 8},
        {"&digits=-3", -3},
        {"&digits=08", 8},
        {"&digits=0", 0},
        {"&digits=7", 7},
        {"&digits=10", 10},
        {"&digits=9223372036854775807", INT64_MAX},
        {"&digits=-9223372036854775808", INT64_MIN},
        {"&digits=9223372036854775808", 6},
        {"&digits=8%20", 6},
        {"&digits=%208", 6},
        {"&digits=eight", 6},
        {"&digits=8.0", 6},
        {"&digits=+", 6},
        {"&digits=+-1", 6},
        {"&digits=%EF%BC%98", 6},  // a full-width digit
        {"&DIGITS=4&digits=9", 4},
    };
    for (const auto& c : digits)
        EXPECT_EQ(parseOne(std::string("otpauth://totp/x?secret=A") + c.query).digits, c.digits) << c.query;
}

// ---- errors --------------------------------------------------------------------------------------

TEST(OTPSecretImport, ErrorsAndTheirTexts) {
    const std::string missingSecret = "QR code has no `secret` parameter.";
    const std::string malformedURL = "Could not parse OTP URL.";
    // The scheme is the text before the first colon, lower-cased in the message, even when later
    // text looks like an OTP link. A secret is missing when it is absent, empty, lacks "=", is
    // empty in its first occurrence, appears only in the fragment, or when there is no query. A
    // malformed URL is one with no scheme, a scheme starting with a digit or holding a space,
    // non-UTF-8 bytes, or a migration link with no non-empty "data" item ("Data=" does not count).
    // Migration data is malformed when it has bad characters, a length of one, an escaped space,
    // fill in the middle, or bytes above ASCII.
    struct Case {
        std::string text;
        Kind kind;
        std::string message;
    } cases[] = {
        {"https://example.com", Kind::unsupportedScheme,
         "Not an OTP QR code (got scheme \"https\"). Expected otpauth:// or otpauth-migration://."},
        {"HTTPS://example.com/otpauth://totp/x?secret=A", Kind::unsupportedScheme,
         "Not an OTP QR code (got scheme \"https\"). Expected otpauth:// or otpauth-migration://."},
        {"mailto:someone@example.com", Kind::unsupportedScheme,
         "Not an OTP QR code (got scheme \"mailto\"). Expected otpauth:// or otpauth-migration://."},
        {"otpauth://totp/x?issuer=A", Kind::missingSecret, missingSecret},
        {"otpauth://totp/x?secret=", Kind::missingSecret, missingSecret},
        {"otpauth://totp/x?secret", Kind::missingSecret, missingSecret},
        {"otpauth://totp/x?secret=&secret=BBBB", Kind::missingSecret, missingSecret},
        {"otpauth://totp/x", Kind::missingSecret, missingSecret},
        {"otpauth://totp/x#secret=A", Kind::missingSecret, missingSecret},
        {"otpauth:", Kind::missingSecret, missingSecret},
        {"", Kind::malformedURL, malformedURL},
        {" \n\t", Kind::malformedURL, malformedURL},
        {"JBFHX9CSUMMI2IFV", Kind::malformedURL, malformedURL},
        {"just some words", Kind::malformedURL, malformedURL},
        {"://totp/x?secret=A", Kind::malformedURL, malformedURL},
        {"1otpauth://totp/x?secret=A", Kind::malformedURL, malformedURL},
        {"otp auth://totp/x?secret=A", Kind::malformedURL, malformedURL},
        {"otpauth://totp/x\xff?secret=A", Kind::malformedURL, malformedURL},  // not UTF-8
        {"otpauth-migration://offline", Kind::malformedURL, malformedURL},
        {"otpauth-migration://offline?", Kind::malformedURL, malformedURL},
        {"otpauth-migration://offline?foo=CAE", Kind::malformedURL, malformedURL},
        {"otpauth-migration://offline?Data=CAE", Kind::malformedURL, malformedURL},
        {"otpauth-migration://offline?data=", Kind::malformedURL, malformedURL},
        {"otpauth-migration://offline?data", Kind::malformedURL, malformedURL},
        {"otpauth-migration://offline?data=&data=CAE", Kind::malformedURL, malformedURL},
        {"otpauth-migration://offline?data=!!!!", Kind::malformedMigrationData, kMalformedData},
        {"otpauth-migration://offline?data=C", Kind::malformedMigrationData, kMalformedData},
        {"otpauth-migration://offline?data=CA%20E", Kind::malformedMigrationData, kMalformedData},
        {"otpauth-migration://offline?data=CA==CA", Kind::malformedMigrationData, kMalformedData},
        {"otpauth-migration://offline?data=%FF%FF", Kind::malformedMigrationData, kMalformedData},
        {"otpauth-migration://offline?data=CAE", Kind::noAccounts, kNoAccounts},  // field 1 as a varint
        {"OTPAUTH-MIGRATION://offline?data=CAE", Kind::noAccounts, kNoAccounts},
    };
    for (const auto& c : cases) {
        Kind kind{};
        EXPECT_EQ(parseError(c.text, &kind), c.message) << c.text;
        EXPECT_EQ(kind, c.kind) << c.text;
    }
    // The scheme kept on the error is lower-cased and may hold "+", "-" and ".".
    try {
        OTPSecretImporter::parse("Otp-Auth+x.1:whatever");
        ADD_FAILURE() << "no error";
    } catch (const ImportError& e) {
        EXPECT_EQ(e.scheme(), "otp-auth+x.1");
    }
}

// ---- export links -------------------------------------------------------------------------------

TEST(MigrationLink, AccountsInPayloadOrderWithoutEmptySecrets) {
    // Accounts come back in payload order, the one with an empty secret is dropped, and the
    // top-level varint fields 2 and 3 are ignored. The third account's 2, 2 and 1 read as SHA-256,
    // eight digits and HOTP.
    Proto payload;
    payload.message(1, otpParameters("12345", "alice", "ACME"))
        .message(1, otpParameters("", "ghost", "Nowhere"))
        .message(1, otpParameters("\x01\x02", "bob", "", 2, 2, 1))
        .number(2, 1)
        .number(3, 1);
    std::vector<OTPAccount> expected = {
        account("alice", "ACME", "GEZDGNBV"),
        account("bob", "", "AEBA", Algorithm::sha256, 8, OTPType::hotp),
    };
    EXPECT_EQ(parsePayload(payload), expected);
    // parseMigrationPayload on the raw bytes gives the same list as going through a link.
    EXPECT_EQ(OTPSecretImporter::parseMigrationPayload(payload.bytes), expected);
}

TEST(MigrationLink, SpellingsOfTheDataDecodeAlike) {
    Proto payload;
    // Secret bytes chosen so the base64 text holds "+", "/" and needs fill.
    payload.message(1, otpParameters("\xfb\xfb\xfb\xfb", "alice", "ACME")).number(2, 1);
    const std::string standard = bytes::base64Encode(payload.bytes);
    ASSERT_NE(standard.find('+'), std::string::npos);
    ASSERT_NE(standard.find('/'), std::string::npos);
    ASSERT_NE(standard.find('='), std::string::npos);
    // Percent-escapes the three characters, which the importer must undo before reading base64.
    std::string percentEncoded;
    for (char c : standard)
        percentEncoded += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);

    const auto expected = OTPSecretImporter::parse("otpauth-migration://offline?data=" + standard);
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(expected[0], account("alice", "ACME", "7P57X6Y"));
    // Each spelling must give the same account: URL-safe without fill, percent-escaped, any host,
    // no authority, other items around the first "data" item, and white space or a fragment around
    // the link.
    for (const std::string& link : {
             "otpauth-migration://offline?data=" + urlSafeUnfilled(standard),
             "otpauth-migration://offline?data=" + percentEncoded,
             "otpauth-migration://other-host?data=" + standard,
             "otpauth-migration:?data=" + standard,
             "otpauth-migration://offline?version=1&Data=x&data=" + standard + "&data=!!",
             " otpauth-migration://offline?data=" + standard + "#x\n",
         })
        EXPECT_EQ(OTPSecretImporter::parse(link), expected) << link;
}

TEST(MigrationLink, FieldsOfAnAccount) {
    // Each case wraps one account message in a payload. A repeated scalar field keeps its last
    // value, the secret included. A name or issuer that is not valid UTF-8 becomes empty. Unknown
    // fields of any wire type, and known fields with an unexpected wire type, are skipped as if
    // absent. In the ten-byte varint, 0x82 followed by zeros gives 2, read as eight digits. In the
    // last case the first byte gives 1 and the high bits of 0x7E lie past bit 63, so the type is
    // 1, HOTP.
    struct Case {
        const char* what;
        Proto account;
        OTPAccount expected;
    } cases[] = {
        {"defaults", Proto().run(1, "A"), account("", "", "IE")},
        {"last name wins", Proto().run(1, "A").run(2, "first").run(2, "second"), account("second", "", "IE")},
        {"invalid UTF-8", Proto().run(1, "A").run(2, "x\xff").run(3, "\xc3"), account("", "", "IE")},
        {"UTF-8 text", Proto().run(1, "A").run(2, "Zo\xc3\xab").run(3, "B\xc3\xa4nk"),
         account("Zo\xc3\xab", "B\xc3\xa4nk", "IE")},
        {"last algorithm wins", Proto().run(1, "A").number(4, 3).number(4, 0), account("", "", "IE")},
        {"last secret wins", Proto().run(1, "A").run(1, "B"), account("", "", "II")},
        {"counter and unknown fields", Proto().run(1, "A").number(7, 42).run(9, "x").tag(10, 1).raw({1, 2, 3, 4, 5, 6, 7, 8})
                                           .tag(11, 5).raw({1, 2, 3, 4}).number(0, 1),
         account("", "", "IE")},
        {"known fields with another wire type",
         Proto().run(1, "A").number(2, 5).tag(3, 5).raw({'a', 'b', 'c', 'd'}).run(4, "x").run(5, "y").run(6, "z"),
         account("", "", "IE")},
        {"a ten-byte varint", Proto().run(1, "A").tag(5, 0).raw({0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
         account("", "", "IE", Algorithm::sha1, 8)},
        {"bits past 64 fall off", Proto().run(1, "A").tag(6, 0).raw({0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7E}),
         account("", "", "IE", Algorithm::sha1, 6, OTPType::hotp)},
    };
    for (const auto& c : cases) {
        auto accounts = parsePayload(Proto().message(1, c.account));
        ASSERT_EQ(accounts.size(), 1u) << c.what;
        EXPECT_EQ(accounts[0], c.expected) << c.what;
    }

    // The same number goes into algorithm, digits and type at once. Zero and unknown values fall
    // back to SHA-1, six digits and TOTP. 2^32 + 2 is not cut to 32 bits, since it would then read
    // as 2.
    struct EnumCase {
        uint64_t value;
        Algorithm algorithm;
        int64_t digits;
        OTPType type;
    } values[] = {
        {0, Algorithm::sha1, 6, OTPType::totp},   {1, Algorithm::sha1, 6, OTPType::hotp},
        {2, Algorithm::sha256, 8, OTPType::totp}, {3, Algorithm::sha512, 6, OTPType::totp},
        {4, Algorithm::md5, 6, OTPType::totp},    {5, Algorithm::sha1, 6, OTPType::totp},
        {UINT64_MAX, Algorithm::sha1, 6, OTPType::totp},
        {(1ull << 32) | 2, Algorithm::sha1, 6, OTPType::totp},
    };
    for (const auto& v : values) {
        auto accounts = parsePayload(Proto().message(1, Proto().run(1, "A").number(4, v.value).number(5, v.value).number(6, v.value)));
        ASSERT_EQ(accounts.size(), 1u) << v.value;
        EXPECT_EQ(accounts[0].algorithm, v.algorithm) << v.value;
        EXPECT_EQ(accounts[0].digits, v.digits) << v.value;
        EXPECT_EQ(accounts[0].type, v.type) << v.value;
    }
}

TEST(MigrationLink, PayloadsWithoutAccounts) {
    // Payloads that parse but hold no account with a secret. Field 1 in a varint or fixed wire
    // type is skipped, a secret emptied by a later run or given as fixed32 counts as none, and
    // field number 0 is skipped rather than rejected. The ten-byte tag starts with 0x90, whose low
    // seven bits, 16, give field 2 with wire type 0, so the varint after it is that field's value.
    // Through a link this gives the noAccounts text, and parseMigrationPayload returns an empty
    // list.
    struct Case {
        const char* what;
        Proto payload;
    } cases[] = {
        {"only varint fields", Proto().number(2, 1).number(3, 1).number(4, 0).number(5, 123456)},
        {"field 1 as other wire types", Proto().number(1, 7).tag(1, 5).raw({1, 2, 3, 4}).tag(1, 1).raw({1, 2, 3, 4, 5, 6, 7, 8})},
        {"accounts without a secret", Proto().message(1, otpParameters("", "a", "b")).message(1, Proto())},
        {"secret given, then emptied", Proto().message(1, Proto().run(1, "A").run(1, ""))},
        {"secret with another wire type", Proto().message(1, Proto().tag(1, 5).raw({'A', 'B', 'C', 'D'}))},
        {"field number 0", Proto().number(0, 0)},
        {"a ten-byte tag", Proto().raw({0x90, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}).varint(1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payloadError(c.payload), kNoAccounts) << c.what;
        EXPECT_TRUE(OTPSecretImporter::parseMigrationPayload(c.payload.bytes).empty()) << c.what;
    }
}

TEST(MigrationLink, MalformedPayloads) {
    const Proto good = Proto().message(1, otpParameters("12345", "alice", "ACME"));
    auto after = [&](const Proto& tail) {
        Proto p = good;
        p.bytes.insert(p.bytes.end(), tail.bytes.begin(), tail.bytes.end());
        return p;
    };
    // A good account first: an error later must not leave it behind.
    auto inAccount = [&](const Proto& fields) { return after(Proto().message(1, fields)); };
    // Rejected inputs: group wire types 3 and 4, wire types 6 and 7, a tag or varint that is cut
    // short or longer than ten bytes, and a missing length. So is a length past the end, including
    // UINT64_MAX and 2^63, which would overflow when added to an offset, and fixed64 or fixed32
    // values cut short, at the top level or inside an account. In "nested garbage" the inner bytes
    // claim a field-1 run of 127 bytes with only four left.
    struct Case {
        const char* what;
        Proto payload;
    } cases[] = {
        {"group start", Proto().tag(7, 3)},
        {"group end", Proto().tag(7, 4)},
        {"wire type 6", Proto().tag(7, 6)},
        {"wire type 7", Proto().tag(7, 7)},
        {"group after an account", after(Proto().tag(1, 3).tag(1, 4))},
        {"group inside an account", inAccount(Proto().run(1, "A").tag(9, 3))},
        {"wire type 7 inside an account", inAccount(Proto().run(1, "A").tag(2, 7))},
        {"truncated tag", after(Proto().raw({0x80}))},
        {"truncated varint value", after(Proto().tag(2, 0).raw({0xFF, 0xFF}))},
        {"eleven-byte varint", Proto().tag(2, 0).raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})},
        {"eleven-byte tag", Proto().raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})},
        {"eleven-byte varint in an account", inAccount(Proto().run(1, "A").tag(4, 0)
                                                   .raw({0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}))},
        {"length past the end", after(Proto().tag(1, 2).varint(6).raw({1, 2, 3, 4, 5}))},
        {"length past the end inside an account", inAccount(Proto().tag(2, 2).varint(2).raw({'x'}))},
        {"length that is negative as a count", after(Proto().tag(1, 2).varint(UINT64_MAX))},
        {"length of 2^63", after(Proto().tag(9, 2).varint(1ull << 63))},
        {"missing length", after(Proto().tag(1, 2))},
        {"truncated fixed64", after(Proto().tag(9, 1).raw({1, 2, 3, 4, 5, 6, 7}))},
        {"truncated fixed32", after(Proto().tag(9, 5).raw({1, 2, 3}))},
        {"truncated fixed32 in an account", inAccount(Proto().run(1, "A").tag(9, 5).raw({1}))},
        {"nested garbage", Proto().run(1, Bytes{0x0a, 0x7f, 0xff, 0xff, 0x0f, 0x1b})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payloadError(c.payload), kMalformedData) << c.what;
        // Reading the bytes directly must throw the same error.
        EXPECT_EQ(errorOf([&] { OTPSecretImporter::parseMigrationPayload(c.payload.bytes); }), kMalformedData) << c.what;
    }
    // The good prefix alone reads as one account, so each failure above comes from its tail.
    ASSERT_EQ(parsePayload(good).size(), 1u);
}

// Payloads written once by the protobuf library's own encoder (python3-protobuf, with the field
// numbers of the export's schema) and pasted here.
TEST(MigrationLink, PayloadsOfAnIndependentEncoder) {
    // Three accounts, the second without a secret; batch id -1 takes ten varint bytes.
    const char* first = "CjgKFDEyMzQ1Njc4OTAxMjM0NTY3ODkwEhFhbGljZUBleGFtcGxlLmNvbRoHQUNNRSBDbyABKAEwAgoWEgVnaG9zdBoH"
                        "Tm93aGVyZSABKAEwAgoZCgoAAQIDBAUGBwgJEgNib2IgAigCMAE4KhABGAEo____________AQ";
    // Non-ASCII names, SHA-512 and MD5, default enum values left out by the encoder.
    const char* second = "CiAKC//+AIB/Pj/7774BEgRab8OrGgVCw6RuayADKAIwAgoQCgL7/xIIbWQ1IHVzZXIgBBABGAIgASgH";
    // Of the three accounts, only the two with secrets come back; the ten-byte batch id is read
    // and ignored.
    EXPECT_EQ(OTPSecretImporter::parse(std::string("otpauth-migration://offline?data=") + first),
              (std::vector<OTPAccount>{
                  account("alice@example.com", "ACME Co", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"),
                  account("bob", "", "AAAQEAYEAUDAOCAJ", Algorithm::sha256, 8, OTPType::hotp),
              }));
    EXPECT_EQ(OTPSecretImporter::parse(std::string("otpauth-migration://offline?data=") + second),
              (std::vector<OTPAccount>{
                  account("Zo\xc3\xab", "B\xc3\xa4nk", "777ABAD7HY77X356AE", Algorithm::sha512, 8),
                  account("md5 user", "", "7P7Q", Algorithm::md5),
              }));
}

// ---- base32 and the secret handed on ------------------------------------------------------------

TEST(OTPSecretBase32, EncodesWithoutFill) {
    // The output carries no "=" fill, so its length is the bit count divided by five, rounded up.
    struct Case {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"", ""},           {"f", "MY"},          {"fo", "MZXQ"},         {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}, {"\xff\xff\xff\xff\xff", "77777777"},
    };
    for (const auto& c : cases) EXPECT_EQ(OTPSecretImporter::base32Encode(bytes::fromString(c.bytes)), c.text) << c.bytes;

    // Every length up to three blocks reads back through the generator's decoder.
    Bytes input;
    for (size_t n = 0; n <= 15; ++n) {
        auto text = OTPSecretImporter::base32Encode(input);
        // (8n + 4) / 5 rounds 8n / 5 up: one byte gives 2 characters and five bytes give 8.
        EXPECT_EQ(text.size(), (8 * n + 4) / 5) << n;
        EXPECT_EQ(base32Decode(text), input) << n;
        // Varies the byte value with the length, so each input holds different bytes.
        input.push_back(static_cast<uint8_t>(0xA5 ^ (n * 37)));
    }
}

// Expected codes from `oathtool --totp -b -N @<time> <secret>` (OATH Toolkit 2.6.7).
TEST(OTPSecretHandOn, GeneratorGivesTheCodesOfAnIndependentTool) {
    // The first secret comes from a link, with spaces dropped and letters upper-cased. The others
    // come from migration payloads, whose raw bytes the importer must turn into the base32 text
    // that makes the generator give these codes.
    struct Case {
        std::string link;
        std::string secret;
        const char* codes[3];  // at 59, 1234567890 and 2000000000
    } cases[] = {
        {"otpauth://totp/ACME:alice?secret=jbsw%20y3dp%20ehpk%203pxp", "JBFHX9CSUMMI2IFV", {"996554", "742275", "890699"}},
        {migrationLink(Proto().message(1, otpParameters("12345678901234567890", "a", "")).bytes),
         "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", {"287082", "005924", "279037"}},
        {migrationLink(Proto().message(1, otpParameters(std::string_view("\xff\xfe\x00\x80\x7f\x3e\x3f\xfb\xef\xbe\x01", 11), "a", "")).bytes),
         "777ABAD7HY77X356AE", {"931977", "098154", "080960"}},
        {migrationLink(Proto().message(1, otpParameters("\xfb\xff", "a", "")).bytes), "7P7Q", {"181136", "771496", "003145"}},
    };
    const double times[] = {59, 1234567890, 2000000000};
    for (const auto& c : cases) {
        auto a = parseOne(c.link);
        ASSERT_EQ(a.secretBase32, c.secret) << c.link;
        // The editor stores the secret behind the generator's "base32:" prefix.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(generateTOTP("base32:" + a.secretBase32, times[i]), c.codes[i]) << c.secret;
    }
}

// ---- size ---------------------------------------------------------------------------------------

TEST(OTPSecretImport, MegabyteLinks) {
    // 1 << 20 gives 1 MiB of each character.
    const size_t mb = 1 << 20;
    // A label made only of "%" must still be handled, and the link ends in the missing secret
    // error.
    EXPECT_EQ(parseError("otpauth://totp/" + std::string(mb, '%') + "?issuer=x"), "QR code has no `secret` parameter.");
    // "/" is a base64 character, so 1 MiB of it decodes to 0xFF bytes, and a tag made of those
    // never ends within ten bytes.
    EXPECT_EQ(parseError("otpauth-migration://offline?data=" + std::string(mb, '/')), kMalformedData);
    // 1 MiB of "A" decodes to 786432 zero bytes. These read as pairs of a field-0 tag and a zero
    // value, which are skipped, so no account is found.
    EXPECT_EQ(parseError("otpauth-migration://offline?data=" + std::string(mb, 'A')), kNoAccounts);
    // "!" is not a base64 character at all.
    EXPECT_EQ(parseError("otpauth-migration://offline?data=" + std::string(mb, '!')), kMalformedData);
    // Only the scheme is quoted in the message, however long the rest is.
    EXPECT_EQ(parseError("gopher://" + std::string(mb, 'x')), 
              "Not an OTP QR code (got scheme \"gopher\"). Expected otpauth:// or otpauth-migration://.");
    // Text without a colon has no scheme.
    EXPECT_EQ(parseError(std::string(mb, 'x')), "Could not parse OTP URL.");

    // A payload made of many small nested runs, cut short at the very end.
    Proto nested;
    while (nested.bytes.size() < mb) nested.message(1, Proto().run(9, Bytes(100, 0x0a)));
    // The payload holds account messages, each with an unknown field 9 of 100 bytes, and runs past
    // 1 MiB. These last two bytes are a field-1 tag claiming five bytes that never come, so the
    // reader must reach the very end before it fails.
    nested.raw({0x0a, 0x05});
    EXPECT_EQ(payloadError(nested), kMalformedData);

    // Large but well formed input still reads.
    auto big = parseOne("otpauth://totp/x?secret=" + std::string(mb, 'a'));
    // A 1 MiB secret is upper-cased and kept whole.
    EXPECT_EQ(big.secretBase32, std::string(mb, 'A'));
}

}  // namespace
}  // namespace tirko
