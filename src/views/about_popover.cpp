/*
 * Builds the About popover and the alerts that report update checks. The two text helpers fill the
 * popover's version and build rows, and updateCheckAlert turns a check's outcome into an alert.
 * presentUpdateResults attaches a presenter to a widget that lasts as long as it does: results the
 * user asked for show at once, and automatic ones wait until the window is visible. The popover
 * itself only hands its two buttons on, to the updater and to the changelog callback.
 */
#include "views/about_popover.hpp"

#include "shell/update_service.hpp"
#include "views/buttons.hpp"
#include "views/configuration_view.hpp"
#include "views/style.hpp"
#include "views/views.hpp"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QEvent>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <set>
#include <utility>

namespace tirko {

std::string aboutVersionText(const std::optional<std::string>& version) {
    // An empty version counts as missing, just as aboutBuildText treats an empty build.
    return "Version: " + (version && !version->empty() ? *version : std::string("1.0"));
}

std::optional<std::string> aboutBuildText(const std::optional<std::string>& build) {
    if (!build || build->empty()) return std::nullopt;
    return "Build: " + *build;
}

AlertSpec updateCheckAlert(const UpdateCheckResult& result, const std::string& currentVersion,
                           std::function<void(const std::string& url)> openPage) {
    using Kind = UpdateCheckResult::Kind;
    switch (result.kind) {
    case Kind::upToDate:
        return makeAlert("You're up to date", "tirko " + currentVersion + " is the newest version.");
    case Kind::available: {
        // The page is copied and captured by value, so the button's action does not refer to
        // result, which may be gone by the time the button is pressed.
        const std::string page = result.releasePage;
        return makeAlert("tirko " + result.version + " is available",
                         "You have version " + currentVersion +
                             ". Install the new version through your package manager or from its release page.",
                         std::string("View Release Page"), [openPage = std::move(openPage), page] { openPage(page); });
    }
    case Kind::off:
        return makeAlert("Updates come through your package manager",
                         "This build of tirko doesn't look for updates itself.");
    case Kind::failed:
        // A failed check falls out of the switch, as does any value outside the enum, and shows
        // the check's own error text.
        break;
    }
    return makeAlert("Update check failed", result.error);
}

void presentUpdateResults(UpdaterManager& updater, QWidget* over) {
    // Parented to `over`, the presenter lives as long as that widget, and its connection to the
    // updater ends with it. It filters `over`'s window rather than `over` itself, because the
    // window being shown is what makes a held-back result presentable.
    struct Presenter final : QObject {
        Presenter(UpdaterManager& updater, QWidget* over) : QObject(over), over(over) {
            over->window()->installEventFilter(this);
            connect(&updater, &UpdaterManager::checkFinished, this, &Presenter::finished);
        }
        void finished(const UpdateCheckResult& result, bool userInitiated) {
            // A result the user asked for is shown at once. An available version it reports is
            // marked told and drops any held-back result, so the same version does not come up
            // again when the window next opens.
            if (userInitiated) {
                if (result.kind == UpdateCheckResult::Kind::available) {
                    told.insert(result.version);
                    pending.reset();
                }
                present(result);
                return;
            }
            // Only an available version not yet told gets past here; a newer background result
            // replaces an older pending one.
            if (result.kind != UpdateCheckResult::Kind::available || told.contains(result.version)) return;
            // A check in the background waits for the popover rather than come up over the user's work.
            pending = result;
            presentPending();
        }
        bool eventFilter(QObject*, QEvent* event) override {
            // Queued to the next turn of the event loop, so presentPending runs once the show has
            // completed and isVisible holds. Returning false lets the event through untouched.
            if (event->type() == QEvent::Show && pending) QTimer::singleShot(0, this, &Presenter::presentPending);
            return false;
        }
        void presentPending() {
            if (!pending || !over->window()->isVisible()) return;
            // Taken out of pending before presenting, so a later Show finds nothing to repeat.
            const UpdateCheckResult result = *std::exchange(pending, std::nullopt);
            told.insert(result.version);
            present(result);
        }
        void present(const UpdateCheckResult& result) {
            presentAlert(over, updateCheckAlert(result, UpdaterManager::applicationVersion(), [](const std::string& url) {
                             QDesktopServices::openUrl(QUrl(qs(url)));
                         }));
        }
        QWidget* over;
        std::optional<UpdateCheckResult> pending;
        std::set<std::string> told;
    };
    // Not kept anywhere: `over` owns it through the QObject parent.
    new Presenter(updater, over);
}

AboutPopover::Build AboutPopover::thisBuild() {
    return {UpdaterManager::applicationVersion(), UpdaterManager::buildNumber()};
}

AboutPopover::AboutPopover(UpdaterManager& updater, std::function<void()> onViewChangelog, Build build,
                           QWidget* parent)
    : QWidget(parent), updater_(updater), onViewChangelog_(std::move(onViewChangelog)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(6);

    auto* name = new QLabel(QStringLiteral("tirko"), this);
    Style::setTextStyle(name, TextStyle::headline);
    column->addWidget(name);
    auto* version = new QLabel(qs(aboutVersionText(build.version)), this);
    Style::setTextStyle(version, TextStyle::caption);
    column->addWidget(version);
    if (auto text = aboutBuildText(build.number)) {
        auto* number = new QLabel(qs(*text), this);
        Style::setTextStyle(number, TextStyle::caption);
        Style::setForeground(number, SemanticColor::secondary);
        column->addWidget(number);
    }
    column->addWidget(makeDivider(this));
    auto* note =
        new QLabel(QStringLiteral("A random ID is used to count unique installations. It cannot be linked to you."), this);
    Style::setTextStyle(note, TextStyle::caption2);
    Style::setForeground(note, SemanticColor::secondary);
    note->setWordWrap(true);
    column->addWidget(note);
    column->addWidget(makeDivider(this));

    auto* buttons = new QHBoxLayout;
    buttons->setAlignment(Qt::AlignCenter);
    checkForUpdates_ = new QPushButton(QStringLiteral("Check for Updates…"), this);
    viewChangelog_ = new QPushButton(QStringLiteral("View Changelog…"), this);
    for (QPushButton* button : {checkForUpdates_, viewChangelog_}) {
        applyButtonStyle(button, ButtonStyle::bordered, ControlSize::small);
        buttons->addWidget(button);
    }
    column->addLayout(buttons);
    // One width for both, the wider's, as in a dialog's button row; the view widens past its 280
    // when our font makes that row wider than the room.
    const int buttonWidth = std::max(checkForUpdates_->sizeHint().width(), viewChangelog_->sizeHint().width());
    for (QPushButton* button : {checkForUpdates_, viewChangelog_})
        button->setFixedWidth(buttonWidth);
    const QMargins margins = column->contentsMargins();
    const int row = 2 * buttonWidth + buttons->spacing() + margins.left() + margins.right();
    setFixedWidth(std::max(contentWidth, row));
    connect(checkForUpdates_, &QPushButton::clicked, this, [this] { updater_.checkForUpdates(); });
    connect(viewChangelog_, &QPushButton::clicked, this, [this] {
        // The changelog callback may be empty; the button then does nothing.
        if (onViewChangelog_) onViewChangelog_();
    });
}

}  // namespace tirko
