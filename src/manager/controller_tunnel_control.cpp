/*
 * Adapts the tunnel controller to the manager's TunnelControl interface. makeBackend wraps a
 * per-profile UnifiedNEBackendProxy in a BackendHandle whose methods forward to the proxy one to
 * one. activate and the kill-switch regime pass straight to the controller. holdsHostRoutes
 * answers from the controller's per-upstream domainRoutes map. The controller is held by
 * reference, so it must outlive this object.
 */
#include "manager/controller_tunnel_control.hpp"

namespace tirko {

namespace {

// The controller's handle, seen as the manager's BackendHandle.
class ProxyBackendHandle final : public BackendHandle {
public:
    // Each handle owns its own proxy, built from the profile id and the shared controller.
    ProxyBackendHandle(const UUID& id, UnifiedNEController& controller) : proxy_(id, controller) {}

    const UUID& profileID() const override { return proxy_.profileID(); }

    Publisher<ConnectionStatus> statusPublisher() const override { return proxy_.statusPublisher(); }
    Publisher<std::optional<MFAChallenge>> mfaPublisher() const override { return proxy_.mfaPublisher(); }
    Publisher<std::optional<SSOLoginRequest>> ssoPublisher() const override { return proxy_.ssoPublisher(); }

    QCoro::Task<> connect(VPNProfile profile) override { return proxy_.connect(std::move(profile)); }
    void disconnect() override { proxy_.disconnect(); }
    void submitMFA(std::string code) override { proxy_.submitMFA(std::move(code)); }
    void submitSSO(std::optional<std::string> token) override { proxy_.submitSSO(std::move(token)); }
    QCoro::Task<> applyProfile(VPNProfile profile) override { return proxy_.applyProfile(std::move(profile)); }

    bool isConnected() const override { return proxy_.isConnected(); }
    bool isDisconnected() const override { return proxy_.isDisconnected(); }
    QCoro::Task<> setRouting(PartialTunnelMode mode, std::string manualRoutes) override {
        return proxy_.setRouting(mode, std::move(manualRoutes));
    }
    QCoro::Task<> setDomainRoutes(std::vector<std::string> cidrs) override {
        return proxy_.setDomainRoutes(std::move(cidrs));
    }
    QCoro::Task<std::optional<AppliedRoutesReport>> fetchAppliedRoutes() override {
        return proxy_.fetchAppliedRoutes();
    }
    QCoro::Task<std::optional<UnifiedIPC::TrafficCounters>> fetchStats() override { return proxy_.fetchStats(); }

private:
    // All state and behaviour live in the proxy; the handle adds none.
    UnifiedNEBackendProxy proxy_;
};

}  // namespace

// Every call makes a new handle, and the manager's ensureBackend keeps one per id.
std::shared_ptr<BackendHandle> ControllerTunnelControl::makeBackend(const UUID& id) {
    return std::make_shared<ProxyBackendHandle>(id, controller_);
}

QCoro::Task<> ControllerTunnelControl::activate(VPNProfile profile) {
    co_await controller_.activate(std::move(profile));
}

QCoro::Task<> ControllerTunnelControl::applyKillSwitchRegime() { co_await controller_.applyKillSwitchRegime(); }

bool ControllerTunnelControl::holdsHostRoutes(const UUID& id, const std::vector<std::string>& routes) const {
    // The controller keeps the host routes each upstream took, and none for one that has none.
    auto held = controller_.domainRoutes.find(id);
    return held == controller_.domainRoutes.end() ? routes.empty() : held->second == routes;
}

}  // namespace tirko
