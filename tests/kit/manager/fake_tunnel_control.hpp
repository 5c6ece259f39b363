#pragma once

// A TunnelControl whose answers the test sets: per-profile publishers it publishes on, activations
// held until the test lets each one go (or ended at once), kill-switch tests read from fields, and
// a record of every call. Main thread only; lives longer than the manager that uses it.

#include "appcore/value_subject.hpp"
#include "kit/qt/fake_clock.hpp"
#include "manager/tunnel_control.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tirko::testing {

class FakeTunnelControl final : public TunnelControl {
public:
    explicit FakeTunnelControl(FakeClock& clock) : clock_(clock) {}

    // --- the profile's publishers and what its handles were asked ----------------------------------

    ValueSubject<ConnectionStatus>& status(const UUID& id);
    ValueSubject<std::optional<MFAChallenge>>& mfa(const UUID& id);
    ValueSubject<std::optional<SSOLoginRequest>>& sso(const UUID& id);
    // Publishes a status and keeps it as the profile's last (what isConnected/isDisconnected read).
    void publish(const UUID& id, const ConnectionStatus& status);

    struct HandleCalls {
        int disconnects = 0;
        std::vector<std::string> mfaCodes;
        std::vector<std::optional<std::string>> ssoTokens;
        std::vector<std::pair<PartialTunnelMode, std::string>> routings;
        std::vector<VPNProfile> appliedProfiles;
    };
    // What every handle of the id was asked.
    HandleCalls& calls(const UUID& id) { return calls_[id]; }
    int backendsMade = 0;
    // Run inside a handle's disconnect, after it is counted.
    std::function<void(const UUID&)> onDisconnect;
    // A handle's setRouting answers on a later turn: fails with this text when set, else succeeds.
    std::optional<std::string> routingFailure;
    // A handle's applyProfile answers on a later turn: fails with this text when set, else succeeds.
    std::optional<std::string> applyProfileFailure;

    // --- live control: routes in force, byte counts, host routes ---------------------------------

    struct Live {
        // fetchAppliedRoutes answers `report`, except that the first `failReports` fetches answer none.
        std::optional<AppliedRoutesReport> report;
        int failReports = 0;
        std::vector<Clock::Duration> reportFetchTimes;  // the clock's elapsed() at each fetch
        // fetchStats answers `stats`; with `holdStats` each fetch waits until releaseStats().
        std::optional<UnifiedIPC::TrafficCounters> stats;
        bool holdStats = false;
        int statsFetches = 0;
        // setDomainRoutes records each list and fails with `domainRoutesFailure` when set.
        std::vector<std::vector<std::string>> domainPushes;
        std::optional<std::string> domainRoutesFailure;
    };
    Live& live(const UUID& id) { return live_[id]; }
    // Lets every held stats fetch answer (with `stats` as it is then).
    void releaseStats();

    // --- activations -----------------------------------------------------------------------------

    struct Activation {
        VPNProfile profile;
        std::stop_source release;
        std::optional<std::string> failure;
        bool ended = false;
    };
    // When set, every activation waits until finish() or fail(); otherwise it ends on the next turn
    // with `nextFailure` (taken once) or success.
    bool holdActivations = false;
    // Run when an activation begins (a test publishes the statuses an attempt would bring).
    std::function<void(const VPNProfile&)> onActivate;
    std::optional<std::string> nextFailure;
    const std::vector<std::shared_ptr<Activation>>& activations() const { return activations_; }
    void finish(size_t index);
    void fail(size_t index, std::string text);
    // Lets every held activation end (successfully unless failed already).
    void releaseAll();

    // --- kill switch -------------------------------------------------------------------------------

    bool killSwitchSettingValue = false;
    bool active = false;
    bool pending = false;
    mutable int activeReads = 0;
    mutable int pendingReads = 0;
    int applyCalls = 0;
    std::optional<std::string> applyFailure;
    // What the predicates report once an apply ends (when set).
    std::optional<std::pair<bool, bool>> afterApply;

    // --- TunnelControl -------------------------------------------------------------------------------

    std::shared_ptr<BackendHandle> makeBackend(const UUID& id) override;
    QCoro::Task<> activate(VPNProfile profile) override;
    bool killSwitchSetting() const override { return killSwitchSettingValue; }
    bool isKillSwitchActive() const override {
        ++activeReads;
        return active;
    }
    bool isKillSwitchPending() const override {
        ++pendingReads;
        return pending;
    }
    QCoro::Task<> applyKillSwitchRegime() override;
    bool holdsHostRoutes(const UUID&, const std::vector<std::string>&) const override { return true; }

    const std::map<UUID, ConnectionStatus>& lastStatus() const { return lastStatus_; }

private:
    FakeClock& clock_;
    std::map<UUID, std::unique_ptr<ValueSubject<ConnectionStatus>>> statuses_;
    std::map<UUID, std::unique_ptr<ValueSubject<std::optional<MFAChallenge>>>> mfa_;
    std::map<UUID, std::unique_ptr<ValueSubject<std::optional<SSOLoginRequest>>>> sso_;
    std::map<UUID, ConnectionStatus> lastStatus_;
    std::map<UUID, HandleCalls> calls_;
    std::vector<std::shared_ptr<Activation>> activations_;
    std::map<UUID, Live> live_;
    std::stop_source statsRelease_;

    friend class FakeBackendHandle;
};

}  // namespace tirko::testing
