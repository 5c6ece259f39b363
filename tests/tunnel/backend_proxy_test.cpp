/*
 * Checks UnifiedNEBackendProxy, a per-profile handle over the fixture's shared controller. Its
 * publishers mirror the controller's per-profile subjects, and its status queries read the
 * controller's last published status. Its commands reach the controller's session tagged with the
 * handle's profile. Deferred work runs only when the fake clock settles, so tests can see the
 * state both before and after the controller acts.
 */
#include "controller_fixture.hpp"

#include "tunnel/vpn_backend.hpp"

#include <vector>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;

class BackendProxyTest : public ControllerFixture {
protected:
    // Bound to profileA, over the fixture's controller.
    UnifiedNEBackendProxy handle{profileA, controller};
};

TEST_F(BackendProxyTest, TheStatusPublisherSkipsRepeatsAndStartsWithTheCurrentStatus) {
    std::vector<ConnectionStatus> seen;
    // Subscribing delivers the current status first, which is disconnected before anything is
    // sent. The repeated connecting is dropped, while failed with a different text counts as a new
    // value.
    auto sub = handle.statusPublisher().subscribe([&](const ConnectionStatus& s) { seen.push_back(s); });
    auto& subject = controller.statusSubject(profileA);
    subject.send(ConnectionStatus::connecting());
    subject.send(ConnectionStatus::connecting());
    subject.send(ConnectionStatus::connected());
    subject.send(ConnectionStatus::failed("a"));
    subject.send(ConnectionStatus::failed("b"));
    clock.settle();
    EXPECT_EQ(seen, (std::vector<ConnectionStatus>{ConnectionStatus::disconnected(), ConnectionStatus::connecting(),
                                                   ConnectionStatus::connected(), ConnectionStatus::failed("a"),
                                                   ConnectionStatus::failed("b")}));

    // A handle made later for the same profile starts with what was published last.
    UnifiedNEBackendProxy later(profileA, controller);
    std::vector<ConnectionStatus> laterSeen;
    auto laterSub = later.statusPublisher().subscribe([&](const ConnectionStatus& s) { laterSeen.push_back(s); });
    clock.settle();
    EXPECT_EQ(laterSeen, std::vector<ConnectionStatus>{ConnectionStatus::failed("b")});
}

TEST_F(BackendProxyTest, ThePromptPublishersDeliverEveryValueRepeatsIncluded) {
    std::vector<std::optional<std::string>> prompts;
    std::vector<bool> requests;
    auto mfa = handle.mfaPublisher().subscribe(
        [&](const std::optional<MFAChallenge>& c) { prompts.push_back(c ? std::optional(c->prompt) : std::nullopt); });
    auto sso = handle.ssoPublisher().subscribe(
        [&](const std::optional<SSOLoginRequest>& r) { requests.push_back(r.has_value()); });
    controller.mfaSubject(profileA).send(MFAChallenge{"Code"});
    controller.mfaSubject(profileA).send(MFAChallenge{"Code"});
    controller.ssoSubject(profileA).send(std::nullopt);
    clock.settle();
    EXPECT_EQ(prompts, (std::vector<std::optional<std::string>>{std::nullopt, "Code", "Code"}));
    EXPECT_EQ(requests, (std::vector<bool>{false, false}));
}

TEST_F(BackendProxyTest, ConnectedAndDisconnectedFollowTheLastPublishedStatus) {
    struct Case {
        std::optional<ConnectionStatus> status;
        bool connected, disconnected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false, true},
        {ConnectionStatus::disconnected(), false, true},
        {ConnectionStatus::connecting(), false, false},
        {ConnectionStatus::connected(), true, false},
        {ConnectionStatus::reconnecting(), false, false},
        {ConnectionStatus::disconnecting(), false, false},
        {ConnectionStatus::failed("x"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status ? c.status->displayText() : "never published");
        // Erasing lastStatus first lets the unpublished row see no status at all, which counts as
        // disconnected. Of the rest, only connected and disconnected count as either state.
        controller.lastStatus.erase(profileA);
        if (c.status) controller.publishStatus(profileA, *c.status);
        EXPECT_EQ(handle.isConnected(), c.connected);
        EXPECT_EQ(handle.isDisconnected(), c.disconnected);
    }
}

TEST_F(BackendProxyTest, PromptAnswersReturnBeforeTheControllerActs) {
    auto& session = configure();
    controller.publishStatus(profileA, ConnectionStatus::connected());
    controller.mfaSubject(profileA).send(MFAChallenge{"Code"});
    controller.ssoSubject(profileA).send(SSOLoginRequest{});
    // All three calls return at once: until the clock settles, the status, both prompts and the
    // session's messages stay as they were.
    handle.disconnect();
    handle.submitMFA("123456");
    handle.submitSSO("token-1");
    EXPECT_EQ(controller.lastStatus.at(profileA), ConnectionStatus::connected());
    EXPECT_TRUE(controller.mfaSubject(profileA).value().has_value());
    EXPECT_TRUE(controller.ssoSubject(profileA).value().has_value());
    EXPECT_TRUE(session.messages().empty());
    // After settling, each answer clears its prompt, and the session receives the disconnect as
    // u.removeUpstream, then the two answers, in call order.
    clock.settle();
    EXPECT_FALSE(controller.mfaSubject(profileA).value().has_value());
    EXPECT_FALSE(controller.ssoSubject(profileA).value().has_value());
    std::vector<std::string> sent;
    for (const auto& m : session.messages()) {
        // value() falls back to an empty string, so the disconnect prints with a trailing space.
        sent.push_back(m["action"].get<std::string>() + " " + m.value("code", m.value("token", "")));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"u.removeUpstream ", "u.submitMFA 123456", "u.submitSSO token-1"}));
}

TEST_F(BackendProxyTest, LiveControlGoesToTheControllerWithTheHandlesProfile) {
    auto& session = configure();
    // The fake session answers stats with counters keyed by a profile identifier, and every other
    // request with a plain "ok".
    session.setResponder([](const nlohmann::json& request) {
        if (request["action"] == "u.stats") {
            return MessageResponse::later(0s, textBytes(R"({"stats":{"0F8E2C1A-5B7D-4E3F-9A6B-1C2D3E4F5A6B":[5,7]}})"));
        }
        return MessageResponse::later(0s, textBytes("ok"));
    });
    auto routing = track(handle.setRouting(PartialTunnelMode::full, ""), &clock);
    auto routes = track(handle.setDomainRoutes({"10.1.1.1/32"}), &clock);
    auto report = track(handle.fetchAppliedRoutes(), &clock);
    auto stats = track(handle.fetchStats(), &clock);
    clock.settle();
    EXPECT_FALSE(routing->failed() || routes->failed());
    // setRouting also records the mode in the controller's liveRoutingMode for this profile.
    EXPECT_EQ(controller.liveRoutingMode.at(profileA), (PartialRouting{PartialTunnelMode::full, ""}));
    EXPECT_EQ(*report->value, std::nullopt);  // "ok" is not a report
    // The two numbers under the profile's key become the counters 5 and 7.
    EXPECT_EQ(*stats->value, (UnifiedIPC::TrafficCounters{5, 7}));
    // Each message that carries a profile id carries profileA's, and the four calls send exactly
    // four messages.
    for (const auto& m : session.messages()) {
        if (m.contains("profileID")) {
            EXPECT_EQ(m["profileID"], profileAText);
        }
    }
    EXPECT_EQ(session.messages().size(), 4u);
}

}  // namespace
}  // namespace tirko::testing
