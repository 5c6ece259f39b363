#pragma once

// The real tunnel controller over the product's packet-tunnel platform, which starts `program` (the
// simulated packet-tunnel program) with its configuration and runtime folders under `root`, on the
// real clock; and what a real manager over it needs. `root` is made afresh; it goes with the world,
// after the control, the controller and the platform, and what they left posted. Widget tests make
// their application first; otherwise the world makes the Qt kit's.

#include "kit/manager/manager_world.hpp"
#include "manager/controller_tunnel_control.hpp"
#include "tunnel_provider/system_platform.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace tirko::testing {

class SimulatedTunnelWorld {
public:
    SimulatedTunnelWorld(std::filesystem::path root, const std::string& program);
    ~SimulatedTunnelWorld();
    SimulatedTunnelWorld(const SimulatedTunnelWorld&) = delete;
    SimulatedTunnelWorld& operator=(const SimulatedTunnelWorld&) = delete;

    // For a manager the test owns, over the controller, with a secret store of its own.
    VPNManager::Environment environment();

    const std::filesystem::path root;
    MemorySettingsStore settings;
    NotificationBus bus;
    RecordingLaunchAtLogin launchAtLogin;
    std::unique_ptr<TunnelPlatform> platform;
    std::unique_ptr<UnifiedNEController> controller;
    std::unique_ptr<ControllerTunnelControl> control;
};

}  // namespace tirko::testing
