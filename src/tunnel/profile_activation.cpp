// Connecting and disconnecting a profile through the shared tunnel, and lifting a kill switch left
// without a full-VPN profile. Placeholders until the bring-up of the shared tunnel exists: a
// connect fails plainly rather than pretending to work.

#include "tunnel/unified_ne_controller.hpp"

namespace tirko {

QCoro::Task<> UnifiedNEController::activate(VPNProfile profile) {
    (void)profile;
    throw NEBackendError::noProfile("Connecting through the shared tunnel is not available in this build.");
    co_return;
}

void UnifiedNEController::deactivate(const UUID& id) { (void)id; }

void UnifiedNEController::clearStrandedKillSwitch() {}

}  // namespace tirko
