#pragma once

// The in-process fake's messages answered by the extension simulator, on the fake's virtual clock.

#include "kit/qt/fake_clock.hpp"
#include "kit/qt/fake_tunnel_platform.hpp"
#include "kit/sim/extension_simulator.hpp"

namespace tirko::testing {

// The simulator and the clock must outlive the session that uses the responder (or the session's
// onProgramEnd be cleared first). Replies come on the next turn, as from the program; when the
// session goes down the program ends, and the simulator forgets its upstreams as a new program
// would start without them.
inline FakeTunnelSession::Responder simulatorResponder(FakeTunnelSession& session, ExtensionSimulator& sim,
                                                       FakeClock& clock) {
    session.onProgramEnd = [&sim] { sim.programEnded(); };
    return [&sim, &clock](const nlohmann::json& request) {
        const auto now = ExtensionSimulator::TimePoint{} + clock.elapsed();
        auto reply = sim.handle(request, now);
        return reply ? MessageResponse::later(Clock::Duration{}, *reply) : MessageResponse::later(Clock::Duration{});
    };
}

}  // namespace tirko::testing
