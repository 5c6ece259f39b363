// How a profile's card gets on when its session ends at an awkward moment, through the real tunnel
// controller and the extension simulator on the fake clock: a drop while the program is bringing
// the upstream back by itself, and a connect right after a disconnect whose removal is slow.

#include "controller_world.hpp"

#include <QObject>

#include <functional>
#include <string>
#include <vector>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;

struct TunnelDrops : ::testing::Test, ManagerOverController {
    TunnelDrops() : ManagerOverController({sslProfile(idA, "Work")}) {
        answer = [this](const nlohmann::json& request) -> std::optional<MessageResponse> {
            const auto action = request.value("action", std::string());
            if (action == "u.status" && reportReconnecting) {
                const nlohmann::json reply = {{"statuses", {{idA.text(), "reconnecting"}}}};
                return MessageResponse::later(0s, textBytes(reply.dump()));
            }
            if (action == "u.removeUpstream" && removalTakes) {
                extension.handle(request, now());  // the program takes it out at once; its answer is slow
                return MessageResponse::later(*removalTakes);
            }
            return std::nullopt;
        };
        watch = QObject::connect(manager.get(), &VPNManager::statusesChanged, [this] {
            const auto text = status(idA);
            if (shown.empty() || shown.back() != text) shown.push_back(text);
        });
    }
    // The manager outlives what the watch writes to.
    ~TunnelDrops() override { QObject::disconnect(watch); }

    void connectWork() {
        manager->connect(manager->profiles()[0]);
        world.clock.advance(5s);
        ASSERT_EQ(status(idA), "Connected");
        shown.clear();
    }

    bool reportReconnecting = false;
    std::optional<Clock::Duration> removalTakes;
    // The card's status texts, as they changed.
    std::vector<std::string> shown;
    QMetaObject::Connection watch;
    log::Capture logs;
};

TEST_F(TunnelDrops, AnUpstreamDroppedWhileTheProgramReconnectsItIsBroughtBack) {
    struct Case {
        const char* name;
        std::function<void(TunnelDrops&)> drop;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"the program gives the upstream up",
         [](TunnelDrops& t) {
             t.extension.handle(nlohmann::json{{"action", "u.removeUpstream"}, {"profileID", idA.text()}}, t.now());
         },
         {"Reconnecting…", "Disconnected", "Connecting…", "Connected"}},
        {"the tunnel stops",
         [](TunnelDrops& t) { t.session->setStatus(VPNStatus::disconnected); },
         {"Reconnecting…", "Disconnected", "Connecting…", "Connected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connectWork();
        if (HasFatalFailure()) return;
        reportReconnecting = true;
        world.clock.advance(3s);
        ASSERT_EQ(status(idA), "Reconnecting…");
        reportReconnecting = false;
        c.drop(*this);
        world.clock.advance(60s);
        EXPECT_EQ(shown, c.shown);
        EXPECT_TRUE(manager->connectionLost().empty());
        EXPECT_TRUE(logs.contains("auto-reconnect [Work]: reconnected"));
        logs.clear();
    }
}

TEST_F(TunnelDrops, AConnectRightAfterADisconnectIsNotTakenForALoss) {
    for (auto pause : {0ms, 300ms}) {
        SCOPED_TRACE(pause.count());
        removalTakes.reset();
        connectWork();
        if (HasFatalFailure()) return;
        removalTakes = 2s;
        manager->userDisconnect(manager->profiles()[0]);
        world.clock.advance(pause);
        manager->connect(manager->profiles()[0]);
        world.clock.advance(10s);
        EXPECT_EQ(shown, (std::vector<std::string>{"Disconnecting…", "Connecting…", "Connected"}));
        EXPECT_TRUE(manager->connectionLost().empty());
        EXPECT_TRUE(manager->errors().empty());
        EXPECT_FALSE(logs.contains("passive"));
        EXPECT_FALSE(logs.contains("auto-reconnect ["));
        logs.clear();
    }
}

}  // namespace
}  // namespace tirko::testing
