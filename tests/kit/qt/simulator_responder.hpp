#pragma once

// The in-process fake's messages answered by the extension simulator, on the fake's virtual clock.

#include "kit/qt/fake_clock.hpp"
#include "kit/qt/fake_tunnel_platform.hpp"
#include "kit/sim/extension_simulator.hpp"

namespace tirko::testing {

// The simulator and the clock must outlive the session that uses the responder. Replies come on
// the next turn, as from the program.
inline FakeTunnelSession::Responder simulatorResponder(ExtensionSimulator& sim, FakeClock& clock) {
    return [&sim, &clock](const nlohmann::json& request) {
        const auto now = ExtensionSimulator::TimePoint{} + clock.elapsed();
        auto reply = sim.handle(request, now);
        return reply ? MessageResponse::later(Clock::Duration{}, *reply) : MessageResponse::later(Clock::Duration{});
    };
}

}  // namespace tirko::testing
