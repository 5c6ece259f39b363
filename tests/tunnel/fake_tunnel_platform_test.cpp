// The fake seam that every controller test stands on: its timelines, refusals and preferences
// behave as the controller's tests assume.

#include "kit/qt/fake_tunnel_platform.hpp"

#include "kit/qt/task_probe.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeTunnelConfiguration;
using testing::FakeTunnelPlatform;
using testing::track;

using Seen = std::vector<std::pair<VPNStatus, Clock::Duration>>;

// Records each status change of the stored configuration's session, stamped with the fake clock's
// elapsed time. The destructor advances the clock 60 s so that pending timers run before the
// members are destroyed in reverse order.
class FakePlatformTest : public ::testing::Test {
protected:
    FakePlatformTest() {
        // Changes from the sessions of other configurations are ignored.
        QObject::connect(&platform, &TunnelPlatform::statusDidChange, [this](TunnelSession* s) {
            if (s == config->connection()) seen.emplace_back(s->status(), clock.elapsed());
        });
    }
    ~FakePlatformTest() override { clock.advance(60s); }

    FakeClock clock;
    FakeTunnelPlatform platform{clock};
    // Initialized after platform because members initialize in declaration order.
    std::shared_ptr<FakeTunnelConfiguration> config = platform.fakePreferences().addStored(TunnelProviderProtocol{});
    Seen seen;
};

// The script asks for connecting at 0 s and connected at 1 s. A stop at 200 ms gives disconnecting
// at 200 ms and disconnected 100 ms later, so connected never comes.
TEST_F(FakePlatformTest, AStartRunsItsTimelineOnTheClockAndAStopCutsItShort) {
    auto& session = config->session();
    session.scriptStart({{0s, VPNStatus::connecting}, {1s, VPNStatus::connected}});
    // nullopt means the start was accepted.
    EXPECT_EQ(session.startTunnel(), std::nullopt);
    EXPECT_EQ(session.status(), VPNStatus::disconnected);  // the first change comes on the next turn
    clock.advance(200ms);
    session.stopTunnel();
    clock.advance(5s);
    EXPECT_EQ(seen, (Seen{{VPNStatus::connecting, 0s},
                          {VPNStatus::disconnecting, 200ms},
                          {VPNStatus::disconnected, 300ms}}));
    // The journal keeps one entry for each start and each stop.
    EXPECT_EQ(platform.journal(), (std::vector<std::string>{"start", "stop"}));
}

// A queued refusal is used up by the first start. The includeAllNetworks flag that is in force
// comes from the configuration as it stood at the accepted start.
TEST_F(FakePlatformTest, RefusedStartsComeFirstAndTheFlagsInForceAreThoseOfTheAcceptedStart) {
    auto& session = config->session();
    session.refuseStarts({PlatformError(std::string(vpnErrorDomain), PlatformError::staleConfigurationCode, "stale")});
    TunnelProviderProtocol flagged;
    flagged.includeAllNetworks = true;
    config->setProtocolConfiguration(flagged);

    auto refusal = session.startTunnel();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->code(), 4);
    // A refused start records no protocol.
    EXPECT_EQ(session.protocolAtStart(), std::nullopt);
    EXPECT_EQ(session.startTunnel(), std::nullopt);
    // Replacing the configuration after the accepted start leaves the recorded protocol untouched.
    config->setProtocolConfiguration(TunnelProviderProtocol{});  // a later change is not in force
    clock.advance(1s);
    // startCalls counts the refused call as well as the accepted one.
    EXPECT_EQ(session.startCalls(), 2);
    ASSERT_TRUE(session.protocolAtStart().has_value());
    EXPECT_TRUE(session.protocolAtStart()->includeAllNetworks);
    // With no script, the accepted start reaches connected within the second advanced.
    EXPECT_EQ(session.status(), VPNStatus::connected);
}

// As the product's session: only a connected session hands a message to its program, and a program
// that ends with its session never answers what it still had.
TEST_F(FakePlatformTest, MessagesReachOnlyARunningProgramAndDieWithIt) {
    auto& session = config->session();
    // Every message gets a two-byte answer 1 s later.
    session.setResponder([](const nlohmann::json&) { return testing::MessageResponse::later(1s, {0x6f, 0x6b}); });
    int ends = 0;
    session.onProgramEnd = [&ends] { ++ends; };
    std::vector<std::optional<Bytes>> replies;
    auto send = [&] {
        return session.sendProviderMessage(testing::textBytes(R"({"action":"u.status"})"),
                                           [&](std::optional<Bytes> r) { replies.push_back(std::move(r)); });
    };

    // Disconnected: the refusal carries its description.
    auto refusal = send();  // disconnected
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->description(), "The tunnel is not connected.");
    session.setStatus(VPNStatus::connecting);
    // Connecting is refused too, and a refused message is not kept in messages().
    EXPECT_TRUE(send().has_value());
    EXPECT_TRUE(session.messages().empty());

    session.setStatus(VPNStatus::connected);
    EXPECT_EQ(send(), std::nullopt);
    // The reply arrives 1 s after the send.
    clock.advance(1s);
    EXPECT_EQ(replies.size(), 1u);

    EXPECT_EQ(send(), std::nullopt);
    clock.advance(500ms);
    // The reply to the second send was due at 1 s; the stop at 500 ms ends the program at 600 ms,
    // so that reply is dropped.
    session.stopTunnel();  // disconnecting, then down 100 ms later: the program ends
    clock.advance(50ms);
    EXPECT_TRUE(send().has_value()) << "a stopping session takes nothing";
    clock.advance(5s);
    EXPECT_EQ(replies.size(), 1u) << "the reply still on its way went with the program";
    // onProgramEnd runs once for that single end.
    EXPECT_EQ(ends, 1);

    // Setting connected again starts a new run, which answers again.
    session.setStatus(VPNStatus::connected);  // a new run answers again
    EXPECT_EQ(send(), std::nullopt);
    clock.advance(1s);
    EXPECT_EQ(replies.size(), 2u);
    // Only the three accepted sends are kept.
    EXPECT_EQ(session.messages().size(), 3u);
    // Each refusal is logged as "refused" and each accepted send as "message", both followed by
    // the action, in order with the stop.
    EXPECT_EQ(platform.journal(),
              (std::vector<std::string>{"refused u.status", "refused u.status", "message u.status", "message u.status",
                                        "stop", "refused u.status", "message u.status"}));
}

// A clock outlives the fake platform in every fixture that declares it first; when it goes it ends
// the sleep of a reply still on its way.
TEST(FakeClockEnd, AReplyStillDueWhenItsSessionWentIsDroppedAndReadsNothingOfIt) {
    // The counter is shared with the callback so that it outlives the inner scope and can be read
    // after it.
    auto replies = std::make_shared<int>(0);
    {
        // The clock is declared before the platform, so it is destroyed after it.
        FakeClock clock;
        FakeTunnelPlatform platform{clock};
        auto config = platform.fakePreferences().addStored(TunnelProviderProtocol{});
        auto& session = config->session();
        session.setResponder([](const nlohmann::json&) { return testing::MessageResponse::later(10s, {0x6f, 0x6b}); });
        session.setStatus(VPNStatus::connected);
        EXPECT_EQ(session.sendProviderMessage(testing::textBytes(R"({"action":"u.status"})"),
                                              [replies](std::optional<Bytes>) { ++*replies; }),
                  std::nullopt);
        clock.advance(1s);
        // The one sleeper is the reply, still 9 s from due.
        EXPECT_EQ(clock.sleepers(), 1u);
    }  // the session goes while its reply is due in 9 s, then the clock
    EXPECT_EQ(*replies, 0);
}

// Saving, loading, listing and removing in the fake preferences. Each completion comes only when
// the clock settles.
TEST_F(FakePlatformTest, PreferencesKeepWhatWasSavedAndRefuseWhatTheTestSays) {
    auto& prefs = platform.fakePreferences();
    // makeConfiguration returns the base type; the cast reaches the fake's saveError.
    auto made = std::static_pointer_cast<FakeTunnelConfiguration>(prefs.makeConfiguration());
    made->setLocalizedDescription("tirko");
    made->saveError = PlatformError(std::string(vpnErrorDomain), 5, "declined");
    // A save with saveError set fails with that error's text and stores nothing, leaving only the
    // fixture's configuration.
    auto refused = track(made->saveToPreferences(), &clock);
    clock.settle();
    EXPECT_EQ(refused->errorText(), "declined");
    EXPECT_EQ(prefs.stored.size(), 1u);

    made->saveError.reset();
    // Once saveError is cleared, the save adds the configuration as a second entry.
    track(made->saveToPreferences(), &clock);
    clock.settle();
    ASSERT_EQ(prefs.stored.size(), 2u);
    made->setLocalizedDescription("changed locally");
    // Loading brings back the saved description over the local change.
    auto loaded = track(made->loadFromPreferences(), &clock);
    clock.settle();
    EXPECT_FALSE(loaded->failed());
    EXPECT_EQ(made->localizedDescription(), "tirko");

    auto all = track(prefs.loadAllFromPreferences(), &clock);
    EXPECT_FALSE(all->done);  // completions come on a later turn, as the platform's do
    clock.settle();
    EXPECT_EQ(all->value->size(), 2u);
    // Removing the fixture's configuration leaves only the one saved here.
    track(config->removeFromPreferences(), &clock);
    clock.settle();
    EXPECT_EQ(prefs.stored, (std::vector<std::shared_ptr<FakeTunnelConfiguration>>{made}));
}

// Records each delegate callback as a line of text; a replacement is always answered with
// replaceAction.
struct RecordingDelegate : ExtensionActivationDelegate {
    std::vector<std::string> calls;
    int actionForReplacing(const std::string& from, const std::string& to) override {
        calls.push_back("replace " + from + " " + to);
        return replaceAction;
    }
    void needsUserApproval() override { calls.push_back("approval"); }
    void didFinish(int64_t result) override { calls.push_back("finish " + std::to_string(result)); }
    void didFail(const PlatformError& e) override { calls.push_back("fail " + std::to_string(e.code())); }
};

// Submitting calls nothing on the delegate. fireReplace returns the delegate's answer, and a
// second finish throws logic_error because the request has already ended. The journal records only
// the submit, with its identifier.
TEST_F(FakePlatformTest, TheActivatorCallsBackOnlyWhenTheTestSaysAndOncePerEnding) {
    auto& activator = platform.fakeActivator();
    auto delegate = std::make_shared<RecordingDelegate>();
    activator.submitActivation(std::string(packetTunnelIdentifier), delegate);
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_EQ(activator.fireReplace("1.0", "1.1"), ExtensionActivationDelegate::replaceAction);
    activator.fireFinish(0);
    EXPECT_THROW(activator.fireFinish(0), std::logic_error);  // that request has ended
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"replace 1.0 1.1", "finish 0"}));
    EXPECT_EQ(platform.journal(), (std::vector<std::string>{"submit com.quenbrook.tirko.PacketTunnel"}));
}

}  // namespace
}  // namespace tirko
