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
    // How a sign-in ended: with the token, without one (the user closed the window, or the
    // gateway's error cookie), or because the window could not open or went away (`failure` says
    // why, for the user).
    struct Result {
        Result(std::optional<std::string> token = std::nullopt) : token(std::move(token)) {}
        static Result failed(std::string why) {
            Result result;
            result.failure = std::move(why);
            return result;
        }
        std::optional<std::string> token;
        std::string failure;
    };
    // Called at most once.
    using ResultHandler = std::function<void(Result)>;
    // What a window tells the presenter: that it is on the screen, and how the sign-in ended.
    struct Events {
        std::function<void()> shown;
        ResultHandler result;
    };
    using WindowFactory = std::function<std::unique_ptr<Window>(const SSOLoginRequest&, Events)>;
    // Makes the windows' program ready ahead of a sign-in that is likely (none: nothing to make ready).
    using Preparer = std::function<void()>;

    // Linux has no Dock-icon policy; kept so the rule stays visible: regular while a sign-in
    // window is held.
    enum class ActivationPolicy { accessory, regular };

    explicit SSOPresenter(WindowFactory makeWindow, Preparer prepare = {}, QObject* parent = nullptr);
    ~SSOPresenter() override;

    // The application's presenter, with the sign-on window program's windows; made on first use and
    // never destroyed.
    static SSOPresenter& shared();

    // Follows the manager's ssoChallenges (its current value first), each delivery on a later turn
    // of the main thread, and its likely sign-ins. Attaching again replaces the previous
    // subscription. While a window is on its way the manager has the profile among its
    // signInWindowsOpening.
    void attach(VPNManager& vpn);
    // Opens a window for each new request and closes (silently) those whose request is gone.
    void reconcile(std::map<UUID, SSOLoginRequest> pending);
    // A window's outcome: to the manager, then the window is let go.
    void handleResult(const UUID& id, Result result);
    void updateActivationPolicy();

    const std::map<UUID, std::shared_ptr<Window>>& controllers() const { return controllers_; }
    ActivationPolicy activationPolicy() const { return activationPolicy_; }

private:
    // Destroys the window on a later turn: it may be the caller (a window reporting its outcome).
    static void release(std::shared_ptr<Window> window);

    WindowFactory makeWindow_;
    Preparer prepare_;
    std::map<UUID, std::shared_ptr<Window>> controllers_;
    QMetaObject::Connection cancellable_;
    QMetaObject::Connection likely_;
    QPointer<VPNManager> vpn_;
    // Deliveries of an earlier attach that are still queued are dropped.
    uint64_t attachment_ = 0;
    ActivationPolicy activationPolicy_ = ActivationPolicy::accessory;
};

}  // namespace tirko
