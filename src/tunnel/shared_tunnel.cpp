// Raising, waiting for and stopping the one shared tunnel session, and noticing when it stops on its
// own. The session's status is the platform's and is read afresh at every test; the waits poll it.

#include "tunnel/unified_ne_controller.hpp"

#include <chrono>
#include <exception>

namespace tirko {

namespace {

using namespace std::chrono_literals;

constexpr auto connectPollInterval = 200ms;
constexpr auto stopPollInterval = 100ms;
constexpr double stopWaitSeconds = 10;
// Down polls in a row after which a start that never showed progress counts as failed.
constexpr int downPollLimit = 15;

const std::string failedToStartText = "The VPN tunnel failed to start.";
const std::string notUpInTimeText = "Tunnel did not come up in time";
const std::string stoppedUnexpectedlyText = "The VPN tunnel stopped unexpectedly.";

bool isDown(VPNStatus status) { return status == VPNStatus::invalid || status == VPNStatus::disconnected; }

bool wasUp(VPNStatus status) {
    return status == VPNStatus::connected || status == VPNStatus::reasserting || status == VPNStatus::disconnecting;
}

bool isStaleConfiguration(const PlatformError& error) {
    return error.domain() == vpnErrorDomain && error.code() == PlatformError::staleConfigurationCode;
}

// Counts one bring-up for as long as it lives, whichever way the bring-up ends, unless the
// controller went first.
class BringUpScope {
public:
    explicit BringUpScope(long& depth) : depth_(&depth) { ++*depth_; }
    ~BringUpScope() {
        if (depth_) --*depth_;
    }
    BringUpScope(const BringUpScope&) = delete;
    BringUpScope& operator=(const BringUpScope&) = delete;
    void controllerGone() { depth_ = nullptr; }

private:
    long* depth_;
};

}  // namespace

QCoro::Task<bool> UnifiedNEController::ensureTunnelUp() {
    auto configuration = manager;
    if (!configuration) co_return true;
    BringUpScope scope(bringUpDepth);
    const bool wanted = wantsKillSwitch();
    bool waited = co_await waitOutStop();
    if (!waited) {
        scope.controllerGone();
        co_return false;
    }

    const auto status = sessionStatus();
    auto protocol = configuration->protocolConfiguration();
    if (isDown(status)) {
        // The system applies the kill-switch flags only when the tunnel starts, so they are written
        // before a start and never under a running session.
        if (protocol && protocol->includeAllNetworks != wanted) {
            protocol->includeAllNetworks = wanted;
            protocol->excludeLocalNetworks = wanted;
            configuration->setProtocolConfiguration(protocol);
            configuration->setEnabled(true);
            if (env_.platform.preferences().saveAsksTheUser()) env_.bus.post(dismissPopoverNotification);
            co_await configuration->saveToPreferences();
            co_await configuration->loadFromPreferences();
        }
        waited = co_await startTunnel(configuration, bringUpTimeout);
    } else {
        if (!protocol || protocol->includeAllNetworks != wanted) {
            logger()->info("kill-switch regime change pending; needs a shared-tunnel restart to apply");
        }
        waited = co_await waitConnected(bringUpTimeout);
    }
    if (!waited) scope.controllerGone();
    co_return waited;
}

QCoro::Task<bool> UnifiedNEController::startTunnel(std::shared_ptr<TunnelConfiguration> configuration,
                                                   double timeoutSeconds) {
    for (int attempt = 1;; ++attempt) {
        co_await requestStart(*configuration);
        std::exception_ptr failure;
        try {
            const bool waited = co_await waitConnected(timeoutSeconds);
            if (!waited) co_return false;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return true;
        if (attempt != 1 || !isDown(sessionStatus())) std::rethrow_exception(failure);
        logger()->info("tunnel start appears to have been dropped; reloading preferences and retrying once");
        try {
            co_await configuration->loadFromPreferences();
        } catch (const std::exception&) {
            // The second attempt goes ahead with what is loaded.
        }
        const bool stopped = co_await waitOutStop();
        if (!stopped) co_return false;
    }
}

QCoro::Task<> UnifiedNEController::requestStart(TunnelConfiguration& configuration) {
    auto* session = configuration.connection();
    if (!session) co_return;  // the wait finds nothing up and fails
    auto refusal = session->startTunnel();
    if (!refusal) co_return;
    if (isStaleConfiguration(*refusal)) {
        logger()->info("stale configuration on start; reloading preferences and retrying");
        co_await configuration.loadFromPreferences();
        auto second = session->startTunnel();
        if (second) throw *second;
        co_return;
    }
    // A refusal while the session is on its way anyway is left to the wait.
    if (session->status() == VPNStatus::disconnected) throw *refusal;
}

QCoro::Task<bool> UnifiedNEController::waitConnected(double timeoutSeconds) {
    const auto deadline = env_.clock.now() + seconds(timeoutSeconds);
    int downPolls = 0;
    bool progress = false;
    while (env_.clock.now() < deadline) {
        switch (sessionStatus()) {
            case VPNStatus::connected: co_return true;
            case VPNStatus::connecting:
            case VPNStatus::reasserting:
                progress = true;
                downPolls = 0;
                break;
            case VPNStatus::invalid:
            case VPNStatus::disconnected:
                ++downPolls;
                if (progress || downPolls >= downPollLimit) throw NEBackendError::noProfile(failedToStartText);
                break;
            case VPNStatus::disconnecting: break;
        }
        // Not cancellable: a bring-up runs to its own end.
        const bool elapsed = co_await env_.clock.sleep(connectPollInterval);
        if (!elapsed) co_return false;
    }
    if (sessionStatus() == VPNStatus::connected) co_return true;
    throw NEBackendError::noProfile(notUpInTimeText);
}

QCoro::Task<bool> UnifiedNEController::waitOutStop() {
    const auto deadline = env_.clock.now() + seconds(stopWaitSeconds);
    while (env_.clock.now() < deadline && sessionStatus() == VPNStatus::disconnecting) {
        const bool elapsed = co_await env_.clock.sleep(stopPollInterval);
        if (!elapsed) co_return false;
    }
    co_return true;
}

QCoro::Task<bool> UnifiedNEController::waitDisconnected(double timeoutSeconds) {
    const auto deadline = env_.clock.now() + seconds(timeoutSeconds);
    for (;;) {
        if (env_.clock.now() >= deadline) {
            logger()->error("tunnel did not reach .disconnected within {}s", static_cast<long>(timeoutSeconds));
            co_return true;
        }
        if (!manager || isDown(sessionStatus())) co_return true;
        const bool elapsed = co_await env_.clock.sleep(stopPollInterval);
        if (!elapsed) co_return false;
    }
}

void UnifiedNEController::stopIfIdle(long ownActivations) {
    if (!activeProfiles.empty()) return;
    if (activationsInFlight - ownActivations > 0) return;
    if (auto* session = currentSession()) session->stopTunnel();
    stopPolling();
}

void UnifiedNEController::stopPolling() {
    if (pollTask) pollTask->cancel();
    pollTask.reset();
}

void UnifiedNEController::installStatusObserver() {
    if (connectionObserver) return;
    lastConnStatus = sessionStatus();
    // Only our own session counts, by identity; the connection ends with the controller.
    connectionObserver = connect(&env_.platform, &TunnelPlatform::statusDidChange, this, [this](TunnelSession* session) {
        if (!session || !manager || session != manager->connection()) return;
        handleVPNStatusChange(session->status());
    });
}

void UnifiedNEController::handleVPNStatusChange(VPNStatus status) {
    const auto previous = lastConnStatus;
    lastConnStatus = status;
    if (isDown(status) && !isDown(previous)) failRepliesAwaited();
    // A stop during a bring-up or a kill-switch restart is part of it, and one after everything
    // was taken out is the normal end.
    if (!isDown(status) || !wasUp(previous)) return;
    if (activeProfiles.empty() || restartingForRegime || bringUpDepth != 0) return;
    logger()->error("shared tunnel stopped with {} active profile(s) — marking them failed",
                    static_cast<long>(activeProfiles.size()));
    for (const auto& entry : activeProfiles) {
        publishStatus(entry.first, ConnectionStatus::failed(stoppedUnexpectedlyText));
        // An activation still waiting for its profile reports the failure to its caller.
        if (auto pending = pendingActivations.find(entry.first); pending != pendingActivations.end()) {
            lostActivations.insert_or_assign(pending->second, stoppedUnexpectedlyText);
        }
    }
    activeProfiles.clear();
    stopPolling();
}

}  // namespace tirko
