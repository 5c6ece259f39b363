/*
 * Tests how the controller turns each reply of the fake VPN extension into the outcome of an
 * upstream request: setting domain routes, fetching the applied-route report, fetching traffic
 * statistics, and the exact bytes each action writes. Each test configures one session through the
 * fixture and scripts its next reply with answer(). It then starts the request, wraps it with
 * track() and advances the fake clock far enough that every case has ended. Case tables run in one
 * loop under SCOPED_TRACE so a failure names its case. The session is shared across iterations, so
 * each iteration scripts its own reply before sending.
 */
#include "controller_fixture.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;

// Adds nothing of its own: controller, clock, profileA, configure(), answer() and track() all come
// from ControllerFixture.
class UpstreamRequestsTest : public ControllerFixture {};

// Error text for a request that got no reply; the tests advance the clock 11s, by which time a
// request scripted with never() has ended with this text.
const std::string noAnswer = "The VPN extension did not respond.";

// A reply the fake extension gives, and what the caller ends with.
struct ReplyCase {
    const char* name;
    // Scripted for the next message: later(delay, bytes) answers after the delay (no bytes means
    // no data), never() leaves it unanswered, refused(error) rejects the send itself.
    MessageResponse response;
    std::string expected;  // error text, or "" for success
};

// Only the exact bytes "ok" count as success. Other text, even "OK" or "ok\n", fails as
// "setDomainRoutes: " plus that text. Missing or non-UTF-8 data fails as "no response", and a
// refused send fails with the platform's description unchanged.
TEST_F(UpstreamRequestsTest, DomainRoutesAreDoneOnlyOnExactlyOk) {
    // The expected text for the refused case is this description itself, so the controller must
    // pass it through without the "setDomainRoutes: " prefix.
    const PlatformError refusal(std::string(vpnErrorDomain), 2, "The VPN session is not running.");
    const std::vector<ReplyCase> cases = {
        {"ok", MessageResponse::later(0s, textBytes("ok")), ""},
        {"capitals", MessageResponse::later(0s, textBytes("OK")), "setDomainRoutes: OK"},
        {"line feed", MessageResponse::later(0s, textBytes("ok\n")), "setDomainRoutes: ok\n"},
        {"extension's text", MessageResponse::later(0s, textBytes("bad cidr")), "setDomainRoutes: bad cidr"},
        {"empty text", MessageResponse::later(0s, textBytes("")), "setDomainRoutes: "},
        {"no data", MessageResponse::later(0s), "setDomainRoutes: no response"},
        {"not UTF-8", MessageResponse::later(0s, Bytes{0xff, 0x6f, 0x6b}), "setDomainRoutes: no response"},
        {"no reply", MessageResponse::never(), noAnswer},
        {"refused", MessageResponse::refused(refusal), refusal.description()},
    };
    // Configured once; every case below talks to this same session.
    auto& session = configure();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(session, c.response);
        auto outcome = track(controller.setDomainRoutes(profileA, {"10.2.3.4/32"}), &clock);
        // 11s passes the no-reply wait; replies due at 0s are delivered earlier within the same
        // advance.
        clock.advance(11s);
        // ASSERT so that errorText() is never read from an outcome that has not finished.
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(outcome->errorText(), c.expected);
    }
}

// No configure() here, so no session exists. The route request fails with an error, while both
// fetches succeed with no value; elapsed() of 0s proves none of them waited on the clock.
TEST_F(UpstreamRequestsTest, WithoutATunnelEveryRequestEndsAtOnce) {
    auto routes = track(controller.setDomainRoutes(profileA, {}), &clock);
    auto report = track(controller.fetchAppliedRoutes(profileA), &clock);
    auto stats = track(controller.fetchStats(profileA), &clock);
    clock.settle();
    EXPECT_EQ(routes->errorText(), "No active tunnel session");
    ASSERT_TRUE(report->done && stats->done);
    EXPECT_FALSE(report->failed() || stats->failed());
    // The outer value is the fetch's result; nullopt inside it means "nothing to report", not a
    // failure.
    EXPECT_EQ(*report->value, std::nullopt);
    EXPECT_EQ(*stats->value, std::nullopt);
    EXPECT_EQ(clock.elapsed(), 0s);
}

// Sets every field and returns it through the type's JSON conversion; that conversion must write a
// "warning" key, because the test erases it to get a report lacking a required field.
nlohmann::json completeReport() {
    AppliedRoutesReport report;
    report.source = AppliedRoutesReport::Source::server;
    report.routes = {"10.0.0.0/8"};
    report.explanation = "Routes pushed by the gateway";
    report.assignedIP = "10.0.0.7";
    report.dnsLearnedRoutes = {"10.9.8.7/32"};
    return report;
}

// Every way of getting no usable report (no data, a missing field, text that is not JSON, no
// reply, a refused send) ends done and not failed, with no value. Only a complete, decodable
// report yields one.
TEST_F(UpstreamRequestsTest, AppliedRoutesAreAReportOrNone) {
    auto partial = completeReport();
    partial.erase("warning");
    const std::vector<std::pair<const char*, MessageResponse>> none = {
        {"no data", MessageResponse::later(0s)},
        {"a required field missing", MessageResponse::later(0s, textBytes(partial.dump()))},
        {"not JSON", MessageResponse::later(0s, textBytes("ok"))},
        {"no reply", MessageResponse::never()},
        {"refused", MessageResponse::refused(PlatformError(std::string(vpnErrorDomain), 2, "x"))},
    };
    auto& session = configure();
    for (const auto& [name, response] : none) {
        SCOPED_TRACE(name);
        answer(session, response);
        auto outcome = track(controller.fetchAppliedRoutes(profileA), &clock);
        clock.advance(11s);
        ASSERT_TRUE(outcome->done);
        EXPECT_FALSE(outcome->failed());
        EXPECT_EQ(*outcome->value, std::nullopt);
    }
    // Due after 1s; advancing exactly 1s shows the reply is taken at its due time.
    answer(session, MessageResponse::later(1s, textBytes(completeReport().dump())));
    auto outcome = track(controller.fetchAppliedRoutes(profileA), &clock);
    clock.advance(1s);
    ASSERT_TRUE(outcome->done && outcome->value->has_value());
    // Both sides go through the same JSON conversion, so the comparison checks decoding, not field
    // defaults.
    EXPECT_EQ(**outcome->value, completeReport().get<AppliedRoutesReport>());
}

// The reply's "stats" object maps profile IDs to counter arrays. Only an array of exactly two
// non-negative numbers under this profile's exact ID gives counters, and other profiles' entries
// are ignored. Any other shape gives no value rather than an error.
TEST_F(UpstreamRequestsTest, StatisticsOnlyFromExactlyTwoCountersOfTheProfile) {
    const std::string id(profileAText);
    // Wraps a stats object as {"stats": ...}, delivered at once.
    auto reply = [](const nlohmann::json& stats) {
        return MessageResponse::later(0s, textBytes(nlohmann::json{{"stats", stats}}.dump()));
    };
    struct Case {
        const char* name;
        MessageResponse response;
        std::optional<UnifiedIPC::TrafficCounters> expected;
    };
    // "beyond 2^63" shows the counters are unsigned 64-bit (the largest value and 2^63 come back
    // intact); "lower-case id" shows the ID is matched case-sensitively.
    const std::vector<Case> cases = {
        {"two counters", reply({{id, {1200, 3400}}, {"OTHER", {1, 2}}}), UnifiedIPC::TrafficCounters{1200, 3400}},
        {"beyond 2^63", reply({{id, {18446744073709551615ull, 9223372036854775808ull}}}),
         UnifiedIPC::TrafficCounters{18446744073709551615ull, 9223372036854775808ull}},
        {"three counters", reply({{id, {1, 2, 3}}}), std::nullopt},
        {"one counter", reply({{id, {1}}}), std::nullopt},
        {"no counters", reply({{id, nlohmann::json::array()}}), std::nullopt},
        {"profile missing", reply({{"9A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D", {1, 2}}}), std::nullopt},
        {"lower-case id", reply({{"0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b", {1, 2}}}), std::nullopt},
        {"a negative counter", reply({{id, {-1, 2}}}), std::nullopt},
        {"no data", MessageResponse::later(0s), std::nullopt},
        {"not JSON", MessageResponse::later(0s, textBytes("stats")), std::nullopt},
        {"no reply", MessageResponse::never(), std::nullopt},
    };
    auto& session = configure();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(session, c.response);
        auto outcome = track(controller.fetchStats(profileA), &clock);
        clock.advance(11s);
        ASSERT_TRUE(outcome->done);
        // Even with no reply, a statistics request never fails; absence is reported only as
        // nullopt.
        EXPECT_FALSE(outcome->failed());
        EXPECT_EQ(*outcome->value, c.expected);
    }
}

// The bytes each action puts on the wire, once per action.
TEST_F(UpstreamRequestsTest, EachRequestSendsExactlyItsRecord) {
    struct Case {
        const char* name;
        std::function<void()> act;
        std::string bytes;
    };
    // Each expected record is compact JSON with keys in sorted order; the statistics request alone
    // carries no profileID.
    const std::vector<Case> cases = {
        {"host routes", [&] { track(controller.setDomainRoutes(profileA, {"10.2.3.4/32", "fd00::1/128"})); },
         R"({"action":"u.setDomainRoutes","cidrs":["10.2.3.4/32","fd00::1/128"],"profileID":"0F8E2C1A-5B7D-4E3F-9A6B-1C2D3E4F5A6B"})"},
        {"no host routes", [&] { track(controller.setDomainRoutes(profileA, {})); },
         R"({"action":"u.setDomainRoutes","cidrs":[],"profileID":"0F8E2C1A-5B7D-4E3F-9A6B-1C2D3E4F5A6B"})"},
        {"applied routes", [&] { track(controller.fetchAppliedRoutes(profileA)); },
         R"({"action":"u.appliedRoutes","profileID":"0F8E2C1A-5B7D-4E3F-9A6B-1C2D3E4F5A6B"})"},
        {"statistics", [&] { track(controller.fetchStats(profileA)); }, R"({"action":"u.stats"})"},
        {"routing switch", [&] { track(controller.setRouting(profileA, PartialTunnelMode::partialManual, "10.0.0.0/8")); },
         R"({"action":"u.setRouting","manualRoutes":"10.0.0.0/8","partialMode":"partialManual","profileID":"0F8E2C1A-5B7D-4E3F-9A6B-1C2D3E4F5A6B"})"},
        {"one-time code", [&] { controller.submitMFA(profileA, "123456"); },
         R"({"action":"u.submitMFA","code":"123456","profileID":"0F8E2C1A-5B7D-4E3F-9A6B-1C2D3E4F5A6B"})"},
        {"sign-in token", [&] { controller.submitSSO(profileA, "tok"); },
         R"({"action":"u.submitSSO","profileID":"0F8E2C1A-5B7D-4E3F-9A6B-1C2D3E4F5A6B","token":"tok"})"},
    };
    auto& session = configure();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting before and after proves each action sends exactly one message, not merely that
        // the last one matches.
        const auto before = session.rawMessages().size();
        c.act();
        clock.settle();
        ASSERT_EQ(session.rawMessages().size(), before + 1);
        // Compared as text, so key order, spacing and escaping all count.
        EXPECT_EQ(bytes::toString(session.rawMessages().back()), c.bytes);
    }
}

}  // namespace
}  // namespace tirko::testing
