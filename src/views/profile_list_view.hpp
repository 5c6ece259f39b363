#pragma once

// The popover's main area: the onboarding while there is no profile; otherwise the banner about
// connections recovered from the vendor client's files (while the manager has that notice) above
// the list of profile cards. Cards are kept by profile id, so a card keeps its state while other
// profiles come, go or move. A new profile, a single imported one and the first profile waiting
// for a second-factor code scroll their card to the top, on changes only.

// The standard library's concepts are more than the meta-object compiler reads.
#ifndef Q_MOC_RUN
#include "model/profile.hpp"
#include "support/uuid.hpp"
#endif

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QLayout;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tirko {

class ProfileCard;
class Choosers;
class VPNManager;

// "Recovered a saved VPN connection on this Mac", "Recovered 3 saved VPN connections on this Mac".
std::string systemImportBannerTitle(int64_t count);

// The first profile in list order that waits for a second-factor code.
std::optional<UUID> mfaProfileID(const VPNManager& vpn);

class ProfileListView : public QWidget {
    Q_OBJECT

public:
    static constexpr int maxListHeight = 560;

    struct Actions {
        std::function<void()> addConnection;
        std::function<void()> importFromSystem;
        // The cards' questions to the user (a certificate file, its password); none: not offered.
        Choosers* choosers = nullptr;
    };

    ProfileListView(VPNManager& vpn, Actions actions, QWidget* parent = nullptr);

    QWidget* onboarding() const { return onboarding_; }
    QWidget* banner() const { return banner_; }
    QScrollArea* list() const { return scroll_; }
    ProfileCard* card(const UUID& id) const;
    QPushButton* addConnectionButton() const { return addButton_; }
    QPushButton* importFromSystemButton() const { return importButton_; }
    QWidget* bannerDismissButton() const { return bannerDismiss_; }

    // The most height this area may take: the list's own cap (maxListHeight) shrinks to what
    // is left under the banner; the onboarding's steps scroll above its buttons. Unlimited by
    // default.
    void setHeightLimit(int height);

    // Held while the pointer is over the popover: the list keeps the height it has (less only when
    // the limit shrinks below it), and what the user last pressed in a card (at first, what was
    // under the pointer) keeps its place on the screen whatever changes above or below it: the list
    // scrolls, and leaves room above its first card or below its last while it needs to. A card the
    // user opens is the exception: the list grows for it (as far as the limit allows) and scrolls
    // it whole into view, and its row keeps its place from then on. Released, the list drops the
    // room and takes the height its cards need. A list that replaces the onboarding ends the hold.
    void holdInPlace(bool hold);

    // Puts the card's top at the top of the visible part of the list.
    void scrollTo(const std::optional<UUID>& id);

    void refresh();

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildOnboarding();
    QWidget* buildBanner();
    void syncCards();
    void fitListHeight();
    // The cards' own height at the viewport's width, without the blank room kept above or below them.
    int cardsHeight() const;
    // What keeps its place while held: a widget of a card and its parents up to the card's summary
    // row, each with the y at which the list's viewport showed it. The first still shown is kept.
    struct Anchor {
        QPointer<ProfileCard> card;
        std::vector<std::pair<QPointer<QWidget>, int>> chain;
    };
    void anchorAt(QWidget* widget);
    void anchorOnRow(ProfileCard* card);
    // On what is at `global` in the list's window: a widget of a card, or else (a gap between two
    // cards, the room under them, the scroll bar) the card nearest it.
    void anchorAtPoint(QPoint global);
    // Where the viewport shows `widget` of `card` when the list is scrolled to `scroll`, a pinned
    // row included. Positions and scroll values here leave out the room above the first card.
    int shownY(QWidget* widget, ProfileCard* card, int scroll) const;
    // The scroll value that shows `widget` of `card` at `y`.
    int scrollShowing(QWidget* widget, ProfileCard* card, int y) const;
    // Scrolls as the hold or an opened card wants, once the cards are laid out.
    void keepInPlace();
    // Scrolls to `value`, with the room above or below that it needs while held.
    void scrollHeldTo(int value);
    void setRoom(int above, int below);
    void scrolled(int value);
    void fitOnboardingHeight();
    void watchScrollTargets();
    // Shows the banner of a card whose connect the user started and that failed.
    void watchStartedConnects();

    VPNManager& vpn_;
    Actions actions_;
    QWidget* onboarding_ = nullptr;
    QScrollArea* onboardingScroll_ = nullptr;
    QWidget* onboardingSteps_ = nullptr;
    QLayout* onboardingButtons_ = nullptr;
    QWidget* banner_ = nullptr;
    QWidget* bannerDivider_ = nullptr;
    QLabel* bannerTitle_ = nullptr;
    QWidget* bannerDismiss_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* cardsHost_ = nullptr;
    QVBoxLayout* cardsLayout_ = nullptr;
    QPushButton* addButton_ = nullptr;
    QPushButton* importButton_ = nullptr;
    std::map<UUID, ProfileCard*> cards_;
    std::optional<UUID> lastAdded_;
    std::optional<UUID> lastImported_;
    std::optional<UUID> lastMFA_;
    // The card the list last scrolled to on a change.
    std::optional<UUID> scrolledTo_;
    // Profiles whose connect the user started from their card, until it connects or fails.
    std::set<UUID> startedConnects_;
    int heightLimit_ = maxListHeight;
    bool heightHeld_ = false;
    std::optional<Anchor> anchor_;
    // A card the user opened, until the list has shown it; the last one shown, until the user
    // presses or scrolls.
    QPointer<ProfileCard> opening_;
    QPointer<ProfileCard> lastOpened_;
    bool openingScrolls_ = true;
    // Blank room above the first card and below the last, only while held.
    int roomAbove_ = 0;
    int roomBelow_ = 0;
    // The list scrolls itself: the anchor stays as it is.
    bool scrollingItself_ = false;
    // The value the scroll bar takes because its range shrank under it.
    std::optional<int> boundedTo_;
    // The height last given to the list.
    int listHeight_ = 0;
};

}  // namespace tirko
