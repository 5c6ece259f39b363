/*
 * Exercises the tunnel controller's status publishers and its messages to the VPN extension
 * against a fake clock and a fake tunnel platform. Each test builds a fresh controller in the
 * fixture, optionally gives it a connected configuration, then drives time with the fake clock and
 * checks the outcome recorded by a tracked task. The checks cover when an outcome resumes, how
 * often, on which thread, and whether any timer is left behind. The tests also check how a
 * time-out, a refusal, a late reply and a dropped session end a wait, and what bytes reach the
 * session.
 */
#include "tunnel/unified_ne_controller.hpp"

#include "kit/qt/fake_clock.hpp"
#include "kit/qt/fake_tunnel_platform.hpp"
#include "kit/qt/task_probe.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeTunnelPlatform;
using testing::FakeTunnelSession;
using testing::MessageResponse;
using testing::textBytes;
using testing::track;

const UUID profileA = *UUID::parse("0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b");

class ControllerTest : public ::testing::Test {
protected:
    ~ControllerTest() override {
        // Let every reply and time-out still on its way run out before the fakes go.
        for (auto& c : platform.fakePreferences().stored) c->session().joinReplyThreads();
        // Sixty seconds is past every ten-second message time-out used here, so any timer still
        // armed fires and no continuation is left holding the fakes after they are destroyed.
        clock.advance(60s);
    }

    // Gives the controller its configuration, with a connected session.
    FakeTunnelSession& configure() {
        // The stored configuration belongs to the fake preferences, so the returned session
        // reference stays valid for the whole test.
        auto config = platform.fakePreferences().addStored(testing::unifiedProtocol());
        controller.manager = config;
        config->session().setStatus(VPNStatus::connected);
        return config->session();
    }

    // The subscription is kept in subs so it lives until the fixture ends. Values arrive in seen
    // only on later clock turns, so the returned copy holds whatever had arrived before this call.
    std::vector<ConnectionStatus> record(const UUID& id) {
        subs.push_back(controller.statusSubject(id).subscribe([this](const ConnectionStatus& s) { seen.push_back(s); }));
        return seen;
    }

    FakeClock clock;
    FakeTunnelPlatform platform{clock};
    MemorySettingsStore settings;
    NotificationBus bus;
    UnifiedNEController controller{{platform, clock, settings, bus}};
    std::vector<Subscription> subs;
    std::vector<ConnectionStatus> seen;
};

// --- state and publishers ------------------------------------------------------------------------

TEST_F(ControllerTest, AStatusEqualToTheLastIsNotPublishedAgain) {
    // The subscription first replays the subject's starting value, disconnected, which is why the
    // expected list opens with it.
    record(profileA);
    controller.publishStatus(profileA, ConnectionStatus::connected());
    controller.publishStatus(profileA, ConnectionStatus::connected());
    // Duplicates are judged on the whole status, text included, so the second failed("a") is
    // dropped while failed("b") still goes out.
    controller.publishStatus(profileA, ConnectionStatus::failed("a"));
    controller.publishStatus(profileA, ConnectionStatus::failed("a"));
    controller.publishStatus(profileA, ConnectionStatus::failed("b"));
    controller.publishStatus(profileA, ConnectionStatus::disconnected());
    clock.settle();
    EXPECT_EQ(seen, (std::vector<ConnectionStatus>{ConnectionStatus::disconnected(), ConnectionStatus::connected(),
                                                   ConnectionStatus::failed("a"), ConnectionStatus::failed("b"),
                                                   ConnectionStatus::disconnected()}));
    EXPECT_EQ(controller.lastStatus.at(profileA), ConnectionStatus::disconnected());
}

// The subject is created by the first publish and keeps only its latest value. A subscriber
// joining afterwards therefore sees connecting and not the initial disconnected.
TEST_F(ControllerTest, TheFirstPublishMakesThePublisherAndALaterSubscriberSeesItsValue) {
    EXPECT_FALSE(controller.subjects.contains(profileA));
    controller.publishStatus(profileA, ConnectionStatus::connecting());
    EXPECT_TRUE(controller.subjects.contains(profileA));
    clock.settle();
    record(profileA);
    clock.settle();
    EXPECT_EQ(seen, std::vector<ConnectionStatus>{ConnectionStatus::connecting()});
}

// A status subject starts at disconnected, the MFA and SSO subjects at no value. Repeated lookups
// return the same object, so subscribers attached earlier are not lost.
TEST_F(ControllerTest, PublishersStartEmptyAndStayTheSameObject) {
    EXPECT_EQ(controller.statusSubject(profileA).value(), ConnectionStatus::disconnected());
    EXPECT_EQ(controller.mfaSubject(profileA).value(), std::nullopt);
    EXPECT_EQ(controller.ssoSubject(profileA).value(), std::nullopt);
    EXPECT_EQ(&controller.statusSubject(profileA), &controller.statusSubject(profileA));
    EXPECT_EQ(&controller.mfaSubject(profileA), &controller.mfaSubject(profileA));
    EXPECT_TRUE(controller.lastStatus.empty());  // making a publisher publishes nothing
}

// The description, what() and describe() each give the text alone, with no prefix or error name
// added.
TEST(NEBackendError, DescribesItselfWithItsTextAlone) {
    auto error = NEBackendError::noProfile("Tunnel did not come up in time");
    EXPECT_EQ(error.description(), "Tunnel did not come up in time");
    EXPECT_STREQ(error.what(), "Tunnel did not come up in time");
    EXPECT_EQ(describe(error), "Tunnel did not come up in time");
}

// --- extension messages --------------------------------------------------------------------------

TEST_F(ControllerTest, WithoutAConfigurationNothingIsSentAndTheFailureIsImmediate) {
    // No manager is set, so send fails before any message or timer exists. The outcome is done at
    // time zero and nothing sleeps on the clock.
    auto outcome = track(controller.send(UnifiedIPC::StatusRequest{}, 10), &clock);
    clock.settle();
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->errorText(), "No active tunnel session");
    EXPECT_EQ(outcome->at, 0s);
    EXPECT_EQ(clock.sleepers(), 0u);
}

struct ReplyCase {
    const char* name;
    std::function<MessageResponse()> response;
    // The reply field is the caller's expected text, which may itself be absent. The error field
    // is used only when the outer optional is empty, and at is the time from send to resume.
    std::optional<std::optional<std::string>> reply;  // the caller's reply (text or none), or none: failed
    std::string error;
    Clock::Duration at;
};

TEST_F(ControllerTest, TheFirstOfReplyRefusalAndTimeOutEndsTheWaitOnce) {
    // The cases trace the ten-second limit. A reply at 9999ms wins. A reply at exactly 10s loses
    // to the time-out, so ties go to the time-out. A refusal ends the wait at 0s with the platform
    // error's own description.
    const PlatformError refusal(std::string(vpnErrorDomain), 2, "The VPN session is not running.");
    const std::string noAnswer = "The VPN extension did not respond.";
    const std::vector<ReplyCase> cases = {
        {"inside the send", [] { return MessageResponse::now(textBytes("ok")); }, std::optional<std::string>("ok"), "",
         0s},
        {"without data", [] { return MessageResponse::later(0s); }, std::optional<std::string>(), "", 0s},
        {"just in time", [] { return MessageResponse::later(9999ms, textBytes("err: x")); },
         std::optional<std::string>("err: x"), "", 9999ms},
        {"at the limit", [] { return MessageResponse::later(10s, textBytes("ok")); }, std::nullopt, noAnswer, 10s},
        {"too late", [] { return MessageResponse::later(11s, textBytes("ok")); }, std::nullopt, noAnswer, 10s},
        {"never", [] { return MessageResponse::never(); }, std::nullopt, noAnswer, 10s},
        {"refused", [&refusal] { return MessageResponse::refused(refusal); }, std::nullopt, refusal.description(), 0s},
    };
    auto& session = configure();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session.setResponder([&c](const nlohmann::json&) { return c.response(); });
        // The clock keeps running across cases, so each case measures from its own start.
        auto begin = clock.elapsed();
        auto outcome = track(controller.send(UnifiedIPC::StatusRequest{}, UnifiedNEController::messageTimeout), &clock);
        // Even a reply delivered inside the send call does not resume the caller synchronously.
        // The resume still happens at elapsed 0s, on a later turn.
        EXPECT_FALSE(outcome->done);  // the caller always continues on a later turn
        clock.advance(12s);           // past any late reply
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(outcome->resumes, 1);
        EXPECT_TRUE(outcome->onMainThread);
        EXPECT_EQ(outcome->at - begin, c.at);
        if (c.reply) {
            ASSERT_FALSE(outcome->failed()) << outcome->errorText();
            EXPECT_EQ(UnifiedIPC::replyText(*outcome->value), *c.reply);
            EXPECT_EQ(outcome->value->has_value(), c.reply->has_value());
        } else {
            EXPECT_EQ(outcome->errorText(), c.error);
        }
        // Whichever event wins, the other is cancelled or spent, so no timer leaks into the next
        // case.
        EXPECT_EQ(clock.sleepers(), 0u);  // nothing of the message is left waiting
    }
}

// The refusal is rethrown as the same PlatformError type with domain, code and text intact, not
// wrapped in a controller error.
TEST_F(ControllerTest, ASystemRefusalPassesThroughUnchanged) {
    auto& session = configure();
    session.setResponder([](const nlohmann::json&) {
        return MessageResponse::refused(PlatformError(std::string(vpnErrorDomain), 2, "not running"));
    });
    auto outcome = track(controller.send(UnifiedIPC::StatsRequest{}, 10), &clock);
    clock.settle();
    ASSERT_TRUE(outcome->failed());
    try {
        std::rethrow_exception(outcome->error);
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain(), vpnErrorDomain);
        EXPECT_EQ(e.code(), 2);
        EXPECT_EQ(e.description(), "not running");
    } catch (...) {
        ADD_FAILURE() << "not the platform's error";
    }
}

TEST_F(ControllerTest, AReplyFromAnotherThreadResumesTheCallerOnceOnTheMainThread) {
    auto& session = configure();
    session.setResponder([](const nlohmann::json&) { return MessageResponse::fromThread(textBytes("ok")); });
    auto outcome = track(controller.send(UnifiedIPC::StatusRequest{}, 10), &clock);
    // After joining, the reply has arrived but the caller has not resumed, because the result is
    // handed to the main thread and runs only when the clock settles.
    session.joinReplyThreads();
    EXPECT_FALSE(outcome->done);
    clock.settle();
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(outcome->onMainThread);
    EXPECT_EQ(UnifiedIPC::replyText(*outcome->value), "ok");
    EXPECT_EQ(outcome->at, 0s);
}

// The reply thread and the ten-second time-out race, so either result is accepted. Fifty rounds
// give the race room to fall both ways, and in every round the caller must resume exactly once.
TEST_F(ControllerTest, AReplyRacingTheTimeOutFromAnotherThreadIsResolvedOnce) {
    auto& session = configure();
    session.setResponder([](const nlohmann::json&) { return MessageResponse::fromThread(textBytes("ok")); });
    for (int round = 0; round < 50; ++round) {
        auto outcome = track(controller.send(UnifiedIPC::StatusRequest{}, 10), &clock);
        clock.advance(10s);  // the time-out fires while the reply thread runs
        session.joinReplyThreads();
        clock.settle();
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(outcome->resumes, 1);
        EXPECT_TRUE(outcome->onMainThread);
        if (outcome->failed()) {
            EXPECT_EQ(outcome->errorText(), "The VPN extension did not respond.");
        } else {
            EXPECT_EQ(UnifiedIPC::replyText(*outcome->value), "ok");
        }
    }
}

// The program ends with its session and owes its replies for good: waiting out the time-out would
// only hold up the callers (a connect in flight keeps the user from connecting again).
TEST_F(ControllerTest, MessagesOutWhenTheSessionGoesDownFailAtOnce) {
    auto& session = configure();
    // Without the status observer, the controller never hears the session change and the pending
    // sends would wait for their full time-outs.
    controller.installStatusObserver();
    session.setResponder([](const nlohmann::json&) { return MessageResponse::never(); });
    auto first = track(controller.send(UnifiedIPC::StatusRequest{}, 10), &clock);
    auto second = track(controller.send(UnifiedIPC::StatsRequest{}, 10), &clock);
    clock.advance(1s);
    // Reasserting counts as still up, so pending messages keep waiting.
    session.setStatus(VPNStatus::reasserting);  // still up: still waiting
    clock.advance(1s);
    EXPECT_FALSE(first->done || second->done);
    session.setStatus(VPNStatus::disconnected);
    clock.settle();
    for (const auto& outcome : {first, second}) {
        ASSERT_TRUE(outcome->done);
        // Both sends end at 2s, when the disconnect was reported, well before their ten-second
        // limits. They carry the same text as a time-out.
        EXPECT_EQ(outcome->at, 2s);
        EXPECT_EQ(outcome->resumes, 1);
        EXPECT_EQ(outcome->errorText(), "The VPN extension did not respond.");
    }
    EXPECT_EQ(controller.messagesOut, 0);
}

TEST_F(ControllerTest, MessagesOutAtTheSameTimeEachGetTheirOwnReply) {
    auto& session = configure();
    // Replies are chosen by the request's action and arrive in the opposite order to the sends.
    // This checks that each reply is matched to its own message rather than to the oldest one
    // waiting.
    session.setResponder([](const nlohmann::json& request) {
        return request["action"] == "u.status" ? MessageResponse::later(3s, textBytes("status"))
                                               : MessageResponse::later(1s, textBytes("stats"));
    });
    auto status = track(controller.send(UnifiedIPC::StatusRequest{}, 10), &clock);
    auto stats = track(controller.send(UnifiedIPC::StatsRequest{}, 10), &clock);
    clock.advance(5s);
    EXPECT_EQ(UnifiedIPC::replyText(*status->value), "status");
    EXPECT_EQ(status->at, 3s);
    EXPECT_EQ(UnifiedIPC::replyText(*stats->value), "stats");
    EXPECT_EQ(stats->at, 1s);
}

TEST_F(ControllerTest, ARoutingRequestCarriesExactlyItsRecordsKeys) {
    auto& session = configure();
    UnifiedIPC::SetRouting request;
    request.profileID = profileA.text();
    request.partialMode = std::string(rawValue(PartialTunnelMode::partialManual));
    request.manualRoutes = "10.0.0.0/8";
    auto outcome = track(controller.send(request, 10), &clock);
    clock.settle();
    ASSERT_EQ(session.rawMessages().size(), 1u);
    const auto raw = bytes::toString(session.rawMessages()[0]);
    // The encoded object has the action key plus the three fields set, and no others. The profile
    // ID appears in the upper-case form that text() produced.
    EXPECT_EQ(nlohmann::json::parse(raw), (nlohmann::json{{"action", "u.setRouting"},
                                                           {"profileID", "0F8E2C1A-5B7D-4E3F-9A6B-1C2D3E4F5A6B"},
                                                           {"partialMode", "partialManual"},
                                                           {"manualRoutes", "10.0.0.0/8"}}));
    EXPECT_EQ(raw.find_first_of(" \n"), std::string::npos);  // compact, as the encoder writes it
}

// The code bytes cannot be encoded into the request, so send fails with the encoder's text and the
// session receives no message.
TEST_F(ControllerTest, ARecordThatCannotBeEncodedIsNotSent) {
    auto& session = configure();
    UnifiedIPC::SubmitMFA request;
    request.profileID = profileA.text();
    request.code = "\xff\xfe";
    auto outcome = track(controller.send(request, 10), &clock);
    clock.settle();
    EXPECT_EQ(outcome->errorText(), "IPC encode failed");
    EXPECT_TRUE(session.messages().empty());
}

}  // namespace
}  // namespace tirko
