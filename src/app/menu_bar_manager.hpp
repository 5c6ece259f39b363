#pragma once

// The application's visible surface: the status icon, whose picture follows the statuses of all
// profiles, and the popover it opens. The popover is shown once the icon has settled into its place
// in the panel (five equal readings 50 ms apart), or after 3 s at the fallback anchor; without a
// tray, or with one that never tells where the icon is, it opens at once (at the pointer of the
// click, or at the fallback anchor). It hangs from its anchor's edge whatever its height, never
// leaves the screen's available area, stays open while a second-factor code is awaited, and closes
// when the tunnel control is about to show a prompt of the system's.

#include "app/anchor.hpp"
#include "app/status_icon.hpp"
#include "app/status_item.hpp"
#include "appcore/clock.hpp"
#include "appcore/task.hpp"
#include "support/uuid.hpp"

#include <QObject>
#include <QPointer>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

namespace spdlog {
class logger;
}

namespace tirko {

class AnchoredPopup;
class VPNManager;

class MenuBarManager : public QObject {
    Q_OBJECT

public:
    static constexpr int popoverWidth = 440;
    // How often a shown popover looks where its icon is.
    static constexpr auto anchorPoll = std::chrono::milliseconds(500);

    // content: the popover's content (taken over). The manager follows the VPN manager's statuses
    // and second-factor prompts from here on.
    MenuBarManager(VPNManager& vpn, std::unique_ptr<StatusItem> statusItem, QWidget* content,
                   Clock& clock = Clock::system(), QObject* parent = nullptr);
    ~MenuBarManager() override;

    // The icon's click: closes the shown popover, or presents it at once (at the pointer when the
    // icon's place is unknown).
    void togglePopover(std::optional<QPoint> pointer = std::nullopt);
    // Presents the popover once the icon has settled; a later call replaces a pending one.
    void showPopover();

    bool isPopoverShown() const;
    bool isShowPending() const { return pendingShow_.valid() && !pendingShow_.isFinished(); }
    AnchoredPopup& popover() { return *popover_; }
    StatusItem& statusItem() { return *statusItem_; }
    const StatusIconChoice& iconChoice() const { return iconChoice_; }

    // The icon's rectangle when it is usable as an anchor.
    std::optional<Anchor> anchorRect() const;
    QString anchorDescription() const;

    // Called with the profiles that have a second-factor prompt now.
    void handleMFAChallenges(const std::set<UUID>& ids);
    void updateIcon();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCoro::Task<> waitForStatusItemToSettle(std::stop_token stop);
    // While shown, the popover follows the icon when it moves (the tray tells no one about moves).
    void observeAnchorMoves();
    void presentPopover(std::optional<QPoint> pointer = std::nullopt);
    // Caps the content's height to the room the anchor leaves, then places the popover.
    void place(const Anchor& anchor);
    void dismiss();

    VPNManager& vpn_;
    std::unique_ptr<StatusItem> statusItem_;
    Clock& clock_;
    std::unique_ptr<AnchoredPopup> popover_;
    TaskHandle pendingShow_;
    TaskHandle anchorMoves_;
    std::optional<Anchor> shownAt_;
    // Where the shown popover hangs from (the icon, the pointer or the fallback).
    std::optional<Anchor> placedAt_;
    bool placing_ = false;
    bool fallbackLogged_ = false;
    std::set<UUID> promptedForMFA_;
    StatusIconChoice iconChoice_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace tirko
