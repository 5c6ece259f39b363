#include "views/profile_list_view.hpp"

#include "manager/vpn_manager.hpp"
#include "views/buttons.hpp"
#include "views/card_rules.hpp"
#include "views/configuration_view.hpp"
#include "views/profile_card.hpp"
#include "views/style.hpp"
#include "views/views.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QScopedValueRollback>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace tirko {

namespace {

struct OnboardingStep {
    const char* symbol;
    const char* text;
};

constexpr OnboardingStep kSteps[] = {
    {"plus.circle", "Add a VPN connection to get started. You'll need your server address and sign-in details."},
    {"menubar.dock.rectangle",
     "tirko lives in the panel's tray. Click its icon there to reopen this window anytime."},
    {"qrcode.viewfinder",
     "Two-factor login? Scan your authenticator's QR code once and tirko fills in the 6-digit code for you on every "
     "connect."},
    {"arrow.triangle.branch",
     "Partial VPN: send only your work networks through the VPN and keep everything else on your normal connection "
     "(also called split tunneling)."},
    {"person.2",
     "Has a friend already set up tirko? Ask them to share the connection with you, then use \"Import from URL…\" "
     "below."},
};

QLabel* symbolLabel(std::string_view symbol, TextStyle style, SemanticColor color, int frameWidth) {
    auto* label = new QLabel;
    setLabelSymbol(label, symbol, style, color);
    label->setFixedWidth(frameWidth);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
}

// A frameless area that scrolls up and down, its content as wide as the area.
QScrollArea* verticalScrollArea(QWidget* parent, const QString& name) {
    auto* area = new QScrollArea(parent);
    area->setObjectName(name);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The thumb is the one thing drawn on the bar: with the plain style's grey track and paler
    // thumb, the rest of the track read as a thumb at the other end.
    Style::keepStyleSheet(area->verticalScrollBar(), [](Appearance appearance) {
        const QColor thumb = withOpacity(Style::color(SemanticColor::secondary, appearance), 0.5);
        return QStringLiteral("QScrollBar:vertical{background:transparent;border:none;width:10px;margin:0;}"
                              "QScrollBar::handle:vertical{background:%1;border-radius:3px;min-height:24px;"
                              "margin:2px;}"
                              "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;border:none;}"
                              "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}")
            .arg(styleSheetColor(thumb));
    });
    return area;
}

// Around the cards.
constexpr int kListPadding = 8;

// What a layout needs at `width`: wrapped texts grow as the width shrinks.
int heightAt(QLayout* layout, int width) {
    return layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->sizeHint().height();
}

}  // namespace

std::string systemImportBannerTitle(int64_t count) {
    if (count == 1)
        return "Recovered a saved VPN connection on this computer";
    return "Recovered " + formatDecimal(count) + " saved VPN connections on this computer";
}

std::optional<UUID> mfaProfileID(const VPNManager& vpn) {
    for (const VPNProfile& profile : vpn.profiles()) {
        if (vpn.mfaChallenges().contains(profile.id))
            return profile.id;
    }
    return std::nullopt;
}

// --- list --------------------------------------------------------------------------------------------

ProfileListView::ProfileListView(VPNManager& vpn, Actions actions, QWidget* parent)
    : QWidget(parent), vpn_(vpn), actions_(std::move(actions)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    onboarding_ = buildOnboarding();
    column->addWidget(onboarding_);
    banner_ = buildBanner();
    column->addWidget(banner_);
    bannerDivider_ = makeDivider(this);
    column->addWidget(bannerDivider_);

    scroll_ = verticalScrollArea(this, QStringLiteral("profileList"));
    cardsHost_ = new QWidget;
    cardsLayout_ = new QVBoxLayout(cardsHost_);
    cardsLayout_->setContentsMargins(kListPadding, kListPadding, kListPadding, kListPadding);
    cardsLayout_->setSpacing(6);
    cardsLayout_->addStretch(1);
    scroll_->setWidget(cardsHost_);
    // A card that grows or shrinks (expanded, a banner, a prompt) changes the list's height.
    cardsHost_->installEventFilter(this);
    column->addWidget(scroll_);
    QScrollBar* bar = scroll_->verticalScrollBar();
    // A range that shrinks under the value moves it: that is no scroll of the user's.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int min, int max) {
        const int bounded = std::clamp(bar->value(), min, max);
        boundedTo_ = bounded == bar->value() ? std::nullopt : std::optional(bounded);
    });
    connect(bar, &QScrollBar::valueChanged, this, &ProfileListView::scrolled);

    for (auto signal : {&VPNManager::profilesChanged, &VPNManager::statusesChanged,
                        &VPNManager::systemImportNoticeChanged})
        connect(&vpn_, signal, this, &ProfileListView::refresh);
    for (auto signal : {&VPNManager::newlyAddedProfileIDChanged, &VPNManager::newlyImportedProfileIDChanged,
                        &VPNManager::mfaChallengesChanged, &VPNManager::profilesChanged})
        connect(&vpn_, signal, this, &ProfileListView::watchScrollTargets);
    for (auto signal : {&VPNManager::statusesChanged, &VPNManager::errorsChanged})
        connect(&vpn_, signal, this, &ProfileListView::watchStartedConnects);
    // Only changes scroll: the values at creation are where the watch starts.
    lastAdded_ = vpn_.newlyAddedProfileID();
    lastImported_ = vpn_.newlyImportedProfileID();
    lastMFA_ = mfaProfileID(vpn_);
    refresh();
}

QWidget* ProfileListView::buildOnboarding() {
    auto* root = new QWidget(this);
    root->setObjectName(QStringLiteral("onboarding"));
    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The welcome and the steps scroll when the screen is too short for them; the two buttons
    // below always stay in sight.
    onboardingScroll_ = verticalScrollArea(root, QStringLiteral("onboardingSteps"));
    onboardingSteps_ = new QWidget;
    auto* column = new QVBoxLayout(onboardingSteps_);
    column->setContentsMargins(20, 16, 20, 0);
    column->setSpacing(10);

    auto* icon = new QLabel(onboardingSteps_);
    icon->setPixmap(applicationIcon(60));
    icon->setFixedSize(60, 60);
    icon->setAccessibleName(QStringLiteral("tirko"));
    column->addWidget(icon, 0, Qt::AlignHCenter);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* welcome = textLabel(QStringLiteral("Welcome to tirko"), TextStyle::title3, SemanticColor::primary);
    Style::setTextStyle(welcome, TextStyle::title3, FontWeight::semibold);
    titles->addWidget(welcome, 0, Qt::AlignHCenter);
    titles->addWidget(textLabel(QStringLiteral("A native Linux tray VPN client"), TextStyle::caption,
                                SemanticColor::secondary),
                      0, Qt::AlignHCenter);
    column->addLayout(titles);

    auto* steps = new QVBoxLayout;
    steps->setSpacing(8);
    for (const OnboardingStep& step : kSteps) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(symbolLabel(step.symbol, TextStyle::caption, SemanticColor::secondary, 18), 0, Qt::AlignTop);
        auto* text = textLabel(QString::fromUtf8(step.text), TextStyle::caption, SemanticColor::secondary, true);
        row->addWidget(text, 1);
        steps->addLayout(row);
    }
    column->addLayout(steps);
    onboardingScroll_->setWidget(onboardingSteps_);
    onboardingSteps_->installEventFilter(this);
    outer->addWidget(onboardingScroll_);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 10, 20, 16);
    buttons->setSpacing(8);
    addButton_ = new QPushButton(QStringLiteral("Add Connection"), root);
    applyButtonStyle(addButton_, ButtonStyle::borderedProminent, ControlSize::large);
    setProminentButtonSymbol(addButton_, "plus", TextStyle::body);
    importButton_ = new QPushButton(QStringLiteral("Import from system"), root);
    applyButtonStyle(importButton_, ButtonStyle::bordered, ControlSize::large);
    setButtonSymbol(importButton_, "square.and.arrow.down.on.square", TextStyle::body, SemanticColor::primary);
    for (QPushButton* button : {addButton_, importButton_}) {
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        buttons->addWidget(button, 1);
    }
    connect(addButton_, &QPushButton::clicked, this, [this] {
        if (actions_.addConnection)
            actions_.addConnection();
    });
    connect(importButton_, &QPushButton::clicked, this, [this] {
        if (actions_.importFromSystem)
            actions_.importFromSystem();
    });
    outer->addLayout(buttons);
    onboardingButtons_ = buttons;
    return root;
}

QWidget* ProfileListView::buildBanner() {
    const NoticeRow notice = makeNoticeRow(QStringLiteral("systemImportBanner"),
                                           symbolLabel("sparkles", TextStyle::caption, SemanticColor::blue, 18), this);
    bannerTitle_ = notice.title;
    notice.message->setText(
        QStringLiteral("Server details were filled in for you. Add your username and password to connect."));
    connect(notice.dismiss, &QToolButton::clicked, this, [this] { vpn_.clearSystemImportNotice(); });
    bannerDismiss_ = notice.dismiss;
    return notice.root;
}

ProfileCard* ProfileListView::card(const UUID& id) const {
    auto it = cards_.find(id);
    return it == cards_.end() ? nullptr : it->second;
}

void ProfileListView::refresh() {
    const bool empty = vpn_.profiles().empty();
    const auto& notice = vpn_.systemImportNotice();
    // The list replaces the onboarding (or the other way): everything moves anyway.
    if (empty != onboarding_->isVisibleTo(this))
        holdInPlace(false);
    onboarding_->setVisible(empty);
    banner_->setVisible(!empty && notice.has_value());
    bannerDivider_->setVisible(banner_->isVisibleTo(this));
    scroll_->setVisible(!empty);
    if (notice)
        bannerTitle_->setText(qs(systemImportBannerTitle(*notice)));
    Style::setBackground(banner_, SemanticColor::blue, 0.08);
    syncCards();
}

void ProfileListView::syncCards() {
    std::map<UUID, ProfileCard*> kept;
    int index = 0;
    for (const VPNProfile& profile : vpn_.profiles()) {
        ProfileCard* card = nullptr;
        if (auto it = cards_.find(profile.id); it != cards_.end()) {
            card = it->second;
            cards_.erase(it);
            card->setProfile(profile);
        } else {
            card = new ProfileCard(vpn_, profile, cardsHost_, actions_.choosers);
            const UUID id = profile.id;
            connect(&card->state(), &ProfileCardState::connectStarted, this,
                    [this, id] { startedConnects_.insert(id); });
            // A card that opens itself on appearing is scrolled to only when the list scrolled
            // to it (a profile added or imported while the list showed); the list grows for it.
            connect(card, &ProfileCard::opened, this, [this, card, id](bool onAppear) {
                opening_ = card;
                openingScrolls_ = !onAppear || scrolledTo_ == id;
            });
            // A card that opens on appearing grows after the list scrolled to it: scroll again
            // once the list has taken its new height.
            connect(card, &ProfileCard::expandedOnAppear, this, [this, id] {
                if (scrolledTo_ != id)
                    return;
                QTimer::singleShot(0, this, [this, id] {
                    fitListHeight();
                    scrollTo(id);
                });
            });
        }
        // Same widget, new place: the card keeps its state when the order changes.
        cardsLayout_->removeWidget(card);
        cardsLayout_->insertWidget(index++, card);
        card->setVisible(true);
        kept.emplace(profile.id, card);
    }
    for (auto& [id, card] : cards_)
        delete card;
    cards_ = std::move(kept);
    fitListHeight();
}

int ProfileListView::cardsHeight() const {
    return heightAt(cardsLayout_, scroll_->viewport()->width()) - roomAbove_ - roomBelow_;
}

void ProfileListView::fitListHeight() {
    // The cards' height at the list's width: wrapped texts grow as the width shrinks. The scroll
    // area sizes the cards' host itself; resizing it here too would start another layout pass, and
    // with wrapped texts another, for ever. An opened card is measured as laid out.
    if (opening_)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const int content = cardsHeight();
    int room = heightLimit_;
    if (banner_->isVisibleTo(this)) {
        const int w = std::max(this->width(), 1);
        room -= (banner_->hasHeightForWidth() ? banner_->heightForWidth(w) : banner_->sizeHint().height()) + 1;
    }
    // Held, the list grows only for a card the user opened.
    int wanted = content;
    if (heightHeld_)
        wanted = opening_ ? std::max(listHeight_, content) : listHeight_;
    listHeight_ = std::max(0, std::min({wanted, maxListHeight, room}));
    scroll_->setFixedHeight(listHeight_);
    keepInPlace();
}

void ProfileListView::holdInPlace(bool hold) {
    if (hold == heightHeld_)
        return;
    heightHeld_ = hold;
    anchor_.reset();
    lastOpened_ = nullptr;
    if (hold) {
        // The presses in the cards say what the user acts on.
        qApp->installEventFilter(this);
        anchorAtPoint(QCursor::pos());
        return;
    }
    qApp->removeEventFilter(this);
    setRoom(0, 0);
    fitListHeight();
}

void ProfileListView::anchorAt(QWidget* widget) {
    if (!widget || widget->window() != window() || !cardsHost_->isAncestorOf(widget))
        return;
    ProfileCard* card = nullptr;
    for (QWidget* w = widget; w && w != cardsHost_ && !card; w = w->parentWidget())
        card = qobject_cast<ProfileCard*>(w);
    if (!card)
        return;
    QWidget* row = card->summaryRow();
    const int scroll = scroll_->verticalScrollBar()->value() - roomAbove_;
    Anchor anchor{card, {}};
    for (QWidget* w = widget; w != card && w != row; w = w->parentWidget())
        anchor.chain.emplace_back(w, shownY(w, card, scroll));
    // A widget that goes (Save once saved, a banner dismissed) leaves its row where it was.
    anchor.chain.emplace_back(row, shownY(row, card, scroll));
    anchor_ = std::move(anchor);
}

void ProfileListView::anchorOnRow(ProfileCard* card) {
    if (heightHeld_)
        anchorAt(card->summaryRow());
}

void ProfileListView::anchorAtPoint(QPoint global) {
    // A press in a menu or sheet over the list leaves the hold on what opened it.
    QWidget* under = QApplication::widgetAt(global);
    if (!under || under->window() != window())
        return;
    anchor_.reset();
    anchorAt(under);
    if (anchor_)
        return;
    // In a gap the card below wins: its row is at its top, where no pin moves it.
    const int y = cardsHost_->mapFromGlobal(global).y();
    ProfileCard* nearest = nullptr;
    int nearestDistance = 0;
    for (const auto& [id, card] : cards_) {
        if (!card->isVisibleTo(cardsHost_))
            continue;
        const QRect r = card->geometry();
        const int distance = y < r.top() ? r.top() - y : std::max(0, y - r.bottom());
        if (!nearest || distance < nearestDistance || (distance == nearestDistance && r.top() > nearest->y())) {
            nearest = card;
            nearestDistance = distance;
        }
    }
    if (nearest)
        anchorAt(nearest->summaryRow());
}

int ProfileListView::shownY(QWidget* widget, ProfileCard* card, int scroll) const {
    QWidget* row = card->summaryRow();
    if (widget != row && !row->isAncestorOf(widget))
        return widget->mapTo(cardsHost_, QPoint(0, 0)).y() - roomAbove_ - scroll;
    // The row of an opened card is pinned at the top of the viewport while the card's top is
    // above it, down to where the card ends.
    const int top = card->y() - roomAbove_;
    const int pinned = card->state().isExpanded()
                           ? std::clamp(scroll - top, 0, std::max(0, card->height() - row->height()))
                           : 0;
    return top + widget->mapTo(row, QPoint(0, 0)).y() - scroll + pinned;
}

int ProfileListView::scrollShowing(QWidget* widget, ProfileCard* card, int y) const {
    QWidget* row = card->summaryRow();
    if (widget != row && !row->isAncestorOf(widget))
        return widget->mapTo(cardsHost_, QPoint(0, 0)).y() - roomAbove_ - y;
    const int top = card->y() - roomAbove_;
    const int inRow = widget->mapTo(row, QPoint(0, 0)).y();
    if (!card->state().isExpanded() || y > inRow)
        return top + inRow - y;
    const int span = std::max(0, card->height() - row->height());
    if (y < inRow)
        return top + span + inRow - y;
    // Pinned at the top: any scroll that keeps it pinned shows it there.
    return std::clamp(scroll_->verticalScrollBar()->value() - roomAbove_, top, top + span);
}

void ProfileListView::keepInPlace() {
    const bool keepsAnchor = heightHeld_ && anchor_;
    // A card that grows again while it is laid out here is opened again on the next pass.
    ProfileCard* opened = std::exchange(opening_, nullptr);
    if (opened && !openingScrolls_)
        opened = nullptr;
    if (opened)
        lastOpened_ = opened;
    if (!keepsAnchor && !opened)
        return;
    // Laid out now, the cards' places are the ones the screen will show.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    cardsLayout_->activate();
    std::optional<int> value;
    if (keepsAnchor && anchor_->card) {
        ProfileCard* card = anchor_->card;
        for (const auto& [widget, y] : anchor_->chain) {
            if (widget && widget->isVisibleTo(card)) {
                value = scrollShowing(widget, card, y);
                break;
            }
        }
    }
    if (opened) {
        // As much of the card as the list can show: all of it, scrolling no more than that takes;
        // or, for a card taller than the list, its top (and the list's padding above).
        const int top = opened->y() - roomAbove_;
        const int from = value.value_or(scroll_->verticalScrollBar()->value() - roomAbove_);
        const int lowest = top + opened->height() - listHeight_;
        value = std::max(0, lowest > top ? top - kListPadding : std::clamp(from, lowest, top));
    }
    if (value)
        scrollHeldTo(*value);
    if (opened)
        anchorOnRow(opened);
}

void ProfileListView::scrollHeldTo(int value) {
    QScrollBar* bar = scroll_->verticalScrollBar();
    if (!heightHeld_) {
        QScopedValueRollback itself(scrollingItself_, true);
        bar->setValue(value);
        return;
    }
    const int above = std::max(0, -value);
    const int content = cardsHeight();
    const int shownFrom = value + above;
    setRoom(above, std::max(0, shownFrom + listHeight_ - content - above));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    cardsLayout_->activate();
    QScopedValueRollback itself(scrollingItself_, true);
    bar->setValue(shownFrom);
}

void ProfileListView::setRoom(int above, int below) {
    if (above == roomAbove_ && below == roomBelow_)
        return;
    roomAbove_ = above;
    roomBelow_ = below;
    cardsLayout_->setContentsMargins(kListPadding, kListPadding + above, kListPadding, kListPadding + below);
}

void ProfileListView::scrolled(int value) {
    const bool bounded = boundedTo_ == value;
    boundedTo_.reset();
    if (scrollingItself_ || bounded || !heightHeld_)
        return;
    lastOpened_ = nullptr;
    // The user scrolled: what is under the pointer now keeps its place, wherever in the list the
    // pointer rests. What was held before the scroll is let go, or it would take the scroll back.
    anchor_.reset();
    anchorAtPoint(QCursor::pos());
}

void ProfileListView::fitOnboardingHeight() {
    // As the list: the welcome and steps at the area's width, cut to what the buttons leave.
    const int content = heightAt(onboardingSteps_->layout(), std::max(onboardingScroll_->viewport()->width(), 1));
    const int room = heightLimit_ - onboardingButtons_->sizeHint().height();
    onboardingScroll_->setFixedHeight(std::max(0, std::min(content, room)));
}

void ProfileListView::setHeightLimit(int height) {
    if (height == heightLimit_)
        return;
    heightLimit_ = height;
    fitListHeight();
    fitOnboardingHeight();
}

void ProfileListView::watchScrollTargets() {
    const auto added = vpn_.newlyAddedProfileID();
    const auto imported = vpn_.newlyImportedProfileID();
    const auto mfa = mfaProfileID(vpn_);
    const bool listShown = !vpn_.profiles().empty();
    auto changed = [&](std::optional<UUID>& last, const std::optional<UUID>& now) {
        if (last == now)
            return;
        last = now;
        if (listShown && now) {
            scrolledTo_ = now;
            scrollTo(now);
        }
    };
    changed(lastAdded_, added);
    changed(lastImported_, imported);
    changed(lastMFA_, mfa);
}

void ProfileListView::watchStartedConnects() {
    for (auto it = startedConnects_.begin(); it != startedConnects_.end();) {
        const UUID id = *it;
        const ConnectionStatus::Case status = profileStatus(vpn_, id).kind();
        const bool failed = status == ConnectionStatus::Case::failed || vpn_.errors().contains(id);
        if (!failed && status != ConnectionStatus::Case::connected && card(id)) {
            ++it;
            continue;
        }
        it = startedConnects_.erase(it);
        if (!failed)
            continue;
        // A turn later, once the card shows its banner; its new height is laid out first.
        QTimer::singleShot(0, this, [this, id] {
            ProfileCard* failedCard = card(id);
            if (!failedCard)
                return;
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            cardsHost_->layout()->activate();
            {
                QScopedValueRollback itself(scrollingItself_, true);
                scroll_->ensureWidgetVisible(failedCard, 0, 0);
            }
            anchorOnRow(failedCard);
        });
    }
}

void ProfileListView::scrollTo(const std::optional<UUID>& id) {
    if (!id)
        return;
    ProfileCard* target = card(*id);
    if (!target)
        return;
    cardsHost_->layout()->activate();
    scrollHeldTo(target->y() - roomAbove_);
    anchorOnRow(target);
}

bool ProfileListView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && heightHeld_) {
        lastOpened_ = nullptr;
        anchorAtPoint(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        return false;
    }
    // An opened card may take its full height a pass or two later (texts wrapped anew at its
    // width): until the user acts again, it is still being opened.
    if (watched == lastOpened_ && event->type() == QEvent::Resize && heightHeld_ &&
        lastOpened_->state().isExpanded()) {
        opening_ = lastOpened_;
        openingScrolls_ = true;
        QTimer::singleShot(0, this, &ProfileListView::fitListHeight);
    }
    if (watched == cardsHost_ && event->type() == QEvent::LayoutRequest) {
        // Held, the cards never take up less than what the viewport shows now: a card that shrank
        // at the list's end would bring the scroll back and move every row.
        if (heightHeld_) {
            const int content = cardsHeight() + roomAbove_;
            const int below = scroll_->verticalScrollBar()->value() + listHeight_ - content;
            if (below > roomBelow_)
                setRoom(roomAbove_, below);
        }
        QTimer::singleShot(0, this, &ProfileListView::fitListHeight);
    }
    // A change of width rewraps the steps; a new font or theme changes their height.
    if (watched == onboardingSteps_) {
        const bool rewrapped = event->type() == QEvent::Resize &&
                               static_cast<QResizeEvent*>(event)->oldSize().width() !=
                                   static_cast<QResizeEvent*>(event)->size().width();
        if (rewrapped || event->type() == QEvent::LayoutRequest)
            QTimer::singleShot(0, this, &ProfileListView::fitOnboardingHeight);
    }
    return QWidget::eventFilter(watched, event);
}

void ProfileListView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && banner_)
        refresh();
}

}  // namespace tirko
