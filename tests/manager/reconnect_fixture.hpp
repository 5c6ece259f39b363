#pragma once

// A recording manager that runs the real reconnect supervisor, over a network path the test hands in
// and session events it emits.

#include "manager_fixture.hpp"

#include "kit/manager/scripted_path_source.hpp"

#include "session_events/session_events.hpp"

#include <functional>
#include <memory>

namespace tirko::testing {

// What the next ReconnectManager's network watch is given.
struct WatchInputs {
    ScriptedPathSource* source = nullptr;  // the source the watch made last
    SessionEvents* sessionEvents = nullptr;
};
inline WatchInputs watchInputs;

class ReconnectManager : public RecordingManager {
public:
    explicit ReconnectManager(Environment env) : RecordingManager(withWatchInputs(std::move(env))) {}

    void scheduleAutoReconnect(const UUID& id) override {
        RecordingManager::scheduleAutoReconnect(id);
        VPNManager::scheduleAutoReconnect(id);
    }
    void restoreConnections(const std::vector<VPNProfile>& profiles) override {
        RecordingManager::restoreConnections(profiles);
        VPNManager::restoreConnections(profiles);
    }
    void markKeychainFailure(const UUID& id) { keychainLoadFailures_.insert(id); }
    // Secrets as loading them from the secret store would have filled them in.
    void replaceLoadedProfile(const VPNProfile& profile) {
        for (auto& p : profiles_)
            if (p.id == profile.id) p = profile;
    }

private:
    static Environment withWatchInputs(Environment env) {
        env.makeNetworkPathSource = [] {
            auto source = std::make_unique<ScriptedPathSource>();
            watchInputs.source = source.get();
            return std::unique_ptr<NetworkPathSource>(std::move(source));
        };
        env.sessionEvents = watchInputs.sessionEvents;
        return env;
    }
};

class ReconnectTest : public ManagerTest {
protected:
    ReconnectManager& makeReconnecting(std::vector<VPNProfile> profiles = {}) {
        return make<ReconnectManager>(std::move(profiles));
    }

    // Moves the fake clock in steps, noting the virtual time of every new activation.
    std::vector<Clock::Duration> activationTimes(Clock::Duration until, Clock::Duration step) {
        std::vector<Clock::Duration> times;
        size_t seen = world.control.activations().size();
        while (world.clock.elapsed() < until) {
            world.clock.advance(step);
            drainEvents();
            for (; seen < world.control.activations().size(); ++seen) times.push_back(world.clock.elapsed());
        }
        return times;
    }

    size_t linesContaining(std::string_view fragment) const {
        size_t n = 0;
        for (const auto& line : managerLines())
            if (line.find(fragment) != std::string::npos) ++n;
        return n;
    }
};

}  // namespace tirko::testing
