// Connecting and disconnecting profiles through the shared tunnel, and restarting it under another
// kill-switch regime, against the extension simulator on the fake clock. The simulator's table of
// upstreams is what the program would still carry, so a stray upstream shows there; like the
// program's, it empties when the tunnel stops, so an upstream missing after a restart shows too.

#include "controller_fixture.hpp"

#include "kit/qt/simulator_responder.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;
using S = VPNStatus;

const UUID profileC = *UUID::parse("c1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f");
const std::string logName = "com.quenbrook.tirko.UnifiedNEController";

class ActivationFlowTest : public ControllerFixture {
protected:
    ActivationFlowTest() : session(configure(false, S::disconnected)) {
        controller.sysextActivated = true;
        controller.installStatusObserver();
        serve();
    }
    // The base's tear-down still runs the clock: nothing may reach the simulator after this.
    ~ActivationFlowTest() override {
        session.setResponder({});
        session.onProgramEnd = {};
    }

    // Every message goes to the simulator, except the actions a test answers itself.
    void serve(std::map<std::string, MessageResponse> overrides = {}) {
        auto sim = simulatorResponder(session, extension, clock);
        session.setResponder([this, sim, overrides](const nlohmann::json& request) {
            const auto action = request.value("action", std::string());
            if (action == "u.status") statusAskedAt.push_back(clock.elapsed());
            auto it = overrides.find(action);
            if (it == overrides.end()) return sim(request);
            // What the program made of it still counts.
            extension.handle(request, ExtensionSimulator::TimePoint{} + clock.elapsed());
            return it->second;
        });
    }

    bool carries(const UUID& id) {
        return extension.stateOf(id.text(), ExtensionSimulator::TimePoint{} + clock.elapsed()).has_value();
    }

    ConnectionStatus statusOf(const UUID& id) {
        auto it = controller.lastStatus.find(id);
        return it == controller.lastStatus.end() ? ConnectionStatus::disconnected() : it->second;
    }

    std::vector<ConnectionStatus>& record(const UUID& id) {
        auto& seen = seenBy[id];
        subs.push_back(controller.statusSubject(id).subscribe([&seen](const auto& s) { seen.push_back(s); }));
        return seen;
    }

    // Runs fn once the fake clock has moved by d.
    void later(Clock::Duration d, std::function<void()> fn) {
        spawn([this, d, fn]() -> QCoro::Task<> {
            co_await clock.sleep(d);
            fn();
        });
    }

    long adds() { return std::ranges::count(platform.journal(), "message u.addUpstream"); }

    // The "u.addUpstream" records sent for a profile, in order.
    std::vector<nlohmann::json> addsOf(const UUID& id) {
        std::vector<nlohmann::json> found;
        for (const auto& m : session.messages()) {
            if (m.value("action", "") == "u.addUpstream" && m["config"]["profileID"] == id.text()) {
                found.push_back(m["config"]);
            }
        }
        return found;
    }

    // Every message goes to the simulator, but the add of `id` gets `reply` (its first add only,
    // when `onlyFirst`); the simulator still takes note of it.
    void answerAddOf(const UUID& id, MessageResponse reply, bool onlyFirst = false) {
        auto sim = simulatorResponder(session, extension, clock);
        auto answered = std::make_shared<bool>(false);
        session.setResponder([this, sim, id, reply, onlyFirst, answered](const nlohmann::json& request) {
            const bool ours = request.value("action", "") == "u.addUpstream" && request["config"]["profileID"] == id.text();
            if (!ours || (onlyFirst && *answered)) return sim(request);
            *answered = true;
            extension.handle(request, ExtensionSimulator::TimePoint{} + clock.elapsed());
            return reply;
        });
    }

    FakeTunnelSession& session;
    ExtensionSimulator extension;
    std::vector<Clock::Duration> statusAskedAt;
    std::map<UUID, std::vector<ConnectionStatus>> seenBy;
    std::vector<Subscription> subs;
};

TEST_F(ActivationFlowTest, TheAddReplyDecidesTheOutcome) {
    struct Case {
        const char* name;
        MessageResponse reply;
        std::optional<std::string> error;  // none: success
        Clock::Duration answeredAfter = 0s;
    };
    const std::vector<Case> cases = {
        {"refused with a leading blank", MessageResponse::later(0s, textBytes("err: bad password")), " bad password"},
        {"refused with no text", MessageResponse::later(0s, textBytes("err:")), ""},
        {"prefix in capitals", MessageResponse::later(0s, textBytes("ERR:x")), std::nullopt},
        {"ok", MessageResponse::later(0s, textBytes("ok")), std::nullopt},
        {"no data", MessageResponse::later(0s), std::nullopt},
        {"not text", MessageResponse::later(0s, Bytes{0xc3, 0x28}), std::nullopt},
        {"no answer", MessageResponse::never(), "The VPN extension did not respond.", 10s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({{"u.addUpstream", c.reply}});
        statusAskedAt.clear();
        const auto began = clock.elapsed();
        auto outcome = track(controller.activate(sslProfile(profileA, true)), &clock);
        clock.settle();
        EXPECT_EQ(statusOf(profileA), ConnectionStatus::connecting());
        clock.advance(12s);
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(controller.activationsInFlight, 0);
        EXPECT_FALSE(controller.reconciling);
        if (c.error) {
            ASSERT_TRUE(outcome->failed());
            EXPECT_EQ(outcome->errorText(), *c.error);
            EXPECT_EQ(statusOf(profileA), ConnectionStatus::failed(*c.error));
            EXPECT_FALSE(controller.activeProfiles.contains(profileA));
            EXPECT_EQ(session.status(), S::disconnected) << "the only profile: the tunnel is stopped";
            EXPECT_FALSE(controller.pollTask);
        } else {
            EXPECT_FALSE(outcome->failed()) << outcome->errorText();
            EXPECT_TRUE(controller.activeProfiles.contains(profileA));
            // Up after 0.6 s; the first poll one second after the answer.
            ASSERT_FALSE(statusAskedAt.empty());
            EXPECT_EQ(statusAskedAt.front(), outcome->at + 1s);
            EXPECT_EQ(outcome->at - began, 600ms + c.answeredAfter);
            controller.deactivate(profileA);
            clock.advance(1s);
        }
        EXPECT_EQ(session.status(), S::disconnected);
    }
}

TEST_F(ActivationFlowTest, AFailedExtensionActivationPublishesNothing) {
    controller.sysextActivated = false;
    auto outcome = track(controller.activate(sslProfile(profileA, true)), &clock);
    clock.settle();
    platform.fakeActivator().fireFail(PlatformError(std::string(extensionErrorDomain), 2, "missing entitlement"));
    clock.settle();
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->errorText(), "System extension install failed: missing entitlement (2)");
    EXPECT_FALSE(controller.lastStatus.contains(profileA));
    EXPECT_EQ(controller.activationsInFlight, 0);
}

TEST_F(ActivationFlowTest, TwoActivationsAtOnceShareOneStart) {
    auto a = track(controller.activate(sslProfile(profileA, true)), &clock);
    auto b = track(controller.activate(sslProfile(profileB, false)), &clock);
    clock.settle();
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::connecting());
    EXPECT_EQ(statusOf(profileB), ConnectionStatus::connecting());
    clock.advance(3s);
    ASSERT_TRUE(a->done && b->done);
    EXPECT_FALSE(a->failed() || b->failed()) << a->errorText() << b->errorText();
    EXPECT_EQ(session.startCalls(), 1);
    // The second takes the flag on its first 100 ms test after the first let go of it.
    EXPECT_LE(b->at - a->at, 100ms);
    EXPECT_TRUE(carries(profileA) && carries(profileB));
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::connected());
    EXPECT_EQ(statusOf(profileB), ConnectionStatus::connected());
}

TEST_F(ActivationFlowTest, TheTunnelStopsWithTheLastProfileAndItsStopReportsNothing) {
    auto& seenA = record(profileA);
    auto a = track(controller.activate(sslProfile(profileA, true)), &clock);
    auto b = track(controller.activate(sslProfile(profileB, true)), &clock);
    clock.advance(3s);
    ASSERT_TRUE(a->done && b->done);

    controller.deactivate(profileA);
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::disconnecting());
    clock.advance(3s);
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::disconnected());
    EXPECT_FALSE(carries(profileA));
    EXPECT_EQ(session.status(), S::connected);
    EXPECT_TRUE(controller.pollTask);

    controller.deactivate(profileB);
    clock.advance(3s);
    EXPECT_EQ(session.stopCalls(), 1);
    EXPECT_EQ(session.status(), S::disconnected);
    EXPECT_FALSE(controller.pollTask);
    EXPECT_EQ(statusOf(profileB), ConnectionStatus::disconnected());
    EXPECT_EQ(seenA, (std::vector<ConnectionStatus>{ConnectionStatus::disconnected(), ConnectionStatus::connecting(),
                                                    ConnectionStatus::connected(), ConnectionStatus::disconnecting(),
                                                    ConnectionStatus::disconnected()}));
}

// The user disconnects while the card says "Connecting…": the activation must not go on to add the
// upstream, report success and keep the tunnel up for a profile nobody tracks any more.
TEST_F(ActivationFlowTest, ADisconnectWhileConnectingLeavesNoUpstreamAndNoTunnel) {
    struct Case {
        const char* name;
        std::function<void()> arrange;  // makes the chosen wait long
        Clock::Duration disconnectAt;
        int starts;  // of the tunnel, for this attempt
    };
    const std::vector<Case> cases = {
        {"waiting for another bring-up",
         [this] {
             controller.reconciling = true;
             later(2s, [this] { controller.reconciling = false; });
         },
         1s, 0},
        {"while the tunnel comes up", [this] { session.scriptStart({{0s, S::connecting}, {3s, S::connected}}); }, 1s,
         1},
        {"while the add is out", [this] { serve({{"u.addUpstream", MessageResponse::later(3s)}}); }, 2s, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve();
        session.scriptStart({{0s, S::connecting}, {500ms, S::connected}});
        c.arrange();
        const auto stopsBefore = session.stopCalls();
        const auto startsBefore = session.startCalls();
        auto outcome = track(controller.activate(sslProfile(profileA, false)), &clock);
        clock.advance(c.disconnectAt);
        controller.deactivate(profileA);
        clock.advance(20s);
        ASSERT_TRUE(outcome->done);
        EXPECT_FALSE(outcome->failed()) << outcome->errorText();
        EXPECT_FALSE(carries(profileA));
        EXPECT_EQ(session.startCalls() - startsBefore, c.starts);
        EXPECT_EQ(session.stopCalls() - stopsBefore, 1);
        EXPECT_EQ(session.status(), S::disconnected);
        EXPECT_FALSE(controller.pollTask);
        EXPECT_EQ(controller.activationsInFlight, 0);
        EXPECT_TRUE(controller.pendingActivations.empty());
        EXPECT_EQ(statusOf(profileA), ConnectionStatus::disconnected());
    }
}

TEST_F(ActivationFlowTest, AReconnectWhileTheFirstAttemptWaitsIsLeftToTheNewAttempt) {
    session.scriptStart({{0s, S::connecting}, {3s, S::connected}});
    auto first = track(controller.activate(sslProfile(profileA, false)), &clock);
    clock.advance(1s);
    controller.deactivate(profileA);
    clock.advance(500ms);
    auto second = track(controller.activate(sslProfile(profileA, false)), &clock);
    clock.advance(10s);
    ASSERT_TRUE(first->done && second->done);
    EXPECT_FALSE(first->failed() || second->failed());
    EXPECT_TRUE(carries(profileA));
    EXPECT_EQ(adds(), 1);
    EXPECT_EQ(session.status(), S::connected);
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::connected());
    EXPECT_EQ(controller.activationsInFlight, 0);
}

// The first attempt's add is answered only after the user has disconnected and connected again:
// that late answer belongs to nobody, and the new attempt's upstream stays.
TEST_F(ActivationFlowTest, ASupersededAttemptsLateReplyLeavesTheNewUpstreamAlone) {
    answerAddOf(profileA, MessageResponse::later(5s, textBytes("ok")), true);
    auto first = track(controller.activate(sslProfile(profileA, false)), &clock);
    clock.advance(1s);
    controller.deactivate(profileA);
    clock.advance(500ms);
    auto second = track(controller.activate(sslProfile(profileA, false)), &clock);
    clock.advance(1s);
    ASSERT_TRUE(second->done);
    ASSERT_FALSE(first->done) << "the first answer is still out";
    clock.advance(10s);
    ASSERT_TRUE(first->done);
    EXPECT_FALSE(first->failed() || second->failed()) << first->errorText() << second->errorText();
    EXPECT_EQ(std::ranges::count(platform.journal(), "message u.removeUpstream"), 1) << "the user's disconnect only";
    EXPECT_TRUE(carries(profileA));
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::connected());
    EXPECT_EQ(session.status(), S::connected);
}

// The removal of a disconnected profile is answered only after the user has connected it again:
// the disconnected it brings is the old session's, and must not show over the new attempt.
TEST_F(ActivationFlowTest, ARemovalAnsweredAfterTheProfileWasTakenUpAgainPublishesNothing) {
    auto first = track(controller.activate(sslProfile(profileA, false)), &clock);
    clock.advance(3s);
    ASSERT_TRUE(first->done && !first->failed()) << first->errorText();
    serve({{"u.removeUpstream", MessageResponse::later(2s)}});
    auto& seen = record(profileA);

    controller.deactivate(profileA);
    clock.advance(500ms);
    auto second = track(controller.activate(sslProfile(profileA, false)), &clock);
    clock.advance(10s);
    ASSERT_TRUE(second->done);
    EXPECT_FALSE(second->failed()) << second->errorText();
    EXPECT_EQ(seen, (std::vector<ConnectionStatus>{ConnectionStatus::connected(), ConnectionStatus::disconnecting(),
                                                   ConnectionStatus::connecting(), ConnectionStatus::connected()}));
    EXPECT_TRUE(carries(profileA));
    EXPECT_EQ(session.status(), S::connected);

    // Without a new attempt the answer ends the profile as ever.
    controller.deactivate(profileA);
    clock.advance(3s);
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::disconnected());
    EXPECT_EQ(session.status(), S::disconnected);
}

TEST_F(ActivationFlowTest, ABringUpHeldTooLongIsWaitedForThirtySecondsAtMost) {
    controller.reconciling = true;  // a holder that never lets go
    auto outcome = track(controller.activate(sslProfile(profileA, false)), &clock);
    clock.advance(29900ms);
    EXPECT_EQ(session.startCalls(), 0);
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::connecting());
    clock.advance(200ms);
    EXPECT_EQ(session.startCalls(), 1);
    clock.advance(3s);
    ASSERT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->failed()) << outcome->errorText();
    EXPECT_FALSE(controller.reconciling);
}

// The tunnel stops on its own while an activation waits for its add: the profile is failed by the
// stop, and the caller learns it too (its "connect failed" line), unlike after a disconnect.
TEST_F(ActivationFlowTest, AnActivationWhoseTunnelDiesFailsWithTheTunnelsText) {
    auto first = track(controller.activate(sslProfile(profileA, false)), &clock);
    clock.advance(3s);
    ASSERT_TRUE(first->done && !first->failed());
    answerAddOf(profileB, MessageResponse::later(3s, textBytes("ok")));
    auto second = track(controller.activate(sslProfile(profileB, false)), &clock);
    clock.advance(1s);
    ASSERT_FALSE(second->done);
    session.setStatus(S::disconnected);  // the program died
    clock.advance(5s);
    ASSERT_TRUE(second->done);
    EXPECT_EQ(second->errorText(), "The VPN tunnel stopped unexpectedly.");
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::failed("The VPN tunnel stopped unexpectedly."));
    EXPECT_EQ(statusOf(profileB), ConnectionStatus::failed("The VPN tunnel stopped unexpectedly."));
    EXPECT_EQ(controller.activationsInFlight, 0);
    EXPECT_TRUE(controller.pendingActivations.empty());
    EXPECT_TRUE(controller.lostActivations.empty());
}

class KillSwitchRestartTest : public ActivationFlowTest {
protected:
    // Profiles already up under a tunnel started without the kill switch; the setting then goes on.
    void upWithoutKillSwitch(std::vector<UUID> ids) {
        std::vector<std::shared_ptr<Outcome<void>>> outcomes;
        for (const auto& id : ids) outcomes.push_back(track(controller.activate(sslProfile(id, false)), &clock));
        clock.advance(3s);
        for (const auto& o : outcomes) ASSERT_FALSE(o->failed()) << o->errorText();
        ASSERT_FALSE(session.protocolAtStart()->includeAllNetworks);
        settings.set("tirko.killSwitch", true);
        platform.journal().clear();
    }
    // Profiles A and B out and the tunnel down, before the next case.
    void takeBothDown() {
        controller.deactivate(profileA);
        controller.deactivate(profileB);
        clock.advance(3s);
        ASSERT_EQ(session.status(), S::disconnected);
    }
};

TEST_F(KillSwitchRestartTest, EveryUpstreamIsAddedAgainInTurnAndOneRefusalFailsOnlyItsProfile) {
    log::Capture capture;
    upWithoutKillSwitch({profileA, profileB, profileC});
    auto& seenB = record(profileB);
    session.setResponder([this, sim = simulatorResponder(session, extension, clock)](const nlohmann::json& request) {
        if (request.value("action", "") == "u.addUpstream" && request["config"]["profileID"] == profileB.text()) {
            return MessageResponse::later(0s, textBytes("err:x"));
        }
        return sim(request);
    });

    auto restart = track(controller.applyKillSwitchRegime(), &clock);
    clock.advance(5s);
    ASSERT_TRUE(restart->done);
    EXPECT_FALSE(restart->failed()) << restart->errorText();
    EXPECT_TRUE(session.protocolAtStart()->includeAllNetworks);
    std::vector<std::string> steps;
    std::ranges::copy_if(platform.journal(), std::back_inserter(steps),
                         [](const auto& e) { return e != "message u.status"; });
    EXPECT_EQ(steps, (std::vector<std::string>{"stop", "save", "load", "start", "message u.addUpstream",
                                               "message u.addUpstream", "message u.addUpstream"}));
    EXPECT_EQ(capture.texts(logName),
              std::vector<std::string>{"applying kill-switch regime → restarting shared tunnel with 3 upstream(s)"});
    EXPECT_EQ(statusOf(profileB), ConnectionStatus::failed("x"));
    EXPECT_EQ(seenB, (std::vector<ConnectionStatus>{ConnectionStatus::connected(), ConnectionStatus::reconnecting(),
                                                    ConnectionStatus::failed("x")}));
    EXPECT_EQ(std::vector<UUID>({profileA, profileC}),
              [&] {
                  std::vector<UUID> ids;
                  for (const auto& e : controller.activeProfiles) ids.push_back(e.first);
                  return ids;
              }());
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::connected());
    EXPECT_FALSE(controller.restartingForRegime);
    EXPECT_TRUE(controller.pollTask);
}

// The user applies the kill switch and connects another profile at once: however the two meet,
// the new profile ends up in the restarted tunnel and its connect succeeds.
TEST_F(KillSwitchRestartTest, AConnectAroundTheRestartEndsInTheNewTunnel) {
    struct Case {
        const char* name;
        Clock::Duration restartAfter;  // after the connect; negative: the connect comes after the restart
    };
    const std::vector<Case> cases = {
        {"the add is out when the restart begins", 50ms},
        {"connected while the old tunnel stops", -50ms},
        {"connected while the new tunnel comes up", -300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.set("tirko.killSwitch", false);
        upWithoutKillSwitch({profileA});
        // The program takes a moment to accept the new upstream.
        answerAddOf(profileB, MessageResponse::later(300ms, textBytes("ok")));
        std::shared_ptr<Outcome<void>> connect, restart;
        if (c.restartAfter > 0s) {
            connect = track(controller.activate(sslProfile(profileB, true)), &clock);
            clock.advance(c.restartAfter);
            restart = track(controller.applyKillSwitchRegime(), &clock);
        } else {
            restart = track(controller.applyKillSwitchRegime(), &clock);
            clock.advance(-c.restartAfter);
            connect = track(controller.activate(sslProfile(profileB, true)), &clock);
        }
        clock.advance(12s);
        ASSERT_TRUE(connect->done && restart->done);
        EXPECT_FALSE(connect->failed()) << connect->errorText();
        EXPECT_FALSE(restart->failed()) << restart->errorText();
        EXPECT_TRUE(session.protocolAtStart()->includeAllNetworks);
        EXPECT_TRUE(carries(profileA) && carries(profileB)) << "both in the new program";
        EXPECT_EQ(statusOf(profileA), ConnectionStatus::connected());
        EXPECT_EQ(statusOf(profileB), ConnectionStatus::connected());
        EXPECT_EQ(std::ranges::count(platform.journal(), "refused u.addUpstream"), 0);

        takeBothDown();
    }
}

// Whatever was asked of the old program just before the restart gets its answer from it: the
// restart stops the tunnel only once nothing is out, so no caller waits out the time-out for a
// reply that went with the program.
TEST_F(KillSwitchRestartTest, MessagesOutWhenTheRestartBeginsAreAnsweredBeforeTheStop) {
    struct Case {
        const char* action;
        // Sends the message; the probe tells whether its sender got what it asked for.
        std::function<std::function<bool()>()> send;
    };
    const std::vector<Case> cases = {
        {"u.status",
         [this] {
             auto pass = track(controller.pollOnce(), &clock);
             return [pass] { return pass->done; };
         }},
        {"u.removeUpstream",
         [this] {
             controller.deactivate(profileB);
             return [this] { return statusOf(profileB) == ConnectionStatus::disconnected(); };
         }},
        {"u.setRouting",
         [this] {
             auto done = track(controller.setRouting(profileA, PartialTunnelMode::partialAuto, ""), &clock);
             return [done] { return done->done && !done->failed(); };
         }},
        {"u.setDomainRoutes",
         [this] {
             auto done = track(controller.setDomainRoutes(profileA, {"10.9.8.7/32"}), &clock);
             return [done] { return done->done && !done->failed(); };
         }},
        {"u.stats",
         [this] {
             auto stats = track(controller.fetchStats(profileA), &clock);
             return [stats] { return stats->done && stats->value && stats->value->has_value(); };
         }},
        {"u.appliedRoutes",
         [this] {
             auto report = track(controller.fetchAppliedRoutes(profileA), &clock);
             return [report] { return report->done && report->value && report->value->has_value(); };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        settings.set("tirko.killSwitch", false);
        upWithoutKillSwitch({profileA, profileB});
        // The program takes a moment over this one.
        session.setResponder([this, action = std::string(c.action),
                              sim = simulatorResponder(session, extension, clock)](const nlohmann::json& request) {
            auto reply = sim(request);
            if (request.value("action", "") == action) reply.delay = 300ms;
            return reply;
        });
        auto answered = c.send();
        clock.advance(50ms);
        auto restart = track(controller.applyKillSwitchRegime(), &clock);
        clock.advance(1s);
        EXPECT_TRUE(answered()) << "answered by the old program";
        const auto& journal = platform.journal();
        const auto sent = std::ranges::find(journal, "message " + std::string(c.action));
        EXPECT_LT(sent, std::ranges::find(journal, "stop"));
        clock.advance(5s);
        ASSERT_TRUE(restart->done);
        EXPECT_FALSE(restart->failed()) << restart->errorText();
        EXPECT_TRUE(session.protocolAtStart()->includeAllNetworks);
        EXPECT_TRUE(carries(profileA));
        EXPECT_EQ(statusOf(profileA), ConnectionStatus::connected());

        takeBothDown();
    }
}

// The new program starts without the old one's host routes, and the connection manager pushes a
// hostname's routes only when they change: without the restart handing them over, names the user
// asked to tunnel would stop going through the VPN.
TEST_F(KillSwitchRestartTest, HostRoutesInForceBeforeTheRestartAreInForceAfterIt) {
    upWithoutKillSwitch({profileA, profileB});
    const std::vector<std::string> routes{"10.9.8.7/32", "10.9.8.8/32"};
    auto pushed = track(controller.setDomainRoutes(profileA, routes), &clock);
    auto withdrawn = track(controller.setDomainRoutes(profileB, {}), &clock);
    clock.settle();
    ASSERT_TRUE(pushed->done && !pushed->failed() && withdrawn->done && !withdrawn->failed());
    platform.journal().clear();

    auto restart = track(controller.applyKillSwitchRegime(), &clock);
    clock.advance(5s);
    ASSERT_TRUE(restart->done);
    EXPECT_FALSE(restart->failed()) << restart->errorText();
    auto reportA = track(controller.fetchAppliedRoutes(profileA), &clock);
    auto reportB = track(controller.fetchAppliedRoutes(profileB), &clock);
    clock.settle();
    ASSERT_TRUE(reportA->value && reportA->value->has_value() && reportB->value && reportB->value->has_value());
    EXPECT_EQ((*reportA->value)->resolvedHostRoutes, routes);
    EXPECT_TRUE((*reportB->value)->resolvedHostRoutes.empty());
    EXPECT_EQ(std::ranges::count(platform.journal(), "message u.setDomainRoutes"), 1) << "for the profile that had some";
}

TEST_F(KillSwitchRestartTest, AProfileDisconnectedDuringTheRestartIsNotAddedAgain) {
    upWithoutKillSwitch({profileA, profileB});
    auto restart = track(controller.applyKillSwitchRegime(), &clock);
    clock.advance(50ms);
    controller.deactivate(profileB);
    clock.advance(5s);
    ASSERT_TRUE(restart->done);
    EXPECT_FALSE(restart->failed()) << restart->errorText();
    EXPECT_EQ(adds(), 1);
    EXPECT_TRUE(carries(profileA));
    EXPECT_FALSE(carries(profileB));
    EXPECT_EQ(statusOf(profileB), ConnectionStatus::disconnected());
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::connected());
}

TEST_F(KillSwitchRestartTest, ARestartThatCannotRaiseTheTunnelFailsItsProfiles) {
    upWithoutKillSwitch({profileA, profileB});
    session.scriptStart({});
    auto restart = track(controller.applyKillSwitchRegime(), &clock);
    clock.advance(20s);
    ASSERT_TRUE(restart->done);
    EXPECT_EQ(restart->errorText(), "The VPN tunnel failed to start.");
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::failed("The VPN tunnel failed to start."));
    EXPECT_EQ(statusOf(profileB), ConnectionStatus::failed("The VPN tunnel failed to start."));
    EXPECT_TRUE(controller.activeProfiles.empty());
    EXPECT_FALSE(controller.pollTask);
    EXPECT_FALSE(controller.restartingForRegime);
    EXPECT_FALSE(controller.reconciling);
}

TEST_F(KillSwitchRestartTest, AKillSwitchLeftWithoutAFullProfileIsLiftedByARestart) {
    log::Capture capture;
    settings.set("tirko.killSwitch", true);
    auto full = track(controller.activate(sslProfile(profileA, false)), &clock);
    auto partial = track(controller.activate(sslProfile(profileB, true)), &clock);
    clock.advance(3s);
    ASSERT_TRUE(session.protocolAtStart()->includeAllNetworks);
    platform.journal().clear();

    controller.deactivate(profileA);
    clock.advance(5s);
    EXPECT_EQ(capture.texts(logName),
              (std::vector<std::string>{"kill switch applied with no full tunnel left; restarting to clear it (all "
                                        "traffic would otherwise be blocked)",
                                        "applying kill-switch regime → restarting shared tunnel with 1 upstream(s)"}));
    EXPECT_FALSE(session.protocolAtStart()->includeAllNetworks);
    EXPECT_TRUE(carries(profileB));
    EXPECT_EQ(statusOf(profileB), ConnectionStatus::connected());

    // The last profile of all: the tunnel simply stops.
    capture.clear();
    const auto starts = session.startCalls();
    controller.deactivate(profileB);
    clock.advance(5s);
    EXPECT_TRUE(capture.texts(logName).empty());
    EXPECT_EQ(session.startCalls(), starts);
    EXPECT_EQ(session.status(), S::disconnected);
}

// A bring-up the user abandons or the tunnel cannot raise leaves the profile to its own activation,
// which reports the failure itself.
TEST_F(KillSwitchRestartTest, AFailedRestartLeavesAProfileConnectedAgainToReportItself) {
    upWithoutKillSwitch({profileA, profileB});
    session.scriptStart({});
    auto restart = track(controller.applyKillSwitchRegime(), &clock);
    clock.advance(50ms);
    controller.deactivate(profileB);
    clock.advance(450ms);
    auto again = track(controller.activate(sslProfile(profileB, false)), &clock);
    clock.advance(30s);
    ASSERT_TRUE(restart->done && again->done);
    EXPECT_EQ(restart->errorText(), "The VPN tunnel failed to start.");
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::failed("The VPN tunnel failed to start."));
    EXPECT_EQ(again->errorText(), "The VPN tunnel failed to start.") << "its own caller hears of it";
    EXPECT_EQ(statusOf(profileB), ConnectionStatus::failed("The VPN tunnel failed to start."));
    EXPECT_TRUE(controller.activeProfiles.empty());
}

// The user disconnects and connects an edited profile while the restart waits for a fresh
// one-time code: the restart must not add its copy from before the edit over the new upstream.
TEST_F(KillSwitchRestartTest, ARestartNeverAddsAnOldCopyOverANewerActivation) {
    auto withCode = [](std::string user) {
        auto profile = sslProfile(profileA, false);
        profile.config.sslVPN()->username = std::move(user);
        profile.config.sslVPN()->totpSecret = "GEZDGNBVGY3TQOJQ";
        return profile;
    };
    auto up = track(controller.activate(withCode("ann")), &clock);
    clock.advance(3s);
    ASSERT_TRUE(up->done && !up->failed());
    settings.set("tirko.killSwitch", true);

    log::Capture capture;
    auto restart = track(controller.applyKillSwitchRegime(), &clock);
    clock.advance(5s);
    ASSERT_TRUE(capture.contains("for the one-time code to rotate")) << "the restart waits for a new code";
    controller.deactivate(profileA);
    clock.advance(1s);
    auto edited = track(controller.activate(withCode("bob")), &clock);
    clock.advance(40s);
    ASSERT_TRUE(restart->done && edited->done);
    EXPECT_FALSE(restart->failed() || edited->failed()) << restart->errorText() << edited->errorText();
    const auto added = addsOf(profileA);
    ASSERT_EQ(added.size(), 2u) << "the first connect and the edited one, nothing from the restart";
    EXPECT_EQ(added.back()["username"], "bob");
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::connected());
    EXPECT_TRUE(session.protocolAtStart()->includeAllNetworks);
}

// However a full-VPN profile leaves while a partial one stays, a kill switch raised for it is
// lifted: the partial profile must not be left inside a tunnel that blocks everything else.
class StrandedKillSwitchTest : public KillSwitchRestartTest {
protected:
    void expectLiftedFor(const UUID& partial) {
        EXPECT_TRUE(capture.contains("kill switch applied with no full tunnel left"));
        ASSERT_TRUE(session.protocolAtStart());
        EXPECT_FALSE(session.protocolAtStart()->includeAllNetworks);
        EXPECT_EQ(session.status(), S::connected);
        EXPECT_FALSE(controller.isKillSwitchPending());
        EXPECT_FALSE(controller.restartingForRegime);
        EXPECT_EQ(controller.activeProfiles.size(), 1u);
        EXPECT_TRUE(controller.activeProfiles.contains(partial));
        EXPECT_TRUE(carries(partial));
        EXPECT_EQ(statusOf(partial), ConnectionStatus::connected());
        EXPECT_EQ(controller.activationsInFlight, 0);
    }

    log::Capture capture;
};

TEST_F(StrandedKillSwitchTest, AfterAFullVPNActivationIsRefused) {
    settings.set("tirko.killSwitch", true);
    answerAddOf(profileA, MessageResponse::later(0s, textBytes("err:refused")));
    auto full = track(controller.activate(sslProfile(profileA, false)), &clock);
    auto partial = track(controller.activate(sslProfile(profileB, true)), &clock);
    clock.advance(10s);
    ASSERT_TRUE(full->done && partial->done);
    EXPECT_EQ(full->errorText(), "refused");
    EXPECT_FALSE(partial->failed()) << partial->errorText();
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::failed("refused"));
    expectLiftedFor(profileB);
}

TEST_F(StrandedKillSwitchTest, AfterAFullVPNActivationIsAbandoned) {
    settings.set("tirko.killSwitch", true);
    answerAddOf(profileA, MessageResponse::later(3s, textBytes("ok")));
    auto full = track(controller.activate(sslProfile(profileA, false)), &clock);
    clock.advance(1s);
    ASSERT_TRUE(session.protocolAtStart()->includeAllNetworks);
    controller.deactivate(profileA);  // while its add is out, and before the partial one is active
    clock.advance(500ms);
    auto partial = track(controller.activate(sslProfile(profileB, true)), &clock);
    clock.advance(10s);
    ASSERT_TRUE(full->done && partial->done);
    EXPECT_FALSE(full->failed() || partial->failed()) << full->errorText() << partial->errorText();
    EXPECT_FALSE(carries(profileA));
    expectLiftedFor(profileB);
}

TEST_F(StrandedKillSwitchTest, AfterARestartCannotAddTheFullVPNBack) {
    auto full = track(controller.activate(sslProfile(profileA, false)), &clock);
    auto partial = track(controller.activate(sslProfile(profileB, true)), &clock);
    clock.advance(3s);
    ASSERT_TRUE(full->done && partial->done);
    settings.set("tirko.killSwitch", true);
    answerAddOf(profileA, MessageResponse::later(0s, textBytes("err:refused")));
    auto restart = track(controller.applyKillSwitchRegime(), &clock);
    clock.advance(10s);
    ASSERT_TRUE(restart->done);
    EXPECT_FALSE(restart->failed()) << restart->errorText();
    EXPECT_EQ(statusOf(profileA), ConnectionStatus::failed("refused"));
    expectLiftedFor(profileB);
}

// "Apply now" restarts the tunnel for the profiles that are up. One whose sign-in failed stays
// failed with its error: signing it in again is a refused sign-in the user never asked for, and
// gateways that lock accounts out count those. Nor does it hold the kill switch up.
TEST_F(KillSwitchRestartTest, AFailedProfileIsNotSignedInAgainAndStaysFailed) {
    struct Case {
        const char* name;
        bool otherIsPartial;
        bool restarts;  // only the failed profile wanted the kill switch: nothing to restart for
    };
    const std::vector<Case> cases = {
        {"beside a full VPN", false, true},
        {"beside a partial VPN", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.set("tirko.killSwitch", false);
        auto failing = sslProfile(profileB, false);
        failing.config.sslVPN()->host = "fail.test";
        const auto addsBefore = addsOf(profileB).size();
        auto up = track(controller.activate(sslProfile(profileA, c.otherIsPartial)), &clock);
        auto signIn = track(controller.activate(failing), &clock);
        clock.advance(3s);
        ASSERT_TRUE(up->done && signIn->done);
        ASSERT_EQ(statusOf(profileB), ConnectionStatus::failed("Authentication failed"));
        settings.set("tirko.killSwitch", true);
        platform.journal().clear();
        std::vector<ConnectionStatus> seenB;
        auto watch = controller.statusSubject(profileB).subscribe([&seenB](const auto& s) { seenB.push_back(s); });
        const auto startsBefore = session.startCalls();

        auto restart = track(controller.applyKillSwitchRegime(), &clock);
        clock.advance(10s);
        ASSERT_TRUE(restart->done);
        EXPECT_FALSE(restart->failed()) << restart->errorText();
        EXPECT_EQ(addsOf(profileB).size(), addsBefore + 1) << "the user's own sign-in only";
        EXPECT_FALSE(carries(profileB));
        EXPECT_EQ(seenB, std::vector<ConnectionStatus>{ConnectionStatus::failed("Authentication failed")});
        EXPECT_FALSE(controller.activeProfiles.contains(profileB));
        EXPECT_EQ(session.startCalls() > startsBefore, c.restarts);
        EXPECT_EQ(session.protocolAtStart()->includeAllNetworks, !c.otherIsPartial);
        EXPECT_FALSE(controller.isKillSwitchPending());
        EXPECT_TRUE(carries(profileA));
        EXPECT_EQ(statusOf(profileA), ConnectionStatus::connected());

        takeBothDown();
    }
}

TEST_F(KillSwitchRestartTest, NothingHappensWhenNoRegimeChangeIsPending) {
    upWithoutKillSwitch({profileA});
    settings.set("tirko.killSwitch", false);
    auto restart = track(controller.applyKillSwitchRegime(), &clock);
    clock.advance(1s);
    ASSERT_TRUE(restart->done);
    EXPECT_FALSE(restart->failed());
    EXPECT_EQ(std::ranges::count(platform.journal(), "stop"), 0);
}


// The controller goes (as at a test's end) while one of its waits that take no stop token is
// pending, and the clock goes after it, ending that wait early: the task ends without reading the
// controller again (the address sanitizer sees a read), and no frame is left suspended.
TEST(ControllerGoneBeforeTheClock, AWaitTheClockEndsEndsItsTaskAndReadsNothing) {
    struct World {
        FakeClock clock;
        FakeTunnelPlatform platform{clock};
        MemorySettingsStore settings;
        NotificationBus bus;
        std::optional<UnifiedNEController> controller;
    };
    struct Case {
        const char* name;
        // Arranges the world and starts the task whose wait is pending once `pendingAfter` passed.
        std::function<std::shared_ptr<Outcome<void>>(World&)> start;
        Clock::Duration pendingAfter;
    };
    // A full profile up under a tunnel without the kill switch, the setting on: a restart is pending.
    auto restartPending = [](World& w, FakeTunnelSession& session) {
        session.setStatus(S::connected);
        w.settings.set("tirko.killSwitch", true);
        w.controller->activeProfiles[profileA] = sslProfile(profileA, false);
        w.controller->publishStatus(profileA, ConnectionStatus::connected());
    };
    const std::vector<Case> cases = {
        {"an activation waiting for another bring-up",
         [](World& w) {
             w.controller->reconciling = true;
             return track(w.controller->activate(sslProfile(profileA, false)), &w.clock);
         },
         1s},
        {"an activation waiting for the tunnel to come up",
         [](World& w) {
             static_cast<FakeTunnelConfiguration&>(*w.controller->manager).session().scriptStart({{0s, S::connecting}});
             return track(w.controller->activate(sslProfile(profileA, false)), &w.clock);
         },
         1s},
        {"a restart waiting for the messages out",
         [restartPending](World& w) {
             restartPending(w, static_cast<FakeTunnelConfiguration&>(*w.controller->manager).session());
             w.controller->messagesOut = 1;  // one that is never answered
             return track(w.controller->applyKillSwitchRegime(), &w.clock);
         },
         1s},
        {"a restart waiting for the old tunnel to stop",
         [restartPending](World& w) {
             auto& session = static_cast<FakeTunnelConfiguration&>(*w.controller->manager).session();
             restartPending(w, session);
             session.scriptStop({{0s, S::disconnecting}});
             return track(w.controller->applyKillSwitchRegime(), &w.clock);
         },
         1s},
        {"a restart waiting for the one-time code to change",
         [restartPending](World& w) {
             restartPending(w, static_cast<FakeTunnelConfiguration&>(*w.controller->manager).session());
             auto profile = sslProfile(profileA, false);
             profile.config.sslVPN()->totpSecret = "GEZDGNBVGY3TQOJQ";
             w.controller->activeProfiles[profileA] = profile;
             w.controller->lastAuthAt[profileA] = w.clock.wallNow();
             return track(w.controller->applyKillSwitchRegime(), &w.clock);
         },
         3s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto world = std::make_unique<World>();
        auto& controller = world->controller.emplace(UnifiedNEController::Environment{
            world->platform, world->clock, world->settings, world->bus});
        controller.sysextActivated = true;
        controller.manager = world->platform.fakePreferences().addStored(unifiedProtocol());
        auto outcome = c.start(*world);
        world->clock.advance(c.pendingAfter);
        ASSERT_FALSE(outcome->done);
        ASSERT_EQ(world->clock.sleepers(), 1u);
        world->controller.reset();
        world.reset();
        EXPECT_TRUE(outcome->done);
    }
}

}  // namespace
}  // namespace tirko::testing
