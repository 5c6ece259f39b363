#include "app/menu_bar_manager.hpp"

#include "appcore/notification_bus.hpp"
#include "manager/vpn_manager.hpp"
#include "support/log.hpp"
#include "views/anchored_popup.hpp"
#include "views/configuration_view.hpp"
#include "views/profile_list_view.hpp"
#include "views/style.hpp"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>

namespace tirko {

namespace {

constexpr auto kSettlePoll = std::chrono::milliseconds(50);
constexpr auto kSettleLimit = std::chrono::seconds(3);
// Four equal comparisons in a row: five equal readings.
constexpr int kSettledAfter = 3;

std::vector<QRect> screenRects() {
    std::vector<QRect> rects;
    for (QScreen* screen : QGuiApplication::screens())
        rects.push_back(screen->geometry());
    return rects;
}

QScreen* screenUnderMouse() {
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos()))
        return screen;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        return screen;
    const auto screens = QGuiApplication::screens();
    return screens.isEmpty() ? nullptr : screens.first();
}

QScreen* screenOf(const QRect& rect) {
    if (QScreen* screen = QGuiApplication::screenAt(rect.center()))
        return screen;
    return screenUnderMouse();
}

}  // namespace

MenuBarManager::MenuBarManager(VPNManager& vpn, std::unique_ptr<StatusItem> statusItem, QWidget* content,
                               Clock& clock, QObject* parent)
    : QObject(parent),
      vpn_(vpn),
      statusItem_(std::move(statusItem)),
      clock_(clock),
      popover_(std::make_unique<AnchoredPopup>()),
      logger_(log::app("MenuBar")) {
    content->setMinimumWidth(popoverWidth);
    popover_->setContent(content);
    // The popover's height is its content's: the onboarding's, or the list's up to 560.
    popover_->layout()->setSizeConstraint(QLayout::SetFixedSize);
    popover_->setWindowTitle(QStringLiteral("tirko"));

    connect(statusItem_.get(), &StatusItem::activated, this,
            [this] { togglePopover(statusItem_->activationPoint()); });
    connect(popover_.get(), &AnchoredPopup::closed, this, [this] { anchorMoves_.cancel(); });
    // Its height changes with the content (onboarding, list, an opened card): it keeps hanging
    // from the edge it was placed at.
    popover_->installEventFilter(this);
    vpn_.setStatisticsShown(false);
    connect(&vpn_, &VPNManager::statusesChanged, this, &MenuBarManager::updateIcon);
    connect(&vpn_, &VPNManager::mfaChallengesChanged, this, [this] {
        std::set<UUID> ids;
        for (const auto& [id, challenge] : vpn_.mfaChallenges())
            ids.insert(id);
        handleMFAChallenges(ids);
    });
    NotificationBus::shared().observe(dismissPopoverNotification, this, [this] { dismiss(); });
    updateIcon();
}

MenuBarManager::~MenuBarManager() {
    pendingShow_.cancel();
    anchorMoves_.cancel();
    // Hidden while this is whole (the list lets go of its hold, the counts stop), then no longer
    // watched: on its way out the popover is no popover any more, and a QWidget's end hides it.
    popover_->hide();
    popover_->removeEventFilter(this);
    popover_->disconnect(this);
}

bool MenuBarManager::isPopoverShown() const { return popover_->isVisible(); }

void MenuBarManager::togglePopover(std::optional<QPoint> pointer) {
    if (isPopoverShown())
        popover_->close();
    else
        presentPopover(pointer);
}

void MenuBarManager::showPopover() {
    pendingShow_.cancel();
    pendingShow_ = spawn(this, [self = QPointer<MenuBarManager>(this)](std::stop_token stop) -> QCoro::Task<> {
        if (!self)
            co_return;
        // An icon whose place is never told can't settle: no wait for it.
        if (self->statusItem_->tellsGeometry())
            co_await self->waitForStatusItemToSettle(stop);
        if (self && !stop.stop_requested())
            self->presentPopover();
    });
}

QCoro::Task<> MenuBarManager::waitForStatusItemToSettle(std::stop_token stop) {
    QPointer<MenuBarManager> self(this);
    Clock& clock = clock_;
    const auto deadline = clock.now() + kSettleLimit;
    std::optional<Anchor> previous = anchorRect();
    int equalReadings = 0;
    for (;;) {
        co_await clock.sleep(kSettlePoll, stop);
        if (stop.stop_requested() || !self)
            co_return;
        if (clock.now() >= deadline) {
            logger_->error(
                "Status item never settled into a menu-bar slot (menu bar full?); using the fallback anchor. {}",
                anchorDescription().toStdString());
            co_return;
        }
        std::optional<Anchor> current = anchorRect();
        if (!previous || !current) {
            equalReadings = 0;
        } else if (*previous == *current) {
            if (equalReadings >= kSettledAfter)
                co_return;
            ++equalReadings;
        } else {
            equalReadings = 0;
        }
        previous = current;
    }
}

std::optional<Anchor> MenuBarManager::anchorRect() const {
    return anchorFor(statusItem_->isVisible(), statusItem_->geometry(), screenRects());
}

QString MenuBarManager::anchorDescription() const {
    const QRect icon = statusItem_->geometry();
    std::optional<QRect> window;
    if (statusItem_->isVisible() && !icon.isEmpty())
        window = icon;
    return tirko::anchorDescription(window, screenRects());
}

void MenuBarManager::presentPopover(std::optional<QPoint> pointer) {
    pendingShow_.cancel();
    pendingShow_ = {};
    if (isPopoverShown())
        return;
    // Every presentation retries the secrets that were unreadable at start-up.
    spawn(this, [self = QPointer<MenuBarManager>(this)]() -> QCoro::Task<> {
        if (self)
            self->vpn_.retryKeychain();
        co_return;
    });

    const std::optional<Anchor> icon = anchorRect();
    std::optional<Anchor> anchor = icon;
    if (!anchor && pointer)
        anchor = pointerAnchor(*pointer, screenRects());
    if (!anchor) {
        if (QScreen* screen = screenUnderMouse())
            anchor = fallbackAnchor(screen->availableGeometry());
        if (anchor && !statusItem_->tellsGeometry() && !fallbackLogged_) {
            fallbackLogged_ = true;
            logger_->info("{}; the popover opens at the fallback anchor. {}",
                          statusItem_->isVisible() ? "The tray does not tell where the status icon is"
                                                   : "No tray on this desktop",
                          anchorDescription().toStdString());
        }
    }
    if (!anchor) {
        logger_->error("No anchor available for the popover; not showing");
        return;
    }
    place(*anchor);
    const QRect at = popover_->geometry();
    log::app("Popover")->debug("shown at ({}, {}) size {}x{}", at.x(), at.y(), at.width(), at.height());
    popover_->show();
    popover_->raise();
    popover_->activateWindow();
    shownAt_ = icon;
    observeAnchorMoves();
}

void MenuBarManager::observeAnchorMoves() {
    // One watch per presentation: a closed popover's watch may not have wound down yet.
    anchorMoves_.cancel();
    anchorMoves_ = spawn(this, [self = QPointer<MenuBarManager>(this)](std::stop_token stop) -> QCoro::Task<> {
        while (self && self->isPopoverShown()) {
            co_await self->clock_.sleep(anchorPoll, stop);
            if (stop.stop_requested() || !self || !self->isPopoverShown())
                co_return;
            const std::optional<Anchor> now = self->anchorRect();
            if (!now || now == self->shownAt_)
                continue;
            self->shownAt_ = now;
            self->place(*now);
        }
    });
}

void MenuBarManager::place(const Anchor& anchor) {
    QScreen* screen = screenOf(anchor.rect);
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    placedAt_ = anchor;
    placing_ = true;
    // The popover never reaches past the available area: the list gives up what doesn't fit.
    if (auto* view = qobject_cast<ConfigurationView*>(popover_->content())) {
        const QMargins frame = popover_->contentsMargins() + popover_->layout()->contentsMargins();
        view->setHeightLimit(roomFor(anchor, available) - frame.top() - frame.bottom());
    }
    popover_->adjustSize();
    placing_ = false;
    popover_->setGeometry(popoverGeometry(anchor, popover_->size(), available));
}

bool MenuBarManager::eventFilter(QObject* watched, QEvent* event) {
    // The byte counts are fetched only while the popover can show them.
    if (watched == popover_.get() && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
        vpn_.setStatisticsShown(event->type() == QEvent::Show);
    // A popover hanging from a bottom or side edge moves its upper edge as its height changes, and
    // a scrolled list moves its rows as its content does: a click that changes a card would land on
    // another. While the pointer is in it, the list holds still around what the user acts on; it
    // settles once the pointer has left or the popover closes.
    if (watched == popover_.get() &&
        (event->type() == QEvent::Enter || event->type() == QEvent::Leave || event->type() == QEvent::Hide)) {
        if (auto* view = qobject_cast<ConfigurationView*>(popover_->content()))
            view->profileList()->holdInPlace(event->type() == QEvent::Enter);
    }
    if (watched == popover_.get() && event->type() == QEvent::Resize && !placing_ && placedAt_ &&
        popover_->isVisible()) {
        if (QScreen* screen = screenOf(placedAt_->rect)) {
            const QRect want = popoverGeometry(*placedAt_, popover_->size(), screen->availableGeometry());
            if (want.topLeft() != popover_->pos())
                popover_->move(want.topLeft());
        }
    }
    return QObject::eventFilter(watched, event);
}

void MenuBarManager::dismiss() {
    pendingShow_.cancel();
    pendingShow_ = {};
    popover_->close();
}

void MenuBarManager::handleMFAChallenges(const std::set<UUID>& ids) {
    std::erase_if(promptedForMFA_, [&](const UUID& id) { return !ids.contains(id); });
    popover_->setBehavior(ids.empty() ? AnchoredPopup::Behavior::transient
                                      : AnchoredPopup::Behavior::applicationDefined);
    std::vector<UUID> fresh;
    for (const UUID& id : ids) {
        if (!promptedForMFA_.contains(id))
            fresh.push_back(id);
    }
    if (fresh.empty())
        return;
    promptedForMFA_.insert(fresh.begin(), fresh.end());
    logger_->info("MFA code needed by {} profile(s); revealing the popover", fresh.size());
    if (!isPopoverShown()) {
        showPopover();
    } else {
        popover_->raise();
        popover_->activateWindow();
    }
}

void MenuBarManager::updateIcon() {
    iconChoice_ = chooseStatusIcon(vpn_.statuses());
    const PanelTone tone = TrayImage::toneFor(Style::color(SemanticColor::windowBackground));
    QIcon icon;
    for (int side : {16, 22, 32, 44, 64})
        icon.addPixmap(QPixmap::fromImage(statusIconImage(iconChoice_, tone, side)));
    statusItem_->setIcon(icon, QStringLiteral("VPN"));
}

}  // namespace tirko
