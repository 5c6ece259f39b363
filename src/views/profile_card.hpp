#pragma once

// One profile in the popover's list: the summary row (chevron, status dot, name, status area, Save,
// commands menu, Connect/Disconnect) and below it, each after a divider and only while it applies,
// the problem banners, the second-factor prompt, the kill-switch notice, the routes and traffic,
// and, while expanded, the expanded area that holds the profile editor.
//
// Everything the card holds and decides is in its ProfileCardState; the widget draws it on every
// change of the state or of the manager's published state.
//
// Sections: between the summary row and the expanded area, in their order, each section widget
// brings its divider and padding and decides in refresh() whether it shows; the card passes it
// every newer stored profile and refreshes it with the card.
//
// The editor: the constructor places it in expandedArea() (a vertical stack, spacing 8, padded 10).
// It edits state().draft() through state().updateDraft() and registers its text fields with
// setFocusTarget(), so the card's focus moves reach them and their focus reaches the state.
//
// While expanded and scrolled, the summary row stays pinned at the top of the visible part of the
// list (the state's stickyOffset()), drawn over the sections it slides across and still clickable.

// The standard library's concepts are more than the meta-object compiler reads.
#ifndef Q_MOC_RUN
#include "model/profile.hpp"
#include "views/profile_card_state.hpp"
#endif

#include "views/style.hpp"

#include <QFrame>
#include <QPointer>

#include <map>
#include <optional>

class QLabel;
class QMenu;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tirko {

class Choosers;
class ElidedLabel;
class KillSwitchNotice;
class MFAPrompt;
class ProblemBanner;
class RoutesSection;
class ProfileEditor;
class StatusDot;
class SummaryRow;
class CardScrollWatcher;
class VPNManager;

class ProfileCard : public QFrame {
    Q_OBJECT

public:
    using Field = ProfileCardState::Field;
    // The status text from the gateway's request for a sign-in until its window shows.
    static constexpr std::string_view signInWindowOpeningText = "Opening the sign-in window…";
    // The status text while the profile's stored secrets are being read, and once Connect waits
    // for them.
    static constexpr std::string_view readingKeyringText = "Reading the keyring…";
    static constexpr std::string_view connectWaitsText = "Connects once the keyring answers…";

    // choosers: where the editor asks for a certificate file and its password (none: not offered).
    ProfileCard(VPNManager& vpn, VPNProfile profile, QWidget* parent = nullptr, Choosers* choosers = nullptr);
    ~ProfileCard() override;

    ProfileCardState& state() { return *state_; }
    const ProfileCardState& state() const { return *state_; }
    // The list passes a newer stored profile.
    void setProfile(VPNProfile profile) { state_->setProfile(std::move(profile)); }

    // The widget that takes the focus for a field; none while nothing is registered for it.
    void setFocusTarget(Field field, QWidget* widget);
    QWidget* focusTarget(Field field) const;

    // --- the summary row ---------------------------------------------------------------------------
    QWidget* summaryRow() const;
    QLabel* chevron() const { return chevron_; }
    StatusDot* statusDot() const { return dot_; }
    QString titleText() const;
    // The status area's text ("" while it shows the menu or "Saved").
    QString statusText() const;
    QWidget* savedLabel() const { return saved_; }
    QToolButton* routingModeButton() const { return routingButton_; }
    QMenu* routingModeMenu() const { return routingMenu_; }
    QPushButton* saveButton() const { return saveButton_; }
    QToolButton* commandsButton() const { return commandsButton_; }
    QMenu* commandsMenu() const { return commandsMenu_; }
    QPushButton* connectButton() const { return connectButton_; }

    // --- the sections ------------------------------------------------------------------------------
    ProblemBanner* problemBanner() const { return banner_; }
    MFAPrompt* mfaPrompt() const { return prompt_; }
    KillSwitchNotice* killSwitchNotice() const { return killSwitch_; }
    RoutesSection* routesSection() const { return routes_; }
    QWidget* expandedArea() const { return expandedArea_; }
    ProfileEditor* editor() const { return editor_; }

    // --- the card's sheets (null while not shown) --------------------------------------------------
    QWidget* commandsManagerSheet() const { return commandsManagerSheet_; }
    QWidget* commandRunSheet() const { return runSheet_; }
    QWidget* qrScannerSheet() const { return qrScannerSheet_; }

    void refresh();

signals:
    // The card opened itself on appearing (a new or imported profile); its list scrolls to it again.
    void expandedOnAppear();
    // The expanded part shows now: opened by the user, or by the card itself on appearing.
    void opened(bool onAppear);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* buildRow();
    void placeRow();
    void moveFocusTo(std::optional<Field> field);
    // The keyboard focus is in a text field of another card (its user is typing there).
    bool typingInAnotherCard() const;
    void focusChanged(QWidget* now);
    void refreshCommandsMenu();
    void presentSheets();

    VPNManager& vpn_;
    ProfileCardState* state_;
    QMetaObject::Connection focusWatch_;
    SummaryRow* row_ = nullptr;
    QWidget* rowSlot_ = nullptr;
    QWidget* rowDivider_ = nullptr;
    QLabel* chevron_ = nullptr;
    StatusDot* dot_ = nullptr;
    ElidedLabel* name_ = nullptr;
    QWidget* saved_ = nullptr;
    QLabel* savedText_ = nullptr;
    QLabel* status_ = nullptr;
    QToolButton* routingButton_ = nullptr;
    QMenu* routingMenu_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QToolButton* commandsButton_ = nullptr;
    QMenu* commandsMenu_ = nullptr;
    QPushButton* connectButton_ = nullptr;

    ProblemBanner* banner_ = nullptr;
    MFAPrompt* prompt_ = nullptr;
    KillSwitchNotice* killSwitch_ = nullptr;
    RoutesSection* routes_ = nullptr;
    // The stored profile the sections were last given.
    VPNProfile sectionsProfile_;
    QWidget* expandedBox_ = nullptr;
    QWidget* expandedArea_ = nullptr;
    ProfileEditor* editor_ = nullptr;

    CardScrollWatcher* watcher_ = nullptr;
    std::map<Field, QPointer<QWidget>> focusTargets_;
    bool appeared_ = false;
    bool appearing_ = false;
    bool managerGone_ = false;
    std::vector<ScriptedCommand> menuCommands_;
    QPointer<QWidget> commandsManagerSheet_;
    QPointer<QWidget> runSheet_;
    QPointer<QWidget> qrScannerSheet_;
};

// The 8-pixel status dot beside the name.
class StatusDot : public QWidget {
    Q_OBJECT

public:
    explicit StatusDot(QWidget* parent = nullptr);
    void setColor(SemanticColor color);
    SemanticColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SemanticColor color_ = SemanticColor::secondary;
};

}  // namespace tirko
