// The status poll against a scripted extension: state words, follow-up messages and prompts, the
// poll's own timing, and the wait for a fresh one-time code.

#include "controller_fixture.hpp"

#include "support/log.hpp"

#include <map>
#include <vector>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;

// This is profileB's key as the extension writes it in the statuses table.
const std::string profileBText = "9A0B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D";
// The sentinel is published before a pass, so that an unchanged status shows the pass wrote
// nothing.
const auto before = ConnectionStatus::failed("before the pass");

// Answers "u.status" with its table of words and the follow-ups by action; counts what it was asked.
class ScriptedExtension {
public:
    // The map is serialised as {"statuses": words} for each status request that has no scripted
    // reply.
    std::map<std::string, std::string> words;
    std::optional<MessageResponse> statusResponse;  // none: the table above, on the next turn
    // Actions with no entry get a reply with no data.
    std::map<std::string, MessageResponse> followUps;
    // This counts requests per action, including "u.status".
    std::map<std::string, int> asked;
    // These are the virtual times at which each status request arrived, used to check the poll's
    // spacing.
    std::vector<Clock::Duration> statusAskedAt;

    void serve(FakeTunnelSession& session, FakeClock& clock) {
        session.setResponder([this, &clock](const nlohmann::json& request) {
            const auto action = request.value("action", std::string());
            ++asked[action];
            if (action == "u.status") {
                statusAskedAt.push_back(clock.elapsed());
                if (statusResponse) return *statusResponse;
                return MessageResponse::later(0s, textBytes(nlohmann::json{{"statuses", words}}.dump()));
            }
            auto it = followUps.find(action);
            return it != followUps.end() ? it->second : MessageResponse::later(0s);
        });
    }
};

class StatusPollTest : public ControllerFixture {
protected:
    // Every test starts with one configured session whose messages are answered by the extension.
    StatusPollTest() { extension.serve(configure(), clock); }

    // Each pass runs one pollOnce. 11 s is enough for a pass whose status or follow-up is never
    // answered.
    void pass() {
        auto outcome = track(controller.pollOnce(), &clock);
        clock.advance(11s);
        ASSERT_TRUE(outcome->done);
    }

    ScriptedExtension extension;
};

TEST_F(StatusPollTest, EachWordBecomesAStatus) {
    struct Case {
        const char* name;
        std::string key;
        std::string word;
        std::optional<MessageResponse> lastError;  // the reply to "u.lastError"
        ConnectionStatus expected;
    };
    // Words are matched exactly. "Connected", or a key that is not exactly profileAText, leaves
    // the profile disconnected. For "failed", the text from "u.lastError" is kept verbatim, blanks
    // included. An empty text, bytes that are not UTF-8, or no answer give "Connection failed".
    const std::vector<Case> cases = {
        {"connecting", std::string(profileAText), "connecting", {}, ConnectionStatus::connecting()},
        {"connected", std::string(profileAText), "connected", {}, ConnectionStatus::connected()},
        {"reconnecting", std::string(profileAText), "reconnecting", {}, ConnectionStatus::reconnecting()},
        {"disconnected", std::string(profileAText), "disconnected", {}, ConnectionStatus::disconnected()},
        {"unknown word", std::string(profileAText), "Connected", {}, ConnectionStatus::disconnected()},
        {"key in lower case", "0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b", "connected", {}, ConnectionStatus::disconnected()},
        {"failed keeps the text exactly", std::string(profileAText), "failed",
         MessageResponse::later(0s, textBytes("  bad creds ")), ConnectionStatus::failed("  bad creds ")},
        {"failed with blanks only", std::string(profileAText), "failed", MessageResponse::later(0s, textBytes("   ")),
         ConnectionStatus::failed("   ")},
        {"failed with an empty text", std::string(profileAText), "failed", MessageResponse::later(0s, textBytes("")),
         ConnectionStatus::failed("Connection failed")},
        {"failed with bytes that are not text", std::string(profileAText), "failed",
         MessageResponse::later(0s, Bytes{0xff, 0xfe}), ConnectionStatus::failed("Connection failed")},
        {"failed without an answer", std::string(profileAText), "failed", MessageResponse::never(),
         ConnectionStatus::failed("Connection failed")},
    };
    controller.activeProfiles[profileA] = sslProfile(profileA, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sentinel is re-published each case, so a case that reads back "before" would show
        // the pass did not update the status.
        controller.publishStatus(profileA, before);
        extension.words = {{c.key, c.word}};
        if (c.lastError) extension.followUps.insert_or_assign("u.lastError", *c.lastError);
        pass();
        EXPECT_EQ(controller.lastStatus.at(profileA), c.expected);
    }
}

TEST_F(StatusPollTest, AStatusReplyThatCannotBeReadChangesNothing) {
    // These replies cannot be read: a status given as a number, plain text, no data, no answer, or
    // a refusal. Each must leave the published status untouched.
    const std::vector<std::pair<const char*, MessageResponse>> cases = {
        {"no data", MessageResponse::later(0s)},
        {"not a status reply", MessageResponse::later(0s, textBytes(R"({"statuses":{"A":1}})"))},
        {"not JSON", MessageResponse::later(0s, textBytes("connected"))},
        {"no answer", MessageResponse::never()},
        {"refused", MessageResponse::refused(PlatformError("NEVPNErrorDomain", 2, "not connected"))},
    };
    controller.activeProfiles[profileA] = sslProfile(profileA, true);
    controller.publishStatus(profileA, before);
    for (const auto& [name, response] : cases) {
        SCOPED_TRACE(name);
        extension.statusResponse = response;
        pass();
        EXPECT_EQ(controller.lastStatus.at(profileA), before);
    }
}

TEST_F(StatusPollTest, PromptsAreFetchedOnceAndWithdrawnByALaterWord) {
    controller.activeProfiles[profileA] = sslProfile(profileA, true);
    std::vector<std::string> prompts;
    // The first entry, "-", is the empty value the subscription receives at once. Later entries
    // come from prompts raised or withdrawn.
    auto sub = controller.mfaSubject(profileA).subscribe([&](const auto& p) { prompts.push_back(p ? p->prompt : "-"); });
    const SSOLoginRequest sso{"https://idp.test/login", "https://gw.test/done", "tok", "err", "token"};
    auto ssoJson = nlohmann::json{{"loginURL", sso.loginURL},
                                  {"finalURL", sso.finalURL},
                                  {"tokenCookieName", sso.tokenCookieName},
                                  {"errorCookieName", sso.errorCookieName},
                                  {"tokenFieldName", sso.tokenFieldName}};
    // An empty prompt text makes the controller use "Enter your verification code".
    extension.followUps.insert_or_assign("u.mfaPrompt", MessageResponse::later(0s, textBytes("")));

    extension.words = {{std::string(profileAText), "needsMFA"}};
    pass();
    // The second needsMFA pass does not fetch the prompt again while it is up. Meanwhile the
    // profile reads as connecting.
    pass();
    EXPECT_EQ(controller.lastStatus.at(profileA), ConnectionStatus::connecting());
    EXPECT_EQ(extension.asked["u.mfaPrompt"], 1);
    EXPECT_EQ(prompts, (std::vector<std::string>{"-", "Enter your verification code"}));

    // A request the app cannot read is asked for again on the next pass.
    auto incomplete = ssoJson;
    // Without errorCookieName the request cannot be read. No SSO prompt is raised, and the
    // needsSSO word still withdraws the MFA prompt.
    incomplete.erase("errorCookieName");
    extension.followUps.insert_or_assign("u.ssoRequest", MessageResponse::later(0s, textBytes(incomplete.dump())));
    extension.words = {{std::string(profileAText), "needsSSO"}};
    pass();
    EXPECT_EQ(controller.mfaSubject(profileA).value(), std::nullopt);
    EXPECT_EQ(controller.ssoSubject(profileA).value(), std::nullopt);
    extension.followUps.insert_or_assign("u.ssoRequest", MessageResponse::later(0s, textBytes(ssoJson.dump())));
    pass();
    pass();
    // Two fetches in all: the unreadable one and the first readable one. The second readable pass
    // finds the prompt up and does not ask.
    EXPECT_EQ(extension.asked["u.ssoRequest"], 2);
    EXPECT_EQ(controller.ssoSubject(profileA).value(), sso);

    extension.words = {{std::string(profileAText), "connected"}};
    pass();
    // The connected word withdraws the SSO prompt and does not fetch an MFA prompt again.
    EXPECT_EQ(controller.ssoSubject(profileA).value(), std::nullopt);
    EXPECT_EQ(controller.lastStatus.at(profileA), ConnectionStatus::connected());
    EXPECT_EQ(extension.asked["u.mfaPrompt"], 1);
}

// A pass whose statuses were asked for before the user answered read an older state: it raises
// no prompt again (a second sign-on window, a code field that comes back). A pass begun after
// the answer raises the prompt as usual, as a wrong code does.
TEST_F(StatusPollTest, APassBegunBeforeAnAnswerRaisesNoPromptAgain) {
    controller.activeProfiles[profileA] = sslProfile(profileA, true);
    const SSOLoginRequest sso{"https://idp.test/login", "https://gw.test/done", "tok", "err", "token"};
    extension.followUps.insert_or_assign("u.mfaPrompt", MessageResponse::later(0s, textBytes("")));
    extension.followUps.insert_or_assign(
        "u.ssoRequest", MessageResponse::later(0s, textBytes(nlohmann::json{{"loginURL", sso.loginURL},
                                                                            {"finalURL", sso.finalURL},
                                                                            {"tokenCookieName", sso.tokenCookieName},
                                                                            {"errorCookieName", sso.errorCookieName},
                                                                            {"tokenFieldName", sso.tokenFieldName}}
                                                                  .dump())));
    for (const char* word : {"needsMFA", "needsSSO"}) {
        SCOPED_TRACE(word);
        const bool mfa = std::string(word) == "needsMFA";
        const auto raised = [&] {
            return mfa ? controller.mfaSubject(profileA).value().has_value()
                       : controller.ssoSubject(profileA).value().has_value();
        };
        extension.words = {{std::string(profileAText), word}};
        pass();
        ASSERT_TRUE(raised());

        // The status reply arrives 1 s late, so the answer below is submitted while this pass
        // still waits for its statuses.
        extension.statusResponse = MessageResponse::later(1s, textBytes(nlohmann::json{
                                                                  {"statuses", extension.words}}.dump()));
        auto outcome = track(controller.pollOnce(), &clock);
        if (mfa)
            controller.submitMFA(profileA, "123456");
        else
            controller.submitSSO(profileA, "token-1");
        clock.advance(11s);
        ASSERT_TRUE(outcome->done);
        // The pass read a needs word that predates the answer, and it does not raise the prompt
        // the answer cleared.
        EXPECT_FALSE(raised());

        extension.statusResponse.reset();
        // With immediate replies again, a pass begun after the answer raises the prompt as usual.
        pass();
        EXPECT_TRUE(raised());
        // The connecting word withdraws the prompt, so the next loop iteration starts with none.
        extension.words = {{std::string(profileAText), "connecting"}};
        pass();
    }
}

TEST_F(StatusPollTest, FailedUpstreamsAreAskedOneAfterTheOther) {
    controller.activeProfiles[profileA] = sslProfile(profileA, true);
    controller.activeProfiles[profileB] = sslProfile(profileB, true);
    extension.words = {{std::string(profileAText), "failed"}, {profileBText, "failed"}};
    extension.followUps.insert_or_assign("u.lastError", MessageResponse::later(2s, textBytes("gateway said no")));
    auto outcome = track(controller.pollOnce(), &clock);
    clock.advance(30s);
    ASSERT_TRUE(outcome->done);
    // Each "u.lastError" reply takes 2 s. Finishing at 4 s rather than 2 s shows the two are asked
    // in turn.
    EXPECT_EQ(outcome->at, 4s);
    EXPECT_EQ(controller.lastStatus.at(profileB), ConnectionStatus::failed("gateway said no"));
}

// A profile taken out while a pass waits for the program (a sign-in token no message can carry ends
// it so) gets nothing more from that pass: the end it was given stays its last status, and no
// prompt comes back. The other profile keeps the tunnel up.
TEST_F(StatusPollTest, AProfileTakenOutDuringAPassKeepsItsEnd) {
    const SSOLoginRequest sso{"https://idp.test/login", "https://gw.test/done", "tok", "err", "token"};
    extension.words = {{std::string(profileAText), "needsSSO"}, {profileBText, "needsSSO"}};
    // Each SSO request takes 1 s, so at 500 ms the first profile's fetch is still running.
    extension.followUps.insert_or_assign("u.ssoRequest",
                                         MessageResponse::later(1s, textBytes(nlohmann::json(sso).dump())));
    const struct {
        const char* name;
        UUID takenOut;
    } cases[] = {
        {"while its own prompt is fetched", profileA},
        {"while the prompt of one before it is fetched", profileB},
    };
    const auto ended = ConnectionStatus::failed("taken out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& id : {profileA, profileB}) {
            controller.activeProfiles[id] = sslProfile(id, true);
            // Prompts are cleared so that each case starts with no prompt raised.
            controller.ssoSubject(id).send(std::nullopt);
        }
        auto outcome = track(controller.pollOnce(), &clock);
        clock.advance(500ms);  // the first profile's prompt is being fetched
        controller.deactivate(c.takenOut, "taken out");
        clock.advance(11s);
        ASSERT_TRUE(outcome->done);
        // The status deactivate gave is not overwritten by the pass, and the fetched request is
        // not shown as a prompt.
        EXPECT_EQ(controller.lastStatus.at(c.takenOut), ended);
        EXPECT_EQ(controller.ssoSubject(c.takenOut).value(), std::nullopt);
    }
}

// A profile whose activation has entered it but not yet added its upstream is unknown to the
// program; a pass that runs meanwhile must not show it dropped.
TEST_F(StatusPollTest, AnActivationInFlightIsNotTakenForADrop) {
    controller.activeProfiles[profileA] = sslProfile(profileA, true);
    controller.activeProfiles[profileB] = sslProfile(profileB, true);
    // With an entry in pendingActivations, profileB's missing word is not read as a drop.
    controller.pendingActivations[profileB] = 7;
    controller.publishStatus(profileB, ConnectionStatus::connecting());
    std::vector<ConnectionStatus> seen;
    auto sub = controller.statusSubject(profileB).subscribe([&](const auto& s) { seen.push_back(s); });
    extension.words = {{std::string(profileAText), "connected"}};
    pass();
    EXPECT_EQ(controller.lastStatus.at(profileA), ConnectionStatus::connected());
    // No status was published for profileB, as the seen list below confirms.
    EXPECT_EQ(controller.lastStatus.at(profileB), ConnectionStatus::connecting());

    // An unknown word is news from the program, whatever is in flight.
    extension.words[profileBText] = "bogus";
    pass();
    // An unrecognised word makes profileB disconnected even while its activation is pending.
    EXPECT_EQ(controller.lastStatus.at(profileB), ConnectionStatus::disconnected());

    controller.publishStatus(profileB, ConnectionStatus::connecting());
    extension.words.erase(profileBText);
    controller.pendingActivations.clear();
    // Once the pending entry is cleared, a missing word reads as disconnected.
    pass();
    // The list holds the value given at subscription, the status from the bogus word, the
    // re-published connecting, and the drop. The first pass added nothing.
    EXPECT_EQ(seen, (std::vector<ConnectionStatus>{ConnectionStatus::connecting(), ConnectionStatus::disconnected(),
                                                   ConnectionStatus::connecting(), ConnectionStatus::disconnected()}));
}

TEST_F(StatusPollTest, OnePollRunsOneSecondAfterEachPassUntilNothingIsActive) {
    controller.activeProfiles[profileA] = sslProfile(profileA, true);
    // Each status reply takes 3 s. The first request comes at 1 s and its reply at 4 s, so the
    // next request comes at 5 s.
    extension.statusResponse = MessageResponse::later(3s, textBytes(R"({"statuses":{}})"));
    controller.startPolling();
    // A second startPolling adds no second poll; only two requests arrive in 5 s.
    controller.startPolling();
    clock.advance(5s);
    EXPECT_EQ(extension.statusAskedAt, (std::vector<Clock::Duration>{1s, 5s}));

    // Nothing asked while the session is not connected or a kill-switch restart runs.
    auto& session = platform.fakePreferences().stored.front()->session();
    session.setStatus(VPNStatus::reasserting);
    clock.advance(10s);
    session.setStatus(VPNStatus::connected);
    controller.restartingForRegime = true;
    clock.advance(10s);
    EXPECT_EQ(extension.statusAskedAt.size(), 2u);
    // Paused passes ask nothing, but the poll task stays alive.
    EXPECT_TRUE(controller.pollTask);

    controller.restartingForRegime = false;
    controller.activeProfiles.clear();
    clock.advance(2s);
    // With no active profile left, the poll ends within 2 s.
    EXPECT_FALSE(controller.pollTask);
    controller.activeProfiles[profileA] = sslProfile(profileA, true);
    clock.advance(10s);
    // Adding a profile back does not restart a poll that has ended.
    EXPECT_EQ(extension.statusAskedAt.size(), 2u);
}

class CodeRotationTest : public ControllerFixture {};

// This builds an SSL profile that has a one-time code secret, the kind that may need to wait for a
// new code.
VPNProfile withSecret(const UUID& id, std::string secret) {
    auto profile = sslProfile(id, true);
    profile.config.sslVPN()->totpSecret = std::move(secret);
    return profile;
}

TEST_F(CodeRotationTest, WaitsOnceForTheNextCodeAfterARecentSignIn) {
    // The fake clock's wall time starts on a 30 s boundary.
    struct Case {
        const char* name;
        Clock::Duration sentAt, restartAt;
        std::optional<std::string> logged;  // none: no wait at all
    };
    // The wait is 30 s minus the restart's offset in its window, plus 0.5 s, logged to one
    // decimal. For example, 12.1 s gives 17.9 + 0.5 = 18.4, and 29.999 s gives 0.501, logged as
    // "0.5". A sign-in in an earlier window means no wait at all.
    const std::vector<Case> cases = {
        {"sent 5 s into the window, restarted at 15 s", 5s, 15s, "15.5"},
        {"restarted at 12.1 s", 5s, 12100ms, "18.4"},
        {"restarted at 12.6 s", 5s, 12600ms, "17.9"},
        {"restarted on the last tick", 0s, 29999ms, "0.5"},
        {"sent in the previous window", 25s, 35s, std::nullopt},
    };
    // This is the wall time at elapsed zero, so lastAuthAt can be set relative to each case's
    // window.
    const auto wallStart = clock.wallNow() - clock.elapsed();
    Clock::Duration boundary = 0s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        // Each case starts at a further multiple of 300 s, which is also a 30 s boundary, so
        // earlier cases cannot affect it.
        boundary += 300s;
        clock.advanceTo(clock.start() + boundary);
        controller.lastAuthAt[profileA] = wallStart + boundary + c.sentAt;
        clock.advance(c.restartAt);
        const auto began = clock.elapsed();
        auto outcome = track(controller.waitForCodeRotation({{profileA, withSecret(profileA, "GEZDGNBVGY3TQOJQ")}}), &clock);
        clock.advance(40s);
        ASSERT_TRUE(outcome->done);
        if (c.logged) {
            EXPECT_EQ(capture.texts("com.quenbrook.tirko.UnifiedNEController"),
                      std::vector<std::string>{"waiting " + *c.logged + "s for the one-time code to rotate before re-auth"});
            EXPECT_EQ(outcome->at - began, 30s - (c.restartAt % 30s) + 500ms);
        } else {
            EXPECT_TRUE(capture.texts().empty());
            EXPECT_EQ(outcome->at, began);
        }
    }
}

TEST_F(CodeRotationTest, OnlyProfilesThatSignedInWithACodeWait) {
    log::Capture capture;
    // Ten seconds into a window, a profile signed in now with a secret would have to wait. Here
    // none qualifies: one is WireGuard, one has an empty secret, and one has no lastAuthAt entry.
    clock.advance(10s);
    auto wireGuard = sslProfile(profileA, true);
    WireGuardConfig wg;
    wg.confText = "[Interface]";
    wireGuard.config = wg;
    controller.lastAuthAt[profileA] = clock.wallNow();
    controller.lastAuthAt[profileB] = clock.wallNow();
    const UUID noEntry = *UUID::parse("11111111-2222-4333-8444-555555555555");
    auto outcome = track(controller.waitForCodeRotation({{profileA, wireGuard},
                                                         {profileB, withSecret(profileB, "")},
                                                         {noEntry, withSecret(noEntry, "GEZDGNBVGY3TQOJQ")}}),
                         &clock);
    clock.settle();
    EXPECT_TRUE(outcome->done);
    // No wait message is logged and the outcome is done after settle alone.
    EXPECT_TRUE(capture.texts().empty());
}

}  // namespace
}  // namespace tirko::testing
