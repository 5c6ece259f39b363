/*
 * CardStateManager is the real VPNManager with setters that write its published state directly, so
 * a card section can be shown in a given state without running a connection. Each setter hands one
 * of the manager's fields to a helper (assign, setEntry, removeEntry, insertInto or mirrorEntry)
 * together with the matching change signal. The tests depend on widgets following a setter at
 * once: the banner is checked right after setError with no event processing in between. sslProfile
 * builds the profiles these tests use, each with the same host and credentials.
 */
#pragma once

// A connection manager for the card-section tests: the real one over the fake tunnel control, with
// setters for the published state that only longer flows (failed attempts, drops, route probes)
// would otherwise bring.

#include "kit/manager/manager_world.hpp"
#include "manager/vpn_manager.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tirko::testing {

class CardStateManager : public VPNManager {
public:
    using VPNManager::VPNManager;
    void setProfiles(std::vector<VPNProfile> profiles) {
        assign(profiles_, &VPNManager::profilesChanged, std::move(profiles));
    }
    void setStatus(const UUID& id, ConnectionStatus status) {
        setEntry(statuses_, &VPNManager::statusesChanged, id, std::move(status));
    }
    // An empty optional removes the profile's entry instead of storing an empty message; the
    // banner tests clear an error this way and expect the banner to go.
    void setError(const UUID& id, std::optional<std::string> error) {
        if (error)
            setEntry(errors_, &VPNManager::errorsChanged, id, *error);
        else
            removeEntry(errors_, &VPNManager::errorsChanged, id);
    }
    // Insert only: nothing here removes the mark, so a test that needs it gone relies on the
    // widget's own action, as Dismiss does.
    void setLost(const UUID& id) { insertInto(connectionLost_, &VPNManager::connectionLostChanged, id); }
    // The failure value is assigned manager-wide, not per profile, while the id goes into the set
    // of profiles whose secrets failed to load; an empty failure still inserts the id.
    void setKeychainFailure(const UUID& id, std::optional<KeychainHelper::ReadFailure> failure) {
        assign(keychainReadFailure_, &VPNManager::keychainReadFailureChanged, failure);
        insertInto(keychainLoadFailures_, &VPNManager::keychainLoadFailuresChanged, id);
    }
    void setRoutes(const UUID& id, AppliedRoutesReport report) {
        setEntry(appliedRoutes_, &VPNManager::appliedRoutesChanged, id, std::move(report));
    }
    // Unlike the other per-profile setters this takes an optional: the routes test passes an empty
    // one and its traffic line disappears.
    void setStats(const UUID& id, std::optional<TransferStats> stats) {
        mirrorEntry(sessionStats_, &VPNManager::sessionStatsChanged, id, stats);
    }
    void setIPv6ViaTunnel(bool routed) { assign(ipv6RoutedViaTunnel_, &VPNManager::ipv6RoutedViaTunnelChanged, routed); }
    // Marks the profile as forced to a full tunnel; the kill-switch test uses it to turn a partial
    // connection into a full one.
    void setFullOverride(const UUID& id) { insertInto(fullTunnelOverrides_, &VPNManager::fullTunnelOverridesChanged, id); }
    void setMFA(const UUID& id, std::string prompt) {
        setEntry(mfaChallenges_, &VPNManager::mfaChallengesChanged, id, MFAChallenge{std::move(prompt)});
    }
    void setSystemImportNotice(std::optional<int64_t> count) {
        assign(systemImportNotice_, &VPNManager::systemImportNoticeChanged, count);
    }
};

// The third argument picks a partial or a full tunnel; tunnelDomains is stored as given and is
// normalised only where it is shown.
inline VPNProfile sslProfile(std::string name, std::string tunnelDomains = {}, bool partial = true) {
    VPNProfile profile;
    profile.name = std::move(name);
    SSLVPNFamilyConfig config;
    config.host = "vpn.example.com";
    config.username = "alice";
    config.password = "secret";
    config.tunnelDomains = std::move(tunnelDomains);
    config.partialEnabled = partial;
    profile.config = config;
    return profile;
}

}  // namespace tirko::testing
