/*
 * Gives each profile its own backend view of the one shared UnifiedNEController, keyed by the
 * profile's id. Connect, profile edits, routing and the route and stats reports are awaited calls
 * that pass the id on to the controller. Disconnect and the prompt answers are fire-and-forget
 * tasks spawned with the controller as their owner. The publishers subscribe straight to the
 * controller's per-profile subjects, and the connected and disconnected queries read its
 * lastStatus map, so every proxy for the same id sees the same state.
 */
#include "tunnel/unified_ne_controller.hpp"
#include "tunnel/vpn_backend.hpp"

namespace tirko {

namespace {

// The subjects are owned by the controller and never removed, so the publishers may point at them.
template <class T>
Publisher<T> publisherOf(ValueSubject<T>& subject) {
    // Subscribing at subscribe time attaches the receiver to the controller's subject for this id.
    return Publisher<T>([&subject](typename Publisher<T>::Receiver receiver) {
        return subject.subscribe(std::move(receiver));
    });
}

}  // namespace

UnifiedNEBackendProxy::UnifiedNEBackendProxy(UUID profileID)
    : UnifiedNEBackendProxy(std::move(profileID), UnifiedNEController::shared()) {}

UnifiedNEBackendProxy::UnifiedNEBackendProxy(UUID profileID, UnifiedNEController& controller)
    : profileID_(std::move(profileID)),
      controller_(controller),
      statusPublisher_([&subject = controller.statusSubject(profileID_)](Publisher<ConnectionStatus>::Receiver r) {
          // Each subscriber skips a status equal to the one it saw last.
          return subject.subscribe(removeDuplicates<ConnectionStatus>(std::move(r)));
      }),
      mfaPublisher_(publisherOf(controller.mfaSubject(profileID_))),
      ssoPublisher_(publisherOf(controller.ssoSubject(profileID_))) {}

QCoro::Task<> UnifiedNEBackendProxy::connect(VPNProfile profile) {
    co_await controller_.activate(std::move(profile));
}

void UnifiedNEBackendProxy::disconnect() {
    // The task captures the controller pointer and a copy of the id, so nothing in it refers back
    // to this proxy.
    spawn(&controller_, [controller = &controller_, id = profileID_]() -> QCoro::Task<> {
        controller->deactivate(id);
        co_return;
    });
}

void UnifiedNEBackendProxy::submitMFA(std::string code) {
    spawn(&controller_, [controller = &controller_, id = profileID_, code = std::move(code)]() -> QCoro::Task<> {
        controller->submitMFA(id, code);
        co_return;
    });
}

void UnifiedNEBackendProxy::submitSSO(std::optional<std::string> token) {
    spawn(&controller_, [controller = &controller_, id = profileID_, token = std::move(token)]() -> QCoro::Task<> {
        controller->submitSSO(id, token);
        co_return;
    });
}

QCoro::Task<> UnifiedNEBackendProxy::applyProfile(VPNProfile profile) {
    co_await controller_.refreshProfile(std::move(profile));
}

bool UnifiedNEBackendProxy::isConnected() const {
    // With no status recorded yet the profile is not connected.
    auto it = controller_.lastStatus.find(profileID_);
    return it != controller_.lastStatus.end() && it->second == ConnectionStatus::connected();
}

bool UnifiedNEBackendProxy::isDisconnected() const {
    auto it = controller_.lastStatus.find(profileID_);
    // With no status recorded the profile counts as disconnected; connecting or failed statuses
    // make both queries false.
    return it == controller_.lastStatus.end() || it->second == ConnectionStatus::disconnected();
}

QCoro::Task<> UnifiedNEBackendProxy::setRouting(PartialTunnelMode mode, std::string manualRoutes) {
    co_await controller_.setRouting(profileID_, mode, std::move(manualRoutes));
}

QCoro::Task<> UnifiedNEBackendProxy::setDomainRoutes(std::vector<std::string> cidrs) {
    co_await controller_.setDomainRoutes(profileID_, std::move(cidrs));
}

QCoro::Task<std::optional<AppliedRoutesReport>> UnifiedNEBackendProxy::fetchAppliedRoutes() {
    co_return co_await controller_.fetchAppliedRoutes(profileID_);
}

QCoro::Task<std::optional<UnifiedIPC::TrafficCounters>> UnifiedNEBackendProxy::fetchStats() {
    co_return co_await controller_.fetchStats(profileID_);
}

}  // namespace tirko
