#pragma once

// The one object that drives the shared packet tunnel: every connected profile is an upstream of
// one packet-tunnel program running under one tunnel configuration. It owns that configuration, the
// set of active profiles and three publishers per profile (status, second-factor prompt, sign-on
// request), and it is the only way the application talks to the packet-tunnel program.
//
// Main thread only; its waits are suspensions on the injected clock, and every operation re-reads
// the fields it needs after each wait.
//
// The waits that take no stop token end only when their time has passed, unless the clock itself
// ends them (a sleep that returns false), which a clock does only when it goes after the controller
// (a test's fake one). Such a wait returns false, and whatever awaited it ends at once, reading
// nothing of the controller.

#include "appcore/clock.hpp"
#include "appcore/notification_bus.hpp"
#include "appcore/resume_on_main.hpp"
#include "appcore/settings_store.hpp"
#include "appcore/task.hpp"
#include "appcore/value_subject.hpp"
#include "model/extension_messages.hpp"
#include "model/profile.hpp"
#include "model/strict_json.hpp"
#include "model/tunnel_records.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"
#include "tunnel/managed_policy.hpp"
#include "tunnel/ne_backend_error.hpp"
#include "tunnel/system_extension_installer.hpp"
#include "tunnel_provider/tunnel_provider.hpp"

#include <QObject>
#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tirko {

class UnifiedNEController : public QObject {
    Q_OBJECT
public:
    // What the controller works with; the product's are the system ones, tests bring fakes.
    struct Environment {
        TunnelPlatform& platform;
        Clock& clock;
        SettingsStore& settings;
        NotificationBus& bus;
    };

    // Every extension message waits at most this long for its reply.
    static constexpr double messageTimeout = 10;

    explicit UnifiedNEController(Environment env, QObject* parent = nullptr);
    ~UnifiedNEController() override;

    // The application's controller, made on first use (on the main thread) and never destroyed.
    static UnifiedNEController& shared();

    // The publishers of a profile, made on first use (status disconnected, no prompt) and kept for
    // the life of the controller.
    ValueSubject<ConnectionStatus>& statusSubject(const UUID& id);
    ValueSubject<std::optional<MFAChallenge>>& mfaSubject(const UUID& id);
    ValueSubject<std::optional<SSOLoginRequest>>& ssoSubject(const UUID& id);

    // Records the status and publishes it, unless it equals the last one published for the id.
    void publishStatus(const UUID& id, const ConnectionStatus& status);

    // Sends one request record to the packet-tunnel program and waits at most `timeoutSeconds` for
    // its reply (none when it answered without data). Fails with NEBackendError "No active tunnel
    // session" without a configuration or session, "IPC encode failed", or "The VPN extension did
    // not respond." (at once when the session goes down meanwhile: the program went with it); a
    // refusal of the platform passes through unchanged.
    template <class Record>
    QCoro::Task<UnifiedIPC::Reply> send(Record record, double timeoutSeconds);

    // The waiting half of send: the first of the reply, an immediate refusal and the time-out
    // resumes the caller, on the main thread; the others are dropped.
    QCoro::Task<UnifiedIPC::Reply> sendRaw(TunnelSession& session, Bytes message, double timeoutSeconds);

    // --- kill switch ------------------------------------------------------------------------------

    // "tirko.killSwitch" when stored as a Boolean; false otherwise.
    bool killSwitchSetting() const;
    // The setting is on and some active profile runs as a full VPN, whatever its status.
    bool wantsKillSwitch() const;
    // The running tunnel blocks traffic outside it: started with includeAllNetworks, running, and a
    // full-VPN profile connected.
    bool isKillSwitchActive() const;
    // The running tunnel's regime differs from the wanted one, so only a restart can apply it.
    bool isKillSwitchPending() const;
    // A live routing regime wins; otherwise the profile's stored partial flag decides.
    bool runsFullVPN(const VPNProfile& profile) const;

    // --- upstream configuration ---------------------------------------------------------------------

    // The "u.addUpstream" record of a profile, with its live routing regime when it has one.
    SharedTunnelConfig makeSharedConfig(const VPNProfile& profile) const;
    static PartialRouting resolveProfileRoutingMode(const VPNProfile& profile);
    // An edited profile: after making sure of the program and the configuration, replaces the stored
    // copy of an active profile (nothing is sent; the running upstream keeps its settings).
    QCoro::Task<> refreshProfile(VPNProfile profile);

    // --- routing switch and prompt replies ----------------------------------------------------------

    // Switches a running upstream between full and partial VPN; only the reply "ok" applies it.
    QCoro::Task<> setRouting(UUID id, PartialTunnelMode mode, std::string manualRoutes);
    // Clear the prompt at once and send the answer in a task of their own, ignoring its outcome. An
    // answer that is not UTF-8 text no message can carry: the profile is taken out at once instead
    // and fails with a text that says so.
    void submitMFA(const UUID& id, std::string code);
    void submitSSO(const UUID& id, std::optional<std::string> token);

    // --- profile activation and removal ------------------------------------------------------------

    // Connects a profile as an upstream of the shared tunnel: activates the program, finds the
    // configuration, raises the tunnel (one bring-up at a time) and adds the upstream. Returns once
    // the program has accepted it; the poll then reports its progress. A failure is published as the
    // profile's failed status and thrown. When the profile is disconnected (or connected afresh)
    // while this waits, it ends without error and publishes nothing: the disconnect, or the newer
    // attempt, has the say. A profile that went down with the tunnel meanwhile fails with the
    // tunnel's text.
    QCoro::Task<> activate(VPNProfile profile);
    // Takes a profile out at once (withdrawing its code prompt) and removes its upstream in a task
    // of its own, after which the tunnel stops when nothing is left. The profile goes through
    // disconnecting to disconnected, or with a failure text, fails with it at once.
    void deactivate(const UUID& id, std::optional<std::string> failure = std::nullopt);

    // --- kill-switch restart ------------------------------------------------------------------------

    // Restarts the shared tunnel under the wanted kill-switch regime when that differs from the one
    // in force, adding again every upstream that is still active as it found it (one that an
    // activation has taken up meanwhile is left to that activation). Only profiles that are
    // connected, connecting or reconnecting are added again: one whose sign-in failed is taken out
    // and stays failed until the user connects it, and when it alone wanted the new regime nothing
    // is restarted. The messages already out, an
    // activation's add among them, are answered by the old program before it is stopped. When the
    // tunnel cannot be raised again, its profiles are failed with the error, which is also thrown.
    // Ends, like every other way a full-VPN profile can leave, by lifting a kill switch left
    // without one.
    QCoro::Task<> applyKillSwitchRegime();
    // Lifts, by a restart in a task of its own, a kill switch that no full-VPN profile needs any more.
    void clearStrandedKillSwitch();

    // --- bring-up and stop of the shared tunnel -----------------------------------------------------

    // Every bring-up waits this long for the session to come up.
    static constexpr double bringUpTimeout = 25;

    // Returns once the shared session is connected, starting it under the wanted kill-switch regime
    // when it is down. Without a configuration it returns at once. Fails with NEBackendError "The
    // VPN tunnel failed to start." or "Tunnel did not come up in time", or a refusal of the platform.
    // False: a wait was ended by the clock (see above).
    QCoro::Task<bool> ensureTunnelUp();
    // Starts the session and waits for it; a stale configuration is reloaded and started once more,
    // and a start that was dropped is tried once again. False as ensureTunnelUp.
    QCoro::Task<bool> startTunnel(std::shared_ptr<TunnelConfiguration> configuration, double timeoutSeconds);
    // Waits for a session on its way up: polls it until it is connected (success), falls back after
    // progress, stays down too long, or the time runs out. False as ensureTunnelUp.
    QCoro::Task<bool> waitConnected(double timeoutSeconds);
    // Never fails: running out of time is only logged. False as ensureTunnelUp.
    QCoro::Task<bool> waitDisconnected(double timeoutSeconds);
    // Stops the session and the poll when no profile is active and no activation runs besides the
    // caller's own `ownActivations`.
    void stopIfIdle(long ownActivations);
    // Called by the status observer with the session's new status: a stop that nobody asked for
    // while profiles are active marks them all failed.
    void handleVPNStatusChange(VPNStatus status);

    // --- status poll --------------------------------------------------------------------------------

    // Starts the 1 s status poll unless it runs.
    void startPolling();
    // One pass of the poll: the state word of every active profile, and the prompts and failure
    // messages that go with them. Never fails.
    QCoro::Task<> pollOnce();
    // Before profiles sign in again: waits (once, for all of them) until the one-time code of any
    // profile that signed in within the current 30 s window has changed. False as ensureTunnelUp.
    QCoro::Task<bool> waitForCodeRotation(std::map<UUID, VPNProfile> profiles);

    // --- per-upstream requests ----------------------------------------------------------------------

    // Installs host routes for the profile's upstream; only the reply "ok" counts as done.
    QCoro::Task<> setDomainRoutes(UUID id, std::vector<std::string> cidrs);
    // None on any failure: the callers treat that as no news.
    QCoro::Task<std::optional<AppliedRoutesReport>> fetchAppliedRoutes(UUID id);
    QCoro::Task<std::optional<UnifiedIPC::TrafficCounters>> fetchStats(UUID id);

    const Environment& environment() const { return env_; }

    // --- the packet-tunnel program and the one tunnel configuration ---------------------------------

    // Makes sure the packet-tunnel program is activated; after the first success it returns at once.
    // Fails with NEBackendError carrying the text the user sees.
    QCoro::Task<> ensureSysext();
    // Finds the one tunnel configuration (removing stale ones of ours) or creates it, and keeps it
    // in `manager`. Overlapping calls share one walk, so two first calls never create two.
    QCoro::Task<> ensureManager();
    // The text the user sees for a refused save of the configuration.
    QCoro::Task<NEBackendError> describeRegistrationFailure(PlatformError error);
    // Starts watching the session's status changes (once).
    void installStatusObserver();
    SystemExtensionInstaller& sysextInstaller();

    // Set once the program has been activated; never cleared.
    bool sysextActivated = false;
    // Where the managed-policy probe looks.
    ManagedPolicy::Sources policySources;
    // The install location must begin with this; empty turns the check off (this build finds the
    // packet-tunnel program beside its own binary wherever it is installed).
    std::string requiredInstallPrefix;

    // --- state (main thread only) ---------------------------------------------------------------

    // The one tunnel configuration; its connection is the tunnel session.
    std::shared_ptr<TunnelConfiguration> manager;
    std::map<UUID, std::unique_ptr<ValueSubject<ConnectionStatus>>> subjects;
    std::map<UUID, ConnectionStatus> lastStatus;
    std::map<UUID, std::unique_ptr<ValueSubject<std::optional<MFAChallenge>>>> mfaSubjects;
    std::map<UUID, std::unique_ptr<ValueSubject<std::optional<SSOLoginRequest>>>> ssoSubjects;
    // Codes and sign-on answers submitted per profile: a poll pass that began before an answer
    // raises no prompt from what it read then.
    std::map<UUID, uint64_t> promptAnswers;
    // Profiles that are upstreams of the shared tunnel or are being added, as last sent or stored.
    std::map<UUID, VPNProfile> activeProfiles;
    // Activations that have entered their profile and not yet ended.
    long activationsInFlight = 0;
    // The status poll, while it runs.
    std::optional<TaskHandle> pollTask;
    // The watch of session status changes, once installed.
    std::optional<QMetaObject::Connection> connectionObserver;
    VPNStatus lastConnStatus = VPNStatus::invalid;
    // A kill-switch restart is running: the poll pauses and a stop is expected.
    bool restartingForRegime = false;
    // Messages sent and not yet answered, refused or timed out. A restart lets them end before it
    // stops the session, because the program's replies go with it.
    long messagesOut = 0;
    // Bring-ups in progress: a stop meanwhile is expected.
    long bringUpDepth = 0;
    // The bring-up flag that serialises every raising of the tunnel.
    bool reconciling = false;
    // When each profile's upstream configuration was last sent.
    std::map<UUID, Clock::WallTime> lastAuthAt;
    // Routing regimes switched live; no entry means the profile's stored regime applies.
    std::map<UUID, PartialRouting> liveRoutingMode;
    // Host routes the program took for each upstream, kept so that a restart hands them on: the
    // new program starts without them, and they are pushed again only when they change or the
    // upstream is found without them (no entry here).
    std::map<UUID, std::vector<std::string>> domainRoutes;
    // The activation that entered each profile last and has not ended yet, by its serial number. The
    // packet-tunnel program may not know such a profile yet, so the poll does not take its absence
    // from a status reply for a drop.
    std::map<UUID, uint64_t> pendingActivations;
    // Activations whose profile went down with the tunnel while they waited, by serial, with the
    // tunnel's text: they fail with it.
    std::map<uint64_t, std::string> lostActivations;
    // For each profile, a serial that changes whenever an activation enters it or sends its upstream.
    // A kill-switch restart adds back only the profiles whose serial is still the one it saw, so it
    // never adds an old copy over a newer activation's upstream.
    std::map<UUID, uint64_t> upstreamMarks;

private:
    // The controller's log category, shared by the files its work is split over.
    static std::shared_ptr<spdlog::logger> logger();
    // The session to send on, with the configuration that owns it; none without either.
    TunnelSession* currentSession() const;
    // The configuration's session exists and is connecting, connected or reasserting.
    bool tunnelRunning() const;
    // The live routing regime of the profile when it has one, its stored one otherwise.
    PartialRouting effectiveRouting(const VPNProfile& profile) const;
    // The session's status now; invalid without a configuration or session.
    VPNStatus sessionStatus() const;
    // The start call with its one repeat after a stale configuration.
    QCoro::Task<> requestStart(TunnelConfiguration& configuration);
    // Lets a stop in progress finish (up to 10 s). False as ensureTunnelUp.
    QCoro::Task<bool> waitOutStop();
    void stopPolling();
    // Waits (up to 30 s, testing every 100 ms) until no other bring-up holds the flag. False as
    // ensureTunnelUp.
    QCoro::Task<bool> waitForBringUpFlag();
    // Waits (testing every 100 ms) until no message is out, at most as long as a message can be.
    // False as ensureTunnelUp.
    QCoro::Task<bool> waitForMessagesOut();
    // The program ended with the session: the replies it still owed will never come, so their
    // waiters fail now as they would at their time-out.
    void failRepliesAwaited();

    // Whose a profile's entry is, seen from one activation after a wait: still its own, taken over
    // by a later activation, taken out, or lost with the tunnel.
    enum class Claim { held, superseded, removed, lost };
    Claim claimOf(const UUID& id, uint64_t serial) const;
    // An activation that lost its profile meanwhile ends without adding anything; it reports only
    // a profile that went down with the tunnel.
    QCoro::Task<> abandonActivation(UUID id, uint64_t serial, Claim claim);
    // The profile is still active as the restart's snapshot saw it, and no activation of it is
    // under way (that one adds it itself).
    bool untouchedSince(const std::map<UUID, uint64_t>& marksSeen, const UUID& id) const;
    void endActivation(const UUID& id, uint64_t serial);
    // The per-profile step of a poll pass; `word` is none when the reply has no key for the profile.
    // `answersBefore` is the profile's count of prompt answers when the pass asked for the statuses.
    QCoro::Task<> applyStateWord(UUID id, std::optional<std::string> word, uint64_t answersBefore);

    Environment env_;

    struct ManagerWalk;
    QCoro::Task<> walkForManager();
    std::unique_ptr<SystemExtensionInstaller> installer_;
    // The waits of the messages out, each until it has ended.
    std::vector<std::shared_ptr<ResumeOnce<UnifiedIPC::Reply>>> repliesAwaited_;
    std::shared_ptr<ManagerWalk> managerWalk_;
    uint64_t activationSerial_ = 0;
    uint64_t markSerial_ = 0;
};

template <class Record>
QCoro::Task<UnifiedIPC::Reply> UnifiedNEController::send(Record record, double timeoutSeconds) {
    auto owner = manager;  // keeps the session alive while the message is out
    TunnelSession* session = currentSession();
    if (!session) throw NEBackendError::noProfile("No active tunnel session");
    std::string encoded;
    try {
        encoded = json::encode(record);
    } catch (const std::exception&) {
        throw NEBackendError::noProfile("IPC encode failed");
    }
    ++messagesOut;
    struct Counted {
        long& out;
        ~Counted() { --out; }
    } counted{messagesOut};
    co_return co_await sendRaw(*session, bytes::fromString(encoded), timeoutSeconds);
}

}  // namespace tirko
