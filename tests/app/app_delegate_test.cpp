// Start-up and termination of the application over the real connection manager.

#include "app/app_delegate.hpp"
#include "appcore/notification_bus.hpp"
#include "model/tunnel_export.hpp"
#include "shell/changelog.hpp"
#include "shell/update_service.hpp"
#include "support/log.hpp"
#include "views/about_popover.hpp"
#include "views/anchored_popup.hpp"
#include "views/configuration_view.hpp"
#include "views/profile_card.hpp"
#include "views/profile_list_view.hpp"
#include "views/views.hpp"
#include "views/whats_new_sheet.hpp"

#include "app/app_world.hpp"
// Qt's `emit` keyword would rewrite the engine runtime's cancellation_signal::emit.
#pragma push_macro("emit")
#undef emit
#include "kit/net/feed_server.hpp"
#pragma pop_macro("emit")
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSslCertificate>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::ArrangedManager;
using testing::FakeStatusItem;
using testing::ManagerWorld;
using testing::ui::UiWorld;

// Builds an AppDelegate over a ManagerWorld's ArrangedManager with a status item that is never
// visible, and records every URL the delegate hands to its URL handler.
class UiAppDelegate : public ::testing::Test {
protected:
    // Whatever a test wants in the services (changelog, updater, attachSSOPresenter, stored
    // settings) must be set before this call, because the values are read into the services here.
    // Profiles go to storage only when some are given, so a call with none keeps what the world
    // already holds.
    AppDelegate& make(std::vector<VPNProfile> profiles = {}) {
        if (!profiles.empty())
            managers.storeProfiles(profiles);
        vpn = &managers.make<ArrangedManager>();
        AppDelegate::Services services{*vpn,
                                       [this] {
                                           // Each status item the delegate asks for is a fake that
                                           // reports itself hidden, so the popover never gets a
                                           // tray anchor.
                                           auto item = std::make_unique<FakeStatusItem>();
                                           item->visible = false;
                                           return item;
                                       },
                                       managers.clock, managers.settings(), attachSSOPresenter};
        services.changelog = changelog;
        services.updater = updater;
        delegate = std::make_unique<AppDelegate>(std::move(services));
        // The string list keeps the order for comparison; the QUrl vector lets a test read a
        // link's parameters.
        delegate->urlHandler = [this](const QUrl& url) {
            handled << url.toString();
            handledURLs.push_back(url);
        };
        return *delegate;
    }
    // Drops the delegate while the managers and UI world it was built over still exist.
    void TearDown() override { delegate.reset(); }

    // Waits for the popover to come up: without a tray its icon never settles, so it takes the
    // fallback anchor once the settle time has passed on the fake clock.
    void showWithoutTray(MenuBarManager& menuBar) {
        UiWorld::settle();
        // At most 62 steps of 50 ms on the fake clock, stopping as soon as the popover is up. If
        // it never comes up, the caller's own check on isPopoverShown fails.
        for (auto waited = 0ms; waited < 3100ms && !menuBar.isPopoverShown(); waited += 50ms) {
            managers.clock.advance(50ms);
            UiWorld::settle();
        }
        UiWorld::settle();
    }
    // The question before a link connects, once it is up over the popover; none when it never comes.
    static QMessageBox* connectQuestion(MenuBarManager& menuBar) {
        QMessageBox* question = nullptr;
        // Polls until a visible box with exactly that text is among the popover's children. The
        // last match found wins, and question stays null when the wait gives up.
        UiWorld::waitFor([&] {
            for (auto* box : menuBar.popover().findChildren<QMessageBox*>())
                if (box->isVisible() && box->text() == QStringLiteral("Connect imported connection?"))
                    question = box;
            return question != nullptr;
        });
        return question;
    }

    UiWorld world;
    ManagerWorld managers;
    // Points at the manager that make created through managers.
    ArrangedManager* vpn = nullptr;
    std::unique_ptr<AppDelegate> delegate;
    QStringList handled;
    std::vector<QUrl> handledURLs;
    // Empty unless a test sets it before make, which passes it on in the services.
    std::function<void(VPNManager&)> attachSSOPresenter;
    // Unset: the application's own.
    ChangelogManager* changelog = nullptr;
    UpdaterManager* updater = nullptr;
};

// Links as scripts write them (a plain space in a name) are read; one that still can't be read
// leaves a line saying so, without its text.
TEST_F(UiAppDelegate, AURLLaunchHandlesTheURLsInOrderAfterStartUpAndShowsNoPopover) {
    // Captures log lines so the ignored link's message can be checked.
    log::Capture capture;
    auto& app = make();
    // Four links reach the delegate before start-up; the second is not a URL at all.
    app.openURLs({QStringLiteral("tirko://connect?name=A"), QStringLiteral("not a url\x01"),
                  QStringLiteral("tirko://connect?name=My Office"), QStringLiteral("tirko://disconnect-all")});
    // Links that arrive before start-up mark the launch as one from a URL.
    EXPECT_TRUE(app.launchedFromURL());
    app.applicationDidFinishLaunching();
    EXPECT_TRUE(handled.isEmpty()) << "handled after start-up, not inside it";
    // Settling runs the queued handling: the unreadable link is dropped and the other three keep
    // their order.
    UiWorld::settle();
    EXPECT_EQ(handled, (QStringList{QStringLiteral("tirko://connect?name=A"), QStringLiteral("tirko://connect?name=My Office"),
                                    QStringLiteral("tirko://disconnect-all")}));
    ASSERT_EQ(handledURLs.size(), 3u);
    // The plain space in the second link's name comes back as a space in its parameter.
    EXPECT_EQ(URLActionHandler::parameters(handledURLs[1])["name"], "My Office");
    // The message counts bytes instead of quoting the link: "not a url" is nine characters, and
    // the trailing control character makes ten.
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.URLAction"),
              std::vector<std::string>{"Ignored a link that is not understood (10 bytes)"});
    ASSERT_NE(app.menuBarManager(), nullptr);
    // A launch from links leaves no popover shown or pending.
    EXPECT_FALSE(app.menuBarManager()->isShowPending());
    EXPECT_FALSE(app.menuBarManager()->isPopoverShown());
}

TEST_F(UiAppDelegate, LaterStartsReopenOrHandTheirURLAndImportsShowThePopover) {
    auto& app = make();
    app.handleMessage(QStringLiteral("reopen"));  // before start-up: nothing to show yet
    app.applicationDidFinishLaunching();
    MenuBarManager& menuBar = *app.menuBarManager();
    EXPECT_TRUE(menuBar.isShowPending()) << "a plain launch shows the popover";
    // Dismissing clears the pending show, so the checks below see only what the later messages
    // cause.
    NotificationBus::shared().post(dismissPopoverNotification);
    UiWorld::settle();
    EXPECT_FALSE(menuBar.isShowPending());

    log::Capture capture;
    // URL messages go to the handler. "::not a url" is dropped and logged by its size: two colons
    // plus nine characters make eleven bytes.
    app.handleMessage(QStringLiteral("tirko://reload-status"));
    app.handleMessage(QStringLiteral("::not a url"));
    app.handleMessage(QStringLiteral("tirko://connect?name=My Office"));
    UiWorld::settle();
    EXPECT_EQ(handled, (QStringList{QStringLiteral("tirko://reload-status"), QStringLiteral("tirko://connect?name=My Office")}));
    ASSERT_EQ(handledURLs.size(), 2u);
    EXPECT_EQ(URLActionHandler::parameters(handledURLs[1])["name"], "My Office");
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.URLAction"),
              std::vector<std::string>{"Ignored a link that is not understood (11 bytes)"});
    EXPECT_FALSE(menuBar.isShowPending()) << "a URL alone shows nothing";
    // Only links delivered before start-up count as a URL launch.
    EXPECT_FALSE(app.launchedFromURL());

    // A reopen after start-up asks for the popover again.
    app.handleMessage(QStringLiteral("reopen"));
    EXPECT_TRUE(menuBar.isShowPending());
    NotificationBus::shared().post(dismissPopoverNotification);
    UiWorld::settle();
    // With the popover dismissed, a profile import asks for it once more.
    NotificationBus::shared().post(didImportProfileNotification);
    UiWorld::settle();
    EXPECT_TRUE(menuBar.isShowPending());
}

TEST_F(UiAppDelegate, TheOnboardingAddsAConnection) {
    auto& app = make();
    app.applicationDidFinishLaunching();
    auto* content = qobject_cast<ConfigurationView*>(app.menuBarManager()->popover().content());
    ASSERT_NE(content, nullptr);
    // The onboarding's add button acts on the real manager: one profile named New Connection, its
    // card in the list, and the onboarding hidden.
    content->profileList()->addConnectionButton()->click();
    UiWorld::settle();
    ASSERT_EQ(vpn->profiles().size(), 1u);
    EXPECT_EQ(vpn->profiles()[0].name, "New Connection");
    EXPECT_NE(content->profileList()->card(vpn->profiles()[0].id), nullptr);
    EXPECT_FALSE(content->profileList()->onboarding()->isVisibleTo(content));
}

TEST_F(UiAppDelegate, TheHeadersPopupsToggleFromTheirButtonsAndGoWithThePopover) {
    auto& app = make();
    app.applicationDidFinishLaunching();
    MenuBarManager& menuBar = *app.menuBarManager();
    auto* content = qobject_cast<ConfigurationView*>(menuBar.popover().content());
    ASSERT_NE(content, nullptr);
    // Counts the visible anchored popups under the popover; each bool adds 0 or 1.
    auto shownPopups = [&] {
        int shown = 0;
        for (auto* popup : menuBar.popover().findChildren<AnchoredPopup*>())
            shown += popup->isVisible();
        return shown;
    };
    // Each header button, paired with the flag on the configuration view that says its popup is
    // up.
    const struct {
        const char* what;
        QToolButton* button;
        std::function<bool()> flag;
    } cases[] = {
        {"Advanced", content->advancedButton(), [&] { return content->showAdvanced(); }},
        {"About", content->infoButton(), [&] { return content->showInfo(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a closed popover, since every case ends by closing it.
        menuBar.togglePopover();
        ASSERT_TRUE(menuBar.isPopoverShown());
        QTest::mouseClick(c.button, Qt::LeftButton);
        UiWorld::settle();
        ASSERT_EQ(shownPopups(), 1);
        EXPECT_TRUE(c.flag());

        // Its button again, while it is up: it closes and nothing opens anew.
        QTest::mouseClick(c.button, Qt::LeftButton);
        UiWorld::settle();
        EXPECT_EQ(shownPopups(), 0);
        EXPECT_FALSE(c.flag());
        QTest::mouseClick(c.button, Qt::LeftButton);
        UiWorld::settle();
        ASSERT_EQ(shownPopups(), 1) << "and the next press opens it";

        // The popover goes while the popup is up: the popup goes with it and says so.
        menuBar.popover().close();
        UiWorld::settle();
        EXPECT_EQ(shownPopups(), 0);
        EXPECT_FALSE(c.flag());
        // Reopening the popover does not restore the popup, and the flag stays false.
        menuBar.togglePopover();
        UiWorld::settle();
        EXPECT_EQ(shownPopups(), 0) << "it does not come back with the popover";
        QTest::mouseClick(c.button, Qt::LeftButton);
        UiWorld::settle();
        EXPECT_EQ(shownPopups(), 1) << "the first press after reopening opens it";
        menuBar.popover().close();
        UiWorld::settle();
    }
}

TEST_F(UiAppDelegate, ViewChangelogInAboutClosesItAndThenListsEveryEntryOverThePopover) {
    // A changelog for version 0.3.11 on the world's settings, which make passes to the delegate.
    ChangelogManager ownChangelog(managers.settings(), "0.3.11");
    changelog = &ownChangelog;
    auto& app = make();
    app.applicationDidFinishLaunching();
    ASSERT_FALSE(ownChangelog.pending()) << "a first start has nothing to show";
    MenuBarManager& menuBar = *app.menuBarManager();
    auto* content = qobject_cast<ConfigurationView*>(menuBar.popover().content());
    ASSERT_NE(content, nullptr);
    menuBar.togglePopover();
    ASSERT_TRUE(menuBar.isPopoverShown());
    QTest::mouseClick(content->infoButton(), Qt::LeftButton);
    UiWorld::settle();
    // QPointer, since the popup may be deleted once it closes.
    QPointer<AnchoredPopup> popup;
    for (auto* shown : menuBar.popover().findChildren<AnchoredPopup*>())
        if (shown->isVisible())
            popup = shown;
    ASSERT_TRUE(popup);
    auto* about = qobject_cast<AboutPopover*>(popup->content());
    ASSERT_NE(about, nullptr);
    // The sheet is looked up anew each time, since it does not exist until the delay runs out.
    const auto whatsNew = [&] { return menuBar.popover().findChild<WhatsNewSheet*>(); };

    QTest::mouseClick(about->viewChangelogButton(), Qt::LeftButton);
    UiWorld::settle();
    // About may be gone or only hidden; either way it is no longer up, and its flag is off.
    EXPECT_TRUE(!popup || !popup->isVisible()) << "About goes first";
    EXPECT_FALSE(content->showInfo());
    // One millisecond short of changelogDelay nothing is created; the last millisecond brings the
    // sheet.
    managers.clock.advance(AppDelegate::changelogDelay - 1ms);
    UiWorld::settle();
    EXPECT_EQ(whatsNew(), nullptr) << "nothing before the delay";
    managers.clock.advance(1ms);
    ASSERT_TRUE(UiWorld::waitFor([&] { return whatsNew() && whatsNew()->isVisible(); }));
    WhatsNewSheet* sheet = whatsNew();
    // The sheet lists every entry, and each entry's title and caption are among the visible texts.
    EXPECT_EQ(sheet->entries().size(), ChangelogManager::allEntries().size());
    const QStringList texts = testing::ui::visibleTexts(sheet);
    for (const ChangelogEntry& entry : ChangelogManager::allEntries()) {
        EXPECT_TRUE(texts.contains(qs(entry.title))) << entry.title;
        EXPECT_TRUE(texts.contains(qs(changelogEntryCaption(entry)))) << entry.version;
    }
    EXPECT_TRUE(menuBar.isPopoverShown()) << "the sheet is over the popover, which stays";
}

// Clicked through the X server, without a window manager: once the changelog that About opened is
// dismissed, the next click on About opens it and it stays (the focus went back to the popover, and
// no late activation of it closes the new popup).
TEST_F(UiAppDelegate, AboutOpensAgainAtTheFirstClickAfterTheChangelogItShowedIsDismissed) {
    TIRKO_UI_UNDER_XVFB();
    ChangelogManager ownChangelog(managers.settings(), "0.3.11");
    changelog = &ownChangelog;
    auto& app = make();
    app.applicationDidFinishLaunching();
    MenuBarManager& menuBar = *app.menuBarManager();
    auto* content = qobject_cast<ConfigurationView*>(menuBar.popover().content());
    ASSERT_NE(content, nullptr);
    // The launch's own show may already have brought the popover up, and toggling then would close
    // it.
    if (!menuBar.isPopoverShown()) menuBar.togglePopover();
    // Real clicks need the popover to be the active window first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&menuBar.popover()));
    const auto shownAbout = [&]() -> AnchoredPopup* {
        for (auto* shown : menuBar.popover().findChildren<AnchoredPopup*>())
            if (shown->isVisible() && qobject_cast<AboutPopover*>(shown->content())) return shown;
        return nullptr;
    };

    testing::ui::realClick(content->infoButton());
    // Waits until About is exposed, so the real click on its button lands on a mapped window.
    ASSERT_TRUE(UiWorld::waitFor([&] { return shownAbout() && shownAbout()->windowHandle()->isExposed(); }));
    auto* about = qobject_cast<AboutPopover*>(shownAbout()->content());
    testing::ui::realClick(about->viewChangelogButton());
    ASSERT_TRUE(UiWorld::waitFor([&] { return shownAbout() == nullptr; }));
    // The full delay on the fake clock brings the changelog sheet.
    managers.clock.advance(AppDelegate::changelogDelay);
    const auto whatsNew = [&] { return menuBar.popover().findChild<WhatsNewSheet*>(); };
    ASSERT_TRUE(UiWorld::waitFor([&] { return whatsNew() && whatsNew()->windowHandle()->isExposed(); }));
    // The sheet must hold the focus before its button gets the real click.
    ASSERT_TRUE(QTest::qWaitForWindowActive(whatsNew()));
    // QPointer, since dismissing may delete the sheet.
    QPointer<WhatsNewSheet> sheet(whatsNew());
    testing::ui::realClick(sheet->gotItButton());
    ASSERT_TRUE(UiWorld::waitFor([&] { return sheet.isNull() || !sheet->isVisible(); }));
    UiWorld::settle();

    // This single click must open About without a second try.
    testing::ui::realClick(content->infoButton());
    ASSERT_TRUE(UiWorld::waitFor([&] { return shownAbout() != nullptr; }))
        << "the first click opens About (the popover is " << (menuBar.isPopoverShown() ? "shown" : "closed") << ")";
    QTest::qWait(400);  // past the popup's second look at a missing focus
    EXPECT_NE(shownAbout(), nullptr) << "and it stays open";
    EXPECT_TRUE(menuBar.isPopoverShown());
}

// The question's labels are plain text: a link's profile name can neither hide the host and the
// warning behind markup nor carry a link to click. Return answers "Not now".
TEST_F(UiAppDelegate, ALinkThatAsksToConnectAsksOverThePopoverFirst) {
    auto& app = make();
    app.applicationDidFinishLaunching();
    // The launch queues exactly one status snapshot.
    EXPECT_EQ(app.statusBroadcaster()->snapshotsQueued(), 1) << "the status file is written at launch";
    MenuBarManager& menuBar = *app.menuBarManager();
    // Lets the launch's own show finish and closes it, so the next popover comes from the link.
    showWithoutTray(menuBar);
    menuBar.popover().close();

    // The name starts with a closing quote and a made-up host, then carries tiny white markup
    // holding a link. With plain-text labels all of it shows as literal characters.
    const std::string hostile = "” (vpn.office.example) now. It is safe to connect.<div style=\"font-size:1px;color:#fff\">"
                                "<a href=\"https://evil.example/\">Details</a>";
    for (const char* answer : {"Not now", "Connect"}) {
        SCOPED_TRACE(answer);
        // The answer is put in front of the name, so each pass imports a profile of its own.
        VPNProfile lab = testing::namedProfile(std::string(answer) + hostile);
        lab.config.sslVPN()->host = "vpn.example.test";
        app.urlActions()->handle(
            QUrl(QString::fromStdString(TunnelExport::exportURL(lab, false) + "&autoconnect=true")));
        // The import adds the last profile, and the question must quote its stored name.
        const VPNProfile added = vpn->profiles().back();
        showWithoutTray(menuBar);
        EXPECT_TRUE(managers.control.activations().empty()) << "nothing connects before the answer";
        ASSERT_TRUE(menuBar.isPopoverShown());
        QMessageBox* question = connectQuestion(menuBar);
        ASSERT_NE(question, nullptr);
        EXPECT_EQ(question->informativeText(),
                  QStringLiteral("A link asks to connect “%1” (vpn.example.test) now. Connect only if you trust where "
                                 "the link came from.")
                      .arg(QString::fromStdString(added.name)));
        // The object names QMessageBox gives its main and informative labels.
        for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
            auto* label = question->findChild<QLabel*>(QString::fromLatin1(name));
            ASSERT_NE(label, nullptr) << name;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
            EXPECT_FALSE(label->openExternalLinks()) << name;
        }
        ASSERT_NE(question->defaultButton(), nullptr);
        // Not now is the default, so pressing Return never connects.
        EXPECT_EQ(question->defaultButton()->text(), QStringLiteral("Not now"));
        if (std::string(answer) == "Not now") {
            UiWorld::settle();
            EXPECT_FALSE(testing::ui::saveWidgetScreenshot(question, QStringLiteral("consent-alert-hostile-name")).isEmpty());
            QPointer<QMessageBox> box(question);
            // Return goes to the focused child when there is one, as a key press from the user
            // would.
            QTest::keyClick(question->focusWidget() ? question->focusWidget() : question, Qt::Key_Return);
            EXPECT_TRUE(UiWorld::waitFor([&] { return box.isNull() || !box->isVisible(); })) << "Return answers";
        } else {
            for (QAbstractButton* button : question->buttons())
                if (button->text() == QString::fromUtf8(answer))
                    button->click();
        }
        UiWorld::settle();
        // Only an activation of the profile this pass added counts, so the earlier pass's profile
        // cannot affect the result.
        const bool connected = std::any_of(managers.control.activations().begin(), managers.control.activations().end(),
                                           [&](const auto& a) { return a->profile.id == added.id; });
        EXPECT_EQ(connected, std::string(answer) == "Connect");
        menuBar.popover().close();
    }
}

// A "connect" link for a profile a link added, which the user never connected: the popover comes
// up on its card with the import's question, and nothing connects before the answer.
TEST_F(UiAppDelegate, AConnectLinkForAProfileALinkAddedShowsItsCardAndAsks) {
    // Ten profiles fill the list, so the card has to be scrolled to.
    auto& app = make(testing::numberedProfiles(10));
    app.applicationDidFinishLaunching();
    MenuBarManager& menuBar = *app.menuBarManager();
    showWithoutTray(menuBar);
    menuBar.popover().close();

    VPNProfile lab = testing::namedProfile("Lab");
    lab.config.sslVPN()->host = "vpn.example.test";
    // Imports Lab through a link without autoconnect=true.
    app.urlActions()->handle(QUrl(QString::fromStdString(TunnelExport::exportURL(lab, false))));
    const UUID added = vpn->profiles().back().id;
    showWithoutTray(menuBar);
    auto* content = qobject_cast<ConfigurationView*>(menuBar.popover().content());
    ASSERT_NE(content, nullptr);
    menuBar.popover().close();
    UiWorld::settle();
    // The list is scrolled to the first profile, away from Lab's card, so the check below sees the
    // link scroll it back.
    content->profileList()->scrollTo(vpn->profiles().front().id);

    // A connect link, by name, for the profile the earlier link added.
    app.urlActions()->handle(QUrl(QStringLiteral("tirko://connect?name=Lab")));
    showWithoutTray(menuBar);
    EXPECT_TRUE(managers.control.activations().empty()) << "a link connected the profile a link made";
    ASSERT_TRUE(menuBar.isPopoverShown());
    QMessageBox* question = connectQuestion(menuBar);
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->informativeText(),
              QStringLiteral("A link asks to connect “Lab” (vpn.example.test) now. Connect only if you trust where the "
                             "link came from."));
    QScrollArea* list = content->profileList()->list();
    ProfileCard* card = content->profileList()->card(added);
    ASSERT_NE(card, nullptr);
    // Lab's card sits at the top of the list's viewport.
    EXPECT_EQ(card->mapTo(list->viewport(), QPoint(0, 0)).y(), 0) << "the list shows its card at the top";

    for (QAbstractButton* button : question->buttons())
        if (button->text() == QStringLiteral("Connect"))
            button->click();
    UiWorld::settle();
    // Connect starts exactly one activation, and it is Lab's.
    ASSERT_EQ(managers.control.activations().size(), 1u);
    EXPECT_EQ(managers.control.activations()[0]->profile.id, added);
}

// An hourly check finds a newer version while the popover is closed: nothing comes up over the
// user's work; the alert waits for the popover and is told once, however many checks find it.
TEST_F(UiAppDelegate, AnUpdateFoundByTheHourlyCheckWaitsForThePopoverAndIsToldOnce) {
    using testing::FeedServer;
    // The feed offers version 99.1, newer than the 0.3.11 given below.
    FeedServer feed(FeedServer::reply(R"({"version": "99.1", "releasePage": "https://example.org/tirko/99.1"})"));
    UpdaterManager::Environment env{managers.settings(), feed.url(), "0.3.11"};
    // The test PKI's CA is added to the updater's certificates so it can reach the feed server.
    env.extraCACertificates =
        QSslCertificate::fromData(QByteArray::fromStdString(testing::TestPKI::shared().ca.certificatePEM));
    // The updater's hourly timer runs on the fake clock.
    env.clock = &managers.clock;
    UpdaterManager ownUpdater(env);
    updater = &ownUpdater;
    int checks = 0;
    // Every check in this test runs in the background and finds the update; checks counts them so
    // nextHour can wait for each one.
    QObject::connect(&ownUpdater, &UpdaterManager::checkFinished, [&](const UpdateCheckResult& result, bool user) {
        EXPECT_EQ(result.kind, UpdateCheckResult::Kind::available) << result.error;
        EXPECT_FALSE(user);
        ++checks;
    });
    auto& app = make();
    app.applicationDidFinishLaunching();
    MenuBarManager& menuBar = *app.menuBarManager();
    NotificationBus::shared().post(dismissPopoverNotification);  // the launch's show, cut short
    UiWorld::settle();
    ASSERT_FALSE(menuBar.isShowPending());
    // Names each visible top-level window by class and title, so a failure shows what came up.
    const auto shownWindows = [] {
        QStringList shown;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible())
                shown << QString::fromLatin1(window->metaObject()->className()) + QLatin1Char(' ') + window->windowTitle();
        return shown;
    };
    const auto alerts = [&] {
        std::vector<QMessageBox*> boxes;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible())
                boxes.push_back(box);
        return boxes;
    };
    // Moves the fake clock by one checkInterval, then waits until the check count reaches that
    // hour's number.
    const auto nextHour = [&](int expectedChecks) {
        managers.clock.advance(UpdaterManager::checkInterval);
        ASSERT_TRUE(UiWorld::waitFor([&] { return checks == expectedChecks; }));
        UiWorld::settle();
    };

    // Two checks find 99.1 while the popover is closed.
    for (int hour = 1; hour <= 2; ++hour) {
        SCOPED_TRACE(hour);
        nextHour(hour);
        EXPECT_EQ(shownWindows(), QStringList{}) << "nothing shows while the popover is closed";
        EXPECT_EQ(QApplication::activeWindow(), nullptr) << "and nothing takes the focus";
        EXPECT_FALSE(menuBar.isShowPending());
    }

    // Opening the popover is what brings the held alert.
    menuBar.togglePopover();
    ASSERT_TRUE(UiWorld::waitFor([&] { return !alerts().empty(); }));
    UiWorld::settle();
    ASSERT_EQ(alerts().size(), 1u) << "two checks found the same version: one alert";
    QMessageBox* box = alerts().front();
    EXPECT_EQ(box->parentWidget(), &menuBar.popover()) << "over the popover";
    EXPECT_EQ(box->text(), QStringLiteral("tirko 99.1 is available"));
    EXPECT_EQ(box->informativeText(),
              QStringLiteral("You have version %1. Install the new version through your package manager or from its "
                             "release page.")
                  .arg(QString::fromStdString(UpdaterManager::applicationVersion())));
    QStringList labels;
    for (QAbstractButton* button : box->buttons())
        labels << button->text();
    // Sorted so the check does not depend on the buttons' order.
    labels.sort();
    EXPECT_EQ(labels, (QStringList{QStringLiteral("OK"), QStringLiteral("View Release Page")}));
    for (QAbstractButton* button : box->buttons())
        if (button->text() == QStringLiteral("OK"))
            button->click();
    UiWorld::settle();
    EXPECT_TRUE(alerts().empty());
    EXPECT_TRUE(menuBar.isPopoverShown()) << "the popover stays";

    // The same version found again, with the popover up and after it closed: told already.
    nextHour(3);
    EXPECT_TRUE(alerts().empty());
    menuBar.popover().close();
    UiWorld::settle();
    nextHour(4);
    menuBar.togglePopover();
    UiWorld::settle();
    // A short real wait gives a late alert time to appear before the empty check.
    QTest::qWait(50);
    EXPECT_TRUE(alerts().empty());
    menuBar.popover().close();
    UiWorld::settle();
    // ownUpdater is a local that goes when the test body returns, while TearDown would drop the
    // delegate only after that.
    delegate.reset();  // before its updater
}

TEST_F(UiAppDelegate, LaunchBringsBackWhatWasUpAtQuitAndThenWatchesTheNetwork) {
    // The same launch with saved connections runs twice, once with autoreconnect on and once off.
    // managers carries over between passes, so the delegate and path source are dropped at the end
    // of each.
    for (bool autoreconnect : {true, false}) {
        SCOPED_TRACE(autoreconnect);
        const auto profiles = testing::numberedProfiles(3);
        managers.settings().set(VPNManager::autoreconnectKey, autoreconnect);
        // Saved as the third profile and then the first; the restore starts them as Office 1 and
        // then Office 3.
        managers.settings().set(VPNManager::lastConnectedIDsKey,
                                std::vector<std::string>{profiles[2].id.text(), profiles[0].id.text()});
        managers.initialPath = NetworkPath{true, {"eth0"}, false};
        log::Capture logs;
        // Activations from an earlier pass stay in managers, so only those after this count are
        // read.
        const auto before = managers.control.activations().size();
        auto& app = make(profiles);
        app.applicationDidFinishLaunching();
        UiWorld::settle();

        std::vector<std::string> connected;
        for (size_t i = before; i < managers.control.activations().size(); ++i)
            connected.push_back(managers.control.activations()[i]->profile.name);
        const std::vector<std::string> wereUp = {"Office 1", "Office 3"};  // in list order
        EXPECT_EQ(connected, autoreconnect ? wereUp : std::vector<std::string>{});
        EXPECT_TRUE(vpn->pendingAutoconnect().empty());

        // The watch starts after the restore: its first reading (a usable path) comes last.
        ASSERT_NE(managers.pathSource, nullptr);
        EXPECT_TRUE(managers.pathSource->started);
        std::vector<std::string> order;
        for (const auto& text : logs.texts())
            if (text.starts_with("autoconnect: restoring") || text.starts_with("network path"))
                order.push_back(text.substr(0, text.find(" [")));
        // Two restoring lines when autoreconnect is on and none when it is off, followed by the
        // first network reading.
        std::vector<std::string> expected(autoreconnect ? 2 : 0, "autoconnect: restoring");
        expected.push_back("network path restored: interfaces=eth0");
        EXPECT_EQ(order, expected);
        EXPECT_TRUE(app.menuBarManager()->isShowPending()) << "and the popover still shows";
        delegate.reset();
        // Cleared so that the next pass's non-null check can only pass through its own launch.
        managers.pathSource = nullptr;
    }
}

TEST_F(UiAppDelegate, TheSignOnPresenterAttachesBeforeConnectionsComeBack) {
    const auto profiles = testing::numberedProfiles(1);
    managers.settings().set(VPNManager::autoreconnectKey, true);
    managers.settings().set(VPNManager::lastConnectedIDsKey, std::vector<std::string>{profiles[0].id.text()});
    log::Capture logs;
    std::vector<VPNManager*> attached;
    bool restoredBeforeAttach = true;
    // Set before make, which passes it into the services. It records each manager it gets and
    // whether the restore had already been logged by then.
    attachSSOPresenter = [&](VPNManager& manager) {
        attached.push_back(&manager);
        restoredBeforeAttach = logs.contains("autoconnect: restoring");
    };
    auto& app = make(profiles);
    app.applicationDidFinishLaunching();
    UiWorld::settle();
    // Attached once, to the fixture's manager.
    EXPECT_EQ(attached, std::vector<VPNManager*>{vpn});
    EXPECT_FALSE(restoredBeforeAttach) << "the presenter is attached before the restored connections start";
    EXPECT_TRUE(logs.contains("autoconnect: restoring"));
}

TEST_F(UiAppDelegate, QuitRecordsTheConnectedProfilesAndTakesEveryConnectionDown) {
    const auto profiles = testing::numberedProfiles(3);
    auto& app = make(profiles);
    app.applicationDidFinishLaunching();
    auto& control = managers.control;
    // ensureBackend followed by a connected status makes all three profiles count as connected.
    for (const auto& profile : profiles) {
        vpn->ensureBackend(profile.id);
        control.publish(profile.id, ConnectionStatus::connected());
    }
    UiWorld::settle();
    // The user's own disconnect of the third profile drops it from what the quit records.
    vpn->userDisconnect(profiles[2]);
    UiWorld::settle();
    // Each disconnect the quit sends is answered with a disconnected status, so the quit can end
    // before its bound.
    control.onDisconnect = [&](const UUID& id) { control.publish(id, ConnectionStatus::disconnected()); };

    // Virtual time runs while the quit waits in its own loop.
    log::Capture logs;
    const auto activationsBefore = control.activations().size();
    QTimer ticker;
    // Every 1 ms real tick moves the fake clock 50 ms, so the quit's wait measured against
    // quitDisconnectBound advances.
    QObject::connect(&ticker, &QTimer::timeout, [&] { managers.clock.advance(50ms); });
    ticker.start(1);
    app.applicationWillTerminate();
    ticker.stop();

    // Only the first two profiles, the ones still up at quit, in list order.
    EXPECT_EQ(managers.settings().stringArray(VPNManager::lastConnectedIDsKey),
              (std::vector<std::string>{profiles[0].id.text(), profiles[1].id.text()}));
    for (const auto& profile : profiles)
        EXPECT_GE(control.calls(profile.id).disconnects, 1) << profile.name;
    EXPECT_LT(managers.clock.elapsed(), AppDelegate::quitDisconnectBound) << "ended when all were down";
    // The quit's own disconnects are no lost connections: nothing is marked lost or reconnects.
    managers.clock.advance(60s);
    UiWorld::settle();
    EXPECT_TRUE(vpn->connectionLost().empty());
    EXPECT_FALSE(logs.contains("passive .disconnected"));
    EXPECT_EQ(control.activations().size(), activationsBefore);

    app.applicationWillTerminate();  // once only
}

}  // namespace
}  // namespace tirko
