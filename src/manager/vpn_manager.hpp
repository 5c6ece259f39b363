#pragma once

// The application's one owner of connection state: the profiles and, per profile, its status,
// error text, pending prompts, routes in force, byte counts and the marks that drive automatic
// reconnection, plus the user's four settings. Views, the menu-bar item, the status file and the
// URL actions read its published properties (each with its own change signal, emitted after the new
// value is stored, on every change) and call its operations. It reaches the shared tunnel only
// through TunnelControl and the per-profile BackendHandles.
//
// Main thread only. Operations that wait do so in tasks of their own; each re-reads the state after
// every wait and ends quietly when the manager is gone.

// Qt's `emit` keyword would rewrite the engine runtime's cancellation_signal::emit.
#pragma push_macro("emit")
#undef emit
#include "platform/net/network_path.hpp"
#pragma pop_macro("emit")

#include "appcore/clock.hpp"
#include "appcore/settings_store.hpp"
#include "appcore/task.hpp"
#include "appcore/value_subject.hpp"
#include "importer/system_import.hpp"
#include "manager/launch_at_login.hpp"
#include "manager/tunnel_control.hpp"
#include "model/keychain_helper.hpp"
#include "model/profile.hpp"
#include "model/tunnel_records.hpp"
#include "platform/net/route_table.hpp"
#include "platform/secrets/secret_store.hpp"
#include "session_events/session_events.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"

#include <QObject>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tirko::TunnelExport {
struct ExportedLinks;
}

namespace tirko {

class VPNManager : public QObject {
    Q_OBJECT
public:
    // What the manager works with; VPNManager::shared() wires the application's.
    struct Environment {
        TunnelControl& control;
        SettingsStore& settings;
        std::shared_ptr<SecretStore> secrets;
        LaunchAtLogin& launchAtLogin;
        Clock& clock;
        std::shared_ptr<spdlog::logger> logger = log::app("VPNManager");
        // Screen unlocks retry unreadable secrets and a wake makes the network watch read the path
        // afresh; none: only the timed retries run, and wakes go unseen.
        SessionEvents* sessionEvents = nullptr;
        // The search for the vendor client's saved connections; unset: SystemProfileImporter::scan().
        std::function<SystemProfileImporter::ScanReport()> scanSystemProfiles = {};
        // The system routing table (blocking; read off the main thread).
        std::shared_ptr<RouteTableProbe> routeTable = std::make_shared<SystemRouteTableProbe>();
        // A host name's IPv4 addresses as dotted text, none when it does not resolve (blocking).
        std::function<std::vector<std::string>(const std::string&)> resolveIPv4 = defaultResolveIPv4;
        // Runs blocking work away from the main thread; by default on a thread of its own.
        std::function<void(std::function<void()>)> runBlocking = defaultRunBlocking;
        // Runs the secret store's calls, in the order given; by default one after the other on a
        // worker thread, so that a keyring that stops answering never holds up the main thread. A
        // runner that runs the work at once, in the caller, makes every secret-store operation
        // complete before it returns (tests over the in-memory store).
        std::function<void(std::function<void()>)> runSecretWork = defaultRunSecretWork;
        // Where the network watch reads the path; unset: the kernel's (SystemNetworkPathSource).
        std::function<std::unique_ptr<NetworkPathSource>()> makeNetworkPathSource = {};
    };
    static std::vector<std::string> defaultResolveIPv4(const std::string& host);
    static void defaultRunBlocking(std::function<void()> work);
    static void defaultRunSecretWork(std::function<void()> work);

    // Settings keys.
    static constexpr std::string_view autoreconnectKey = "tirko.autoreconnect";
    static constexpr std::string_view autoReconnectOnNetworkKey = "tirko.autoReconnectOnNetwork";
    static constexpr std::string_view dtlsEnabledKey = "tirko.dtlsEnabled";
    static constexpr std::string_view killSwitchKey = "tirko.killSwitch";
    static constexpr std::string_view lastConnectedIDsKey = "tirko.lastConnectedIDs";
    static constexpr std::string_view hasEverConnectedKey = "tirko.hasEverConnected";
    static constexpr std::string_view profilesKey = "tirko.profiles.v3";
    static constexpr std::string_view didAttemptSystemImportKey = "tirko.didAttemptSystemImport";
    static constexpr std::string_view linkAddedIDsKey = "tirko.linkAddedIDs";
    static constexpr std::string_view signOnIDsKey = "tirko.signOnIDs";

    // A user action opens this window in which drops and failures are not counted as losses.
    static constexpr auto quietWindow = std::chrono::seconds(10);

    // Reads the settings, then loads the profiles and runs the first-launch import.
    explicit VPNManager(Environment env, QObject* parent = nullptr);
    ~VPNManager() override;

    // The application's manager, made on first use (on the main thread) and never destroyed.
    static VPNManager& shared();

    // --- published state ------------------------------------------------------------------------

    const std::vector<VPNProfile>& profiles() const { return profiles_; }
    // No entry shows as disconnected; a failure is never stored (it is disconnected plus an error).
    const std::map<UUID, ConnectionStatus>& statuses() const { return statuses_; }
    const std::map<UUID, std::string>& errors() const { return errors_; }
    // Per profile, why the store refused secrets typed for it. The text is also the profile's entry
    // in errors() until they are stored, unless a connection's error stands there meanwhile.
    const std::map<UUID, std::string>& secretSaveFailures() const { return secretSaveFailures_; }
    const std::set<UUID>& fullTunnelOverrides() const { return fullTunnelOverrides_; }
    const std::map<UUID, MFAChallenge>& mfaChallenges() const { return mfaChallenges_; }
    const std::map<UUID, SSOLoginRequest>& ssoChallenges() const { return ssoChallenges_; }
    // Profiles whose sign-in window is on its way: from the gateway's request until the window
    // shows (the sign-on presenter says both).
    const std::set<UUID>& signInWindowsOpening() const { return signInWindowsOpening_; }
    const std::map<UUID, AppliedRoutesReport>& appliedRoutes() const { return appliedRoutes_; }
    const std::map<UUID, TransferStats>& sessionStats() const { return sessionStats_; }
    const std::optional<int64_t>& systemImportNotice() const { return systemImportNotice_; }
    bool autoreconnectEnabled() const { return autoreconnectEnabled_; }
    bool autoReconnectOnNetworkRestore() const { return autoReconnectOnNetworkRestore_; }
    bool dtlsEnabled() const { return dtlsEnabled_; }
    bool killSwitchEnabled() const { return killSwitchEnabled_; }
    bool killSwitchActive() const { return killSwitchActive_; }
    bool killSwitchPending() const { return killSwitchPending_; }
    bool ipv6RoutedViaTunnel() const { return ipv6RoutedViaTunnel_; }
    const std::set<UUID>& connectionLost() const { return connectionLost_; }
    const std::set<UUID>& keychainLoadFailures() const { return keychainLoadFailures_; }
    // Profiles whose stored secrets are being read at start-up (their secret fields are empty
    // until the read comes back; nothing typed meanwhile is overwritten by it). The read's end is
    // told after the secrets it brought are in profiles().
    const std::set<UUID>& secretsLoading() const { return secretsLoading_; }
    // Whether secrets typed for the profile are on their way to the store (written, not answered yet).
    bool secretsBeingWritten(const UUID& id) const { return secretWrites_.contains(id); }
    // The profiles, in list order, with secrets typed that the store has not taken yet: on their
    // way, refused, or waiting for a retry. secretWritesChanged (or profilesChanged, for a deleted
    // profile) tells when that may have changed.
    std::vector<UUID> profilesWithUnsavedSecrets() const;
    const std::optional<KeychainHelper::ReadFailure>& keychainReadFailure() const { return keychainReadFailure_; }
    const std::optional<UUID>& newlyAddedProfileID() const { return newlyAddedProfileID_; }
    const std::optional<UUID>& newlyImportedProfileID() const { return newlyImportedProfileID_; }
    // Profiles a link added that the user has not connected yet: no link connects them without
    // asking. Kept in the settings beside the list, not in the profiles' own records.
    const std::set<UUID>& linkAddedProfiles() const { return linkAddedProfiles_; }

    // The settings: every assignment stores the value under its key, also when it did not change.
    void setAutoreconnectEnabled(bool enabled);
    void setAutoReconnectOnNetworkRestore(bool enabled);
    void setDtlsEnabled(bool enabled);
    // Also refreshes the kill-switch mirrors.
    void setKillSwitchEnabled(bool enabled);
    // The views set these back to none once they have shown them.
    void clearSystemImportNotice();
    void clearNewlyAddedProfileID();
    void clearNewlyImportedProfileID();

    // What keeps the settings file from being read or saved (settingsTroubleChanged tells of a
    // change, whichever thread made it); the popover says it.
    SettingsStore::Trouble settingsTrouble() const { return env_.settings.trouble(); }
    // The user has seen that the settings could not be read: not said again in this run.
    void acknowledgeUnreadableSettings() { env_.settings.acknowledgeUnreadable(); }

    // --- connect and disconnect -----------------------------------------------------------------

    // Starts an attempt, unless a prompt is pending or an attempt for the profile is in flight.
    // Drops the profile's link mark: a marked profile was never up, so nothing but the user (its
    // card, or a question answered Connect) connects it.
    void connect(const VPNProfile& profile);
    // Asks the profile's handle, if any, to disconnect; changes nothing here.
    void disconnectBackend(const UUID& id);
    // The user's Disconnect: marks the profile explicit and opens the quiet window.
    void userDisconnect(const VPNProfile& profile);
    // The user dismisses the lost mark: opens the quiet window, does not disconnect.
    void dismissConnectionLost(const VPNProfile& profile);
    // Starts a disconnect of every profile that has a handle; nothing else changes.
    void disconnectAll();
    // For quitting: records the connected profiles for the next launch and keeps that record from
    // then on, then disconnectAll and waits until every handle reports disconnected or `bound` has
    // passed, so that quitting takes the upstreams (and a kill switch) down. Whether all were
    // disconnected.
    QCoro::Task<bool> disconnectAllAndWait(Clock::Duration bound = std::chrono::seconds(5));
    // Pass the user's answer to the profile's handle (if any) and drop the prompt at once.
    void submitMFA(const UUID& id, std::string code);
    void submitSSO(const UUID& id, std::optional<std::string> token);
    // The sign-in window could not open, or went away, for the reason given: the sign-in is
    // cancelled, and the profile's error is that reason, not the tunnel's word for a cancel.
    void signInWindowFailed(const UUID& id, std::string reason);
    void setSignInWindowOpening(const UUID& id, bool opening);

    // The profile's handle, made with its three followers when there is none.
    std::shared_ptr<BackendHandle> ensureBackend(const UUID& id);

    // --- the profile list -----------------------------------------------------------------------

    // Appends a blank profile and shows it as the newly added one.
    VPNProfile addProfile();
    // Disconnects it, deletes its secrets and drops everything held for it.
    void deleteProfile(const UUID& id);
    // Replaces the profile of the same id (an unknown id changes nothing) and stores the list.
    void updateProfile(const VPNProfile& profile);
    // Appends the profiles as they are, with their typed secrets.
    std::vector<VPNProfile> addProfiles(std::vector<VPNProfile> profiles);
    // A link added the profile: see linkAddedProfiles.
    void markAddedByLink(const UUID& id);

    struct SystemImportResult {
        int64_t found = 0;  // candidates in the report
        std::vector<VPNProfile> added;
        SystemProfileImporter::ScanReport report;
    };
    // Adds the report's connections that are not in the list yet.
    SystemImportResult importSystemProfiles(SystemProfileImporter::ScanReport report);

    // --- storage and secret recovery ------------------------------------------------------------

    // The list (without secrets) to the settings, then the secrets typed or imported since they
    // were last stored; the others are not written again. The secret writes run off the main
    // thread: one that has not come back after a moment shows as the profile's error (not saved
    // yet) until it does. A typed secret the store refuses becomes the profile's error; it stays in
    // memory and is written again with every later save until the store takes it, and by the
    // unlock watch when a locked or silent keyring refused it.
    void saveProfiles();
    // Re-reads the secrets of the profiles whose secrets were unreadable, and the secrets of other
    // profiles that could not be read, and writes again the typed ones the store refused. The
    // reads run off the main thread and are applied when they come back; true when nothing is
    // left to read or write (never while a retry is on its way).
    bool retryKeychain();
    // Timed retries plus a retry on every screen unlock, until nothing is left to read or write.
    void startKeychainUnlockWatch();
    void stopKeychainUnlockWatch();
    bool keychainUnlockWatchRunning() const { return keychainRetryTask_.has_value(); }
    // The profiles' exchange links (with their stored secrets or not). Links that need the secret
    // store are made where its calls run, behind the writes sent before; `done` gets them on the
    // main thread (never once the manager is gone). A keyring that does not answer holds up the
    // links, not the app. Links that need nothing from it are given to `done` before this returns.
    void exportLinks(std::vector<VPNProfile> profiles, bool includeSecrets,
                     std::function<void(TunnelExport::ExportedLinks)> done);
    // Where an unreadable stored list is kept before the first save replaces it.
    static constexpr std::string_view unreadableProfilesKey = "tirko.profiles.v3.unreadable";

    // --- status handling ------------------------------------------------------------------------

    // One status the profile's handle published, in order.
    void handleStatus(const UUID& id, const ConnectionStatus& status);
    // Once per installation: turns on automatic reconnection and launch at login.
    void noteFirstConnect();
    // Stores the profiles that are connected or reconnecting, minus those the user disconnected;
    // nothing once quitting, so the disconnects of the quit leave the record alone.
    void persistLastConnectedIDs();

    // --- kill switch ------------------------------------------------------------------------------

    // Mirrors the controller's two kill-switch tests; writes only what changed.
    void refreshKillSwitchState();
    // Restarts the shared tunnel under the wanted regime, then refreshes the mirrors. Never fails.
    QCoro::Task<> applyKillSwitch();

    // --- automatic reconnection and the network watch -------------------------------------------

    // Once at launch: reconnects the profiles connected when the application last quit.
    void launchAutoconnect();
    // Connects the profiles, full-VPN ones first, otherwise in the given order.
    virtual void restoreConnections(const std::vector<VPNProfile>& profiles);
    // Once at launch, after launchAutoconnect: reconnects lost profiles whenever the path comes back.
    void startNetworkWatcher();
    // The network path became usable: reconnects the lost profiles outside their quiet window.
    void handleNetworkRestored();
    // After a passive drop: one supervisor per profile retries with back-off, 8 attempts at most.
    virtual void scheduleAutoReconnect(const UUID& id);
    // Whether the profile ends up connected: 2 s, then polls every 500 ms, 52 s in all.
    QCoro::Task<bool> waitForOutcome(UUID id, std::stop_token stop = {});
    static constexpr int reconnectAttempts = 8;

    // --- full and partial VPN switching ---------------------------------------------------------

    // The routing the profile asks for now: full when overridden or not partial, else its routes.
    PartialRouting resolveRoutingMode(const VPNProfile& profile) const;
    void switchToFullTunnel(const VPNProfile& profile);
    void switchToPartialTunnel(const VPNProfile& profile);
    // Starts an in-place switch of a connected profile (true); false when none can be started.
    bool tryLiveRoutingSwitch(const VPNProfile& profile, PartialTunnelMode mode, std::string manualRoutes);
    // Waits (20 s at most) for the profile's handle to report disconnected, then connects it.
    QCoro::Task<> waitIdleThenReconnect(VPNProfile profile, std::stop_token stop = {});
    // The user saved an edited profile: stores it, hands it to the tunnel and, while it is
    // connected, applies its routing in place and refreshes its host routes. A failure shows as the
    // profile's error; nothing is thrown.
    QCoro::Task<> saveAndApply(VPNProfile edited);

    // --- routes in force, live statistics, learned routes -----------------------------------------

    // Asks the profile's upstream for its routes in force (a few tries), stores them with the
    // conflict text, saves what they teach the profile and (re)starts the session monitor.
    virtual void refreshAppliedRoutes(const VPNProfile& profile);
    // Every 2 s while the profile is connected: byte counts, conflict and IPv6 probes, the
    // kill-switch mirrors; every 10 s the routes in force again. Replaces a running one. While
    // nothing shows the statistics only the routes in force go on (what they teach the profile is
    // saved whether anyone looks or not); the rest waits and runs the moment they show.
    void startSessionMonitor(const UUID& id);
    // Whether a view that shows the statistics is on screen (the popover); true until told.
    // Turning it on runs the waiting monitors at once.
    void setStatisticsShown(bool shown);
    bool statisticsShown() const { return statisticsShown_; }
    // An auto report's routes become the profile's split routes (partial on), saved.
    void promoteAutoDetectedRoutes(const UUID& id, const AppliedRoutesReport& report);
    // Host routes learned from DNS answers are merged into a partial profile's split routes, saved.
    void saveDNSLearnedRoutes(const UUID& id, const AppliedRoutesReport& report);
    // The conflict text for a partial report's routes from the system table; none for a full
    // report or one without routes. Reads the table off the main thread.
    QCoro::Task<std::optional<std::string>> findRouteConflicts(const AppliedRoutesReport& report);
    // Whether a tunnel interface carries an IPv6 default route; reads the table off the main thread.
    QCoro::Task<bool> hasTunnelIPv6DefaultRoute();

    // --- hostname routes ------------------------------------------------------------------------

    // (Re)starts the task that resolves the profile's tunnel domains into host routes and pushes
    // them when they changed, every 300 s while connected; with no domains left it withdraws once.
    virtual void startHostnameRouteRefresh(const VPNProfile& profile);
    // Stops that task and forgets what was pushed.
    void stopHostnameRouteRefresh(const UUID& id);
    // The sorted, distinct "a.b.c.d/32" routes of the names in a tunnel-domains text; resolves
    // off the main thread.
    QCoro::Task<std::vector<std::string>> resolveHostnameRoutes(std::string tunnelDomains);

    // --- read by the URL actions and the tests ----------------------------------------------------

    const std::map<UUID, std::shared_ptr<BackendHandle>>& backends() const { return backends_; }
    const std::set<UUID>& explicitDisconnects() const { return explicitDisconnects_; }
    const std::set<UUID>& connectsInFlight() const { return connectsInFlight_; }
    const std::set<UUID>& hasBeenConnected() const { return hasBeenConnected_; }
    const std::set<UUID>& pendingAutoconnect() const { return pendingAutoconnect_; }
    const std::map<UUID, Clock::WallTime>& userActionAt() const { return userActionAt_; }
    const std::set<UUID>& deferredAutoconnect() const { return deferredAutoconnect_; }
    // The clock the manager waits on; the views' delays use it too.
    Clock& clock() const { return env_.clock; }

signals:
    void profilesChanged();
    void statusesChanged();
    void errorsChanged();
    void fullTunnelOverridesChanged();
    void mfaChallengesChanged();
    void ssoChallengesChanged();
    void appliedRoutesChanged();
    void sessionStatsChanged();
    void systemImportNoticeChanged();
    void autoreconnectEnabledChanged();
    void autoReconnectOnNetworkRestoreChanged();
    void dtlsEnabledChanged();
    void killSwitchEnabledChanged();
    void killSwitchActiveChanged();
    void killSwitchPendingChanged();
    void ipv6RoutedViaTunnelChanged();
    void connectionLostChanged();
    void keychainLoadFailuresChanged();
    void keychainReadFailureChanged();
    void secretsLoadingChanged();
    void newlyAddedProfileIDChanged();
    void newlyImportedProfileIDChanged();
    void settingsTroubleChanged();
    void signInWindowsOpeningChanged();
    // Secret writes set out or came back (secretsBeingWritten).
    void secretWritesChanged();
    // A connect began for a profile whose last sign-in went through the sign-in window: its next
    // one likely does too, so the window can be made ready before the gateway asks.
    void signInLikely(const UUID& id);

protected:
    using Signal = void (VPNManager::*)();

    // Every change of a published property goes through these: change, then tell the observers.
    template <class Property, class Change>
    void update(Property& property, Signal changed, Change&& change) {
        std::forward<Change>(change)(property);
        emit(this->*changed)();
    }
    template <class Property, class Value>
    void assign(Property& property, Signal changed, Value&& value) {
        update(property, changed, [&](Property& p) { p = std::forward<Value>(value); });
    }
    template <class Map, class Value>
    void setEntry(Map& map, Signal changed, const UUID& id, Value&& value) {
        update(map, changed, [&](Map& m) { m.insert_or_assign(id, std::forward<Value>(value)); });
    }
    // A value the handle publishes as present or absent: set or removed.
    template <class Map, class Value>
    void mirrorEntry(Map& map, Signal changed, const UUID& id, const std::optional<Value>& value) {
        if (value) {
            setEntry(map, changed, id, *value);
        } else {
            removeEntry(map, changed, id);
        }
    }
    // Maps and sets alike.
    template <class Container>
    void removeEntry(Container& container, Signal changed, const UUID& id) {
        update(container, changed, [&](Container& c) { c.erase(id); });
    }
    void insertInto(std::set<UUID>& set, Signal changed, const UUID& id) {
        update(set, changed, [&](std::set<UUID>& s) { s.insert(id); });
    }
    // Cancels the id's task in a table, if any, and removes the entry.
    static void cancelTask(std::map<UUID, TaskHandle>& tasks, const UUID& id);

    bool withinQuietWindow(const UUID& id) const;
    // The routing switch shows the profile as reconnecting until the next status.
    void showSwitchReconnecting(const UUID& id);
    // Removes the profile's error; the one about secrets the store refused comes back in its place.
    void clearError(const UUID& id);
    // Writes the typed secrets not stored yet (and not on their way already), off the main thread.
    void writeUnsavedSecrets();
    struct SecretWrite {
        UUID id;
        std::string prefix;
        std::string value;
        SecretStatus status;  // the store's answer, once written
    };
    void applySecretWrites(const std::vector<SecretWrite>& writes);
    // The writes still out after a moment show as not saved yet.
    void showSlowSecretWrites();
    void showSecretSaveFailure(const UUID& id, std::string text);
    // Runs `work` (secret-store calls on values it owns) through runSecretWork, then `apply` on the
    // main thread: at once when the runner ran the work in the caller, else on a later turn, and
    // not at all once the manager is gone.
    void runSecretWork(std::function<void()> work, std::function<void()> apply);
    // The refusal errors of profiles whose typed secrets are all stored now go.
    void dropStoredSecretFailures();
    // Marks the secrets of `edited` that differ from `before` (every one that holds text when there
    // is no `before`) as not stored yet.
    void noteTypedSecrets(const VPNProfile* before, VPNProfile edited);
    // Ends what belongs to a session that is over.
    void sessionCleanup(const UUID& id);
    QCoro::Task<> runConnect(VPNProfile profile);

    // Route learning and the session monitor.
    QCoro::Task<> runRefreshAppliedRoutes(std::shared_ptr<BackendHandle> handle, UUID id);
    void storeAppliedRoutes(const UUID& id, AppliedRoutesReport report);
    QCoro::Task<> runSessionMonitor(UUID id, Clock::WallTime start, std::stop_token stop);
    // The periodic report of the routes in force; stores and learns from it when its DNS-learned
    // routes changed; a monitor stopped meanwhile writes nothing.
    QCoro::Task<> refetchAppliedRoutes(UUID id, std::stop_token stop);
    // Returns at once while the statistics are shown, else once they are (true), or when `limit`
    // has passed or on stop (false).
    QCoro::Task<bool> untilStatisticsShown(Clock::Duration limit, std::stop_token stop);
    QCoro::Task<> runHostnameRoutes(VPNProfile profile, std::string tunnelDomains, bool repeat,
                                    std::stop_token stop);
    bool isConnected(const UUID& id) const;

    // Profile storage and the first-launch import.
    void loadProfiles();
    void runFirstLaunchSystemImport();
public:
    // The secrets of one profile to read from the store, and what came back (in the same order).
    struct SecretRead {
        UUID id;
        std::vector<std::string> prefixes;
        // The primary secret first, and decisive: when it cannot be read the rest is not tried.
        bool whole = false;
        std::vector<KeychainHelper::ReadResult> results;
    };

protected:
    void applyLoadedSecrets(const std::vector<SecretRead>& reads);
    // Fills what was read into the profile; a secret typed meanwhile stands, one that could not be
    // read is left unread. False when the primary secret of a whole read could not be read.
    bool applySecretRead(const SecretRead& read);
    // Reads the unread secrets of unmarked profiles that are still empty; a typed one stands.
    void readUnreadSecrets();
    // The reads that does; drops unread marks of secrets typed since or no longer the profile's.
    std::vector<SecretRead> unreadSecretReads();
    void applyRecovered(const std::vector<UUID>& recovered);
    // Connects the deferred launch autoconnects among the profiles whose secrets are readable now.
    void restoreDeferred(const std::vector<UUID>& readable);
    // Nothing left to read or to write.
    bool secretsSettled() const;
    void keepUnreadableStoredList();
    void storeLinkAddedProfiles();
    void storeSignOnProfiles();
    // The gateway asked for a sign-in (or withdrew its request).
    void noteSSORequest(const UUID& id, const std::optional<SSOLoginRequest>& request);

    spdlog::logger& logger() const { return *env_.logger; }

    Environment env_;

    // Published.
    std::vector<VPNProfile> profiles_;
    std::map<UUID, ConnectionStatus> statuses_;
    std::map<UUID, std::string> errors_;
    std::set<UUID> fullTunnelOverrides_;
    std::map<UUID, MFAChallenge> mfaChallenges_;
    std::map<UUID, SSOLoginRequest> ssoChallenges_;
    std::map<UUID, AppliedRoutesReport> appliedRoutes_;
    std::map<UUID, TransferStats> sessionStats_;
    std::optional<int64_t> systemImportNotice_;
    bool autoreconnectEnabled_ = false;
    bool autoReconnectOnNetworkRestore_ = true;
    bool dtlsEnabled_ = true;
    bool killSwitchEnabled_ = false;
    bool killSwitchActive_ = false;
    bool killSwitchPending_ = false;
    bool ipv6RoutedViaTunnel_ = false;
    std::set<UUID> connectionLost_;
    std::set<UUID> keychainLoadFailures_;
    std::optional<KeychainHelper::ReadFailure> keychainReadFailure_;
    std::optional<UUID> newlyAddedProfileID_;
    std::optional<UUID> newlyImportedProfileID_;
    std::set<UUID> signInWindowsOpening_;

    // Private.
    std::set<UUID> linkAddedProfiles_;
    // Profiles whose last sign-in went through the sign-in window (kept in the settings), and
    // those whose gateway asked for one in the current attempt.
    std::set<UUID> signOnProfiles_;
    std::set<UUID> signOnThisAttempt_;
    // Why a profile's sign-in window failed, until its tunnel reports the cancel.
    std::map<UUID, std::string> signInFailures_;
    std::set<UUID> explicitDisconnects_;
    std::map<UUID, Clock::WallTime> userActionAt_;
    std::set<UUID> hasBeenConnected_;
    std::set<UUID> pendingAutoconnect_;
    std::set<UUID> deferredAutoconnect_;
    std::map<UUID, std::shared_ptr<BackendHandle>> backends_;
    // The followers of a handle's three publishers; they exist exactly when the handle does.
    std::map<UUID, Subscription> statusTasks_;
    std::map<UUID, Subscription> mfaTasks_;
    std::map<UUID, Subscription> ssoTasks_;
    std::map<UUID, TaskHandle> monitorTasks_;
    bool statisticsShown_ = true;
    // Session monitors parked until the statistics show.
    struct StatisticsWaiter {
        std::stop_source wake;
        bool shown = false;
    };
    std::vector<std::shared_ptr<StatisticsWaiter>> statisticsWaiters_;
    // The last IPv6 probe: the monitors of several profiles tick within one period of each other,
    // and one read of the table answers them all.
    std::optional<std::pair<Clock::Instant, bool>> lastIPv6Probe_;
    std::map<UUID, TaskHandle> domainRouteTasks_;
    std::map<UUID, std::vector<std::string>> lastPushedDomainRoutes_;
    std::map<UUID, TaskHandle> reconnectTasks_;
    std::set<UUID> connectsInFlight_;
    // Shown as reconnecting by the routing switch while it takes the connection down to bring it up
    // again: the drop it asked for is no loss. The tunnel's own reconnecting has no such mark, and
    // a drop after it is one.
    std::set<UUID> switchReconnects_;
    // The user's disconnects whose session has not ended yet. The disconnected that ends it may
    // arrive after a new connect request has ended the explicit mark and the quiet window.
    std::set<UUID> disconnectsAsked_;
    std::optional<TaskHandle> keychainRetryTask_;
    bool keychainRetryRunning_ = false;
    std::set<UUID> secretsLoading_;
    // Per profile, the secret writes on their way to the store (by account prefix, the value).
    std::map<UUID, std::map<std::string, std::string, std::less<>>> secretWrites_;
    std::vector<QMetaObject::Connection> keychainUnlockObservers_;
    // Per profile, the secrets (by account prefix) whose stored value could not be read: none of
    // them is written until a value is typed, so what is stored survives, and the unlock watch runs
    // until each is read or typed.
    std::map<UUID, std::set<std::string, std::less<>>> unreadSecrets_;
    // Per profile, the secrets (by account prefix) typed or imported but not stored yet: a refused
    // write of one of them loses what the user typed unless it is told.
    std::map<UUID, std::set<std::string, std::less<>>> unsavedSecrets_;
    std::map<UUID, std::string> secretSaveFailures_;
    // The stored list as found when it could not be read, until it is kept aside.
    std::optional<SettingValue> unreadableStoredList_;
    // Set by the quit's disconnects: the record of connected profiles stays as it was.
    bool quitting_ = false;
    // Requested when the manager goes: ends the waits of tasks kept in no table.
    std::stop_source lifetime_;
    // Held while the manager lives: news of the settings' trouble comes from any thread and is
    // handed to the main thread only while the manager is there.
    std::shared_ptr<VPNManager*> settingsNews_ = std::make_shared<VPNManager*>(this);
    std::unique_ptr<NetworkPathWatcher> networkWatcher_;

private:
    QCoro::Task<> runReconnectSupervisor(UUID id, bool usesCodes, std::string name, std::stop_token stop);
    void startReconnectFallback(const VPNProfile& profile);
};

}  // namespace tirko
