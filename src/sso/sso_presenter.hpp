#pragma once

// Turns each pending single-sign-on request of the connection manager into a sign-in window (at
// most one per profile), hands each window's outcome back to the manager, and closes without an
// answer the window of a request that went away.
//
// Main thread only. The windows come from a factory, so the rules run without a browser in tests.

#include "model/tunnel_records.hpp"
#include "support/uuid.hpp"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tirko {

class VPNManager;

class SSOPresenter : public QObject {
    Q_OBJECT
public:
    // One sign-in window as the presenter drives it.
    class Window {
    public:
        virtual ~Window() = default;
        // Loads the request's page and brings the window to the front; a login URL that does not
        // parse ends the sign-in at once (as cancelled), without a window.
        virtual void show() = 0;
        // The outcome is decided (or the window was withdrawn): nothing of it acts any more.
        virtual bool finished() const = 0;
        // The request went away: close without reporting anything.
        virtual void withdraw() = 0;
    };
    // Receives the token, or none when the sign-in ended without one. Called at most once.
    using ResultHandler = std::function<void(std::optional<std::string>)>;
    using WindowFactory = std::function<std::unique_ptr<Window>(const SSOLoginRequest&, ResultHandler)>;

    // Linux has no Dock-icon policy; kept so the rule stays visible: regular while a sign-in
    // window is held.
    enum class ActivationPolicy { accessory, regular };

    explicit SSOPresenter(WindowFactory makeWindow, QObject* parent = nullptr);
    ~SSOPresenter() override;

    // The application's presenter, with the sign-on window program's windows; made on first use and
    // never destroyed.
    static SSOPresenter& shared();

    // Follows the manager's ssoChallenges (its current value first), each delivery on a later turn
    // of the main thread. Attaching again replaces the previous subscription.
    void attach(VPNManager& vpn);
    // Opens a window for each new request and closes (silently) those whose request is gone.
    void reconcile(std::map<UUID, SSOLoginRequest> pending);
    // A window's outcome: to the manager, then the window is let go.
    void handleResult(const UUID& id, std::optional<std::string> token);
    void updateActivationPolicy();

    const std::map<UUID, std::shared_ptr<Window>>& controllers() const { return controllers_; }
    ActivationPolicy activationPolicy() const { return activationPolicy_; }

private:
    // Destroys the window on a later turn: it may be the caller (a window reporting its outcome).
    static void release(std::shared_ptr<Window> window);

    WindowFactory makeWindow_;
    std::map<UUID, std::shared_ptr<Window>> controllers_;
    QMetaObject::Connection cancellable_;
    QPointer<VPNManager> vpn_;
    // Deliveries of an earlier attach that are still queued are dropped.
    uint64_t attachment_ = 0;
    ActivationPolicy activationPolicy_ = ActivationPolicy::accessory;
};

}  // namespace tirko
