#pragma once

// Activation of the packet-tunnel program with the system: at most one request at a time; callers
// that arrive while one is out join it, and every caller of a request gets its one result, in the
// order they came, always on a later turn of the main thread (never inside a platform callback).
// Main thread only.

#include "appcore/notification_bus.hpp"
#include "tunnel_provider/tunnel_provider.hpp"

#include <QObject>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tirko {

class SystemExtensionInstaller : public QObject {
    Q_OBJECT
public:
    struct Result {
        enum class Kind { failed, completed, needsApproval, blockedByPolicy, needsAdminAuthorization };
        Kind kind = Kind::failed;
        std::string message;  // failed only
        // failed only: the platform said what is wrong on this machine, and the message is the
        // whole text the user reads.
        bool causeKnown = false;

        static Result failed(std::string message, bool causeKnown = false) {
            return {Kind::failed, std::move(message), causeKnown};
        }
        static Result of(Kind kind) { return {kind, {}, false}; }
        bool operator==(const Result&) const = default;
    };
    using Completion = std::function<void(const Result&)>;

    SystemExtensionInstaller(ExtensionActivator& activator, NotificationBus& bus, QObject* parent = nullptr);
    ~SystemExtensionInstaller() override;

    // Calls `completion` exactly once, later, on the main thread, with the result of the request
    // that serves this caller (the one in flight, or a new one).
    void activate(Completion completion);
    // The same as a suspension.
    QCoro::Task<Result> activation();

    // A request was refused because system policy forbids the program; stays set.
    bool sawPolicyDenial() const { return sawPolicyDenial_; }
    bool busy() const { return inflightRequest_ != nullptr; }

    // The readable text of an activation failure.
    static std::string describeErrorCode(const PlatformError& error);

private:
    class Request;
    friend class Request;

    // The ending callbacks of a request; the result reaches the callers on a later turn.
    void ended(uint64_t serial, Result result);
    void finish(const Result& result);

    ExtensionActivator& activator_;
    NotificationBus& bus_;
    std::vector<Completion> pending_;
    std::shared_ptr<Request> inflightRequest_;
    bool sawPolicyDenial_ = false;
    uint64_t serials_ = 0;
};

}  // namespace tirko
