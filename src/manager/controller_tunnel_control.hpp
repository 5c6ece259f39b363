#pragma once

// The manager's view of the shared tunnel, served by the tunnel controller and its backend handles.

#include "manager/tunnel_control.hpp"
#include "tunnel/unified_ne_controller.hpp"

namespace tirko {

class ControllerTunnelControl final : public TunnelControl {
public:
    explicit ControllerTunnelControl(UnifiedNEController& controller) : controller_(controller) {}

    std::shared_ptr<BackendHandle> makeBackend(const UUID& id) override;
    QCoro::Task<> activate(VPNProfile profile) override;
    bool killSwitchSetting() const override { return controller_.killSwitchSetting(); }
    bool isKillSwitchActive() const override { return controller_.isKillSwitchActive(); }
    bool isKillSwitchPending() const override { return controller_.isKillSwitchPending(); }
    QCoro::Task<> applyKillSwitchRegime() override;
    bool holdsHostRoutes(const UUID& id, const std::vector<std::string>& routes) const override;

private:
    UnifiedNEController& controller_;
};

}  // namespace tirko
