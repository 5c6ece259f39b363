/*
 * Checks the JSON request records and the reply parsers of the unified IPC layer. Each request
 * record goes through expectRoundTrip: it is encoded, compared with an expected JSON object,
 * checked for being compact, and decoded back to an equal value. The decoding tests show that
 * every member is required and typed, that unknown keys are ignored, and that the action word is
 * read but not compared with the record's kind. The reply tests feed raw byte replies, or no reply
 * at all, into helpers such as addUpstreamRefusal, commandApplied, trafficCounters and
 * statusReply, and pin the exact text each one accepts.
 */
#include "model/extension_messages.hpp"
#include "model/strict_json.hpp"

#include <gtest/gtest.h>

namespace tirko::UnifiedIPC {
namespace {

using JSON = nlohmann::json;

// Profile ID used as a field value in the requests. In the stats tests it is also the map key that
// trafficCounters looks up, so its exact letter case matters there.
const char* const kID = "0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5";

// Wraps text as a present reply of raw bytes, so the cases can be written as string literals next
// to std::nullopt, which stands for no reply.
Reply reply(std::string_view text) { return bytes::fromString(text); }

// Checks three things about one record. Its JSON must equal expected value for value, and since
// both sides are parsed, key order does not matter. Its text must hold no whitespace. Decoding
// that same text must give back a record equal to the original.
template <class T>
void expectRoundTrip(const T& record, const JSON& expected) {
    auto text = json::encode(record);
    EXPECT_EQ(JSON::parse(text), expected) << text;
    // Compact: the only blanks are those inside string values, and these records hold none.
    EXPECT_EQ(text.find_first_of(" \n\t\r"), std::string::npos) << text;
    EXPECT_EQ(json::decode<T>(text), record) << text;
}

TEST(UnifiedIPCRequests, EncodeExactlyTheirMembers) {
    SharedTunnelConfig config;
    config.profileID = kID;
    config.host = "gw";
    // The nested config is expected as whatever SharedTunnelConfig encodes to on its own, so this
    // case only checks that it sits unchanged under "config".
    expectRoundTrip(AddUpstream{std::string(Action::addUpstream), config},
                    {{"action", "u.addUpstream"}, {"config", JSON::parse(json::encode(config))}});
    // These five actions share the ByProfile shape, which carries only the action word and the
    // profile ID.
    for (auto action : {Action::removeUpstream, Action::lastError, Action::mfaPrompt, Action::ssoRequest,
                        Action::appliedRoutes}) {
        expectRoundTrip(ByProfile{std::string(action), kID}, {{"action", action}, {"profileID", kID}});
    }
    expectRoundTrip(SubmitMFA{std::string(Action::submitMFA), kID, "123456"},
                    {{"action", "u.submitMFA"}, {"profileID", kID}, {"code", "123456"}});
    // An empty token is still written out as a key holding an empty string, not left out.
    expectRoundTrip(SubmitSSO{std::string(Action::submitSSO), kID, ""},
                    {{"action", "u.submitSSO"}, {"profileID", kID}, {"token", ""}});
    expectRoundTrip(SetRouting{std::string(Action::setRouting), kID, "partialManual", "10.0.0.0/8,10.1.0.0/16"},
                    {{"action", "u.setRouting"},
                     {"profileID", kID},
                     {"partialMode", "partialManual"},
                     {"manualRoutes", "10.0.0.0/8,10.1.0.0/16"}});
    expectRoundTrip(SetDomainRoutes{std::string(Action::setDomainRoutes), kID, {"10.9.9.9/32", "10.9.9.10/32"}},
                    {{"action", "u.setDomainRoutes"}, {"profileID", kID}, {"cidrs", {"10.9.9.9/32", "10.9.9.10/32"}}});
    // Default-built requests already hold their action word, so they encode to it and nothing
    // else.
    expectRoundTrip(StatsRequest{}, {{"action", "u.stats"}});
    expectRoundTrip(StatusRequest{}, {{"action", "u.status"}});
}

TEST(UnifiedIPCRequests, DefaultActionWords) {
    EXPECT_EQ(AddUpstream{}.action, "u.addUpstream");
    EXPECT_EQ(SubmitMFA{}.action, "u.submitMFA");
    EXPECT_EQ(SubmitSSO{}.action, "u.submitSSO");
    EXPECT_EQ(SetRouting{}.action, "u.setRouting");
    EXPECT_EQ(SetDomainRoutes{}.action, "u.setDomainRoutes");
}

TEST(UnifiedIPCRequests, DecodingIsStrictButLeavesTheActionUnchecked) {
    EXPECT_EQ(json::decode<SetDomainRoutes>(R"({"action":"u.setDomainRoutes","profileID":"p","cidrs":[]})"),
              (SetDomainRoutes{"u.setDomainRoutes", "p", {}}));
    // The action word belongs to no known record and an unknown key is present, yet decoding
    // succeeds: the extra key is ignored and the action is copied as given.
    EXPECT_EQ(json::decode<ByProfile>(R"({"profileID":"p","extra":1,"action":"u.somethingElse"})"),
              (ByProfile{"u.somethingElse", "p"}));
    // Each text lacks a member, has null or a wrong type, or drops the action, and every one must
    // fail to decode.
    const char* failing[] = {
        R"({"action":"u.setDomainRoutes","profileID":"p"})",
        R"({"action":"u.setDomainRoutes","profileID":"p","cidrs":null})",
        R"({"action":"u.setDomainRoutes","profileID":"p","cidrs":"10.0.0.0/8"})",
        R"({"action":"u.setDomainRoutes","profileID":"p","cidrs":[1]})",
        R"({"action":"u.setDomainRoutes","profileID":7,"cidrs":[]})",
        R"({"profileID":"p","cidrs":[]})",
    };
    for (const char* text : failing) EXPECT_FALSE(json::decode<SetDomainRoutes>(text)) << text;
    EXPECT_FALSE(json::decode<SubmitMFA>(R"({"action":"u.submitMFA","profileID":"p"})"));
    EXPECT_FALSE(json::decode<SetRouting>(R"({"action":"u.setRouting","profileID":"p","partialMode":"full"})"));
    // Even a request with no other members fails on an empty object, so the action key itself is
    // required.
    EXPECT_FALSE(json::decode<StatsRequest>(R"({})"));
}

TEST(UnifiedIPCRequests, AddUpstreamNeedsTheWholeConfig) {
    SharedTunnelConfig config;
    config.profileID = kID;
    // Only the profile ID is set, so every other config key holds its default value yet must still
    // be present on decode.
    auto full = JSON::parse(json::encode(AddUpstream{std::string(Action::addUpstream), config}));
    ASSERT_TRUE(json::decode<AddUpstream>(full.dump()));
    // Pins the number of config keys, so adding or removing a member shows up here; the loop below
    // then drops each key in turn.
    ASSERT_EQ(full["config"].size(), 15u);
    for (const auto& [key, value] : full["config"].items()) {
        auto missing = full;
        // Drops exactly one key from a copy. Decoding must fail for each one, which means no
        // config member falls back to a default when missing.
        missing["config"].erase(key);
        EXPECT_FALSE(json::decode<AddUpstream>(missing.dump())) << key;
    }
}

TEST(UnifiedIPCReplies, AddUpstreamIsRefusedOnlyByErrPrefix) {
    // Only the exact lowercase prefix "err:" at the first byte counts as a refusal. The rest is
    // returned unchanged, including a second prefix or a trailing newline, and an empty rest is
    // still a refusal with an empty reason.
    const std::pair<Reply, std::optional<std::string>> cases[] = {
        {reply("err:"), ""},
        {reply("err:No such gateway"), "No such gateway"},
        {reply("err:err:x\n"), "err:x\n"},
        {reply("ERR:x"), std::nullopt},
        {reply(" err:x"), std::nullopt},
        {reply("er"), std::nullopt},
        {reply(""), std::nullopt},
        {reply("ok"), std::nullopt},
        {reply("err:\xff"), std::nullopt},  // not UTF-8: accepted
        {std::nullopt, std::nullopt},
    };
    for (const auto& [r, refusal] : cases) {
        EXPECT_EQ(addUpstreamRefusal(r), refusal) << (r ? bytes::toString(*r) : "<no reply>");
    }
}

TEST(UnifiedIPCReplies, RoutingCommandsNeedExactlyOk) {
    // Only the two bytes "ok" count as applied: there is no trimming or case folding, and a
    // missing reply fails like any other text.
    const std::pair<Reply, bool> cases[] = {
        {reply("ok"), true},         {reply("ok\n"), false}, {reply(" ok"), false}, {reply("ok "), false},
        {reply("OK"), false},        {reply("Ok"), false},   {reply(""), false},    {reply("o\xff"), false},
        {std::nullopt, false},
    };
    for (const auto& [r, applied] : cases) {
        EXPECT_EQ(commandApplied(r), applied) << (r ? bytes::toString(*r) : "<no reply>");
    }
    // The failure reason is the reply exactly as received; none when there is no text.
    EXPECT_EQ(replyText(reply("ok\n")), "ok\n");
    // Bytes that do not form UTF-8 text give no reason at all rather than a garbled one.
    EXPECT_EQ(replyText(reply("\xc3\x28")), std::nullopt);
    EXPECT_EQ(replyText(std::nullopt), std::nullopt);
}

TEST(UnifiedIPCReplies, LastErrorAndPromptFallBackOnMissingText) {
    struct Case {
        Reply reply;
        const char* error;
        const char* prompt;
    };
    // A single space counts as text and is kept. Empty, non-UTF-8 or absent replies fall back to
    // fixed wording, and each helper has its own.
    const Case cases[] = {
        {reply("Auth failed: locked"), "Auth failed: locked", "Auth failed: locked"},
        {reply(" "), " ", " "},
        {reply(""), "Connection failed", "Enter your verification code"},
        {reply("\xff"), "Connection failed", "Enter your verification code"},
        {std::nullopt, "Connection failed", "Enter your verification code"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lastErrorMessage(c.reply), c.error);
        EXPECT_EQ(mfaChallenge(c.reply).prompt, c.prompt);
    }
}

TEST(UnifiedIPCReplies, StatsEntriesNeedExactlyTwoUnsignedCounters) {
    struct Case {
        const char* reply;
        std::optional<TrafficCounters> counters;
    };
    const std::string id = kID;
    // Counters are taken only under the exact profile key, and only as an array of exactly two
    // non-negative integers that fit in 64 bits. 18446744073709551616 is 2^64, one past the
    // largest uint64_t, and is rejected, while 18446744073709551615 is accepted.
    const Case cases[] = {
        {R"({"stats":{"0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5":[10,20]}})", TrafficCounters{10, 20}},
        {R"({"stats":{"0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5":[1,2,3]}})", std::nullopt},
        {R"({"stats":{"0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5":[1]}})", std::nullopt},
        {R"({"stats":{"0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5":[]}})", std::nullopt},
        {R"({"stats":{"0f8e5d1c-2b3a-4c5d-8e9f-a0b1c2d3e4f5":[10,20]}})", std::nullopt},
        {R"({"stats":{}})", std::nullopt},
        // A bad entry for any profile fails the whole reply.
        {R"({"stats":{"0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5":[10,20],"X":[-1,2]}})", std::nullopt},
        {R"({"stats":{"0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5":[-1,2]}})", std::nullopt},
        {R"({"stats":{"0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5":[1.5,2]}})", std::nullopt},
        {R"({"stats":{"0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5":["1",2]}})", std::nullopt},
        {R"({"stats":{"0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5":[18446744073709551616,2]}})", std::nullopt},
        {R"({"stats":{"0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5":null}})", std::nullopt},
        {R"({"stats":null})", std::nullopt},
        {R"({"statistics":{}})", std::nullopt},
        {R"({"stats":{"0F8E5D1C-2B3A-4C5D-8E9F-A0B1C2D3E4F5":[18446744073709551615,9007199254740993]}})",
         TrafficCounters{18446744073709551615ull, 9007199254740993ull}},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(trafficCounters(reply(c.reply), id), c.counters) << c.reply;
    EXPECT_EQ(trafficCounters(std::nullopt, id), std::nullopt);
}

TEST(UnifiedIPCReplies, CountersAboveTwoToThe53RoundTripExactly) {
    StatsReply stats;
    // 2^53 + 1 is the first integer a double cannot hold exactly, so finding it unchanged in the
    // text shows the counters never pass through floating point. The value-initialized "other"
    // entry must survive the round trip too.
    stats.stats[kID] = {(1ull << 53) + 1, UINT64_MAX - 1};
    stats.stats["other"] = {};
    auto text = json::encode(stats);
    EXPECT_NE(text.find("9007199254740993"), std::string::npos) << text;
    EXPECT_EQ(json::decode<StatsReply>(text), stats);
    // trafficCounters picks kID out of the two entries and returns its exact values.
    EXPECT_EQ(trafficCounters(reply(text), kID), (TrafficCounters{(1ull << 53) + 1, UINT64_MAX - 1}));
}

TEST(UnifiedIPCReplies, StatusWordsMatchExactly) {
    // Only exact, case-sensitive words map to a StateWord, and each mapped word converts back to
    // the same text through rawValue.
    const std::pair<const char*, std::optional<StateWord>> cases[] = {
        {"connecting", StateWord::connecting}, {"connected", StateWord::connected},
        {"reconnecting", StateWord::reconnecting}, {"disconnected", StateWord::disconnected},
        {"failed", StateWord::failed}, {"needsMFA", StateWord::needsMFA}, {"needsSSO", StateWord::needsSSO},
        {"Connected", std::nullopt}, {"needsmfa", std::nullopt}, {"connected ", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [word, state] : cases) {
        EXPECT_EQ(stateWordFromRawValue(word), state) << word;
        if (state) {
            EXPECT_EQ(rawValue(*state), word);
        }
    }

    // StatusReply keeps each status as plain text, so an unknown word like "whatever" still
    // decodes. Only a non-string status or a statuses value that is not an object makes it fail.
    StatusReply status{{{kID, "needsMFA"}, {"B", "whatever"}}};
    EXPECT_EQ(statusReply(reply(json::encode(status))), status);
    EXPECT_EQ(statusReply(reply(R"({"statuses":{"A":1}})")), std::nullopt);
    EXPECT_EQ(statusReply(reply(R"({"statuses":[]})")), std::nullopt);
    EXPECT_EQ(statusReply(std::nullopt), std::nullopt);
}

TEST(UnifiedIPCReplies, RecordRepliesThatDoNotDecodeCountAsNone) {
    AppliedRoutesReport report;
    report.source = AppliedRoutesReport::Source::auto_;
    report.dnsLearnedRoutes = {"10.1.2.3/32"};
    EXPECT_EQ(appliedRoutesReport(reply(json::encode(report))), report);
    // A report that lacks members fails to decode and is treated the same as an empty or absent
    // reply.
    EXPECT_EQ(appliedRoutesReport(reply(R"({"source":"auto"})")), std::nullopt);
    EXPECT_EQ(appliedRoutesReport(reply("")), std::nullopt);
    EXPECT_EQ(appliedRoutesReport(std::nullopt), std::nullopt);

    SSOLoginRequest sso{"https://gw/a", "https://gw/b", "t", "e", "sso-token"};
    EXPECT_EQ(ssoLoginRequest(reply(json::encode(sso))), sso);
    // An empty object lacks every member of SSOLoginRequest, so it too counts as no request.
    EXPECT_EQ(ssoLoginRequest(reply("{}")), std::nullopt);
}

}  // namespace
}  // namespace tirko::UnifiedIPC
