/*
 * Holds the release notes built into the program and decides, at launch, which of them the user
 * has not seen. decideChangelog is a pure function of the entry list, the running version, the
 * stored last-seen version and whether profiles exist. ChangelogManager feeds it from the settings
 * store, writes back the version it says to store, and publishes the entries it says to show
 * through pending() and pendingChanged. Apart from a fresh installation, only markSeen writes the
 * last-seen key, so unseen notes come back at every launch until it is called.
 */
#include "shell/changelog.hpp"

#include "shell/update_service.hpp"

#include <algorithm>

namespace tirko {

namespace {

// Each entry gets a fresh random id. Ids therefore differ from one run of the program to the next
// and only tell entries apart within a run.
ChangelogEntry entry(std::string version, std::string date, std::string title, std::vector<std::string> bullets) {
    return {UUID::random(), std::move(version), std::move(date), std::move(title), std::move(bullets)};
}

// Newest first, and decideChangelog relies on that order: every entry placed before the last-seen
// version counts as newer. A new release's entry goes at the top, and its version text must match
// the running version exactly.
std::vector<ChangelogEntry> builtInEntries() {
    return {
        entry("0.3.11", "2026-09-14", "Login-item fixes",
              {"Launching at login before the keyring unlocks no longer needs a relaunch: tirko waits for it, then "
               "restores the last session."}),
        entry("0.3.10", "2026-08-06", "UX improvements",
              {"Partial VPN now learns partial routes from DNS.", "Better and more consistent naming.",
               "Main window has better UX during scroll and editing profiles, field validation, better save feedback",
               "A URL pasted is trimmed to the hostname.", "An IP typed is parsed automatically into a network.",
               "Asking for a 2FA code now opens tirko in front.", "Connect is highlighted when a connection is ready."}),
        entry("0.3.9", "2026-08-04", "New icons",
              {"New panel icons.",
               "Fixed connecting to AnyConnect servers that compress the tunnel, which could connect and then pass no "
               "traffic."}),
        entry("0.3.8", "2026-08-04", "Clearer setup",
              {"Improved UX in first use.",
               "\"Import from system\" says why it found nothing, and can read connection files that need "
               "administrator access.",
               "tirko now detects when this computer's management policy blocks the packet tunnel or VPN configurations, "
               "instead of reporting a generic install failure."}),
        entry("0.3.7", "2026-08-03", "UI and profile share improvements",
              {"UI and profile share improvements.", "Improved help on 2FA automation."}),
        entry("0.3.6", "2026-08-02", "IPv6 supported",
              {"IPv6 now goes through the tunnel when the server offers it, and is blocked when it doesn't.",
               "New Kill switch setting for full tunnels."}),
        entry("0.3.5", "2026-07-31", "Popover positioning",
              {"Fixed the popover opening in a screen corner, or on the wrong display, at launch.",
               "With a full panel the popover now opens beside the panel instead of the bottom-left corner."}),
        entry("0.3.4", "2026-07-05", "Fixes and improved failure detection",
              {"Fixed a crash when disconnecting a WireGuard tunnel with live traffic, which silently took down every "
               "connection.",
               "Connect and disconnect no longer hang in yellow after an extension failure; errors surface in seconds.",
               "Fixed reconnects hanging for minutes after wake when Auto Proxy Discovery (WPAD) is enabled.",
               "Lookups for a VPN's domains now fail fast while its tunnel is reconnecting, instead of hanging apps.",
               "SSH sessions that don't survive a reconnect now drop within seconds instead of hanging until the "
               "terminal is closed."}),
        entry("0.3.3", "2026-07-02", "UI fixes",
              {"Fixed a freeze in the connections list.",
               "The popover now follows the panel icon when it shifts position.",
               "Fixed the panel icon getting clipped on external displays."}),
        entry("0.3.2", "2026-07-02", "Tunnel specific hostnames",
              {"Added an \"also tunnel these hostnames\" field for split routing.",
               "Fixes services on IPs that auto-detect can't find."}),
        entry("0.3.1", "2026-06-30", "Connection fixes",
              {"Fixed sign-in to AnyConnect servers on a non-standard port.",
               "Connect no longer fails when the network briefly drops at startup."}),
        entry("0.3.0", "2026-06-30", "Single sign-on (SSO)",
              {"Added SAML single sign-on login for AnyConnect, in a browser window.",
               "Leave the TOTP field blank to be prompted for the 2FA code."}),
        entry("0.2.1", "2026-06-30", "Imported connection fix, Port field",
              {"Fixed imported connections that included a port or path in the URL.",
               "Added a Port field to the connection editor.", "Steadier two-factor prompts."}),
        entry("0.2.0", "2026-06-29", "Import saved connections, all-native engine",
              {"Imports VPN connections already saved on this computer. Runs on first launch, or anytime via \"Import "
               "from system.\"",
               "All connections now use the built-in native engine. No command-line tools to install.",
               "First-time setup polish.", "Thanks to our beta testers for their early reports and patience."}),
        entry("0.1.5", "2026-06-28", "Faster corporate VPNs, DTLS support, sturdier reconnects",
              {"Corporate VPN connection speeds optimized.",
               "DTLS data channel now supported, for better throughput on lossy networks. On by default, toggle in "
               "Advanced.",
               "Reconnect fixes: rapid disconnect/reconnect, overlapping attempts after sleep/wake, and a reconnect "
               "crash."}),
        entry("0.1.1", "2026-06-11", "Reliable reconnects, idle sessions stay alive",
              {"Detects a dead tunnel (e.g. after a Wi-Fi switch) and reconnects, instead of falsely reporting "
               "\"connected\".",
               "Keeps idle sessions like SSH warm across sleep where possible, otherwise drops them fast instead of "
               "hanging.",
               "Added a \"View Changelog…\" button in the About menu."}),
        entry("0.1.0", "2026-06-06", "One connection for all your VPNs + automatic kill switch",
              {"Multiple VPNs now share one connection and route side-by-side: a full-tunnel VPN and partial tunnels "
               "to other networks no longer break each other.",
               "Full-tunnel mode is now an automatic kill switch: every app is forced through the VPN, and traffic is "
               "blocked if the tunnel drops.",
               "Corporate DNS resolves correctly across several VPNs at once: each network's internal names go to "
               "the right gateway.",
               "WireGuard now runs alongside your other VPNs under the same routing.", "Per-VPN transfer stats."}),
        entry("0.0.9", "2026-05-22", "Partial DNS routes, improved auto-reconnect, UX improvements",
              {"Partial mode now auto-detects the corp DNS suffix, so internal hostnames resolve through the VPN, "
               "even with Tailscale or another VPN running.",
               "Reconnects automatically after sleep, Wi-Fi loss, or any passive drop. Toggle in Advanced → Startup.",
               "Cleaner applied-routes panel.", "Fixed: connecting two profiles at once (e.g. on launch) could fail.",
               "Fixed WireGuard VPNs."}),
        entry("0.0.8", "2026-05-18", "Better error visibility, commands through VPN",
              {"Errors now show inline on the connection card, with no more hunting through a tiny ⚠ button. The "
               "full technical log is still one click away under \"View logs.\"",
               "Connection drops that aren't your doing now show as a clear orange \"Connection lost\" banner with "
               "Reconnect / Dismiss buttons, rather than collapsing to a neutral grey.",
               "Fixed: if tirko couldn't read your saved password from the keyring at startup (sometimes "
               "happens when launched at login before the keyring unlocks), the Connect button would silently grey "
               "out with no explanation. tirko now shows a clear \"Saved credentials unavailable, relaunch tirko\" "
               "note instead, and refuses to overwrite the real keyring entry with the empty in-memory value.",
               "New \"Commands through VPN\" feature (preview): set up shell commands per profile (e.g. ssh into a "
               "corp host) that run through a one-shot tunnel: no tunnel device, no admin prompt, no system-wide routing "
               "changes. Open the connection's edit form and click the Commands button to author a recipe. Once "
               "saved, a terminal icon appears next to Connect that lets you fire it. "
               "AnyConnect/Fortinet/GlobalProtect only for now; TCP only, so pass IP literals."}),
    };
}

}  // namespace

ChangelogDecision decideChangelog(const std::vector<ChangelogEntry>& entries, const std::string& current,
                                  const std::optional<std::string>& lastSeen, bool earlierInstallation) {
    // Both members start empty, meaning store nothing and show nothing. That is the result when
    // the stored version equals the running one.
    ChangelogDecision decision;
    if (!lastSeen) {
        // A fresh installation records the version and shows nothing; profiles without a recorded
        // version get every entry, recorded only when dismissed.
        if (earlierInstallation) decision.pending = entries;
        else decision.store = current;
    } else if (*lastSeen != current) {
        // The stored version is found by exact text. With lastSeen 0.3.9 and current 0.3.11, seen
        // points at the third entry and pending becomes 0.3.11 and 0.3.10. A stored version that
        // no entry carries leaves seen at end, so every entry is pending.
        auto seen = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.version == *lastSeen; });
        // Nothing is stored on this path; the running version is recorded only when markSeen runs.
        decision.pending = std::vector<ChangelogEntry>(entries.begin(), seen);
    }
    // An empty selection becomes no pending at all, so callers only ever see absent or non-empty.
    // This happens when lastSeen names the first entry but the running version has no entry, or
    // when the list is empty.
    if (decision.pending && decision.pending->empty()) decision.pending.reset();
    return decision;
}

// An empty version becomes 0.0.0. No entry carries that text, so any other stored version then
// makes every entry pending.
ChangelogManager::ChangelogManager(SettingsStore& settings, std::string appVersion, QObject* parent)
    : QObject(parent), settings_(settings), appVersion_(appVersion.empty() ? "0.0.0" : std::move(appVersion)) {}

ChangelogManager& ChangelogManager::shared() {
    // Allocated on first use and never deleted, so the returned reference stays valid for the rest
    // of the run. The version comes from the build through UpdaterManager.
    static auto* instance = new ChangelogManager(SettingsStore::standard(), UpdaterManager::applicationVersion());
    return *instance;
}

const std::vector<ChangelogEntry>& ChangelogManager::allEntries() {
    // A function-local static: built on the first call and reused by every later caller.
    static const std::vector<ChangelogEntry> entries = builtInEntries();
    return entries;
}

void ChangelogManager::setPending(std::optional<std::vector<ChangelogEntry>> entries) {
    // Keeps the same rule as decideChangelog: pending_ is either absent or non-empty. The signal
    // fires on every call, even when nothing changed.
    if (entries && entries->empty()) entries.reset();
    pending_ = std::move(entries);
    emit pendingChanged();
}

void ChangelogManager::evaluateAtLaunch() {
    // The presence of stored profiles is the earlier-installation test. With no last-seen version,
    // an existing user is shown every entry, while a new user gets the running version stored and
    // sees nothing.
    ChangelogDecision decision = decideChangelog(allEntries(), appVersion_, settings_.stringValue(lastSeenVersionKey),
                                                 settings_.contains(profilesKey));
    // Only the fresh-installation case stores a version at launch.
    if (decision.store) settings_.set(lastSeenVersionKey, *decision.store);
    // When there is nothing to show, setPending is not called, so no signal fires and any pending
    // list already set stays as it is.
    if (decision.pending) setPending(std::move(decision.pending));
}

void ChangelogManager::markSeen() {
    // Stores the running version even if only part of the list was shown, so the next launch on
    // the same version shows nothing. Clearing also emits pendingChanged.
    settings_.set(lastSeenVersionKey, appVersion_);
    setPending(std::nullopt);
}

}  // namespace tirko
