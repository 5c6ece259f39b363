/*
 * Checks the built-in changelog and the launch logic that decides which entries to show and which
 * version to record. The static list from ChangelogManager::allEntries is checked for wording,
 * count and order. decideChangelog is driven through a table of launch situations. A
 * ChangelogManager over an in-memory settings store is then run through evaluateAtLaunch and
 * markSeen. This shows that the last-seen version is written only on dismissal, and that a second
 * manager over the same store has nothing pending.
 */
#include "shell/changelog.hpp"

#include "kit/qt/qt_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tirko::testing {
namespace {

// Flattens an optional entry list to its versions, giving an empty vector when the optional is
// empty. A missing pending list and an empty one therefore look the same here.
std::vector<std::string> versions(const std::optional<std::vector<ChangelogEntry>>& entries) {
    std::vector<std::string> out;
    if (entries)
        for (const auto& e : *entries) out.push_back(e.version);
    return out;
}

// The sheet every user meets at first launch speaks of this desktop: its keyring and panel, this
// computer, not the other platform's names for them.
TEST(ChangelogEntries, SpeakOfThisDesktopsPartsNotTheOtherPlatforms) {
    // Each bullet of each entry is scanned with a plain substring search, which is case-sensitive.
    // That is why both capitalised and lowercase spellings of a word are listed.
    for (const auto& entry : ChangelogManager::allEntries()) {
        for (const std::string& text : entry.bullets) {
            for (const char* word : {"Keychain", "keychain", "menu bar", "menu-bar", "Mac", "macOS", "utun", "Finder"})
                EXPECT_EQ(text.find(word), std::string::npos) << entry.version << " names " << word << ": " << text;
        }
        // Titles are checked for this single word only, not the full list used for bullets.
        EXPECT_EQ(entry.title.find("Mac"), std::string::npos) << entry.title;
    }
}

TEST(ChangelogEntries, NineteenEntriesNewestFirstWithDistinctVersionsAndNoNamedPeople) {
    const auto& entries = ChangelogManager::allEntries();
    // The count is pinned, so adding an entry means updating it along with the front version and
    // title, and the 19 expected in the launch test below.
    ASSERT_EQ(entries.size(), 19u);
    EXPECT_EQ(entries.front().version, "0.3.11");
    EXPECT_EQ(entries.front().title, "Login-item fixes");
    EXPECT_EQ(entries.back().version, "0.0.8");
    std::set<std::string> seen;
    for (size_t i = 0; i < entries.size(); ++i) {
        // insert reports false in .second when the version is already in the set, so a repeated
        // version fails here and is named in the message.
        EXPECT_TRUE(seen.insert(entries[i].version).second) << entries[i].version;
        EXPECT_FALSE(entries[i].bullets.empty());
        if (i > 0) {
            // Neighbours may share a date, but with the list newest first no entry may be later
            // than the one before it.
            EXPECT_LE(entries[i].date, entries[i - 1].date);
        }
    }
    // The 0.2.0 entry's fourth bullet is pinned word for word as the one thanks line, in keeping
    // with the rule against naming people.
    const auto thanks = std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.version == "0.2.0"; });
    ASSERT_EQ(thanks->bullets.size(), 4u);
    EXPECT_EQ(thanks->bullets[3], "Thanks to our beta testers for their early reports and patience.");
    // A build without a version.
    MemorySettingsStore settings;
    // An empty version string given to the constructor is reported back by appVersion as 0.0.0.
    ChangelogManager manager(settings, "");
    EXPECT_EQ(manager.appVersion(), "0.0.0");
}

TEST(ChangelogDecisionTable, WhatALaunchShowsAndStores) {
    const auto& all = ChangelogManager::allEntries();
    std::vector<std::string> every;
    for (const auto& e : all) every.push_back(e.version);
    // Each row gives the running version, the stored last-seen version, whether there are signs of
    // earlier use, the versions expected as pending (newest first), and the version expected to be
    // stored straight away.
    const struct {
        const char* what;
        std::string current;
        std::optional<std::string> lastSeen;
        bool earlier;
        std::vector<std::string> shown;
        std::optional<std::string> stored;
    } cases[] = {
        {"fresh installation", "0.3.11", std::nullopt, false, {}, "0.3.11"},
        {"profiles but no last seen", "0.3.11", std::nullopt, true, every, std::nullopt},
        {"same version", "0.3.11", "0.3.11", true, {}, std::nullopt},
        {"two versions back", "0.3.11", "0.3.9", true, {"0.3.11", "0.3.10"}, std::nullopt},
        {"unknown last seen", "0.3.11", "0.2.5", false, every, std::nullopt},
        {"newer than every entry, newest seen", "0.4.0", "0.3.11", true, {}, std::nullopt},
        {"going back a version", "0.3.10", "0.3.11", true, {}, std::nullopt},
        {"oldest seen", "0.3.11", "0.0.8", true, std::vector<std::string>(every.begin(), every.end() - 1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Last seen 0.3.9 yields only the entries above it, 0.3.11 and 0.3.10. A last-seen version
        // absent from the list, such as 0.2.5, yields every entry, as does no last-seen version
        // after earlier use.
        const ChangelogDecision d = decideChangelog(all, c.current, c.lastSeen, c.earlier);
        EXPECT_EQ(versions(d.pending), c.shown);
        // Pending must be nullopt rather than an empty list when nothing is shown, which
        // versions() alone cannot tell apart.
        EXPECT_EQ(d.pending.has_value(), !c.shown.empty());
        // Only the fresh-installation row stores a version at decision time; in every other row
        // storing waits for the sheet to be dismissed.
        EXPECT_EQ(d.store, c.stored);
    }
}

TEST(ChangelogManagerLaunch, DismissingRecordsTheVersionAndTheNextLaunchShowsNothing) {
    ensureQtApp();
    MemorySettingsStore settings;
    // Seeding 0.3.9 as last seen means a 0.3.11 launch should offer the two newer entries.
    settings.set(ChangelogManager::lastSeenVersionKey, std::string("0.3.9"));
    {
        ChangelogManager launch(settings, "0.3.11");
        int changes = 0;
        // Counts pendingChanged emissions to show that evaluateAtLaunch signals exactly once when
        // it finds entries.
        QObject::connect(&launch, &ChangelogManager::pendingChanged, [&] { ++changes; });
        launch.evaluateAtLaunch();
        EXPECT_EQ(versions(launch.pending()), (std::vector<std::string>{"0.3.11", "0.3.10"}));
        EXPECT_EQ(changes, 1);
        // Nothing is recorded until the sheet goes.
        EXPECT_EQ(settings.stringValue(ChangelogManager::lastSeenVersionKey), "0.3.9");
        // markSeen clears pending and writes the running version as last seen.
        launch.markSeen();
        EXPECT_FALSE(launch.pending());
        EXPECT_EQ(settings.stringValue(ChangelogManager::lastSeenVersionKey), "0.3.11");
    }
    // A fresh manager over the same store stands for the next launch: it reads 0.3.11 back and
    // finds nothing newer.
    ChangelogManager next(settings, "0.3.11");
    next.evaluateAtLaunch();
    EXPECT_FALSE(next.pending());

    // Profiles stored, nothing recorded: everything, recorded only on dismissal.
    MemorySettingsStore upgraded;
    // A profiles value, here just the two bytes of an empty array, makes this launch an upgrade
    // rather than a fresh installation.
    upgraded.set(ChangelogManager::profilesKey, Bytes{'[', ']'});
    ChangelogManager old(upgraded, "0.3.11");
    old.evaluateAtLaunch();
    EXPECT_EQ(versions(old.pending()).size(), 19u);
    // Unlike a fresh installation, nothing is written at launch, so the key stays absent until
    // dismissal.
    EXPECT_FALSE(upgraded.contains(ChangelogManager::lastSeenVersionKey));
}

}  // namespace
}  // namespace tirko::testing
