#pragma once

// How the connection manager holds a profile's connection: VPNBackend (its publishers; connect,
// disconnect, answer prompts, apply an edited profile) and NEControllable (live control of a
// connection inside the shared tunnel). UnifiedNEBackendProxy implements both over the tunnel
// controller. Main thread only.

#include "appcore/value_subject.hpp"
#include "model/extension_messages.hpp"
#include "model/profile.hpp"
#include "model/tunnel_records.hpp"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tirko {

class UnifiedNEController;

// A value stream one can subscribe to, whatever publishes it. Like a ValueSubject, a new
// subscriber first receives the current value.
template <class T>
class Publisher {
public:
    using Receiver = std::function<void(const T&)>;
    using Subscribe = std::function<Subscription(Receiver)>;

    explicit Publisher(Subscribe subscribe) : subscribe_(std::move(subscribe)) {}

    [[nodiscard]] Subscription subscribe(Receiver receiver) const { return subscribe_(std::move(receiver)); }

private:
    Subscribe subscribe_;
};

class VPNBackend {
public:
    virtual ~VPNBackend() = default;

    virtual Publisher<ConnectionStatus> statusPublisher() const = 0;
    virtual Publisher<std::optional<MFAChallenge>> mfaPublisher() const = 0;
    virtual Publisher<std::optional<SSOLoginRequest>> ssoPublisher() const = 0;

    virtual QCoro::Task<> connect(VPNProfile profile) = 0;
    // These three return at once; the outcome shows on the publishers.
    virtual void disconnect() = 0;
    virtual void submitMFA(std::string code) = 0;
    // None: the sign-in was cancelled.
    virtual void submitSSO(std::optional<std::string> token) = 0;
    virtual QCoro::Task<> applyProfile(VPNProfile profile) = 0;
};

class NEControllable {
public:
    virtual ~NEControllable() = default;

    virtual bool isConnected() const = 0;
    // Also true for a profile that never published a status.
    virtual bool isDisconnected() const = 0;
    virtual QCoro::Task<> setRouting(PartialTunnelMode mode, std::string manualRoutes) = 0;
    virtual QCoro::Task<> setDomainRoutes(std::vector<std::string> cidrs) = 0;
    virtual QCoro::Task<std::optional<AppliedRoutesReport>> fetchAppliedRoutes() = 0;
    virtual QCoro::Task<std::optional<UnifiedIPC::TrafficCounters>> fetchStats() = 0;
};

// One profile's handle: no state of its own beyond the id and its publishers; every operation goes
// to the controller with the id. Handles made for the same id share the controller's subjects.
class UnifiedNEBackendProxy final : public VPNBackend, public NEControllable {
public:
    // On the application's controller.
    explicit UnifiedNEBackendProxy(UUID profileID);
    UnifiedNEBackendProxy(UUID profileID, UnifiedNEController& controller);

    const UUID& profileID() const { return profileID_; }

    Publisher<ConnectionStatus> statusPublisher() const override { return statusPublisher_; }
    Publisher<std::optional<MFAChallenge>> mfaPublisher() const override { return mfaPublisher_; }
    Publisher<std::optional<SSOLoginRequest>> ssoPublisher() const override { return ssoPublisher_; }

    QCoro::Task<> connect(VPNProfile profile) override;
    void disconnect() override;
    void submitMFA(std::string code) override;
    void submitSSO(std::optional<std::string> token) override;
    QCoro::Task<> applyProfile(VPNProfile profile) override;

    bool isConnected() const override;
    bool isDisconnected() const override;
    QCoro::Task<> setRouting(PartialTunnelMode mode, std::string manualRoutes) override;
    QCoro::Task<> setDomainRoutes(std::vector<std::string> cidrs) override;
    QCoro::Task<std::optional<AppliedRoutesReport>> fetchAppliedRoutes() override;
    QCoro::Task<std::optional<UnifiedIPC::TrafficCounters>> fetchStats() override;

private:
    UUID profileID_;
    UnifiedNEController& controller_;
    Publisher<ConnectionStatus> statusPublisher_;
    Publisher<std::optional<MFAChallenge>> mfaPublisher_;
    Publisher<std::optional<SSOLoginRequest>> ssoPublisher_;
};

}  // namespace tirko
