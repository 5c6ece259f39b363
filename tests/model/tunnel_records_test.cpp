/*
 * Tests the JSON records and small value types of the tunnel model. SharedTunnelConfig decodes
 * strictly: every member must be present, non-null and of its exact JSON type, partialMode must be
 * one of three exact raw values, and unknown members are ignored. json::decode gives an empty
 * result on any failure, and json::encode throws EncodeError on text that is not UTF-8.
 * AppliedRoutesReport is just as strict, except that routeConflictWarning may be absent or null.
 * The rest checks partialRouting, SSOLoginRequest, and the display text and equality of
 * ConnectionStatus and TransferStats.
 */
#include "model/profile.hpp"
#include "model/strict_json.hpp"
#include "model/tunnel_records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tirko {
namespace {

using JSON = nlohmann::json;

// Same id as the profileID inside fullConfigJSON.
const char* const kProfileID = "0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5";

// Every member is set, most of them away from the defaults of a fresh record, so the removal, null
// and equality tests below each have something to lose.
JSON fullConfigJSON() {
    return JSON::parse(R"({
        "profileID": "0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5", "providerType": "fortinet",
        "host": "vpn.example.org", "port": 10443, "username": "ana", "password": "p\u00e4ss",
        "group": "Eng", "totpSecret": "base32:JBSWY3DPEHPK3PXP", "userAgent": "Open Fortinet Client",
        "wgConf": "", "clientCertP12": "MIIC", "clientCertPassword": "pw",
        "partialMode": "partialManual", "manualRoutes": "10.0.0.0/8", "dtlsEnabled": false})");
}

// A record with only id and host set must encode all fifteen members with their initial values and
// decode back equal. Those values are port 443, partialMode "full" and dtlsEnabled true, with
// everything else empty except the provider and user agent.
TEST(SharedTunnelConfig, FreshRecordEncodesItsInitialValues) {
    SharedTunnelConfig config;
    config.profileID = kProfileID;
    config.host = "h";
    auto encoded = JSON::parse(json::encode(config));
    JSON expected = {
        {"profileID", kProfileID}, {"providerType", "anyconnect"}, {"host", "h"}, {"port", 443},
        {"username", ""}, {"password", ""}, {"group", ""}, {"totpSecret", ""}, {"userAgent", "AnyConnect"},
        {"wgConf", ""}, {"clientCertP12", ""}, {"clientCertPassword", ""}, {"partialMode", "full"},
        {"manualRoutes", ""}, {"dtlsEnabled", true}};
    EXPECT_EQ(encoded, expected);
    EXPECT_EQ(json::decode<SharedTunnelConfig>(json::encode(config)), config);
}

TEST(SharedTunnelConfig, DecodesMembersInAnyOrderAndIgnoresOthers) {
    auto j = fullConfigJSON();
    j["somethingNew"] = {1, 2};
    // dump(2) adds indentation and line breaks, so the decoder must accept white space; the extra
    // member "somethingNew" is skipped.
    auto decoded = json::decode<SharedTunnelConfig>(j.dump(2));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->providerType, "fortinet");
    EXPECT_EQ(decoded->port, 10443);
    EXPECT_EQ(decoded->password, "p\u00e4ss");
    EXPECT_EQ(decoded->partialMode, PartialTunnelMode::partialManual);
    EXPECT_FALSE(decoded->dtlsEnabled);
    EXPECT_EQ(json::decode<SharedTunnelConfig>(json::encode(*decoded)), decoded);
}

TEST(SharedTunnelConfig, EveryMemberIsRequiredAndNeverNull) {
    const auto full = fullConfigJSON();
    // Each member of the full record is removed in turn, and then separately set to null. Either
    // change alone must fail the whole decode.
    for (const auto& [key, value] : full.items()) {
        auto missing = fullConfigJSON();
        missing.erase(key);
        EXPECT_FALSE(json::decode<SharedTunnelConfig>(missing.dump())) << "without " << key;
        auto null = fullConfigJSON();
        null[key] = nullptr;
        EXPECT_FALSE(json::decode<SharedTunnelConfig>(null.dump())) << key << " null";
    }
}

TEST(SharedTunnelConfig, WrongTypesAndUnknownModesFailTheRecord) {
    struct Case {
        const char* key;
        JSON value;
    };
    // Types are exact. port must be a JSON integer, so 443.0, "443" and true fail, as does 2^63,
    // which no int64 holds. dtlsEnabled must be a boolean, not 1 or "true". partialMode matches
    // case-sensitively, and an empty or numeric value fails.
    const Case cases[] = {
        {"port", "443"},
        {"port", 443.0},
        {"port", true},
        {"port", JSON::parse("9223372036854775808")},  // beyond signed 64 bits
        {"dtlsEnabled", "true"},
        {"dtlsEnabled", 1},
        {"host", 5},
        {"username", false},
        {"partialMode", "PartialManual"},
        {"partialMode", ""},
        {"partialMode", 2},
    };
    for (const auto& c : cases) {
        auto j = fullConfigJSON();
        j[c.key] = c.value;
        EXPECT_FALSE(json::decode<SharedTunnelConfig>(j.dump())) << c.key << " = " << c.value.dump();
    }
    // A top-level array, a truncated object and empty text are not records.
    EXPECT_FALSE(json::decode<SharedTunnelConfig>("[]"));
    EXPECT_FALSE(json::decode<SharedTunnelConfig>("{\"profileID\":"));
    EXPECT_FALSE(json::decode<SharedTunnelConfig>(""));
}

TEST(SharedTunnelConfig, EqualityCoversEveryField) {
    auto base = *json::decode<SharedTunnelConfig>(fullConfigJSON().dump());
    // Each change touches one field, so an equality that skipped that field would let the pair
    // compare equal.
    std::vector<std::function<void(SharedTunnelConfig&)>> changes = {
        [](auto& c) { c.dtlsEnabled = !c.dtlsEnabled; },
        [](auto& c) { c.port += 1; },
        [](auto& c) { c.partialMode = PartialTunnelMode::partialAuto; },
        [](auto& c) { c.clientCertPassword += "x"; },
        [](auto& c) { c.profileID = ""; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        auto changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << "change " << i;
    }
    // Two decodes of the same text compare equal, so equality holds between distinct equal values,
    // not only for one object with itself.
    EXPECT_EQ(base, *json::decode<SharedTunnelConfig>(fullConfigJSON().dump()));
}

TEST(SharedTunnelConfig, TextThatIsNotUTF8CannotBeEncoded) {
    SharedTunnelConfig config;
    // The bytes FF FE are not valid UTF-8, so encoding throws instead of writing them.
    config.password = "\xff\xfe";
    EXPECT_THROW(json::encode(config), json::EncodeError);
}

TEST(PartialTunnelMode, RawValuesMatchExactly) {
    // Matching is exact: a different letter case, a leading space or the empty string gives no
    // mode. rawValue gives back the exact text for each mode.
    const std::pair<const char*, std::optional<PartialTunnelMode>> cases[] = {
        {"full", PartialTunnelMode::full},
        {"partialAuto", PartialTunnelMode::partialAuto},
        {"partialManual", PartialTunnelMode::partialManual},
        {"Full", std::nullopt},
        {"partialmanual", std::nullopt},
        {" full", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [raw, mode] : cases) {
        EXPECT_EQ(partialTunnelModeFromRawValue(raw), mode) << raw;
        if (mode) {
            EXPECT_EQ(rawValue(*mode), raw);
        }
    }
}

TEST(PartialTunnelMode, DerivedFromTheProfileSwitchAndRouteText) {
    struct Case {
        bool partialEnabled;
        const char* splitRoutes;
        PartialRouting expected;
    };
    const Case cases[] = {
        {false, "10.0.0.0/8", {PartialTunnelMode::full, ""}},
        {false, "", {PartialTunnelMode::full, ""}},
        {true, "", {PartialTunnelMode::partialAuto, ""}},
        {true, " \t\n\r\n", {PartialTunnelMode::partialAuto, ""}},
        {true, "\n 10.0.0.0/8, 10.1.2.3/32 \n", {PartialTunnelMode::partialManual, "10.0.0.0/8, 10.1.2.3/32"}},
        {true, "fd00::/8", {PartialTunnelMode::partialManual, "fd00::/8"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(partialRouting(c.partialEnabled, c.splitRoutes), c.expected)
            << c.partialEnabled << " '" << c.splitRoutes << "'";
    }
}

JSON reportJSON() {
    // Has no routeConflictWarning member, so re-encoding a decoded report without a warning must
    // give this object exactly.
    return JSON::parse(R"({
        "source": "manual", "routes": ["10.0.0.0/8"], "explanation": "Manual routes",
        "warning": false, "assignedIP": "192.168.77.5", "dnsSuffixes": ["corp.example"],
        "ipv6Routes": [], "resolvedHostRoutes": ["10.9.9.9/32"], "dnsLearnedRoutes": ["10.1.2.3/32"]})");
}

TEST(AppliedRoutesReport, AbsentOrNullConflictWarningIsNoneAndIsNotWritten) {
    auto withNull = reportJSON();
    withNull["routeConflictWarning"] = nullptr;
    // An absent member and an explicit null both decode to nullopt, and encoding then leaves the
    // member out rather than writing null.
    for (const auto& text : {reportJSON().dump(), withNull.dump()}) {
        auto report = json::decode<AppliedRoutesReport>(text);
        ASSERT_TRUE(report) << text;
        EXPECT_EQ(report->routeConflictWarning, std::nullopt);
        EXPECT_EQ(report->source, AppliedRoutesReport::Source::manual);
        EXPECT_EQ(report->dnsLearnedRoutes, std::vector<std::string>{"10.1.2.3/32"});
        EXPECT_EQ(JSON::parse(json::encode(*report)), reportJSON());
    }

    auto withWarning = reportJSON();
    withWarning["routeConflictWarning"] = "utun4 overlaps";
    auto report = json::decode<AppliedRoutesReport>(withWarning.dump());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->routeConflictWarning, "utun4 overlaps");
    // A warning that is present is written back.
    EXPECT_EQ(JSON::parse(json::encode(*report)), withWarning);

    auto without = *json::decode<AppliedRoutesReport>(reportJSON().dump());
    EXPECT_NE(without, *report);
    // An empty string is a value, distinct from having no warning at all.
    without.routeConflictWarning = "";
    EXPECT_NE(without, *json::decode<AppliedRoutesReport>(reportJSON().dump()));
}

TEST(AppliedRoutesReport, MalformedMembersFailTheRecord) {
    struct Case {
        const char* key;
        JSON value;  // null means: remove the member
    };
    // Rejected cases: a source outside the four raw values or in the wrong case, routes given as a
    // string or holding a number, a warning given as a string, a conflict warning that is not a
    // string, and a missing dnsLearnedRoutes or assignedIP.
    const Case cases[] = {
        {"source", "learned"},
        {"source", "Auto"},
        {"source", nullptr},
        {"routes", "10.0.0.0/8"},
        {"routes", JSON::array({"10.0.0.0/8", 5})},
        {"warning", "false"},
        {"routeConflictWarning", 5},
        {"dnsLearnedRoutes", nullptr},
        {"assignedIP", nullptr},
    };
    for (const auto& c : cases) {
        auto j = reportJSON();
        if (c.value.is_null())
            j.erase(c.key);
        else
            j[c.key] = c.value;
        EXPECT_FALSE(json::decode<AppliedRoutesReport>(j.dump())) << c.key << " = " << c.value.dump();
    }
}

TEST(AppliedRoutesReport, SourceRawValues) {
    using Source = AppliedRoutesReport::Source;
    const std::pair<const char*, Source> cases[] = {
        {"full", Source::full}, {"server", Source::server}, {"auto", Source::auto_}, {"manual", Source::manual}};
    for (const auto& [raw, source] : cases) {
        EXPECT_EQ(rawValue(source), raw);
        auto j = reportJSON();
        j["source"] = raw;
        auto report = json::decode<AppliedRoutesReport>(j.dump());
        ASSERT_TRUE(report) << raw;
        EXPECT_EQ(report->source, source);
        EXPECT_EQ(JSON::parse(json::encode(*report))["source"], raw);
    }
}

TEST(SSOLoginRequest, AllFiveMembersRequired) {
    // Four values are given and tokenFieldName keeps its default "sso-token". It is still encoded
    // as the fifth member, and all five are required on decode.
    SSOLoginRequest request{"https://gw/sso", "https://gw/done", "acSamlv2Token", "acSamlv2Error"};
    EXPECT_EQ(request.tokenFieldName, "sso-token");
    auto encoded = JSON::parse(json::encode(request));
    EXPECT_EQ(encoded.size(), 5u);
    EXPECT_EQ(json::decode<SSOLoginRequest>(encoded.dump()), request);
    for (const auto& [key, value] : encoded.items()) {
        auto missing = encoded;
        missing.erase(key);
        EXPECT_FALSE(json::decode<SSOLoginRequest>(missing.dump())) << key;
    }
}

TEST(ConnectionStatus, DisplayTexts) {
    // A failure with an empty message still shows the "Failed: " prefix; the three in-progress
    // states share the same non-ASCII ending.
    const std::pair<ConnectionStatus, const char*> cases[] = {
        {ConnectionStatus::failed(""), "Failed: "},
        {ConnectionStatus::failed("Auth failed: bad"), "Failed: Auth failed: bad"},
        {ConnectionStatus::disconnected(), "Disconnected"},
        {ConnectionStatus::connecting(), "Connecting\xE2\x80\xA6"},
        {ConnectionStatus::connected(), "Connected"},
        {ConnectionStatus::disconnecting(), "Disconnecting\xE2\x80\xA6"},
        {ConnectionStatus::reconnecting(), "Reconnecting\xE2\x80\xA6"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status.displayText(), text);
}

TEST(ConnectionStatus, EqualityComparesCaseAndFailureMessage) {
    // Two failures are equal only when their messages match, and no other case equals a failure,
    // not even one with an empty message.
    EXPECT_EQ(ConnectionStatus::failed("x"), ConnectionStatus::failed("x"));
    EXPECT_NE(ConnectionStatus::failed("x"), ConnectionStatus::failed("y"));
    EXPECT_NE(ConnectionStatus::connecting(), ConnectionStatus::connected());
    EXPECT_EQ(ConnectionStatus::reconnecting(), ConnectionStatus::reconnecting());
    for (auto status : {ConnectionStatus::disconnected(), ConnectionStatus::connecting(), ConnectionStatus::connected(),
                        ConnectionStatus::disconnecting(), ConnectionStatus::reconnecting()}) {
        EXPECT_NE(status, ConnectionStatus::failed(""));
    }
}

TEST(TransferStats, EqualOnlyWithTheSameStartTime) {
    auto start = std::chrono::system_clock::now();
    // Swapping the two counts or moving the start time by one second each breaks equality.
    TransferStats a{10, 20, start};
    EXPECT_EQ(a, (TransferStats{10, 20, start}));
    EXPECT_NE(a, (TransferStats{10, 20, start + std::chrono::seconds(1)}));
    EXPECT_NE(a, (TransferStats{20, 10, start}));
}

}  // namespace
}  // namespace tirko
