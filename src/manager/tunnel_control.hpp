#pragma once

// What the connection manager needs of the shared tunnel: the controller's operations it calls
// itself (TunnelControl) and the per-profile handle it keeps (BackendHandle). The application wires
// them over the tunnel controller (ControllerTunnelControl); tests bring fakes. Main thread only.

#include "model/profile.hpp"
#include "support/uuid.hpp"
#include "tunnel/vpn_backend.hpp"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <vector>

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
    // Whether the profile's upstream still holds these host routes, the ones last pushed to it. It
    // loses them without a disconnect when a kill-switch restart cannot hand them to the new program.
    virtual bool holdsHostRoutes(const UUID& id, const std::vector<std::string>& routes) const = 0;
};

}  // namespace tirko
