// The popover's content over the real connection manager: the header's summary, the alert, the
// onboarding, the recovered-connections banner and the list of profiles.

#include "views/anchored_popup.hpp"
#include "views/configuration_view.hpp"
#include "views/profile_card.hpp"
#include "views/profile_list_view.hpp"

#include "app/app_world.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_world.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tirko {
namespace {

using testing::ArrangedManager;
using testing::ManagerWorld;
using testing::numberedProfiles;
using testing::ui::UiWorld;
using Status = ConnectionStatus;

// mount() creates an ArrangedManager in the ManagerWorld and gives it the profiles before the view
// exists, so the view is built over them. It then settles so the layout is done before any check.
// vpn and view are plain pointers that mount() replaces on each call.
class UiPopoverContent : public ::testing::Test {
protected:
    ConfigurationView& mount(std::vector<VPNProfile> profiles = {}, ConfigurationView::Actions actions = {}) {
        vpn = &managers.make<ArrangedManager>();
        vpn->setProfiles(std::move(profiles));
        view = world.mount(new ConfigurationView(*vpn, std::move(actions)));
        UiWorld::settle();
        return *view;
    }
    ProfileListView& list() { return *view->profileList(); }

    UiWorld world;
    ManagerWorld managers;
    ArrangedManager* vpn = nullptr;
    ConfigurationView* view = nullptr;
};

// Only connected profiles are counted; connecting, reconnecting, failed and disconnected are not.
// For example, the third row has two connected and one reconnecting, giving "2 connections
// active".
TEST_F(UiPopoverContent, SummaryCountsConnectedProfilesOnly) {
    mount(numberedProfiles(3));
    const auto& profiles = vpn->profiles();
    EXPECT_EQ(view->summaryText(), QStringLiteral("No active connections"));
    const struct {
        std::vector<Status> statuses;
        const char* expected;
    } cases[] = {
        {{Status::connecting(), Status::disconnected(), Status::failed("x")}, "No active connections"},
        {{Status::connected(), Status::connecting(), Status::disconnected()}, "1 connection active"},
        {{Status::connected(), Status::connected(), Status::reconnecting()}, "2 connections active"},
        {{Status::connected(), Status::connected(), Status::connected()}, "3 connections active"},
    };
    for (const auto& c : cases) {
        // Each case's statuses are applied by index, so every row holds exactly three, one for
        // each of the three numbered profiles. The summary is read without settling.
        for (size_t i = 0; i < profiles.size(); ++i)
            vpn->setStatus(profiles[i].id, c.statuses[i]);
        EXPECT_EQ(view->summaryText(), QString::fromUtf8(c.expected));
    }
    // Each card shows its profile's name and status (connected with partial routing: its mode).
    ProfileCard* first = list().card(profiles[0].id);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->titleText(), QStringLiteral("Office 1"));
    // After the loop, the first profile's last status is connected (from the final row), so its
    // card shows the routing-mode button.
    EXPECT_EQ(first->routingModeButton()->text(), QStringLiteral("Partial VPN"));
    vpn->setStatus(profiles[0].id, Status::connecting());
    EXPECT_EQ(first->statusText(), QStringLiteral("Connecting…"));
}

// Each click on Advanced flips showAdvanced and passes the button itself as the anchor. Quit calls
// actions.quit exactly once per click.
TEST_F(UiPopoverContent, HeaderButtonsAndQuit) {
    int quits = 0;
    QWidget* advancedAnchor = nullptr;
    ConfigurationView::Actions actions;
    actions.quit = [&] { ++quits; };
    actions.openAdvanced = [&](QWidget* anchor) { advancedAnchor = anchor; };
    mount({}, actions);
    EXPECT_EQ(view->advancedButton()->toolTip(), QStringLiteral("Advanced settings"));
    EXPECT_EQ(view->quitButton()->toolTip(), QStringLiteral("Quit tirko"));
    EXPECT_TRUE(view->infoButton()->toolTip().isEmpty());
    view->advancedButton()->click();
    EXPECT_TRUE(view->showAdvanced());
    EXPECT_EQ(advancedAnchor, view->advancedButton());
    view->advancedButton()->click();
    EXPECT_FALSE(view->showAdvanced());
    view->quitButton()->click();
    EXPECT_EQ(quits, 1);
}

// A label alone adds no button. Only a label together with an action adds a second button beside
// OK.
TEST_F(UiPopoverContent, AlertWithALabelButNoActionOffersOnlyOK) {
    mount();
    int ran = 0;
    const struct {
        std::optional<std::string> label;
        std::function<void()> action;
        QStringList buttons;
    } cases[] = {
        {std::nullopt, {}, {QStringLiteral("OK")}},
        {"Open Settings", {}, {QStringLiteral("OK")}},
        {"Open Settings", [&] { ++ran; }, {QStringLiteral("Open Settings"), QStringLiteral("OK")}},
    };
    for (const auto& c : cases) {
        view->presentImportAlert({UUID::random(), "Imported", "Two profiles", c.label, c.action});
        QMessageBox* box = view->importAlertBox();
        ASSERT_NE(box, nullptr);
        QStringList labels;
        for (QAbstractButton* button : box->buttons())
            labels << button->text();
        // Both lists are sorted before comparing, because QMessageBox orders its buttons by role
        // and style, not by the order they were added.
        labels.sort();
        QStringList expected = c.buttons;
        expected.sort();
        EXPECT_EQ(labels, expected);
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == QStringLiteral("OK"))
                button->click();
        }
        UiWorld::settle();
        // Pressing OK must clear the alert, so each next case is presented with no alert up.
        EXPECT_FALSE(view->importAlert().has_value());
    }
    // In the third case only OK was pressed, so its action never ran.
    EXPECT_EQ(ran, 0) << "OK runs nothing";
    // The action button ran its action; every press cleared the alert.
    view->presentImportAlert({UUID::random(), "Imported", "", "Go", [&] { ++ran; }});
    for (QAbstractButton* button : view->importAlertBox()->buttons()) {
        if (button->text() == QStringLiteral("Go"))
            button->click();
    }
    UiWorld::settle();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(view->importAlert().has_value());
}

TEST_F(UiPopoverContent, OnboardingWithoutProfilesHidesTheBannerAndTheList) {
    int adds = 0;
    ConfigurationView::Actions actions;
    actions.addConnection = [&] { ++adds; };
    mount({}, actions);
    // The import notice is set while there are no profiles: the banner stays hidden behind the
    // onboarding until a profile exists.
    vpn->setSystemImportNotice(3);
    EXPECT_TRUE(list().onboarding()->isVisible());
    EXPECT_FALSE(list().banner()->isVisible());
    EXPECT_FALSE(list().list()->isVisible());
    const QStringList texts = testing::ui::visibleTexts(view);
    EXPECT_TRUE(texts.contains(QStringLiteral("Welcome to tirko")));
    EXPECT_TRUE(texts.contains(QStringLiteral("A native Linux tray VPN client")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Has a friend already set up tirko? Ask them to share the connection "
                                              "with you, then use \"Import from URL…\" below.")));
    // This build asks for no system permission, so no step speaks of one.
    EXPECT_TRUE(texts.contains(
        QStringLiteral("tirko lives in the panel's tray. Click its icon there to reopen this window anytime.")));
    // Every visible text is scanned without regard to case, so no onboarding step may mention a
    // permission in any wording.
    for (const QString& text : texts)
        EXPECT_FALSE(text.contains(QStringLiteral("permission"), Qt::CaseInsensitive)) << text.toStdString();
    list().addConnectionButton()->click();
    EXPECT_EQ(adds, 1);

    // One profile is enough to swap the onboarding for the banner and the list; the notice set
    // earlier is still in effect.
    vpn->setProfiles(numberedProfiles(1));
    EXPECT_FALSE(list().onboarding()->isVisible());
    EXPECT_TRUE(list().banner()->isVisible());
    EXPECT_TRUE(list().list()->isVisible());
}

TEST_F(UiPopoverContent, RecoveredConnectionsBannerAndItsDismiss) {
    // A count of 1 takes the singular wording without a number; larger counts are printed as plain
    // digits, 1200 with no group separator.
    EXPECT_EQ(systemImportBannerTitle(1), "Recovered a saved VPN connection on this computer");
    EXPECT_EQ(systemImportBannerTitle(3), "Recovered 3 saved VPN connections on this computer");
    EXPECT_EQ(systemImportBannerTitle(1200), "Recovered 1200 saved VPN connections on this computer");

    mount(numberedProfiles(2));
    vpn->setSystemImportNotice(3);
    ASSERT_TRUE(list().banner()->isVisible());
    EXPECT_NE(testing::ui::findByText<QLabel>(view, QStringLiteral("Recovered 3 saved VPN connections on this computer")),
              nullptr);
    EXPECT_EQ(list().bannerDismissButton()->toolTip(), QStringLiteral("Dismiss"));
    // Dismissing clears the notice in the manager itself, which hides the banner while the list
    // stays visible.
    static_cast<QToolButton*>(list().bannerDismissButton())->click();
    UiWorld::settle();
    EXPECT_FALSE(vpn->systemImportNotice().has_value());
    EXPECT_FALSE(list().banner()->isVisible());
    EXPECT_TRUE(list().list()->isVisible());
}

TEST_F(UiPopoverContent, ListGrowsToAtMost560) {
    mount(numberedProfiles(2));
    const int shortList = list().list()->height();
    // With two profiles the list is sized to its cards: above zero and below the cap.
    EXPECT_LT(shortList, ProfileListView::maxListHeight);
    EXPECT_GT(shortList, 0);
    vpn->setProfiles(numberedProfiles(20));
    UiWorld::settle();
    // With twenty profiles the height stops at the cap, and the scroll bar's nonzero maximum shows
    // that the remaining cards are reached by scrolling.
    EXPECT_EQ(list().list()->height(), ProfileListView::maxListHeight);
    EXPECT_GT(list().list()->verticalScrollBar()->maximum(), 0);
}

TEST_F(UiPopoverContent, InATallWindowTheListSitsUnderTheHeader) {
    vpn = &managers.make<ArrangedManager>();
    vpn->setProfiles(numberedProfiles(2));
    // The view is mounted at its fixed width and 1000 pixels tall, taller than its content, to
    // show where the spare height goes.
    view = world.mount(new ConfigurationView(*vpn, {}), QSize(ConfigurationView::width, 1000));
    UiWorld::settle();
    ASSERT_EQ(view->height(), 1000);
    QWidget* header = view->findChild<QWidget*>(QStringLiteral("header"));
    ASSERT_NE(header, nullptr);
    // QRect::bottom() is top plus height minus 1, so bottom() + 2 leaves exactly one pixel row,
    // the divider, between the header and the list.
    EXPECT_EQ(list().y(), header->geometry().bottom() + 2) << "right under the header and its divider";
    EXPECT_EQ(list().list()->y(), 0);
    QWidget* toolbar = view->findChild<QWidget*>(QStringLiteral("toolbar"));
    ASSERT_NE(toolbar, nullptr);
    // A bottom of height - 1 means the toolbar's last row is the view's last pixel row, so the
    // spare height lies between the list and the toolbar.
    EXPECT_EQ(toolbar->geometry().bottom(), view->height() - 1) << "the toolbar stays at the bottom";
}

// Statuses are set to connecting so that every card shows a status label. The 200-character name
// must not widen its card past the viewport or push that label out of view.
TEST_F(UiPopoverContent, ALongNameElidesAndNoCardIsWiderThanTheList) {
    auto profiles = numberedProfiles(3);
    profiles[1].name = std::string(200, 'W');
    mount(profiles);
    for (const auto& profile : profiles)
        vpn->setStatus(profile.id, Status::connecting());
    UiWorld::settle();
    const int viewport = list().list()->viewport()->width();
    EXPECT_LE(list().list()->widget()->width(), viewport) << "the list's content fits its width";
    for (const auto& profile : profiles) {
        SCOPED_TRACE(profile.name.substr(0, 10));
        ProfileCard* card = list().card(profile.id);
        ASSERT_NE(card, nullptr);
        EXPECT_LE(card->geometry().right(), viewport - 1);
        auto* status = testing::ui::findByText<QLabel>(card, QStringLiteral("Connecting…"));
        ASSERT_NE(status, nullptr);
        // A label narrower than its size hint would be cut off. Mapping its right edge into the
        // card checks that it also ends inside the card.
        EXPECT_GE(status->width(), status->sizeHint().width()) << "the status is not clipped";
        EXPECT_LE(status->mapTo(card, QPoint(status->width(), 0)).x(), card->width());
    }
    // Only the shown text is shortened; titleText still returns all 200 characters.
    EXPECT_EQ(list().card(profiles[1].id)->titleText().size(), 200) << "the whole name stays the title";
}

TEST_F(UiPopoverContent, CardsKeepTheirWidgetWhenTheListChanges) {
    auto profiles = numberedProfiles(3);
    mount(profiles);
    QWidget* second = list().card(profiles[1].id);
    ASSERT_NE(second, nullptr);
    second->setProperty("touched", true);  // state of the card's own
    // The new list reverses profiles 1 and 2, drops profile 0 and adds a new one.
    std::vector<VPNProfile> changed{profiles[2], profiles[1], testing::namedProfile("New")};
    vpn->setProfiles(changed);
    UiWorld::settle();
    EXPECT_EQ(list().card(profiles[1].id), second);
    // The property survives only if the card for profile 1 is the same widget object, not a
    // rebuilt one.
    EXPECT_TRUE(second->property("touched").toBool());
    EXPECT_EQ(list().card(profiles[0].id), nullptr);
    EXPECT_LT(list().card(profiles[2].id)->y(), second->y()) << "cards follow the new order";
}

TEST_F(UiPopoverContent, ScrollsToNewAddedImportedAndPromptedCardsOnChangesOnly) {
    auto profiles = numberedProfiles(20);
    mount(profiles);
    QScrollBar* bar = list().list()->verticalScrollBar();
    const auto top = [&](int index) { return list().card(profiles[size_t(index)].id)->y(); };

    vpn->setNewlyAdded(profiles[15].id);
    // The scroll bar cannot go past its maximum, so the expected value is the card's top capped at
    // the maximum.
    EXPECT_EQ(bar->value(), std::min(top(15), bar->maximum()));
    bar->setValue(0);
    // Setting the same id again is not a change, so the view does not scroll. Clearing it to
    // nullopt does not scroll either.
    vpn->setNewlyAdded(profiles[15].id);  // the same id again: no change, no scroll
    EXPECT_EQ(bar->value(), 0);
    vpn->setNewlyAdded(std::nullopt);
    EXPECT_EQ(bar->value(), 0);

    const auto topOf = [&](int index) { return std::min(top(index), bar->maximum()); };
    vpn->setNewlyImported(profiles[3].id);
    EXPECT_EQ(bar->value(), topOf(3));
    EXPECT_GT(bar->value(), 0);

    // The first profile in list order with a prompt, whatever order the prompts came in.
    vpn->setMFA(profiles[4].id, "Code?");
    EXPECT_EQ(bar->value(), topOf(4));
    vpn->setMFA(profiles[2].id, "Code?");
    EXPECT_EQ(bar->value(), topOf(2));
    bar->setValue(0);
    vpn->setMFA(profiles[1].id, "Code?");
    EXPECT_EQ(bar->value(), topOf(1));
    bar->setValue(0);
    // Once profile 1 has its prompt, the first prompted card in list order stays profile 1's. The
    // target does not change, so the bar stays at 0.
    vpn->setMFA(profiles[6].id, "Code?");  // further down: the target stays profile 2
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(UiPopoverContent, AddingAProfileScrollsToItsCardAndImportingTwoScrollsNothing) {
    mount(numberedProfiles(20));
    QScrollBar* bar = list().list()->verticalScrollBar();
    // addProfile appends one profile and scrolls to its card. Adding two at once through
    // addProfiles scrolls nothing and keeps the list at its capped height.
    vpn->addProfile();
    UiWorld::settle();
    QWidget* added = list().card(vpn->profiles().back().id);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(bar->value(), std::min(added->y(), bar->maximum()));
    EXPECT_GT(bar->value(), 0);

    bar->setValue(0);
    vpn->addProfiles(numberedProfiles(2));
    UiWorld::settle();
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(list().list()->height(), ProfileListView::maxListHeight);
}

TEST_F(UiPopoverContent, ValuesSetBeforeTheListAppearedDoNotScroll) {
    auto profiles = numberedProfiles(20);
    vpn = &managers.make<ArrangedManager>();
    vpn->setProfiles(profiles);
    // newlyAdded is already set when the view is created. Scrolling follows only changes made
    // after the list appeared, so the bar starts at 0.
    vpn->setNewlyAdded(profiles[15].id);
    view = world.mount(new ConfigurationView(*vpn, {}));
    UiWorld::settle();
    EXPECT_EQ(list().list()->verticalScrollBar()->value(), 0);
}

// Settings that cannot be read or saved are said in the popover, not only in the log: the
// unreadable file once per start, with where its copy is, and a failing save for as long as saves
// fail, with what fails and which file.
class UiSettingsNotice : public ::testing::Test {
protected:
    // In a popup as the app shows it, whose fixed-size layout follows the view's height.
    ConfigurationView& mount() {
        popup = std::make_unique<AnchoredPopup>();
        view = new ConfigurationView(*vpn, {});
        popup->setContent(view);
        // With a fixed-size constraint the popup takes its content's size hint, so it grows and
        // shrinks with the view's height, for example when a notice appears.
        popup->layout()->setSizeConstraint(QLayout::SetFixedSize);
        popup->showUnder(QRect(600, 0, 24, 24));
        // The popup is waited on until its window is exposed, so later geometry and visibility
        // checks apply to a shown window.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(popup.get()));
        UiWorld::settle();
        return *view;
    }
    bool noticeShown() {
        auto* notice = view->findChild<QWidget*>(QStringLiteral("settingsNotice"));
        // Reads as false both when the notice widget is missing and when it is hidden.
        return notice && notice->isVisible();
    }
    QString text(const char* name) {
        auto* label = view->findChild<QLabel*>(QString::fromLatin1(name));
        // A missing label reads as an empty string, so a failed lookup fails the text check
        // instead of dereferencing null.
        return label ? label->text() : QString();
    }
    QString qs(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

    UiWorld world;
    std::filesystem::path file = JsonFileSettingsStore::defaultPath();
    std::unique_ptr<ManagerWorld> managers;
    ArrangedManager* vpn = nullptr;
    ConfigurationView* view = nullptr;
    // Goes first: the view inside it reads the manager.
    std::unique_ptr<AnchoredPopup> popup;
};

TEST_F(UiSettingsNotice, AnUnreadableFileIsSaidOncePerStartWithWhereItsCopyIs) {
    std::filesystem::create_directories(file.parent_path());
    // The trailing comma before the closing brace makes the file invalid JSON, so the store cannot
    // read it.
    std::ofstream(file) << R"({"tirko.profiles.v3": {"data": "W10="},})";
    managers = std::make_unique<ManagerWorld>(std::make_unique<JsonFileSettingsStore>(file));
    vpn = &managers->make<ArrangedManager>();
    vpn->setDtlsEnabled(false);  // a save: the original is copied aside first
    mount();
    ASSERT_TRUE(UiWorld::waitFor([&] { return noticeShown(); }));
    EXPECT_EQ(text("settingsNoticeTitle"), QStringLiteral("Your saved settings could not be read"));
    EXPECT_TRUE(text("settingsNoticeMessage").contains(qs(file) + QStringLiteral(".unreadable"))) << text("settingsNoticeMessage").toStdString();
    // Nothing was loaded from the unreadable file, so the manager has no profiles and the
    // onboarding shows.
    EXPECT_TRUE(view->profileList()->onboarding()->isVisible()) << "the profiles are in the copy, not here";
    // An empty list means no visible text in the view is cut off by the popup's size.
    EXPECT_EQ(testing::ui::clippedTexts(view), QStringList());
    const QString shot = testing::ui::saveWidgetScreenshot(popup.get(), QStringLiteral("popover-settings-unreadable"));
    EXPECT_FALSE(shot.isEmpty());

    auto* dismiss = view->findChild<QAbstractButton*>(QStringLiteral("settingsNoticeDismiss"));
    ASSERT_NE(dismiss, nullptr);
    dismiss->click();
    UiWorld::settle();
    EXPECT_FALSE(noticeShown());
    // Said once: the next popover of this run does not say it again.
    mount();
    EXPECT_FALSE(noticeShown());
}

TEST_F(UiSettingsNotice, AFailingSaveIsSaidWhileSavesFail) {
    managers = std::make_unique<ManagerWorld>(std::make_unique<JsonFileSettingsStore>(file));
    vpn = &managers->make<ArrangedManager>();
    mount();
    EXPECT_FALSE(noticeShown());

    // The folder turns into a file: nothing can be saved in it.
    std::filesystem::remove_all(file.parent_path());
    // A file now sits where the settings folder was, so the folder cannot be created and every
    // save fails.
    std::ofstream(file.parent_path()) << "in the way";
    vpn->setDtlsEnabled(false);
    ASSERT_TRUE(UiWorld::waitFor([&] { return noticeShown(); }));
    EXPECT_EQ(text("settingsNoticeTitle"), QStringLiteral("Settings are not being saved"));
    EXPECT_TRUE(text("settingsNoticeMessage").contains(qs(file.parent_path()))) << text("settingsNoticeMessage").toStdString();
    // While saves fail, the dismiss button stays hidden, so the notice cannot be closed.
    EXPECT_EQ(view->findChild<QAbstractButton*>(QStringLiteral("settingsNoticeDismiss"))->isVisible(), false)
        << "it goes when a save succeeds, not before";
    // The popover follows its content's height as the notice comes: the welcome's steps end above
    // its buttons, which stay whole.
    UiWorld::settle();
    EXPECT_EQ(testing::ui::clippedTexts(view), QStringList());
    auto* onboarding = view->profileList()->onboarding();
    auto* steps = onboarding->findChild<QWidget*>(QStringLiteral("onboardingSteps"));
    ASSERT_NE(steps, nullptr);
    for (auto* button : onboarding->findChildren<QAbstractButton*>()) {
        // Only visible buttons that are direct children of the onboarding are checked; buttons
        // nested in its inner widgets are skipped.
        if (!button->isVisibleTo(onboarding) || button->parentWidget() != onboarding) continue;
        // Each button must start below the last step and end inside the onboarding, so it is
        // neither overlapped nor cut off.
        EXPECT_LE(steps->geometry().bottom(), button->geometry().top()) << button->text().toStdString();
        EXPECT_LE(button->geometry().bottom(), onboarding->height()) << button->text().toStdString();
    }
    const QString shot = testing::ui::saveWidgetScreenshot(popup.get(), QStringLiteral("popover-settings-unwritable"));
    EXPECT_FALSE(shot.isEmpty());

    // With the blocking file removed, the next save succeeds. The notice then goes, and a fresh
    // store over the same file reads back the saved value.
    std::filesystem::remove(file.parent_path());
    vpn->setDtlsEnabled(true);
    ASSERT_TRUE(UiWorld::waitFor([&] { return !noticeShown(); }));
    EXPECT_EQ(JsonFileSettingsStore(file).boolValue(VPNManager::dtlsEnabledKey), true);
}

}  // namespace
}  // namespace tirko
