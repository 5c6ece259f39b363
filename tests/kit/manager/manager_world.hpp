#pragma once

// A connection manager over fakes: the fake tunnel control on a FakeClock, settings in memory, the
// in-memory secret store (behind KeychainHelper while the world lives), session events the test
// emits, a search for the vendor client's connections that finds `scanReport`, and a
// launch-at-login service that records its calls. The world owns the
// manager it makes and takes it down first, then lets held activations end.

#include "appcore/settings_store.hpp"
#include "kit/core/fake_secret_store.hpp"
#include "kit/manager/fake_tunnel_control.hpp"
#include "kit/manager/scripted_path_source.hpp"
#include "kit/qt/fake_clock.hpp"
#include "manager/vpn_manager.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tirko::testing {

class RecordingLaunchAtLogin final : public LaunchAtLogin {
public:
    void setEnabled(bool enabled) override { calls.push_back(enabled); }
    std::vector<bool> calls;
};

// Routing-table rows the test sets.
class FakeRouteTable final : public RouteTableProbe {
public:
    std::vector<RouteRow> rows(RouteFamily family) const override { return family == RouteFamily::ipv4 ? ipv4 : ipv6; }
    std::vector<RouteRow> ipv4;
    std::vector<RouteRow> ipv6;
};

// A saved command with a fresh id.
ScriptedCommand scriptedCommand(std::string name, std::string host, int64_t port, std::string line = "echo hi");
// The profile list the manager saved in `settings`; empty when it saved none.
std::vector<VPNProfile> storedList(SettingsStore& settings);
// The settings of an SSL-family profile.
inline const SSLVPNFamilyConfig& ssl(const VPNProfile& p) { return *p.config.sslVPN(); }

class ManagerWorld {
public:
    // Settings in memory, or in the given store (a file in a test's home).
    explicit ManagerWorld(std::unique_ptr<SettingsStore> settings = std::make_unique<MemorySettingsStore>());
    ~ManagerWorld();
    ManagerWorld(const ManagerWorld&) = delete;
    ManagerWorld& operator=(const ManagerWorld&) = delete;

    VPNManager::Environment environment() { return environment(control); }
    // The same over another tunnel control (the real controller, say), for a manager the test owns.
    VPNManager::Environment environment(TunnelControl& tunnel);

    // Makes the manager (a subclass when given) over this world; a second call replaces it.
    template <class M = VPNManager>
    M& make() {
        manager_.reset();
        auto made = std::make_unique<M>(environment());
        auto& ref = *made;
        manager_ = std::move(made);
        return ref;
    }
    VPNManager& manager() { return *manager_; }

    // Stores the profile list the manager loads when it is made.
    void storeProfiles(const std::vector<VPNProfile>& profiles);

    FakeClock clock;
    FakeTunnelControl control{clock};
    std::unique_ptr<SettingsStore> settingsStore;
    SettingsStore& settings() { return *settingsStore; }
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    // A real store (the session's Secret Service) instead of `secrets`, when set.
    std::shared_ptr<SecretStore> secretStore;
    RecordingLaunchAtLogin launchAtLogin;
    // A real login-item service instead of the recording one, when set.
    LaunchAtLogin* loginItemService = nullptr;
    SessionEvents sessionEvents;
    SystemProfileImporter::ScanReport scanReport;
    int scans = 0;
    // The routing table and the resolver's answers (a name missing here does not resolve). The
    // manager's blocking work runs at once on the main thread and its result arrives on the next
    // turn, so tests need no waiting for other threads.
    std::shared_ptr<FakeRouteTable> routeTable = std::make_shared<FakeRouteTable>();
    std::map<std::string, std::vector<std::string>> hostAddresses;
    // Where the manager's secret-store calls run: at once, in the caller, so that every storage
    // operation has completed when it returns. A test of a keyring that answers late puts the
    // application's worker thread here (VPNManager::defaultRunSecretWork), or holds the calls
    // back and runs them itself later.
    std::function<void(std::function<void()>)> runSecretWork = [](std::function<void()> work) { work(); };
    // The network watch reads scripted paths, never the kernel's: `initialPath` is delivered when
    // the watch starts, and `pathSource` is the source it made last (none before it starts).
    std::optional<NetworkPath> initialPath;
    ScriptedPathSource* pathSource = nullptr;

private:
    std::unique_ptr<VPNManager> manager_;
    std::shared_ptr<SecretStore> previousSecrets_ = KeychainHelper::store();
};

}  // namespace tirko::testing
