// The popover, and each sheet and small popover, when the desktop's theme changes while it is up,
// beside one made in the new theme: whatever its content bakes from colours (style sheets, text
// colours, symbols, fills) follows the change, so the two look the same. Pictures of both popovers
// under the build folder's ui-screenshots/.

#include "manager/launch_at_login.hpp"
#include "manager/vpn_manager.hpp"
#include "shell/changelog.hpp"
#include "shell/update_service.hpp"
#include "views/about_popover.hpp"
#include "views/advanced_popover.hpp"
#include "views/command_run_sheet.hpp"
#include "views/commands_manager_sheet.hpp"
#include "views/configuration_view.hpp"
#include "views/profile_card.hpp"
#include "views/profile_list_view.hpp"
#include "views/qr_scanner_sheet.hpp"
#include "views/style.hpp"
#include "views/transfer_sheets.hpp"
#include "views/whats_new_sheet.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/qt/fake_clock.hpp"
#include "kit/qt/fake_frame_source.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_app.hpp"
#include "kit/ui/ui_world.hpp"
#include "views/card_sections_world.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <memory>

namespace tirko {
namespace {

using testing::CardStateManager;
using testing::sslProfile;
using testing::ui::UiWorld;

// A popover over a manager of its own: without profiles (the onboarding), or with a card of each
// kind under the system-import banner: connected with routes and traffic and expanded (the
// editor), failed (the problem banner), asking for a code, and incomplete.
struct Popover {
    // Builds the cards in three steps: it sets the profiles and their states on the manager, shows
    // the view and waits until it is exposed, and only then expands the recorded card, since the
    // card exists only once the view is built.
    explicit Popover(bool withProfiles) {
        // The manager is made and owned by the world; the popover keeps only a pointer to it.
        vpn = &managers.make<CardStateManager>();
        if (withProfiles) {
            VPNProfile office = sslProfile("Office", "wiki.corp");
            office.config.sslVPN()->splitRoutes = "10.0.0.0/8";
            VPNProfile lab = sslProfile("Lab");
            VPNProfile remote = sslProfile("Remote");
            // An empty name and host, with the password cleared below, make the incomplete card.
            VPNProfile home = sslProfile("", "", false);
            home.config.sslVPN()->password.clear();
            vpn->setProfiles({office, lab, remote, home});
            vpn->setSystemImportNotice(2);
            vpn->setStatus(office.id, ConnectionStatus::connected());
            AppliedRoutesReport routes;
            routes.source = AppliedRoutesReport::Source::server;
            routes.routes = {"10.0.0.0/8", "172.16.0.0/12"};
            vpn->setRoutes(office.id, routes);
            vpn->setStats(office.id, TransferStats{1534000, 48213000, {}});
            vpn->setError(lab.id, "Connection refused by vpn.example.com:443");
            vpn->setStatus(remote.id, ConnectionStatus::connecting());
            vpn->setMFA(remote.id, "Enter the 6-digit code from your authenticator:");
            // Only the profile's ID is remembered here; the card is expanded after the view
            // exists.
            expandedID = office.id;
        }
        view = std::make_unique<ConfigurationView>(*vpn, ConfigurationView::Actions{});
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        // The onboarding popover has no ID and so expands nothing.
        if (expandedID)
            view->profileList()->card(*expandedID)->state().toggleExpanded();
        // Lets the expansion finish, so both popovers are compared in a steady state.
        UiWorld::settle();
    }

    testing::ManagerWorld managers;
    CardStateManager* vpn = nullptr;
    std::optional<UUID> expandedID;
    std::unique_ptr<ConfigurationView> view;  // goes before its manager
};

// Writes the colour as #AARRGGBB, so two colours that differ only in alpha still compare unequal.
QString rgba(const QColor& color) { return color.name(QColor::HexArgb); }

// What colours decide in one widget: its style sheet, its palette's text and fill colours, and its
// picture (a label's symbol, a button's icon).
QString looksOf(QWidget* widget) {
    // Builds one string for the widget, so that two widgets look alike exactly when their strings
    // are equal: the style sheet, then the four palette colours of the active group, then a hash
    // of the picture.
    QString looks = widget->styleSheet();
    const QPalette& palette = widget->palette();
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::Window})
        looks += QLatin1Char(' ') + rgba(palette.color(QPalette::Active, role));
    QImage picture;
    if (auto* label = qobject_cast<QLabel*>(widget))
        picture = label->pixmap().toImage();
    else if (auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->icon().isNull())
        picture = button->icon().pixmap(button->iconSize()).toImage();
    // The picture's raw bytes are hashed, so a change in any pixel, size or format gives a
    // different string; a label without a pixmap or a button without an icon adds nothing.
    if (!picture.isNull())
        looks += QStringLiteral(" picture:%1").arg(qHash(QByteArray(reinterpret_cast<const char*>(picture.constBits()),
                                                                   picture.sizeInBytes())));
    return looks;
}

// Labels the widget in failure messages: its class name, `#` and its object name when it has one,
// then a label's first 40 characters or a button's text, falling back to its tooltip for icon-only
// buttons.
QString nameOf(QWidget* widget) {
    QString name = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty())
        name += QLatin1Char('#') + widget->objectName();
    if (auto* label = qobject_cast<QLabel*>(widget); label && !label->text().isEmpty())
        name += QStringLiteral(" \"%1\"").arg(label->text().left(40));
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        name += QStringLiteral(" \"%1\"").arg(button->text().isEmpty() ? button->toolTip() : button->text());
    return name;
}

// The widgets whose looks differ between the two (built alike, so their widgets pair up in order),
// the two roots first.
QStringList differences(QWidget* restyled, QWidget* made) {
    // The roots go first so they pair as well; the pairing by index holds only while both trees
    // list their children in the same order.
    const auto left = QList<QWidget*>{restyled} + restyled->findChildren<QWidget*>();
    const auto right = QList<QWidget*>{made} + made->findChildren<QWidget*>();
    // When the counts differ, index pairing means nothing, so one message stands in for the whole
    // comparison.
    if (left.size() != right.size())
        return {QStringLiteral("%1 widgets against %2").arg(left.size()).arg(right.size())};
    QStringList found;
    for (qsizetype i = 0; i < left.size(); ++i) {
        // A widget hidden within the restyled tree is skipped, whatever its partner's visibility.
        if (!left[i]->isVisibleTo(restyled))
            continue;
        const QString a = looksOf(left[i]);
        const QString b = looksOf(right[i]);
        if (a != b)
            found << QStringLiteral("%1\n    restyled: %2\n    made:     %3").arg(nameOf(left[i]), a, b);
    }
    // The first ones say enough.
    if (found.size() > 12) {
        const qsizetype more = found.size() - 12;
        found.resize(12);
        found << QStringLiteral("and %1 more").arg(more);
    }
    return found;
}

// The face of a button, away from its border and text, in a picture of `root`.
QColor faceOf(const QImage& shot, QWidget* root, QWidget* button) {
    // Takes a point 3 pixels in from the button's left edge at half its height, in the root's
    // coordinates. The grabbed image is in device pixels, so the point is scaled: a button at
    // (100, 40) in the root and 24 high gives (103, 52), which is pixel (206, 104) at a ratio of
    // 2.
    const QPoint at = button->mapTo(root, QPoint(3, button->height() / 2));
    return shot.pixelColor(at * shot.devicePixelRatio());
}

// Each pass builds two popovers in the old palette, switches the application palette, then builds
// a matching pair in the new one and compares them widget by widget, then each card as drawn.
TEST(UiPopoverTheme, ContentRestyledByAChangeOfThemeLooksAsContentMadeInIt) {
    UiWorld world;
    struct Change {
        const char* to;
        QPalette from;
        QPalette into;
    };
    for (const Change& change : {Change{"dark", testing::ui::lightPalette(), testing::ui::darkPalette()},
                                 Change{"light", testing::ui::darkPalette(), testing::ui::lightPalette()}}) {
        SCOPED_TRACE(change.to);
        // The palette is set before construction, so these two popovers bake their colours from
        // the old theme.
        QApplication::setPalette(change.from);
        Popover list(true);
        Popover onboarding(false);
        QApplication::setPalette(change.into);
        // Lets the restyled popovers handle the palette change before the new ones are made beside
        // them.
        UiWorld::settle();
        Popover madeList(true);
        Popover madeOnboarding(false);
        QTest::qWait(50);

        const QStringList listDifferences = differences(list.view.get(), madeList.view.get());
        EXPECT_TRUE(listDifferences.isEmpty()) << listDifferences.join(QLatin1Char('\n')).toStdString();
        const QStringList onboardingDifferences = differences(onboarding.view.get(), madeOnboarding.view.get());
        EXPECT_TRUE(onboardingDifferences.isEmpty()) << onboardingDifferences.join(QLatin1Char('\n')).toStdString();

        // As drawn: each card, its action button's face first.
        const QString to = QLatin1String(change.to);
        testing::ui::saveWidgetScreenshot(list.view.get(), QStringLiteral("popover-switched-to-") + to);
        testing::ui::saveWidgetScreenshot(madeList.view.get(), QStringLiteral("popover-made-") + to);
        testing::ui::saveWidgetScreenshot(onboarding.view.get(), QStringLiteral("popover-onboarding-switched-to-") + to);
        testing::ui::saveWidgetScreenshot(madeOnboarding.view.get(), QStringLiteral("popover-onboarding-made-") + to);
        // Profile IDs differ between the two managers, so each card is looked up through its own
        // manager's profile at the same index.
        const auto& profiles = list.vpn->profiles();
        for (size_t i = 0; i < profiles.size(); ++i) {
            ProfileCard* restyled = list.view->profileList()->card(profiles[i].id);
            ProfileCard* made = madeList.view->profileList()->card(madeList.vpn->profiles()[i].id);
            SCOPED_TRACE(restyled->titleText().toStdString());
            const QImage restyledShot = restyled->grab().toImage();
            const QImage madeShot = made->grab().toImage();
            // The face colour is checked first so that a failure names the button before the
            // whole-card comparison below.
            EXPECT_EQ(rgba(faceOf(restyledShot, restyled, restyled->connectButton())),
                      rgba(faceOf(madeShot, made, made->connectButton())))
                << restyled->connectButton()->text().toStdString();
            EXPECT_TRUE(restyledShot == madeShot) << "the card as drawn";
        }
    }
    // Puts the light palette back for whatever test runs next.
    QApplication::setPalette(testing::ui::lightPalette());
}

// Every account gets the same secret; only the issuer and the name vary.
OTPAccount account(std::string issuer, std::string name) {
    OTPAccount a;
    a.issuer = std::move(issuer);
    a.name = std::move(name);
    a.secretBase32 = "JBFHX9CSUMMI2IFV";
    return a;
}

TEST(UiSheetTheme, SheetsAndPopoversOpenAcrossAChangeOfThemeLookAsOnesOpenedAfterIt) {
    UiWorld world;
    SettingsStore& settings = world.managerWorld().settings();
    // The launch-at-login and updater managers exist only for the Advanced and About popovers.
    LaunchAtLoginManager login(LaunchAtLoginManager::defaultAutostartFile(), "/usr/bin/tirko");
    UpdaterManager updater(UpdaterManager::Environment{settings, "", "0.3.11"});
    VPNProfile office = sslProfile("Office", "wiki.corp");
    office.scriptedCommands = {testing::scriptedCommand("ssh dev-box", "10.0.0.5", 22), testing::scriptedCommand("Wiki", "10.0.0.6", 80)};
    // The stored profile is kept, so `office.id` is the ID the manager knows.
    office = world.manager().addProfiles({office}).front();
    world.manager().clearNewlyImportedProfileID();
    // The parent window of every sheet opened below.
    QWidget* host = world.mount(new QWidget, QSize(600, 600));
    // The clocks and cameras of the scanner sheets, kept past them.
    std::list<testing::FakeClock> clocks;

    // Waits until the sheet is on screen and returns it as a plain widget for the comparison.
    const auto present = [](Sheet* sheet) -> QWidget* {
        sheet->present();
        EXPECT_TRUE(UiWorld::waitFor([&] { return sheet->isVisible(); }));
        return sheet;
    };
    const auto scanner = [&](FrameSource::Access access, bool fails) -> QWidget* {
        auto camera = std::make_unique<testing::FakeFrameSource>();
        camera->accessAnswer = access;
        // A pointer to the camera is kept before the sheet takes ownership of it, so a failure can
        // be fed in after the sheet is shown.
        testing::FakeFrameSource* fake = camera.get();
        // The clock is created in the list, whose elements never move, so the reference passed
        // here stays valid while more clocks are added.
        auto* sheet = new QRScannerSheet({}, host, std::move(camera), clocks.emplace_back());
        present(sheet);
        // The failure comes after presenting, so the sheet shows it in its open state.
        if (fails)
            fake->fail(QStringLiteral("busy"));
        return sheet;
    };
    struct Case {
        const char* name;
        std::function<QWidget*()> open;
    };
    // Each opener builds a fresh widget on every call; each one runs twice per theme, once before
    // the switch and once after.
    const Case cases[] = {
        // A target that is no address shows the warning banner; the output waits for a run.
        {"command run", [&] {
             return present(new CommandRunSheet(office, testing::scriptedCommand("web", "example.com", 0), host,
                                                [](auto&&...) {}));
         }},
        {"commands manager, one command in the editor", [&] {
             auto* sheet = new CommandsManagerSheet(world.manager(), office.id, host);
             present(sheet);
             // Clicking the first row's edit button brings up the editor, so the editor's widgets
             // are compared too.
             QTest::mouseClick(sheet->rowEditButton(0), Qt::LeftButton);
             return sheet;
         }},
        {"share", [&] { return present(new ShareBlobSheet(QStringLiteral("tirko://example"), host)); }},
        {"import", [&] { return present(new ImportBlobSheet({}, host)); }},
        {"QR scanner, camera denied", [&] { return scanner(FrameSource::Access::denied, false); }},
        {"QR scanner, camera failed", [&] { return scanner(FrameSource::Access::authorized, true); }},
        {"account picker", [&] {
             return present(new AccountPickerSheet({account("Corp", "me"), account("", "other")}, {}, {}, host));
         }},
        {"What's New", [&] {
             return present(new WhatsNewSheet(
                 host, {ChangelogEntry{UUID(), "0.3.11", "2026-12-01", "Sheets", {"One", "Two"}},
                        ChangelogEntry{UUID(), "0.3.10", "2026-11-01", "Routes", {"Three"}}},
                 {}));
         }},
        {"Advanced", [&] { return world.mount(new AdvancedPopover(world.manager(), updater, login)); }},
        {"About", [&] { return world.mount(new AboutPopover(updater, {}, {"0.3.11", "42"})); }},
    };

    for (const bool toDark : {true, false}) {
        SCOPED_TRACE(toDark ? "to dark" : "to light");
        // The starting palette is the opposite of the one switched into.
        QApplication::setPalette(toDark ? testing::ui::lightPalette() : testing::ui::darkPalette());
        // Guarded pointers become null if a widget deletes itself, which the assertion below
        // catches before any widget is dereferenced.
        std::vector<QPointer<QWidget>> restyled;
        for (const Case& c : cases)
            restyled.emplace_back(c.open());
        QApplication::setPalette(toDark ? testing::ui::darkPalette() : testing::ui::lightPalette());
        UiWorld::settle();
        std::vector<QPointer<QWidget>> made;
        for (const Case& c : cases)
            made.emplace_back(c.open());
        QTest::qWait(50);

        // Widgets are paired by their case's index, since both vectors were filled in the same
        // order.
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].name);
            ASSERT_TRUE(restyled[i] && made[i]);
            const QStringList found = differences(restyled[i], made[i]);
            EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
        }
        // Both sets are gathered together so that every sheet from this pass is closed before the
        // next pass opens its own.
        restyled.insert(restyled.end(), made.begin(), made.end());
        // Only live sheets count; the mounted popovers are not closed here.
        const auto openSheet = [](const QPointer<QWidget>& w) { return w && qobject_cast<Sheet*>(w); };
        for (const QPointer<QWidget>& sheet : restyled) {
            if (openSheet(sheet))
                sheet->close();
        }
        // Passes once each sheet pointer has gone null, so no sheet from this pass remains when
        // the palette changes again.
        EXPECT_TRUE(UiWorld::waitFor([&] { return std::none_of(restyled.begin(), restyled.end(), openSheet); }));
    }
    // Leaves the light palette in place for later tests.
    QApplication::setPalette(testing::ui::lightPalette());
}

}  // namespace
}  // namespace tirko
