/*
 * Sets up a real tunnel stack for tests in a folder made afresh under root. The folder holds
 * config and run subfolders, the system tunnel platform runs the given program there, and the real
 * controller and its tunnel control sit on top on the system clock. The destructor destroys the
 * parts in the reverse of their making, drains what they posted, and only then removes the folder.
 */
#include "kit/manager/simulated_tunnel_world.hpp"

#include "kit/qt/qt_app.hpp"

namespace tirko::testing {

SimulatedTunnelWorld::SimulatedTunnelWorld(std::filesystem::path folder, const std::string& program)
    : root(std::move(folder)) {
    ensureQtApp();
    // Whatever an earlier run left in the folder is removed before the new folders are made.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    SystemTunnelPaths paths;
    paths.program = program;
    paths.configDir = (root / "config").string();
    paths.runtimeDir = (root / "run").string();
    platform = makeSystemTunnelPlatform(paths);
    controller =
        std::make_unique<UnifiedNEController>(UnifiedNEController::Environment{*platform, Clock::system(), settings, bus});
    control = std::make_unique<ControllerTunnelControl>(*controller);
}

SimulatedTunnelWorld::~SimulatedTunnelWorld() {
    control.reset();
    controller.reset();
    platform.reset();
    drainEvents();
    std::filesystem::remove_all(root);
}

VPNManager::Environment SimulatedTunnelWorld::environment() {
    return VPNManager::Environment{*control, settings, std::make_shared<FakeSecretStore>(), launchAtLogin,
                                   Clock::system()};
}

}  // namespace tirko::testing
