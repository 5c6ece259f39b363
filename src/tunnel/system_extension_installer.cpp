/*
 * Submits one activation request at a time for the packet-tunnel program and hands its result to
 * every caller that joined it. `activate` queues callers in `pending_` and, if nothing is out,
 * creates a `Request` delegate with a fresh serial and submits it. The delegate turns each
 * platform callback into a `Result` and passes it, with its serial, to `ended`. `ended` defers the
 * work to a later turn of the main loop and drops results whose serial is not the in-flight one.
 * `finish` then clears the request and calls each queued completion in order.
 */
#include "tunnel/system_extension_installer.hpp"

#include "appcore/resume_on_main.hpp"
#include "support/log.hpp"

#include <QPointer>

namespace tirko {

namespace {

auto extensionLog() { return log::app("SystemExtension"); }

// The finish values `didFinish` tells apart; any other value ends the request as an unknown-result
// failure. The two error codes below are checked only inside `extensionErrorDomain`.
constexpr int64_t completedResult = 0;
constexpr int64_t afterRebootResult = 1;
constexpr int64_t policyForbidsCode = 10;
constexpr int64_t authorizationRequiredCode = 13;

}  // namespace

// The delegate of one submitted request. It outlives the installer safely: callbacks that come
// after the installer is gone are dropped.
class SystemExtensionInstaller::Request final : public ExtensionActivationDelegate {
public:
    // `serial` ties every later callback to the request that made it. `installer_` is a
    // `QPointer`, so it turns null once the installer is destroyed, and `end` then drops the
    // result.
    Request(SystemExtensionInstaller* installer, uint64_t number) : serial(number), installer_(installer) {}

    const uint64_t serial;

    // Returns `replaceAction` whatever the two versions are; they are only logged.
    int actionForReplacing(const std::string& installedVersion, const std::string& newVersion) override {
        extensionLog()->info("Replacing existing extension v{} with v{}", installedVersion, newVersion);
        return replaceAction;
    }

    void needsUserApproval() override {
        extensionLog()->info("Activation needs user approval — opening System Settings → Privacy & Security");
        end(Result::of(Result::Kind::needsApproval));
    }

    void didFinish(int64_t result) override {
        if (result == completedResult) {
            extensionLog()->info("Activation completed");
            end(Result::of(Result::Kind::completed));
        } else if (result == afterRebootResult) {
            extensionLog()->info("Activation will complete after reboot");
            end(Result::failed("Activation will finish after a reboot."));
        } else {
            extensionLog()->error("Activation finished with unknown result: {}", result);
            end(Result::failed("Activation finished with unknown result."));
        }
    }

    // The order matters. A known cause wins and keeps the platform's text whole, with `causeKnown`
    // set. A foreign domain gives its own description. Only extension-domain codes pick a `Kind`,
    // or else a readable text plus the number; for example, code 9 gives "validation failed (9)".
    void didFail(const PlatformError& error) override {
        extensionLog()->error("Activation failed: {} {} ({})", error.domain(), error.code(), describeErrorCode(error));
        Result result;
        if (error.causeKnown()) {
            result = Result::failed(error.description(), true);
        } else if (error.domain() != extensionErrorDomain) {
            result = Result::failed(error.description());
        } else if (error.code() == authorizationRequiredCode) {
            result = Result::of(Result::Kind::needsAdminAuthorization);
        } else if (error.code() == policyForbidsCode) {
            result = Result::of(Result::Kind::blockedByPolicy);
        } else {
            result = Result::failed(describeErrorCode(error) + " (" + std::to_string(error.code()) + ")");
        }
        end(std::move(result));
    }

private:
    void end(Result result) {
        if (installer_) installer_->ended(serial, std::move(result));
    }
    QPointer<SystemExtensionInstaller> installer_;
};

SystemExtensionInstaller::SystemExtensionInstaller(ExtensionActivator& activator, NotificationBus& bus, QObject* parent)
    : QObject(parent), activator_(activator), bus_(bus) {}

SystemExtensionInstaller::~SystemExtensionInstaller() = default;

// Later callers only join the request that is out. Their result comes from that request, and with
// one caller already waiting the log shows callers=2.
void SystemExtensionInstaller::activate(Completion completion) {
    if (inflightRequest_) {
        extensionLog()->info("activate: queueing on in-flight request (callers={})", pending_.size() + 1);
        pending_.push_back(std::move(completion));
        return;
    }
    pending_.push_back(std::move(completion));
    // Serials start at 1. The request is recorded as in flight before it is submitted, so `busy()`
    // is already true and `ended` can match the serial of any callback.
    auto request = std::make_shared<Request>(this, ++serials_);
    inflightRequest_ = request;
    activator_.submitActivation(std::string(packetTunnelIdentifier), request);
    extensionLog()->info("Submitted activation request for {}", packetTunnelIdentifier);
}

// Waits on `activate` through a one-shot resumer, so the coroutine resumes with the single result
// on the main thread.
QCoro::Task<SystemExtensionInstaller::Result> SystemExtensionInstaller::activation() {
    auto setup = [this](std::shared_ptr<ResumeOnce<Result>> once) {
        activate([once](const Result& result) { once->resume(result); });
    };
    co_return co_await resumeOnMain<Result>(std::move(setup));
}

void SystemExtensionInstaller::ended(uint64_t serial, Result result) {
    // Deferred, so no caller runs inside the platform's callback.
    QMetaObject::invokeMethod(
        this,
        [this, serial, result = std::move(result)] {
            // The policy flag is set even by a stale request's callback, because it records what
            // the system said and not which request is current.
            if (result.kind == Result::Kind::blockedByPolicy) sawPolicyDenial_ = true;
            // A request already finished (or one before it) has no callers left to serve; its late
            // callbacks must not end the request that is out now.
            if (!inflightRequest_ || inflightRequest_->serial != serial) return;
            if (result.kind == Result::Kind::needsApproval) bus_.post(dismissPopoverNotification);
            finish(result);
        },
        Qt::QueuedConnection);
}

void SystemExtensionInstaller::finish(const Result& result) {
    // Pending callers and the in-flight request are cleared before any completion runs. A
    // completion that calls `activate` then starts a new request instead of joining this finished
    // one, and `clear` leaves the moved-from vector surely empty.
    auto callers = std::move(pending_);
    pending_.clear();
    inflightRequest_.reset();
    for (auto& completion : callers) completion(result);
}

// Only extension-domain errors without a known cause are mapped by code. Any other code falls
// through with its number; for example, 42 gives "unrecognized error 42".
std::string SystemExtensionInstaller::describeErrorCode(const PlatformError& error) {
    if (error.domain() != extensionErrorDomain || error.causeKnown()) return error.description();
    switch (error.code()) {
    case 1: return "unknown failure";
    case 2: return "missing entitlement";
    case 3: return "app is in an unsupported location";
    case 4: return "extension not found in the app bundle";
    case 5: return "extension is missing its identifier";
    case 6: return "duplicate extension identifier";
    case 7: return "unknown extension category";
    case 8: return "invalid code signature";
    case 9: return "validation failed";
    case 10: return "forbidden by system policy";
    case 11: return "request canceled";
    case 12: return "request superseded";
    case 13: return "administrator authorization required";
    default: return "unrecognized error " + std::to_string(error.code());
    }
}

}  // namespace tirko
