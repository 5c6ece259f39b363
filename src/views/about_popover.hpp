#pragma once

// The About view under the header's info button: name, version, build, a note on the installation
// id, and the buttons "Check for Updates…" and "View Changelog…". Also the alert that tells the
// result of an update check.

#include "views/alert.hpp"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QPushButton;

namespace tirko {

class UpdaterManager;
struct UpdateCheckResult;

// The version row's text ("1.0" without a version) and the build row's (none without a build).
std::string aboutVersionText(const std::optional<std::string>& version);
std::optional<std::string> aboutBuildText(const std::optional<std::string>& build);

// The alert of a finished check; openPage opens the release page (the browser).
AlertSpec updateCheckAlert(const UpdateCheckResult& result, const std::string& currentVersion,
                           std::function<void(const std::string& url)> openPage);

// From here on, checks the user asked for show their result over `over`'s window, and automatic
// checks show theirs when a newer version is out (their failures are only logged). An automatic
// one never comes up on its own: it waits until that window is next shown, and a version already
// told of in this run is not told again.
void presentUpdateResults(UpdaterManager& updater, QWidget* over);

class AboutPopover : public QWidget {
    Q_OBJECT

public:
    // Its width, unless its button row needs more.
    static constexpr int contentWidth = 280;

    struct Build {
        std::optional<std::string> version;  // missing or empty: not known
        std::optional<std::string> number;
    };
    // The running build's version and number.
    static Build thisBuild();

    AboutPopover(UpdaterManager& updater, std::function<void()> onViewChangelog, Build build = thisBuild(),
                 QWidget* parent = nullptr);

    QPushButton* checkForUpdatesButton() const { return checkForUpdates_; }
    QPushButton* viewChangelogButton() const { return viewChangelog_; }

private:
    UpdaterManager& updater_;
    std::function<void()> onViewChangelog_;
    QPushButton* checkForUpdates_ = nullptr;
    QPushButton* viewChangelog_ = nullptr;
};

}  // namespace tirko
