#include "views/profile_list_view.hpp"

#include "manager/vpn_manager.hpp"
#include "views/buttons.hpp"
#include "views/card_rules.hpp"
#include "views/configuration_view.hpp"
#include "views/profile_card.hpp"
#include "views/style.hpp"
#include "views/views.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tirko {

namespace {

struct OnboardingStep {
    const char* symbol;
    const char* text;
};

constexpr OnboardingStep kSteps[] = {
    {"plus.circle", "Add a VPN connection to get started. You'll need your server address and sign-in details."},
    {"menubar.dock.rectangle",
     "tirko lives in the panel's tray. Click its icon there to reopen this window anytime, including after you grant "
     "system permissions."},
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
    cardsLayout_->setContentsMargins(8, 8, 8, 8);
    cardsLayout_->setSpacing(6);
    cardsLayout_->addStretch(1);
    scroll_->setWidget(cardsHost_);
    // A card that grows or shrinks (expanded, a banner, a prompt) changes the list's height.
    cardsHost_->installEventFilter(this);
    column->addWidget(scroll_);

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
        heightHeld_ = false;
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
            // A card that opens on appearing grows after the list scrolled to it: scroll again
            // once the list has taken its new height.
            const UUID id = profile.id;
            connect(&card->state(), &ProfileCardState::connectStarted, this,
                    [this, id] { startedConnects_.insert(id); });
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

void ProfileListView::fitListHeight() {
    // The cards' height at the list's width: wrapped texts grow as the width shrinks. The scroll
    // area sizes the cards' host itself; resizing it here too would start another layout pass, and
    // with wrapped texts another, for ever.
    const int content = heightAt(cardsLayout_, scroll_->viewport()->width());
    int room = heightLimit_;
    if (banner_->isVisibleTo(this)) {
        const int w = std::max(this->width(), 1);
        room -= (banner_->hasHeightForWidth() ? banner_->heightForWidth(w) : banner_->sizeHint().height()) + 1;
    }
    const int wanted = heightHeld_ ? listHeight_ : content;
    listHeight_ = std::max(0, std::min({wanted, maxListHeight, room}));
    scroll_->setFixedHeight(listHeight_);
}

void ProfileListView::holdHeight(bool hold) {
    if (hold == heightHeld_)
        return;
    heightHeld_ = hold;
    if (!hold)
        fitListHeight();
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
            scroll_->ensureWidgetVisible(failedCard, 0, 0);
        });
    }
}

void ProfileListView::scrollTo(const std::optional<UUID>& id) {
    if (!id)
        return;
    QWidget* target = card(*id);
    if (!target)
        return;
    cardsHost_->layout()->activate();
    scroll_->verticalScrollBar()->setValue(target->y());
}

bool ProfileListView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == cardsHost_ && event->type() == QEvent::LayoutRequest)
        QTimer::singleShot(0, this, &ProfileListView::fitListHeight);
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
