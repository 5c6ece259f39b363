#pragma once

// A connection manager over the real tunnel controller, on the fake clock, whose messages the
// extension simulator answers, except those a test answers itself. The simulated program keeps its
// upstreams as the program does and forgets them when the tunnel stops.

#include "manager_fixture.hpp"

#include "manager/controller_tunnel_control.hpp"

#include "kit/qt/simulator_responder.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tirko::testing {

struct ManagerOverController {
    explicit ManagerOverController(const std::vector<VPNProfile>& profiles) {
        ensureQtApp();
        auto config = platform.fakePreferences().addStored(unifiedProtocol());
        controller.manager = config;
        controller.sysextActivated = true;
        controller.installStatusObserver();
        session = &config->session();
        auto sim = simulatorResponder(*session, extension, world.clock);
        session->setResponder([this, sim](const nlohmann::json& request) {
            if (answer) {
                if (auto own = answer(request)) return *own;
            }
            return sim(request);
        });
        world.storeProfiles(profiles);
        manager = std::make_unique<VPNManager>(world.environment(control));
        drainEvents();
    }
    virtual ~ManagerOverController() {
        manager.reset();
        session->setResponder({});
        session->onProgramEnd = {};
        world.clock.advance(std::chrono::seconds(60));
    }

    std::string status(const UUID& id) const {
        auto it = manager->statuses().find(id);
        return it == manager->statuses().end() ? "none" : it->second.displayText();
    }
    ExtensionSimulator::TimePoint now() { return ExtensionSimulator::TimePoint{} + world.clock.elapsed(); }

    ManagerWorld world;
    FakeTunnelPlatform platform{world.clock};
    NotificationBus bus;
    UnifiedNEController controller{{platform, world.clock, world.settings(), bus}};
    ControllerTunnelControl control{controller};
    ExtensionSimulator extension;
    FakeTunnelSession* session = nullptr;
    // A test's own reply to a message; none: the simulator's.
    std::function<std::optional<MessageResponse>(const nlohmann::json&)> answer;
    std::unique_ptr<VPNManager> manager;
};

}  // namespace tirko::testing
