#pragma once

// The "What's New" sheet: the changelog entries it is given, newest first, and "Got it".

#include "shell/changelog.hpp"
#include "views/sheet.hpp"

#include <functional>
#include <vector>

class QPushButton;

namespace tirko {

// The header's version text: "tirko " and the first entry's version.
std::string whatsNewVersionText(const std::vector<ChangelogEntry>& entries);
// An entry's "v<version> · <date>".
std::string changelogEntryCaption(const ChangelogEntry& entry);

class WhatsNewSheet : public Sheet {
    Q_OBJECT

public:
    static constexpr int contentWidth = 460;

    // onDismiss runs once when the sheet goes, by "Got it" or otherwise.
    WhatsNewSheet(QWidget* over, std::vector<ChangelogEntry> entries, std::function<void()> onDismiss);

    const std::vector<ChangelogEntry>& entries() const { return entries_; }
    QPushButton* gotItButton() const { return gotIt_; }

private:
    std::vector<ChangelogEntry> entries_;
    QPushButton* gotIt_ = nullptr;
};

// From here on, whenever the changelog has entries pending, the sheet shows them over `over`'s
// window (once that window is on screen); dismissing it marks the version seen.
void presentPendingChangelog(ChangelogManager& changelog, QWidget* over);

}  // namespace tirko
