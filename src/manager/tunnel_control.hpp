#pragma once

// What the connection manager needs of the shared tunnel: the controller's operations it calls
// itself (TunnelControl) and the per-profile handle it keeps (BackendHandle). The application wires
// them over the tunnel controller (ControllerTunnelControl); tests bring fakes. Main thread only.

#include "model/profile.hpp"
#include "support/uuid.hpp"
#include "tunnel/vpn_backend.hpp"

#include <qcoro/qcorotask.h>

#include <memory>

namespace tirko {

// One profile's handle on its connection inside the shared tunnel: its three publishers, connect,
// disconnect, prompt answers and live control.
class BackendHandle : public VPNBackend, public NEControllable {
public:
    virtual const UUID& profileID() const = 0;
};

class TunnelControl {
public:
    virtual ~TunnelControl() = default;

    // A new handle for the profile; handles made for the same id share its publishers.
    virtual std::shared_ptr<BackendHandle> makeBackend(const UUID& id) = 0;

    // Connects the profile as an upstream of the shared tunnel; fails with the text the user sees.
    virtual QCoro::Task<> activate(VPNProfile profile) = 0;

    // The stored kill-switch setting, as the controller reads it.
    virtual bool killSwitchSetting() const = 0;
    virtual bool isKillSwitchActive() const = 0;
    virtual bool isKillSwitchPending() const = 0;
    // Restarts the shared tunnel under the wanted kill-switch regime when it differs.
    virtual QCoro::Task<> applyKillSwitchRegime() = 0;
};

}  // namespace tirko
