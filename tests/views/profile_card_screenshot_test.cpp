// Pictures of the popover's list of profile cards as a display server shows them, under the build
// folder's ui-screenshots/ for people to look at: three collapsed cards in different states, an
// expanded card with its routes and traffic, a failed card with its banner, and a code prompt.

#include "views/configuration_view.hpp"
#include "views/mfa_prompt.hpp"
#include "views/problem_banner.hpp"
#include "views/profile_card.hpp"
#include "views/profile_list_view.hpp"
#include "views/routes_section.hpp"
#include "views/style.hpp"

#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_app.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"
#include "views/card_sections_world.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tirko {
namespace {

using testing::CardStateManager;
using testing::sslProfile;
using testing::ui::colorsNear;
using testing::ui::UiWorld;

TEST(UiXvfbScreenshot, ProfileCardsInThePopover) {
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    auto& vpn = world.managerWorld().make<CardStateManager>();
    VPNProfile office = sslProfile("Office", "wiki.corp, git.corp");
    office.config.sslVPN()->splitRoutes = "10.0.0.0/8";
    VPNProfile lab = sslProfile("Lab");
    VPNProfile home = sslProfile("", "", false);
    home.config.sslVPN()->password.clear();
    vpn.setProfiles({office, lab, home});
    vpn.setStatus(office.id, ConnectionStatus::connected());
    vpn.setStatus(lab.id, ConnectionStatus::connecting());

    auto* view = world.mount(new ConfigurationView(vpn, {}), QSize(ConfigurationView::width, 480));
    ProfileListView& list = *view->profileList();
    auto shoot = [&](const QString& name) {
        UiWorld::settle();
        QTest::qWait(100);
        const QString path = testing::ui::saveWidgetScreenshot(view, name);
        EXPECT_EQ(testing::ui::clippedTexts(view), QStringList{}) << name.toStdString();
        EXPECT_GT(QFileInfo(path).size(), 4000) << name.toStdString();
        return QImage(path);
    };
    auto dotPixel = [&](const QImage& image, const VPNProfile& profile) {
        StatusDot* dot = list.card(profile.id)->statusDot();
        return image.pixelColor(dot->mapTo(view, dot->rect().center()) * image.devicePixelRatio());
    };

    // Three states side by side: connected with partial routing, connecting, incomplete.
    QImage collapsed = shoot(QStringLiteral("profile-cards-collapsed"));
    EXPECT_TRUE(colorsNear(dotPixel(collapsed, office), Style::color(SemanticColor::green), 24));
    EXPECT_TRUE(colorsNear(dotPixel(collapsed, lab), Style::color(SemanticColor::yellow), 24));
    EXPECT_EQ(list.card(home.id)->titleText(), QStringLiteral("Unnamed"));
    EXPECT_NE(list.card(home.id)->connectButton()->graphicsEffect(), nullptr);

    // The connected card expanded, with the routes in force and the byte counts.
    AppliedRoutesReport routes;
    routes.source = AppliedRoutesReport::Source::server;
    routes.routes = {"10.0.0.0/8", "172.16.0.0/12"};
    routes.dnsSuffixes = {"corp"};
    vpn.setRoutes(office.id, routes);
    vpn.setStats(office.id, TransferStats{1534000, 48213000, {}});
    list.card(office.id)->state().toggleExpanded();
    shoot(QStringLiteral("profile-cards-expanded-routes"));
    EXPECT_TRUE(list.card(office.id)->routesSection()->isVisible());
    EXPECT_TRUE(list.card(office.id)->expandedArea()->isVisible());
    list.card(office.id)->state().toggleExpanded();

    // A failed attempt: the red dot and the banner with the error's first line.
    vpn.setStatus(lab.id, ConnectionStatus::disconnected());
    vpn.setError(lab.id, "Connection refused by vpn.example.com:443\nafter 3 tries");
    QImage failed = shoot(QStringLiteral("profile-cards-failed-banner"));
    EXPECT_TRUE(list.card(lab.id)->problemBanner()->isVisible());
    EXPECT_EQ(list.card(lab.id)->problemBanner()->title(), QStringLiteral("Connection failed"));
    EXPECT_TRUE(colorsNear(dotPixel(failed, lab), Style::color(SemanticColor::red), 24));
    vpn.setError(lab.id, std::nullopt);

    // A code prompt, light and dark.
    vpn.ensureBackend(lab.id);
    world.managerWorld().control.mfa(lab.id).send(MFAChallenge{"Enter the 6-digit code from your authenticator:"});
    UiWorld::settle();
    MFAPrompt* prompt = list.card(lab.id)->mfaPrompt();
    ASSERT_TRUE(prompt->isVisible());
    QTest::keyClicks(prompt->codeField(), QStringLiteral("12"));
    shoot(QStringLiteral("profile-cards-prompt"));
    QApplication::setPalette(testing::ui::darkPalette());
    QImage darkShot = shoot(QStringLiteral("profile-cards-prompt-dark"));
    ProfileCard* card = list.card(office.id);
    const QPoint inside = card->mapTo(view, QPoint(card->width() / 2, card->height() - 4));
    EXPECT_TRUE(colorsNear(darkShot.pixelColor(inside * darkShot.devicePixelRatio()),
                           Style::color(SemanticColor::controlBackground, Appearance::dark), 24))
        << darkShot.pixelColor(inside).name().toStdString();
}

}  // namespace
}  // namespace tirko
