/*
 * Builds a manager environment from the world's fakes, keeps JSON profile lists under the
 * manager's profiles key, and tears the world down in an order that lets pending work finish. The
 * destructor first removes the manager and drains posted events. It then releases every held
 * activation and drains again, so coroutines waiting on the fake control end while the control
 * still exists. Last, KeychainHelper's store is set back to the one saved when the world was made.
 */
#include "kit/manager/manager_world.hpp"

#include "kit/qt/qt_app.hpp"

#include <nlohmann/json.hpp>

namespace tirko::testing {

ManagerWorld::ManagerWorld(std::unique_ptr<SettingsStore> settings) : settingsStore(std::move(settings)) {}

ManagerWorld::~ManagerWorld() {
    manager_.reset();
    drainEvents();
    control.releaseAll();
    drainEvents();
    KeychainHelper::setStore(previousSecrets_);
}

VPNManager::Environment ManagerWorld::environment(TunnelControl& tunnel) {
    VPNManager::Environment env{tunnel, *settingsStore, secretStore ? secretStore : secrets,
                                loginItemService ? *loginItemService : launchAtLogin, clock};
    env.sessionEvents = &sessionEvents;
    // Each scan is counted and answers scanReport as it stands at the time of the call, since it
    // is read through this rather than copied now.
    env.scanSystemProfiles = [this] {
        ++scans;
        return scanReport;
    };
    env.routeTable = routeTable;
    // A host missing from hostAddresses resolves to an empty list.
    env.resolveIPv4 = [this](const std::string& host) {
        auto it = hostAddresses.find(host);
        return it == hostAddresses.end() ? std::vector<std::string>{} : it->second;
    };
    env.runBlocking = [](std::function<void()> work) { work(); };
    // Looked up at each call: a test may hold the calls back after the manager is made.
    env.runSecretWork = [this](std::function<void()> work) { runSecretWork(std::move(work)); };
    env.makeNetworkPathSource = [this] {
        // Each watch the manager starts gets a fresh source, and pathSource is overwritten to
        // point at the newest one. The manager owns the source.
        auto source = std::make_unique<ScriptedPathSource>(initialPath);
        pathSource = source.get();
        return std::unique_ptr<NetworkPathSource>(std::move(source));
    };
    return env;
}

void ManagerWorld::storeProfiles(const std::vector<VPNProfile>& profiles) {
    // Written as JSON text bytes, the form storedList parses back.
    const auto text = nlohmann::json(profiles).dump();
    settingsStore->set(VPNManager::profilesKey, Bytes(text.begin(), text.end()));
}

ScriptedCommand scriptedCommand(std::string name, std::string host, int64_t port, std::string line) {
    ScriptedCommand c;
    c.name = std::move(name);
    c.targetHost = std::move(host);
    c.targetPort = port;
    c.commandLine = std::move(line);
    return c;
}

std::vector<VPNProfile> storedList(SettingsStore& settings) {
    auto data = settings.data(VPNManager::profilesKey);
    // No stored data gives an empty list; text that is not valid JSON makes nlohmann::json::parse
    // throw.
    if (!data) return {};
    return nlohmann::json::parse(data->begin(), data->end()).get<std::vector<VPNProfile>>();
}

}  // namespace tirko::testing
