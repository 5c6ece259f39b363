#pragma once

// The release notes the application carries: 19 entries, newest first. At launch the service
// compares the running version with the one whose notes the user last saw and publishes the newer
// entries for the "What's New" sheet; dismissing the sheet records the running version. A fresh
// installation shows nothing.

#include "appcore/settings_store.hpp"
#include "support/uuid.hpp"

#include <QObject>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

struct ChangelogEntry {
    UUID id;
    std::string version;  // compared only as exact text: the list's order says what is newer
    std::string date;     // year-month-day
    std::string title;
    std::vector<std::string> bullets;
};

// What the launch decides: the entries to show (none: nothing), and the version to store now.
struct ChangelogDecision {
    std::optional<std::vector<ChangelogEntry>> pending;
    std::optional<std::string> store;
};

// current: the running version; lastSeen: the stored one; earlierInstallation: profiles are stored.
ChangelogDecision decideChangelog(const std::vector<ChangelogEntry>& entries, const std::string& current,
                                  const std::optional<std::string>& lastSeen, bool earlierInstallation);

class ChangelogManager : public QObject {
    Q_OBJECT

public:
    static constexpr std::string_view lastSeenVersionKey = "tirko.changelogLastSeenVersion";
    // The connection manager's stored profiles: their presence tells an earlier installation.
    static constexpr std::string_view profilesKey = "tirko.profiles.v3";

    // appVersion: the running version ("0.0.0" when empty).
    ChangelogManager(SettingsStore& settings, std::string appVersion, QObject* parent = nullptr);

    // Over the standard settings and the build's version; made on first use, never destroyed.
    static ChangelogManager& shared();

    // Built once; newest first.
    static const std::vector<ChangelogEntry>& allEntries();

    const std::string& appVersion() const { return appVersion_; }
    const std::optional<std::vector<ChangelogEntry>>& pending() const { return pending_; }
    // "View Changelog…" sets every entry; an empty list counts as none.
    void setPending(std::optional<std::vector<ChangelogEntry>> entries);

    void evaluateAtLaunch();
    // Records the running version as seen and clears what is pending.
    void markSeen();

signals:
    void pendingChanged();

private:
    SettingsStore& settings_;
    std::string appVersion_;
    std::optional<std::vector<ChangelogEntry>> pending_;
};

}  // namespace tirko
