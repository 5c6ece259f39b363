/*
 * Tests pin down how VPNProfile records behave: their defaults, how nlohmann conversions decode
 * them from JSON and encode them back, how equality compares them, and how the normalize methods
 * rewrite the server address and the domain and route lists. Decoding is lenient key by key, so a
 * key that cannot be read takes the default of a new record, and only the non-object inputs tested
 * make decoding throw. The helpers decode, ssl, filledSSLProfile and sslProfile build or read
 * records so each test can focus on one rule. Encoding drops secrets, so a round trip matches only
 * when the secret fields are empty.
 */
#include "model/profile.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

using JSON = nlohmann::json;

// A fixed upper-case UUID text for tests that need a known identity; parsed ids are compared
// against it, so lower-case input must come back in this upper-case form.
const char* const kId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Both the parse and the VPNProfile conversion may throw JSON::exception, which
// OnlyNonObjectsFailToDecode relies on.
VPNProfile decode(const std::string& text) { return JSON::parse(text).get<VPNProfile>(); }

// Checks the kind without stopping the test and, when the config holds no SSL settings, returns a
// static default record, so callers can still read fields and the failure shows on the kind check
// instead of a null dereference.
const SSLVPNFamilyConfig& ssl(const VPNProfile& p) {
    EXPECT_EQ(p.config.kind(), ProviderConfig::Kind::sslVPN);
    static const SSLVPNFamilyConfig none;
    return p.config.sslVPN() ? *p.config.sslVPN() : none;
}

// Sets every non-secret SSL field away from its default (port 10443 instead of 443, partialEnabled
// false instead of true) and adds one command, so round-trip and equality tests notice any field
// that is lost or ignored; the command id is random, so two calls give unequal profiles.
VPNProfile filledSSLProfile() {
    VPNProfile p;
    p.name = "Office";
    p.provider = ProviderType::fortinet;
    SSLVPNFamilyConfig c;
    c.host = "vpn.example.org";
    c.port = 10443;
    c.username = "jo";
    c.group = "Staff";
    c.splitRoutes = "10.0.0.0/8";
    c.tunnelDomains = "intra.example.org";
    c.clientCertName = "jo.p12";
    c.partialEnabled = false;
    p.config = c;
    p.scriptedCommands = {ScriptedCommand{UUID::random(), "db", "10.1.2.3", 5432, "psql -h \"$HOST\""}};
    return p;
}

// Relies on allProviderTypes listing the four cases in the same order as raws; matching is exact,
// so other letter case, unknown names, empty text and a leading space all fail, both as raw values
// and through JSON.
TEST(ProviderType, RawValuesAndExactMatch) {
    const char* raws[] = {"anyconnect", "wireguard", "globalprotect", "fortinet"};
    for (size_t i = 0; i < allProviderTypes.size(); ++i) {
        EXPECT_EQ(rawValue(allProviderTypes[i]), raws[i]);
        EXPECT_EQ(providerTypeFromRawValue(raws[i]), allProviderTypes[i]);
        EXPECT_EQ(JSON(allProviderTypes[i]), raws[i]);
    }
    for (const char* text : {"AnyConnect", "WIREGUARD", "ipsec", "", " fortinet"}) {
        EXPECT_FALSE(providerTypeFromRawValue(text)) << text;
        EXPECT_THROW(JSON(text).get<ProviderType>(), JSON::exception) << text;
    }
}

// A new record gets a random id, so two fresh records differ there; the two families also differ
// in the default of partialEnabled.
TEST(ProfileRecords, DefaultsOfNewRecords) {
    VPNProfile p;
    EXPECT_EQ(p.name, "New Connection");
    EXPECT_EQ(p.provider, ProviderType::anyConnect);
    EXPECT_EQ(p.config, ProviderConfig(SSLVPNFamilyConfig{}));
    EXPECT_TRUE(p.scriptedCommands.empty());
    EXPECT_NE(p.id, VPNProfile().id);
    // The two families differ in their partial default.
    EXPECT_EQ(SSLVPNFamilyConfig().port, 443);
    EXPECT_TRUE(SSLVPNFamilyConfig().partialEnabled);
    EXPECT_FALSE(WireGuardConfig().partialEnabled);
}

// An empty object must equal a new record once the random id is copied over, since each decode
// without an id makes a new identity.
TEST(ProfileJson, EmptyObjectGivesNewProfileDefaults) {
    VPNProfile p = decode("{}");
    VPNProfile fresh;
    fresh.id = p.id;
    EXPECT_EQ(p, fresh);
    EXPECT_NE(decode("{}").id, p.id);  // a fresh identity each time
}

TEST(ProfileJson, OnlyNonObjectsFailToDecode) {
    for (const char* text : {"[]", "null", "\"profile\"", "42", "true"})
        EXPECT_THROW(decode(text), JSON::exception) << text;
}

// Each unreadable key falls back on its own without affecting the others: a non-string name keeps
// "New Connection", a provider with other case, an unknown name or a non-string type gives
// anyConnect, and a non-object config or non-array command list gives defaults.
TEST(ProfileJson, UnreadableKeysTakeTheirDefaults) {
    struct Case {
        const char* text;
        const char* name;
        ProviderType provider;
    } cases[] = {
        {R"({"name":7,"provider":"wireguard"})", "New Connection", ProviderType::wireguard},
        {R"({"name":"Lab","provider":"AnyConnect"})", "Lab", ProviderType::anyConnect},
        {R"({"name":"Lab","provider":"ipsec"})", "Lab", ProviderType::anyConnect},
        {R"({"name":null,"provider":["fortinet"]})", "New Connection", ProviderType::anyConnect},
        {R"({"provider":"globalprotect","config":"x","scriptedCommands":{}})", "New Connection",
         ProviderType::globalProtect},
    };
    for (const auto& c : cases) {
        VPNProfile p = decode(c.text);
        EXPECT_EQ(p.name, c.name) << c.text;
        EXPECT_EQ(p.provider, c.provider) << c.text;
        EXPECT_EQ(p.config, ProviderConfig()) << c.text;
        EXPECT_TRUE(p.scriptedCommands.empty()) << c.text;
    }
}

// An id is kept only when it parses as hyphenated UUID text, lower case included and written back
// upper case; text without hyphens, numbers and other junk each get a new random id, so two
// decodes of the same text differ.
TEST(ProfileJson, UnreadableIdGivesNewIdentity) {
    EXPECT_EQ(decode(std::string(R"({"id":")") + kId + "\"}").id.text(), kId);
    EXPECT_EQ(decode(R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})").id.text(), kId);
    for (const char* text : {R"({"id":"0F8FAD5BD9CB469FA16570867728950E"})", R"({"id":42})", R"({"id":"x"})"}) {
        auto a = decode(text), b = decode(text);
        EXPECT_NE(a.id, b.id) << text;
        EXPECT_NE(a.id.text(), kId) << text;
    }
}

// As the table shows, only the exact kind "wireguard" reads the "wireguard" key; a missing,
// non-string or "openConnect" kind reads "openConnect"; any other string, even "WireGuard", reads
// "sslVPN". A missing or non-object payload under the chosen key falls back to the whole default
// config.
TEST(ProfileJson, ConfigKinds) {
    const std::string settings = R"({"host":"gw","port":8443,"group":"G"})";
    struct Case {
        std::string config;
        std::optional<ProviderConfig::Kind> kind;  // absent: falls back to the default config
    } cases[] = {
        {R"({"openConnect":)" + settings + "}", ProviderConfig::Kind::sslVPN},
        {R"({"kind":"openConnect","openConnect":)" + settings + "}", ProviderConfig::Kind::sslVPN},
        {R"({"kind":7,"openConnect":)" + settings + "}", ProviderConfig::Kind::sslVPN},
        {R"({"kind":"sslVPN","sslVPN":)" + settings + "}", ProviderConfig::Kind::sslVPN},
        {R"({"kind":"sslvpn","sslVPN":)" + settings + "}", ProviderConfig::Kind::sslVPN},
        {R"({"kind":"ipsec","sslVPN":)" + settings + "}", ProviderConfig::Kind::sslVPN},
        {R"({"sslVPN":)" + settings + "}", std::nullopt},              // no kind reads "openConnect" only
        {R"({"kind":"sslVPN","openConnect":)" + settings + "}", std::nullopt},
        {R"({"kind":"wireguard"})", std::nullopt},
        {R"({"kind":"wireguard","wireguard":[]})", std::nullopt},
        {R"({"kind":"wireguard","wireguard":{"splitRoutes":"10.0.0.0/8"}})", ProviderConfig::Kind::wireguard},
        {R"({"kind":"WireGuard","sslVPN":)" + settings + "}", ProviderConfig::Kind::sslVPN},
    };
    for (const auto& c : cases) {
        VPNProfile p = decode(R"({"name":"n","config":)" + c.config + "}");
        EXPECT_EQ(p.name, "n");
        if (!c.kind) {
            EXPECT_EQ(p.config, ProviderConfig()) << c.config;
        } else if (*c.kind == ProviderConfig::Kind::sslVPN) {
            ASSERT_TRUE(p.config.sslVPN()) << c.config;
            EXPECT_EQ(p.config.sslVPN()->host, "gw") << c.config;
            EXPECT_EQ(p.config.sslVPN()->port, 8443) << c.config;
            EXPECT_EQ(p.config.sslVPN()->group, "G") << c.config;
        } else {
            ASSERT_TRUE(p.config.wireguard()) << c.config;
            EXPECT_EQ(p.config.wireguard()->splitRoutes, "10.0.0.0/8");
            // The WireGuard payload has non-empty splitRoutes and no partialEnabled, so the
            // route-based default makes it true.
            EXPECT_TRUE(p.config.wireguard()->partialEnabled);
        }
    }
}

// Each gateway key reads on its own: a wrong-typed host or group becomes empty, and a port must be
// a JSON integer within int64, so text "8443", 8443.0 and 18446744073709551615 all give 443.
// password and totpSecret are not read from JSON, and unknown keys are ignored.
TEST(ProfileJson, GatewaySettingsKeyByKey) {
    auto settings = [](const std::string& body) {
        return ssl(decode(R"({"config":{"kind":"sslVPN","sslVPN":)" + body + "}}"));
    };
    // The legacy form with a port written as text.
    VPNProfile legacy = decode(R"({"config":{"openConnect":{"host":"gw","port":"8443"}}})");
    EXPECT_EQ(ssl(legacy).host, "gw");
    EXPECT_EQ(ssl(legacy).port, 443);

    auto c = settings(R"({"host":1,"port":8443.0,"username":"u","group":false,"tunnelDomains":"a.example",
                          "clientCertName":"me.p12","password":"leak","totpSecret":"leak","extra":1})");
    EXPECT_EQ(c.host, "");
    EXPECT_EQ(c.port, 443);
    EXPECT_EQ(c.username, "u");
    EXPECT_EQ(c.group, "");
    EXPECT_EQ(c.tunnelDomains, "a.example");
    EXPECT_EQ(c.clientCertName, "me.p12");
    EXPECT_EQ(c.password, "");
    EXPECT_EQ(c.totpSecret, "");
    EXPECT_EQ(settings(R"({"port":-1})").port, -1);  // kept as stored; the editor owns range checks
    EXPECT_EQ(settings(R"({"port":18446744073709551615})").port, 443);
}

// Without a boolean partialEnabled, the value becomes whether splitRoutes is a non-empty string: a
// lone space counts as non-empty and a non-string counts as empty. Decoding applies this rule to
// both families, unlike their constructor defaults.
TEST(ProfileJson, PartialEnabledDefaultFollowsRoutes) {
    struct Case {
        const char* payload;
        bool partial;
    } cases[] = {
        {R"({})", false},
        {R"({"splitRoutes":""})", false},
        {R"({"splitRoutes":" "})", true},
        {R"({"splitRoutes":"10.0.0.0/8"})", true},
        {R"({"splitRoutes":5})", false},
        {R"({"splitRoutes":"10.0.0.0/8","partialEnabled":false})", false},
        {R"({"partialEnabled":true})", true},
        {R"({"splitRoutes":"10.0.0.0/8","partialEnabled":"no"})", true},
    };
    for (const auto& c : cases) {
        auto s = decode(std::string(R"({"config":{"kind":"sslVPN","sslVPN":)") + c.payload + "}}");
        EXPECT_EQ(ssl(s).partialEnabled, c.partial) << "sslVPN " << c.payload;
        auto w = decode(std::string(R"({"config":{"kind":"wireguard","wireguard":)") + c.payload + "}}");
        ASSERT_TRUE(w.config.wireguard()) << c.payload;
        EXPECT_EQ(w.config.wireguard()->partialEnabled, c.partial) << "wireguard " << c.payload;
    }
}

// A command list is read whole or not at all: one entry lacking commandLine, with a text or
// fractional port, a bad id, or null empties the whole list, while decoding that entry alone
// throws.
TEST(ProfileJson, CommandsAreAllOrNothing) {
    const std::string good = std::string(R"({"id":")") + kId +
                             R"(","name":"db","targetHost":"10.1.2.3","targetPort":5432,"commandLine":"psql"})";
    auto commandsOf = [](const std::string& list) { return decode(R"({"scriptedCommands":)" + list + "}").scriptedCommands; };

    auto one = commandsOf("[" + good + "]");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (ScriptedCommand{*UUID::parse(kId), "db", "10.1.2.3", 5432, "psql"}));

    const std::string broken[] = {
        std::string(R"({"id":")") + kId + R"(","name":"db","targetHost":"10.1.2.3","targetPort":5432})",
        std::string(R"({"id":")") + kId + R"(","name":"db","targetHost":"10.1.2.3","targetPort":"5432","commandLine":"x"})",
        std::string(R"({"id":")") + kId + R"(","name":"db","targetHost":"10.1.2.3","targetPort":22.5,"commandLine":"x"})",
        R"({"id":"nope","name":"db","targetHost":"10.1.2.3","targetPort":5432,"commandLine":"x"})",
        R"(null)",
    };
    for (const auto& bad : broken) {
        EXPECT_TRUE(commandsOf("[" + good + "," + bad + "]").empty()) << bad;
        EXPECT_THROW(JSON::parse(bad).get<ScriptedCommand>(), JSON::exception) << bad;
    }
}

// Encoding leaves out the SSL password, TOTP secret, client certificate data and its password, and
// the WireGuard configuration text, so decoding the output gives a profile unequal to the source
// with those fields empty.
TEST(ProfileJson, SecretsAreNeverWritten) {
    VPNProfile p = filledSSLProfile();
    p.config.sslVPN()->password = "hunter2";
    p.config.sslVPN()->totpSecret = "base32:JBFHX9CSUMMI2IFV";
    p.config.sslVPN()->clientCertP12 = "MIIKcQIBAzCCCjcG";
    p.config.sslVPN()->clientCertPassword = "p12-pass";
    VPNProfile w;
    w.provider = ProviderType::wireguard;
    w.config = WireGuardConfig{"[Interface]\nPrivateKey = wg-private-key\n", "10.0.0.0/8", true};

    for (const VPNProfile& profile : {p, w}) {
        const std::string text = JSON(profile).dump();
        for (const char* secret : {"hunter2", "JBFHX9CSUMMI2IFV", "MIIKcQIBAzCCCjcG", "p12-pass", "wg-private-key"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        VPNProfile back = JSON::parse(text).get<VPNProfile>();
        EXPECT_NE(back, profile);
        if (auto* s = back.config.sslVPN()) {
            EXPECT_EQ(s->password + s->totpSecret + s->clientCertP12 + s->clientCertPassword, "");
        } else {
            EXPECT_EQ(back.config.wireguard()->confText, "");
        }
    }
}

// The encoded form holds the id as UUID text, the provider as its raw value, the config as a kind
// tag plus the family object under the key of that tag, and a commands array even when empty; with
// no secrets set, a dump and parse compares equal.
TEST(ProfileJson, EncodedFormRoundTrips) {
    VPNProfile p = filledSSLProfile();
    JSON j = p;
    EXPECT_EQ(j["id"], p.id.text());
    EXPECT_EQ(j["provider"], "fortinet");
    EXPECT_EQ(j["config"]["kind"], "sslVPN");
    EXPECT_EQ(j["config"]["sslVPN"]["port"], 10443);
    EXPECT_EQ(j["config"]["sslVPN"]["partialEnabled"], false);
    EXPECT_EQ(j["scriptedCommands"][0]["targetPort"], 5432);
    EXPECT_EQ(JSON(VPNProfile())["scriptedCommands"], JSON::array());
    EXPECT_EQ(JSON::parse(j.dump()).get<VPNProfile>(), p);

    VPNProfile w;
    w.provider = ProviderType::wireguard;
    // With confText empty nothing is dropped, and the WireGuard object carries only splitRoutes
    // and partialEnabled, so this round trip compares equal.
    w.config = WireGuardConfig{"", "10.0.0.0/8", false};
    EXPECT_EQ(JSON(w)["config"], (JSON{{"kind", "wireguard"}, {"wireguard", {{"splitRoutes", "10.0.0.0/8"}, {"partialEnabled", false}}}}));
    EXPECT_EQ(JSON::parse(JSON(w).dump()).get<VPNProfile>(), w);
}

// g++ 12 at -O3 reads the string assignments through sslVPN() in this table as overlapping
// copies (-Wrestrict); they are plain assignments of literals.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST(ProfileEquality, EveryFieldCounts) {
    // Each edit changes one field of the filled profile, including secret fields that encoding
    // drops and the order of commands, and each must make the profile unequal, so equality
    // compares the fields themselves rather than the encoded form.
    const VPNProfile base = filledSSLProfile();
    std::vector<std::pair<const char*, void (*)(VPNProfile&)>> edits = {
        {"password", [](VPNProfile& p) { p.config.sslVPN()->password = "x"; }},
        {"totpSecret", [](VPNProfile& p) { p.config.sslVPN()->totpSecret = "x"; }},
        {"clientCertP12", [](VPNProfile& p) { p.config.sslVPN()->clientCertP12 = "x"; }},
        {"clientCertPassword", [](VPNProfile& p) { p.config.sslVPN()->clientCertPassword = "x"; }},
        {"partialEnabled", [](VPNProfile& p) { p.config.sslVPN()->partialEnabled = true; }},
        {"case", [](VPNProfile& p) { p.config = WireGuardConfig{}; }},
        {"id", [](VPNProfile& p) { p.id = UUID::random(); }},
        {"name", [](VPNProfile& p) { p.name += " "; }},
        {"provider", [](VPNProfile& p) { p.provider = ProviderType::anyConnect; }},
        {"command", [](VPNProfile& p) { p.scriptedCommands[0].targetPort = 5433; }},
        {"command order", [](VPNProfile& p) { p.scriptedCommands.insert(p.scriptedCommands.begin(), ScriptedCommand{}); }},
    };
    for (const auto& [what, edit] : edits) {
        VPNProfile changed = base;
        edit(changed);
        EXPECT_NE(changed, base) << what;
    }
    // Two WireGuard configs that differ only in confText must be unequal, while two defaults are
    // equal.
    EXPECT_NE(ProviderConfig(WireGuardConfig{"a", "", false}), ProviderConfig(WireGuardConfig{"b", "", false}));
    EXPECT_EQ(ProviderConfig(WireGuardConfig{}), ProviderConfig(WireGuardConfig{}));
}
#pragma GCC diagnostic pop

// Writes straight through sslVPN(), relying on a new VPNProfile holding SSL settings as its
// default config.
VPNProfile sslProfile(std::string host, int64_t port, std::string group) {
    VPNProfile p;
    p.config.sslVPN()->host = std::move(host);
    p.config.sslVPN()->port = port;
    p.config.sslVPN()->group = std::move(group);
    return p;
}

// As the rows show, normalization trims leading space, drops an https scheme and anything after
// the first path segment, takes a nonzero port after a colon or after a bracketed IPv6 address,
// and moves the first path segment into the group only when the group is blank after trimming. It
// returns whether anything changed, so a second call must return false.
TEST(ProfileNormalize, ServerAddressSplitsIntoHostPortAndGroup) {
    struct Case {
        const char* host;
        int64_t port;
        const char* group;
        bool changed;
        const char* newHost;
        int64_t newPort;
        const char* newGroup;
    } cases[] = {
        {"vpn.example.org", 443, "", false, "vpn.example.org", 443, ""},
        {" https://VPN.Example.org/", 443, "", true, "VPN.Example.org", 443, ""},
        {" https://VPN.Example.org:8443/Sales/x?y", 443, "", true, "VPN.Example.org", 8443, "Sales"},
        {"host/sales/x", 443, "  ", true, "host", 443, "sales"},
        {"host/sales", 443, "Staff", true, "host", 443, "Staff"},
        {"host/sales", 443, "\n", true, "host", 443, "sales"},
        {"host:443", 443, "", true, "host", 443, ""},
        {"host:8443", 8443, "x", true, "host", 8443, "x"},
        {"host:0", 443, "", false, "host:0", 443, ""},
        {"[2001:db8::1]:10443", 443, "", true, "2001:db8::1", 10443, ""},
        {"vpn.example.org:10443", 443, "", true, "vpn.example.org", 10443, ""},
        {"", 443, "", false, "", 443, ""},
    };
    for (const auto& c : cases) {
        VPNProfile p = sslProfile(c.host, c.port, c.group);
        VPNProfile expected = p;
        *expected.config.sslVPN() = *sslProfile(c.newHost, c.newPort, c.newGroup).config.sslVPN();
        EXPECT_EQ(p.normalizeServerAddress(), c.changed) << c.host;
        EXPECT_EQ(p, expected) << c.host;
        EXPECT_FALSE(p.normalizeServerAddress()) << "second call on " << c.host;
    }
}

TEST(ProfileNormalize, ListsRewriteOnlyWhenTextChanges) {
    VPNProfile p = sslProfile("gw", 443, "");
    p.config.sslVPN()->tunnelDomains = "Example.COM..., example.com\nhttps://Intra.Local:8080/x";
    p.config.sslVPN()->splitRoutes = "10.1.2.3 10.0.0.0/8,10.1.2.3";
    EXPECT_TRUE(p.normalizeTunnelDomains());
    EXPECT_EQ(p.config.sslVPN()->tunnelDomains, "example.com, intra.local");
    EXPECT_FALSE(p.normalizeTunnelDomains());
    EXPECT_TRUE(p.normalizeSplitRoutes());
    EXPECT_EQ(p.config.sslVPN()->splitRoutes, "10.1.2.3/32, 10.0.0.0/8");
    EXPECT_FALSE(p.normalizeSplitRoutes());
    EXPECT_FALSE(VPNProfile().normalizeTunnelDomains());
    EXPECT_FALSE(VPNProfile().normalizeSplitRoutes());

    VPNProfile w;
    w.provider = ProviderType::wireguard;
    w.config = WireGuardConfig{"conf", "10.9.9.9\n10.9.9.9/32", true};
    const VPNProfile before = w;
    EXPECT_FALSE(w.normalizeTunnelDomains());
    EXPECT_FALSE(w.normalizeServerAddress());
    EXPECT_EQ(w, before);
    EXPECT_TRUE(w.normalizeSplitRoutes());
    EXPECT_EQ(w.config.wireguard()->splitRoutes, "10.9.9.9/32");
    EXPECT_FALSE(w.normalizeSplitRoutes());
}

}  // namespace
}  // namespace tirko
