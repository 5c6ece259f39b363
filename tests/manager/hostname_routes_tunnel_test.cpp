// A profile's host routes after its session ended and came back, through the real tunnel
// controller and the extension simulator on the fake clock. The simulated program keeps host routes
// with the upstream they were pushed to, so an upstream added anew starts without them, as the
// program's does; the manager pushes them again only when it knows they are gone.

#include "controller_world.hpp"

#include "kit/qt/task_probe.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;
using Routes = std::optional<std::vector<std::string>>;

VPNProfile work() {
    auto profile = sslProfile(idA, "Work");
    profile.config.sslVPN()->tunnelDomains = "intranet.example";
    return profile;
}

struct Comeback;

struct HostRoutesAfterAComeback : ::testing::TestWithParam<Comeback>, ManagerOverController {
    HostRoutesAfterAComeback() : ManagerOverController({work()}) {
        answer = [this](const nlohmann::json& request) -> std::optional<MessageResponse> {
            const auto action = request.value("action", std::string());
            if (action == "u.addUpstream" && refuseAdds > 0) {
                --refuseAdds;
                return MessageResponse::later(0s, textBytes("err:gateway busy"));
            }
            if (action == "u.setRouting" && refuseRouting) return MessageResponse::later(0s, textBytes("no"));
            if (action == "u.setDomainRoutes" && refuseDomainRoutes > 0) {
                --refuseDomainRoutes;
                return MessageResponse::later(0s, textBytes("no"));
            }
            return std::nullopt;
        };
        world.hostAddresses = {{"intranet.example", {"10.20.30.40"}}};
    }

    // The host routes the program has for the profile's upstream; none without an upstream.
    Routes routesInProgram() {
        auto reply = extension.handle(nlohmann::json{{"action", "u.appliedRoutes"}, {"profileID", idA.text()}}, now());
        if (!reply) return std::nullopt;
        return nlohmann::json::parse(reply->begin(), reply->end()).get<AppliedRoutesReport>().resolvedHostRoutes;
    }
    std::string status() const { return ManagerOverController::status(idA); }

    int refuseAdds = 0;
    bool refuseRouting = false;
    int refuseDomainRoutes = 0;
};

struct Comeback {
    const char* name;
    // Ends the connected session in its way and starts what brings it back.
    std::function<void(HostRoutesAfterAComeback&)> run;
};

void PrintTo(const Comeback& comeback, std::ostream* out) { *out << comeback.name; }

const Comeback comebacks[] = {
    {"DisconnectThenConnect",
     [](HostRoutesAfterAComeback& t) {
         t.manager->userDisconnect(work());
         t.world.clock.advance(2s);
         ASSERT_EQ(t.status(), "Disconnected");
         t.manager->connect(work());
     }},
    {"TunnelStopsThenReconnectsByItself",
     [](HostRoutesAfterAComeback& t) { t.session->setStatus(VPNStatus::disconnected); }},
    {"ProgramDropsTheUpstreamThenItReconnectsByItself",
     [](HostRoutesAfterAComeback& t) {
         t.extension.handle(nlohmann::json{{"action", "u.removeUpstream"}, {"profileID", idA.text()}}, t.now());
     }},
    {"RefusedConnectThenRetry",
     [](HostRoutesAfterAComeback& t) {
         t.manager->userDisconnect(work());
         t.world.clock.advance(2s);
         t.refuseAdds = 1;
         t.manager->connect(work());
         t.world.clock.advance(3s);
         ASSERT_EQ(t.manager->errors().at(idA), "gateway busy");
         t.manager->connect(work());
     }},
    // As a scripted connect link does for a profile that is up: its upstream is added anew.
    {"ConnectAgainWhileConnected", [](HostRoutesAfterAComeback& t) { t.manager->connect(work()); }},
    // A full profile joins with the kill switch on, and the restart's push of the host routes to
    // the new program is refused: the manager finds the upstream without them and pushes them.
    {"KillSwitchRestartWhoseRoutePushIsRefusedOnce",
     [](HostRoutesAfterAComeback& t) {
         t.world.settings().set("tirko.killSwitch", true);
         auto full = sslProfile(idB, "Full", false);
         auto joined = track(t.controller.activate(full), &t.world.clock);
         t.world.clock.advance(5s);
         ASSERT_TRUE(joined->done && !joined->failed()) << joined->errorText();
         ASSERT_TRUE(t.controller.isKillSwitchPending());
         t.refuseDomainRoutes = 1;
         auto restart = track(t.controller.applyKillSwitchRegime(), &t.world.clock);
         t.world.clock.advance(20s);
         ASSERT_TRUE(restart->done && !restart->failed()) << restart->errorText();
         t.world.clock.advance(600s);  // past two refreshes of the host routes
     }},
    {"FailedLiveSwitchFallsBackToAReconnect",
     [](HostRoutesAfterAComeback& t) {
         t.refuseRouting = true;
         t.manager->switchToFullTunnel(work());
     }},
};

TEST_P(HostRoutesAfterAComeback, AreInForceAgain) {
    const Routes expected = std::vector<std::string>{"10.20.30.40/32"};
    manager->connect(work());
    world.clock.advance(5s);
    ASSERT_EQ(status(), "Connected");
    ASSERT_EQ(routesInProgram(), expected);

    GetParam().run(*this);
    if (HasFatalFailure()) return;
    world.clock.advance(60s);
    ASSERT_EQ(status(), "Connected");
    EXPECT_EQ(routesInProgram(), expected);
    EXPECT_EQ(manager->appliedRoutes().at(idA).resolvedHostRoutes, *expected) << "as the card shows them";
}

INSTANTIATE_TEST_SUITE_P(Comebacks, HostRoutesAfterAComeback, ::testing::ValuesIn(comebacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tirko::testing
