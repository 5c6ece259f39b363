// The popover's toolbar over the real connection manager: adding, sharing and exporting every
// profile as links, the share and import sheets, and the search for the vendor client's saved
// connections with synthetic reports.

#include "app/url_action_handler.hpp"
#include "model/keychain_helper.hpp"
#include "model/tunnel_export.hpp"
#include "views/configuration_view.hpp"
#include "views/profile_card.hpp"
#include "views/profile_list_view.hpp"
#include "views/transfer_sheets.hpp"

#include "app/app_world.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_world.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace tirko {
namespace {

using SystemProfileImporter::Candidate;
using SystemProfileImporter::PathOutcome;
using SystemProfileImporter::ScanReport;
using testing::ArrangedManager;
using testing::ManagerWorld;
using testing::namedProfile;
using testing::ui::UiWorld;

// Builds a named profile whose SSL VPN settings carry the given host and password. An empty
// password skips the secret store entirely, so only profiles given a password have credentials for
// an export to find.
VPNProfile withServer(std::string name, std::string host, std::string password = {}) {
    VPNProfile profile = namedProfile(std::move(name));
    profile.config.sslVPN()->host = std::move(host);
    if (!password.empty())
        KeychainHelper::save(password, "pwd-" + profile.id.text());  // where an export with credentials reads it
    profile.config.sslVPN()->password = std::move(password);
    return profile;
}

// Sorts the labels so that a comparison such as {"OK", "Read as Administrator…"} holds whatever
// order the box lays its buttons out in.
QStringList buttonTexts(QMessageBox* box) {
    QStringList texts;
    for (QAbstractButton* button : box->buttons())
        texts << button->text();
    texts.sort();
    return texts;
}

// Clicks every button whose label matches exactly, then settles so the box's reaction has run
// before the test looks. If no label matches, nothing is clicked, but it still settles.
void press(QMessageBox* box, const QString& label) {
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == label)
            button->click();
    }
    UiWorld::settle();
}

// Each test calls mount first: it makes the arranged manager, loads the given profiles and mounts
// a ConfigurationView over it with a fake system search. After that, the accessors below read the
// view's menu and alerts.
class UiToolbar : public ::testing::Test {
protected:
    ConfigurationView& mount(std::vector<VPNProfile> profiles = {}) {
        // The manager is created before its profiles are set and before the view exists, so the
        // view sees the list as already loaded.
        vpn = &managers.make<ArrangedManager>();
        vpn->setProfiles(std::move(profiles));
        ConfigurationView::Actions actions;
        // Stands in for the system search. It records each call's flag under scanMutex and returns
        // a copy of elevatedReport when asked as administrator, otherwise plainReport. Because the
        // reports are read at call time, a test may fill them after mount. A plain search followed
        // by an elevated one leaves scans as {false, true}.
        actions.scanSystem = [this](bool asAdministrator) {
            std::lock_guard lock(scanMutex);
            scans.push_back(asAdministrator);
            return asAdministrator ? elevatedReport : plainReport;
        };
        view = world.mount(new ConfigurationView(*vpn, std::move(actions)));
        UiWorld::settle();
        return *view;
    }
    // Matches the menu text exactly, so items ending in "…" need that single character. Separators
    // and unmatched texts fall through to nullptr.
    QAction* menuItem(const QString& text) {
        for (QAction* action : view->transferMenu()->actions()) {
            if (action->text() == text)
                return action;
        }
        return nullptr;
    }
    // Waits for the view's import alert to exist before returning it. If the wait gives up, this
    // returns null, which the callers assert against.
    QMessageBox* alertBox() {
        UiWorld::waitFor([&] { return view->importAlertBox() != nullptr; });
        return view->importAlertBox();
    }

    UiWorld world;
    ManagerWorld managers;
    ArrangedManager* vpn = nullptr;
    ConfigurationView* view = nullptr;
    // Guards scans, both where the scan callback appends to it and where a test reads it.
    std::mutex scanMutex;
    std::vector<bool> scans;
    // Both reports start default-constructed; each test fills in only what its case needs.
    ScanReport plainReport;
    ScanReport elevatedReport;
};

TEST_F(UiToolbar, AddConnectionAndTheTransferMenu) {
    mount({withServer("Office", "vpn.example.test")});
    // Separators are written as "---" so that the whole menu, order included, is checked as one
    // list.
    EXPECT_EQ(view->transferMenuButton()->toolTip(), QStringLiteral("Export / Import tunnels"));
    QStringList items;
    for (QAction* action : view->transferMenu()->actions())
        items << (action->isSeparator() ? QStringLiteral("---") : action->text());
    EXPECT_EQ(items, (QStringList{QStringLiteral("Share all…"), QStringLiteral("Export all (with credentials)…"),
                                  QStringLiteral("---"), QStringLiteral("Import from URL…"),
                                  QStringLiteral("Import from system")}));

    // With one profile already present, Add makes a second one, appends it, and marks it as newly
    // added.
    view->addConnectionButton()->click();
    ASSERT_EQ(vpn->profiles().size(), 2u);
    EXPECT_EQ(vpn->newlyAddedProfileID(), vpn->profiles().back().id);
}

// With an empty list, "Share all…" only explains itself: no sheet opens and no blob is kept.
TEST_F(UiToolbar, ShareWithoutProfilesSaysSoAndOpensNoSheet) {
    mount();
    menuItem(QStringLiteral("Share all…"))->trigger();
    QMessageBox* box = alertBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Nothing to export"));
    EXPECT_EQ(box->informativeText(), QStringLiteral("Add a connection first."));
    EXPECT_EQ(view->shareSheet(), nullptr);
    EXPECT_FALSE(view->shareBlob().has_value());
}

TEST_F(UiToolbar, ShareSheetShowsTheLinksAndCopiesThemExactly) {
    mount();
    // The manager is made first: it tidies the secret store as it loads.
    vpn->setProfiles({withServer("Office", "vpn.example.test", "hunter2"), withServer("Lab", "lab.example.test")});
    // Only Office has a password, so decoding index 0 shows "hunter2" with credentials and an
    // empty string without them.
    const struct {
        const char* item;
        bool secrets;
    } cases[] = {{"Share all…", false}, {"Export all (with credentials)…", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        menuItem(QString::fromUtf8(c.item))->trigger();
        UiWorld::settle();
        ShareBlobSheet* sheet = view->shareSheet();
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
        // The expected text comes from the same exporter over the manager's current profiles. The
        // test therefore checks that the view shows and copies exactly that text, not the link
        // format itself.
        const std::string links = TunnelExport::exportURLs(vpn->profiles(), c.secrets);
        EXPECT_EQ(view->shareBlob(), links);
        EXPECT_EQ(sheet->textView()->toPlainText().toStdString(), links);
        const auto decoded = TunnelExport::importURLs(links);
        ASSERT_EQ(decoded.size(), 2u);
        EXPECT_EQ(decoded[0].config.sslVPN()->password, c.secrets ? "hunter2" : "");

        EXPECT_EQ(sheet->copyButton()->text(), QStringLiteral("Copy"));
        sheet->copyButton()->click();
        EXPECT_EQ(sheet->copyButton()->text(), QStringLiteral("Copied"));
        EXPECT_EQ(QApplication::clipboard()->text().toStdString(), links);
        // Only the case without credentials is captured, so the saved image never shows a
        // password.
        if (!c.secrets) {
            UiWorld::settle();  // the button's new width
            testing::ui::saveWidgetScreenshot(sheet, QStringLiteral("toolbar-share-sheet"));
        }

        // After closing, the next case triggers its menu item on a view with no blob and no sheet.
        sheet->closeButton()->click();
        UiWorld::settle();
        EXPECT_FALSE(view->shareBlob().has_value()) << "closing clears it, so the same export opens it again";
        EXPECT_EQ(view->shareSheet(), nullptr);
    }
}

// A keyring that takes calls and answers none (its daemon stopped) holds up the export, not the app:
// "Share all…" needs nothing from it and comes at once; "Export all (with credentials)…" returns
// without a keyring call of its own and shows a sheet that waits for the keyring, which fills in
// with the stored credentials once the keyring answers.
TEST_F(UiToolbar, ExportWithCredentialsWaitsForTheKeyringOffTheMainThread) {
    // Setting the profiles after mount keeps the stored password in place, as the comment in the
    // previous test explains.
    mount();
    vpn->setProfiles({withServer("Office", "vpn.example.test", "hunter2")});
    UiWorld::settle();
    // Secret-store work is queued here instead of run, so the test decides when the keyring
    // answers.
    std::vector<std::function<void()>> held;
    managers.runSecretWork = [&](std::function<void()> work) { held.push_back(std::move(work)); };
    const auto callsBefore = managers.secrets->calls();

    menuItem(QStringLiteral("Share all…"))->trigger();
    // Sharing without credentials must finish without queueing any secret-store work.
    EXPECT_TRUE(held.empty()) << "the links without secrets waited for the keyring";
    ASSERT_TRUE(view->shareBlob().has_value());
    ASSERT_NE(view->shareSheet(), nullptr);
    view->shareSheet()->closeButton()->click();
    UiWorld::settle();

    menuItem(QStringLiteral("Export all (with credentials)…"))->trigger();
    UiWorld::settle();
    // The call count must not change while the credential export starts; the only keyring read is
    // the queued job.
    EXPECT_EQ(managers.secrets->calls(), callsBefore) << "a keyring call on the main thread";
    ASSERT_NE(view->shareSheet(), nullptr) << "nothing shows that the export waits";
    EXPECT_TRUE(view->shareSheet()->waiting());
    EXPECT_EQ(view->shareSheet()->closeButton()->text(), QStringLiteral("Cancel"));
    EXPECT_FALSE(view->shareBlob().has_value());

    // From here on, any further secret work runs at once. Running the held job therefore cannot
    // queue more work that would never run.
    managers.runSecretWork = [](std::function<void()> work) { work(); };
    ASSERT_EQ(held.size(), 1u);
    held.front()();
    ASSERT_TRUE(UiWorld::waitFor([&] { return view->shareBlob().has_value(); }));
    ASSERT_NE(view->shareSheet(), nullptr);
    EXPECT_FALSE(view->shareSheet()->waiting());
    const auto decoded = TunnelExport::importURLs(*view->shareBlob());
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].config.sslVPN()->password, "hunter2");
    view->shareSheet()->closeButton()->click();
    UiWorld::settle();
}

// Each case starts from an empty list. The first pastes one good link beside a broken one and
// expects nothing added. The third surrounds one link with blank lines and spaces and expects the
// singular "connection".
TEST_F(UiToolbar, ImportSheetTakesPastedLinks) {
    mount();
    const std::string office = TunnelExport::exportURL(withServer("Office", "vpn.example.test"), false);
    const std::string lab = TunnelExport::exportURL(withServer("Lab", "lab.example.test"), false);
    const struct {
        std::string text;
        const char* title;
        const char* message;
        size_t added;
    } cases[] = {
        {office + "\ntirko://import?name=x&data=WzFd", "Import failed", "Payload is not valid JSON.", 0},
        {office + "\n" + lab, "Imported", "Added 2 connections.", 2},
        {"\n  " + office + "  \n", "Imported", "Added 1 connection.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        vpn->setProfiles({});
        menuItem(QStringLiteral("Import from URL…"))->trigger();
        UiWorld::settle();
        ImportBlobSheet* sheet = view->importSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_TRUE(view->showImport());
        // Empty and whitespace-only text both leave Import disabled; only the case's text enables
        // it.
        for (const char* blank : {"", "  \n\t \n"}) {
            sheet->editor()->setPlainText(QString::fromUtf8(blank));
            EXPECT_FALSE(sheet->importButton()->isEnabled()) << "blank";
        }
        sheet->editor()->setPlainText(QString::fromStdString(c.text));
        EXPECT_TRUE(sheet->importButton()->isEnabled());
        if (c.added == 2)
            testing::ui::saveWidgetScreenshot(sheet, QStringLiteral("toolbar-import-sheet"));
        sheet->importButton()->click();
        UiWorld::settle();
        EXPECT_EQ(view->importSheet(), nullptr) << "Import closes the sheet";
        EXPECT_FALSE(view->showImport());

        QMessageBox* box = alertBox();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(box->informativeText(), QString::fromUtf8(c.message));
        EXPECT_EQ(vpn->profiles().size(), c.added) << "all or nothing";
        // A single import scrolls to its card. The card consumes the newly-imported mark on
        // appearing, so the mark is already cleared here.
        if (c.added == 1) {
            // Its card took the mark on appearing: it opens expanded.
            ProfileCard* card = view->profileList()->card(vpn->profiles().front().id);
            ASSERT_NE(card, nullptr);
            EXPECT_TRUE(card->state().isExpanded());
            EXPECT_FALSE(vpn->newlyImportedProfileID().has_value());
        }
        // Dismissing the alert leaves no alert behind for the next case's alertBox to find.
        press(box, QStringLiteral("OK"));
    }

    // Cancel hands nothing over.
    menuItem(QStringLiteral("Import from URL…"))->trigger();
    UiWorld::settle();
    view->importSheet()->editor()->setPlainText(QString::fromStdString(lab));
    view->importSheet()->cancelButton()->click();
    UiWorld::settle();
    EXPECT_EQ(vpn->profiles().size(), 1u);
    EXPECT_FALSE(view->importAlert().has_value());
}

// Pasted links are the same outside text as clicked ones: what they add is connected by a later
// link only once the user said so.
TEST_F(UiToolbar, APastedImportIsALinksImportSoAConnectLinkAsksFirst) {
    // Mine is added by the user before any paste, so the two pasted profiles are appended at
    // indices 1 and 2.
    mount({withServer("Mine", "mine.example.test")});
    const std::string office = TunnelExport::exportURL(withServer("Office", "vpn.example.test"), false);
    const std::string lab = TunnelExport::exportURL(withServer("Lab", "lab.example.test"), false);
    menuItem(QStringLiteral("Import from URL…"))->trigger();
    UiWorld::settle();
    view->importSheet()->editor()->setPlainText(QString::fromStdString(office + "\n" + lab));
    view->importSheet()->importButton()->click();
    UiWorld::settle();
    ASSERT_EQ(vpn->profiles().size(), 3u);
    const std::set<UUID> pasted = {vpn->profiles()[1].id, vpn->profiles()[2].id};
    EXPECT_EQ(vpn->linkAddedProfiles(), pasted);
    // The link-added marks are also written to settings, one ID per pasted profile.
    EXPECT_EQ(managers.settings().stringArray(VPNManager::linkAddedIDsKey).value_or(std::vector<std::string>{}).size(), 2u);

    std::vector<std::string> asked;
    // The question callback only records the name and never calls connect, so anything that ends
    // up connecting did so without asking.
    URLActionHandler links(*vpn, [&](const VPNProfile& profile, std::function<void()>) { asked.push_back(profile.name); });
    links.handle(QUrl(QStringLiteral("tirko://connect?name=Office")));
    links.handle(QUrl(QStringLiteral("tirko://connect?name=Mine")));
    // Office, added by paste, asks first. Mine, added by the user, connects at once without a
    // question.
    EXPECT_EQ(asked, std::vector<std::string>{"Office"});
    EXPECT_FALSE(vpn->connectsInFlight().contains(vpn->profiles()[1].id)) << "a link connected what a paste added";
    EXPECT_TRUE(vpn->connectsInFlight().contains(vpn->profiles()[0].id));
}

TEST_F(UiToolbar, SystemImportReadsAsAdministratorWhenAskedAndReportsWhatItAdded) {
    mount({withServer("Office", "vpn.example.test")});
    // The plain search finds nothing and is denied on two paths, one by file permissions. That
    // offers the administrator read.
    plainReport.outcomes = {{"/opt/vendor/profile", PathOutcome::Kind::deniedByFilePermissions()},
                            {"/home/u/.vendor/prefs", PathOutcome::Kind::deniedByPrivacy()}};
    plainReport.clientInstalled = true;
    // Of the three candidates, Office is already in the list. The message then counts 2 added and
    // 1 already present, and the list grows from 1 to 3.
    elevatedReport.candidates = {Candidate{"Office", "vpn.example.test", 443, "", ""},
                                 Candidate{"Lab", "lab.example.test", 443, "", ""},
                                 Candidate{"Depot", "depot.example.test", 443, "", ""}};
    elevatedReport.clientInstalled = true;

    menuItem(QStringLiteral("Import from system"))->trigger();
    QMessageBox* box = alertBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Couldn’t read the saved connections"));
    EXPECT_EQ(buttonTexts(box), (QStringList{QStringLiteral("OK"), QStringLiteral("Read as Administrator…")}));
    press(box, QStringLiteral("Read as Administrator…"));

    // Waits until the alert has become the "Imported" one from the elevated search, rather than
    // accepting the first alert that may still be up.
    ASSERT_TRUE(UiWorld::waitFor([&] {
        return view->importAlertBox() && view->importAlert() && view->importAlert()->title == "Imported";
    }));
    EXPECT_EQ(view->importAlertBox()->informativeText(),
              QStringLiteral("Added 2 connections from this computer. Enter your sign-in details on each, then connect. "
                             "(1 other was already in your list.)"));
    EXPECT_EQ(vpn->profiles().size(), 3u);
    // The lock is held to the end of the test, so the read of scans cannot overlap the callback.
    std::lock_guard lock(scanMutex);
    EXPECT_EQ(scans, (std::vector<bool>{false, true}));
}

TEST_F(UiToolbar, PrivacyBlockedFilesOfferOnlyOKAndACancelledPromptShowsNothing) {
    mount();
    // Only a privacy denial this time: the title asks for access, and the only button is OK.
    plainReport.outcomes = {{"/home/u/.vendor/prefs", PathOutcome::Kind::deniedByPrivacy()}};
    view->profileList()->importFromSystemButton()->click();  // the onboarding's button, the same search
    QMessageBox* box = alertBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("tirko needs access to these files"));
    EXPECT_EQ(buttonTexts(box), QStringList{QStringLiteral("OK")}) << "no settings page to open here";
    press(box, QStringLiteral("OK"));
    EXPECT_FALSE(view->importAlert().has_value());

    // No denied paths, and the administrator prompt cancelled. Once the search has stopped and
    // events have settled, no alert may appear.
    plainReport.outcomes = {};
    plainReport.adminCancelled = true;
    view->importFromSystem(false);
    ASSERT_TRUE(UiWorld::waitFor([&] { return !view->systemImportRunning(); }));
    UiWorld::settle();
    EXPECT_FALSE(view->importAlert().has_value());
}

}  // namespace
}  // namespace tirko
