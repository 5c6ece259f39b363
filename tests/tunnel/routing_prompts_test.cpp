/*
 * Checks how the controller switches a profile's routing regime and passes MFA and SSO answers to
 * the shared tunnel session that the fixture's configure() sets up. Each test starts work on the
 * controller, wraps it with track against the fake clock, and then advances or settles virtual
 * time before it checks the outcome. Messages to the extension are only sent when the clock runs,
 * while prompt subjects are cleared at once. The controller state it inspects is liveRoutingMode,
 * lastStatus, activeProfiles and the messages the session recorded.
 */
#include "controller_fixture.hpp"

#include <functional>
#include <vector>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;

class RoutingSwitchTest : public ControllerFixture {};

// The cases share one session and run in order. The seeded previous regime must survive every
// failing case, so only the last case, "ok", may replace it. Replies of "OK" and "ok " fail with
// the reply quoted verbatim. Empty data and the bytes c3 28, which are not valid UTF-8, both read
// as "no response".
TEST_F(RoutingSwitchTest, OnlyExactlyOkStoresTheLiveRegime) {
    const PartialRouting previous{PartialTunnelMode::partialAuto, ""};
    struct Case {
        const char* name;
        MessageResponse response;
        std::string error;  // "" for success
    };
    const std::vector<Case> cases = {
        {"capitals", MessageResponse::later(0s, textBytes("OK")), "setRouting: OK"},
        {"trailing blank", MessageResponse::later(0s, textBytes("ok ")), "setRouting: ok "},
        {"no data", MessageResponse::later(0s), "setRouting: no response"},
        {"not UTF-8", MessageResponse::later(0s, Bytes{0xc3, 0x28}), "setRouting: no response"},
        {"no reply", MessageResponse::never(), "The VPN extension did not respond."},
        {"ok", MessageResponse::later(0s, textBytes("ok")), ""},
    };
    auto& session = configure();
    controller.liveRoutingMode[profileA] = previous;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(session, c.response);
        // The prefix text keeps its leading blank and trailing newline, and the success case
        // expects it stored exactly as given.
        auto outcome = track(controller.setRouting(profileA, PartialTunnelMode::partialManual, " 10.0.0.0/8\n"), &clock);
        // The never-answering case must also be done after 11 s, so the controller's wait for a
        // reply ends before then.
        clock.advance(11s);
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(outcome->errorText(), c.error);
        const auto expected =
            c.error.empty() ? PartialRouting{PartialTunnelMode::partialManual, " 10.0.0.0/8\n"} : previous;
        EXPECT_EQ(controller.liveRoutingMode.at(profileA), expected);
    }
}

// No configure() call is made, so there is no session; the call fails and leaves no entry for the
// profile.
TEST_F(RoutingSwitchTest, WithoutATunnelNothingIsStored) {
    auto outcome = track(controller.setRouting(profileA, PartialTunnelMode::full, ""), &clock);
    clock.settle();
    EXPECT_EQ(outcome->errorText(), "No active tunnel session");
    EXPECT_FALSE(controller.liveRoutingMode.contains(profileA));
}

TEST_F(RoutingSwitchTest, ACodeClearsThePromptBeforeTheExtensionHearsOfIt) {
    auto& session = configure();
    // The session never replies, but a message it was sent is still recorded in messages().
    answer(session, MessageResponse::never());
    controller.mfaSubject(profileA).send(MFAChallenge{"Enter the code from your token"});
    controller.submitMFA(profileA, "123456");
    EXPECT_EQ(controller.mfaSubject(profileA).value(), std::nullopt);
    // submitMFA has already cleared the prompt, yet nothing has been sent: the send happens only
    // once the clock runs.
    EXPECT_TRUE(session.messages().empty());
    clock.settle();
    ASSERT_EQ(session.messages().size(), 1u);
    EXPECT_EQ(session.messages()[0]["code"], "123456");
}

TEST_F(RoutingSwitchTest, ACancelledSignInSendsAnEmptyTokenAndFailuresAreQuiet) {
    controller.ssoSubject(profileA).send(SSOLoginRequest{"https://idp.example/login", "https://gw/done", "tok", "err"});
    // Even with nothing to send to, the prompt is withdrawn.
    controller.submitSSO(profileA, std::nullopt);  // no configuration yet: the send fails quietly
    EXPECT_EQ(controller.ssoSubject(profileA).value(), std::nullopt);
    clock.settle();
    auto& session = configure();
    answer(session, MessageResponse::later(0s, textBytes("err: whatever")));
    // The reply "err: whatever" is not "ok". The MFA submission that follows is still sent, so
    // exactly two messages are recorded, and neither comes from the send that was made before
    // configure().
    controller.submitSSO(profileA, std::nullopt);
    controller.submitMFA(profileA, "1");
    clock.advance(1s);
    ASSERT_EQ(session.messages().size(), 2u);
    EXPECT_EQ(session.messages()[0],
              (nlohmann::json{{"action", "u.submitSSO"}, {"profileID", profileAText}, {"token", ""}}));
}

// A code or token is text in its message; one that is not UTF-8 no message can carry, and the program
// would wait for it for ever. The profile fails with a text saying so at once, and its upstream is
// taken out.
TEST_F(RoutingSwitchTest, AnAnswerNoMessageCanCarryFailsTheProfileAndTakesItsUpstreamOut) {
    const struct {
        const char* name;
        std::function<void()> submit;
        std::string error;
    } cases[] = {
        {"code", [&] { controller.submitMFA(profileA, "12\xff"); },
         "The verification code is not UTF-8 text and cannot be passed to the VPN tunnel."},
        {"token", [&] { controller.submitSSO(profileA, "tok\xc3"); },
         "The sign-in token is not UTF-8 text and cannot be passed to the VPN tunnel."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& session = configure();
        answer(session, MessageResponse::later(0s, textBytes("ok")));
        // An active profile with a connecting status gives the failure something to replace and an
        // entry to remove.
        controller.activeProfiles[profileA] = sslProfile(profileA, false);
        controller.publishStatus(profileA, ConnectionStatus::connecting());
        c.submit();
        // This is checked before the clock runs, so the profile fails and leaves activeProfiles
        // synchronously inside submitMFA or submitSSO.
        EXPECT_EQ(controller.lastStatus.at(profileA), ConnectionStatus::failed(c.error));
        EXPECT_FALSE(controller.activeProfiles.contains(profileA));
        clock.settle();
        // The only message sent is the upstream removal; the code or token itself is never sent.
        ASSERT_EQ(session.messages().size(), 1u);
        EXPECT_EQ(session.messages()[0],
                  (nlohmann::json{{"action", "u.removeUpstream"}, {"profileID", profileAText}}));
        EXPECT_EQ(controller.lastStatus.at(profileA), ConnectionStatus::failed(c.error)) << "and no later status";
    }
}

}  // namespace
}  // namespace tirko::testing
