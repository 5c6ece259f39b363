// The extension simulator's answers, in the reply forms the app reads, on a time of our choosing;
// and the same simulator behind the in-process fake.

#include "kit/sim/extension_simulator.hpp"

#include "kit/qt/simulator_responder.hpp"
#include "kit/qt/task_probe.hpp"
#include "model/extension_messages.hpp"
#include "model/totp.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::ExtensionSimulator;
using json = nlohmann::json;
namespace IPC = UnifiedIPC;

// The one upper-case profile ID every request below refers to.
const std::string id = "6F1C2A44-0B7E-4E43-9C55-1D2F3A4B5C6D";

// An addUpstream request for that profile; the host chooses how the simulator behaves, and
// totpSecret is left empty unless given.
json add(const std::string& host, const std::string& totpSecret = "") {
    SharedTunnelConfig c;
    c.profileID = id;
    c.host = host;
    c.totpSecret = totpSecret;
    return IPC::AddUpstream{std::string(IPC::Action::addUpstream), c};
}
// A request that carries only an action and the profile ID.
json byProfile(std::string_view action) { return IPC::ByProfile{std::string(action), id}; }

// Every call passes the time t0 + at, so a test moves time by setting `at`, and the simulator's
// state is worked out from the time given on each call.
class SimulatorTest : public ::testing::Test {
protected:
    // nullopt means the simulator gave no reply data.
    std::optional<Bytes> ask(const json& request) { return sim.handle(request, t0 + at); }
    std::string state() { return sim.stateOf(id, t0 + at).value_or("<none>"); }

    ExtensionSimulator sim;
    ExtensionSimulator::TimePoint t0{};
    std::chrono::milliseconds at{0};
};

// An added upstream reads "connecting" until 500ms after its add; at 499ms it still is, and from
// exactly 500ms it is "connected".
TEST_F(SimulatorTest, AnUpstreamConnectsAfterHalfASecondAndReportsInTheAppsForms) {
    EXPECT_EQ(IPC::replyText(ask(add("vpn.example.test"))), "ok");
    EXPECT_EQ(IPC::statusReply(ask(IPC::StatusRequest{}))->statuses.at(id), "connecting");
    at = 499ms;
    EXPECT_EQ(state(), "connecting");
    at = 500ms;
    EXPECT_EQ(IPC::statusReply(ask(IPC::StatusRequest{}))->statuses.at(id), "connected");

    // Manual routes may be separated by commas or newlines, with spaces trimmed: this string
    // becomes the three routes checked below.
    EXPECT_TRUE(IPC::commandApplied(ask(IPC::SetRouting{std::string(IPC::Action::setRouting), id, "partialManual",
                                                         "10.1.0.0/16, 10.2.0.0/16\n192.168.7.0/24"})));
    EXPECT_TRUE(IPC::commandApplied(ask(IPC::SetDomainRoutes{std::string(IPC::Action::setDomainRoutes), id, {"1.2.3.4/32"}})));
    const auto report = IPC::appliedRoutesReport(ask(byProfile(IPC::Action::appliedRoutes)));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->source, AppliedRoutesReport::Source::manual);
    EXPECT_EQ(report->routes, (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16", "192.168.7.0/24"}));
    EXPECT_EQ(report->resolvedHostRoutes, std::vector<std::string>{"1.2.3.4/32"});
    // A freshly connected upstream reports both counters as 0.
    EXPECT_EQ(IPC::trafficCounters(ask(IPC::StatsRequest{}), id), (IPC::TrafficCounters{0, 0}));

    // An unknown partial mode such as "sideways" is not applied.
    EXPECT_FALSE(IPC::commandApplied(ask(IPC::SetRouting{std::string(IPC::Action::setRouting), id, "sideways", ""})));
    EXPECT_EQ(IPC::replyText(ask(byProfile(IPC::Action::removeUpstream))), "ok");
    // After removal, the profile is unknown: no report data and an empty status map.
    EXPECT_EQ(ask(byProfile(IPC::Action::appliedRoutes)), std::nullopt) << "no report for an unknown profile";
    EXPECT_EQ(IPC::statusReply(ask(IPC::StatusRequest{}))->statuses.size(), 0u);
}

// Requests that are not an object, have an unknown or non-string action, or lack a profileID get
// no data at all. An addUpstream whose config cannot be decoded instead gets a refusal text.
TEST_F(SimulatorTest, BadRequestsGetNoDataAndABadConfigAnError) {
    for (const json& request : {json("text"), json{{"action", "u.nope"}}, json{{"action", 7}},
                                json{{"action", "u.lastError"}} /* no profileID */}) {
        EXPECT_EQ(ask(request), std::nullopt) << request.dump();
    }
    // handle() also takes raw bytes; these are not valid JSON.
    EXPECT_EQ(sim.handle(Bytes{'{', 'x'}, t0), std::nullopt);
    const auto refusal = IPC::addUpstreamRefusal(ask(json{{"action", "u.addUpstream"}, {"config", {{"host", 1}}}}));
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("cannot decode"), std::string::npos);
}

// The host picks the gate. At 600ms, past the 500ms connect delay, the gate state shows; a
// submission made then has taken effect by 1200ms.
TEST_F(SimulatorTest, GatesOpenWithTheRightCodeOrASignOnAndFailOtherwise) {
    const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    struct Case {
        std::string host;
        json submit;  // none: nothing submitted
        std::string gateState;
        std::string finalState;
        std::string lastError;
    };
    const auto mfa = [](std::string code) { return json(IPC::SubmitMFA{std::string(IPC::Action::submitMFA), id, code}); };
    const auto sso = [](std::string token) { return json(IPC::SubmitSSO{std::string(IPC::Action::submitSSO), id, token}); };
    const std::vector<Case> cases = {
        {"mfa.test", mfa(generateTOTP(secret)), "needsMFA", "connected", ""},
        {"mfa.test", mfa("000000" == generateTOTP(secret) ? "111111" : "000000"), "needsMFA", "failed",
         "Invalid verification code"},
        {"sso.test", sso("tok"), "needsSSO", "connected", ""},
        {"sso.test", sso(""), "needsSSO", "failed", "Sign-on cancelled"},
        {"fail.test", nullptr, "failed", "failed", "Authentication failed"},
    };
    for (const auto& c : cases) {
        // Time restarts at 0ms and the same ID is added again, so each case's states come from its
        // own host only.
        at = 0ms;
        ask(add(c.host, secret));
        at = 600ms;
        EXPECT_EQ(state(), c.gateState) << c.host;
        if (c.gateState == "needsMFA") {
            EXPECT_EQ(IPC::mfaChallenge(ask(byProfile(IPC::Action::mfaPrompt))).prompt, "Enter your verification code");
        }
        if (c.gateState == "needsSSO") {
            EXPECT_TRUE(IPC::ssoLoginRequest(ask(byProfile(IPC::Action::ssoRequest))));
        }
        // A null submit means nothing is sent, as for the host that fails on its own.
        if (!c.submit.is_null()) ask(c.submit);
        at = 1200ms;
        EXPECT_EQ(state(), c.finalState) << c.host << " " << c.submit.dump();
        // lastError is empty for a case that connected.
        EXPECT_EQ(IPC::replyText(ask(byProfile(IPC::Action::lastError))), c.lastError) << c.host;
    }
}

// A scenario sets rules per host: connectAfterMs replaces the 500ms delay, stats fixes the
// counters, and needs "mfa" with a code accepts that code. Malformed scenarios throw
// std::runtime_error.
TEST_F(SimulatorTest, AScenarioSetsRulesPerHostAndABadOneIsRefused) {
    sim.addScenario(json::parse(R"({"hosts": {"slow.test": {"connectAfterMs": 2000, "stats": [18446744073709551615, 7]},
                                              "code.test": {"needs": "mfa", "code": "424242"}}})"));
    ask(add("slow.test"));
    at = 1999ms;
    EXPECT_EQ(state(), "connecting");
    at = 2000ms;
    EXPECT_EQ(state(), "connected");
    EXPECT_EQ(IPC::trafficCounters(ask(IPC::StatsRequest{}), id), (IPC::TrafficCounters{18446744073709551615u, 7}));

    ask(add("code.test"));
    // `at` is 2000ms here, so these steps are relative to the second add.
    at += 600ms;
    ask(IPC::SubmitMFA{std::string(IPC::Action::submitMFA), id, "424242"});
    at += 600ms;
    EXPECT_EQ(state(), "connected");

    for (const char* bad : {R"({})", R"({"hosts": {"x": {"needs": "fingerprint"}}})",
                            R"({"hosts": {"x": {"stats": [1]}}})", R"({"hosts": {"x": {"connectAfterMs": "soon"}}})"}) {
        EXPECT_THROW(sim.addScenario(json::parse(bad)), std::runtime_error) << bad;
    }
}

// simulatorResponder routes each message of the fake session to the simulator on the fake clock. A
// reply reaches the callback only when the clock is advanced.
TEST(SimulatorBehindTheFake, AnswersTheFakeSessionsMessagesOnItsClock) {
    testing::FakeClock clock;
    testing::FakeTunnelPlatform platform(clock);
    ExtensionSimulator sim;
    auto config = platform.fakePreferences().addStored(TunnelProviderProtocol{});
    auto& session = config->session();
    session.setResponder(testing::simulatorResponder(session, sim, clock));
    // Connected before any message is sent.
    session.setStatus(VPNStatus::connected);

    std::vector<std::optional<Bytes>> replies;
    auto send = [&](const json& request) {
        const auto text = request.dump();
        EXPECT_EQ(session.sendProviderMessage(Bytes(text.begin(), text.end()),
                                              [&](std::optional<Bytes> r) { replies.push_back(std::move(r)); }),
                  std::nullopt);
        // Advancing by zero delivers replies already due.
        clock.advance(0s);
    };
    send(add("vpn.example.test"));
    // Past the 500ms connect delay before asking for status.
    clock.advance(500ms);
    send(IPC::StatusRequest{});
    send(json{{"action", "u.nope"}});
    // Three replies, the last one for the unknown action holding no data.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(IPC::replyText(replies[0]), "ok");
    EXPECT_EQ(IPC::statusReply(replies[1])->statuses.at(id), "connected");
    EXPECT_EQ(replies[2], std::nullopt);

    // The program ends with the session; the next one starts without upstreams.
    session.stopTunnel();
    clock.advance(1s);
    session.setStatus(VPNStatus::connected);
    send(IPC::StatusRequest{});
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_TRUE(IPC::statusReply(replies[3])->statuses.empty());
}

}  // namespace
}  // namespace tirko
