// Pictures of the profile card's sections as a display server shows them, light and dark, under
// the build folder's ui-screenshots/ for people to look at.

#include "views/anchored_popup.hpp"
#include "views/mfa_prompt.hpp"
#include "views/problem_banner.hpp"
#include "views/routes_section.hpp"
#include "views/style.hpp"

#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_app.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"
#include "views/card_sections_world.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

namespace tirko {
namespace {

using testing::CardStateManager;
using testing::sslProfile;
using testing::ui::UiWorld;

// Fills one manager with enough state that every section has something to draw, stacks the
// sections in one card, and saves it in both appearances, then saves the two popups on their own.
TEST(UiXvfbScreenshot, CardSectionsLightAndDark) {
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    // Three profiles: Office partial with two tunnel domains, Lab partial with none, Home full
    // because its third argument is false.
    auto& vpn = world.managerWorld().make<CardStateManager>();
    VPNProfile office = sslProfile("Office", "wiki.corp, git.corp");
    VPNProfile lab = sslProfile("Lab");
    VPNProfile home = sslProfile("Home", "", false);
    vpn.setProfiles({office, lab, home});
    // Lab gets a backend so that the challenge sent through the fake control later reaches the
    // manager; the prompt tests do the same before any challenge.
    vpn.ensureBackend(lab.id);

    // Office's report carries every optional part (DNS suffixes, a DNS-learned route and a
    // conflict warning) so its routes section shows its longest form.
    AppliedRoutesReport routes;
    routes.source = AppliedRoutesReport::Source::server;
    routes.routes = {"10.0.0.0/8", "172.16.0.0/12", "192.168.40.0/24"};
    routes.dnsSuffixes = {"corp", "lab.corp"};
    routes.dnsLearnedRoutes = {"10.20.30.40/32"};
    routes.routeConflictWarning = "192.168.40.0/24 is also reachable through your Wi-Fi; the VPN route wins.";
    vpn.setRoutes(office.id, routes);
    vpn.setStatus(office.id, ConnectionStatus::connected());
    // The second count is the received one: the paint test finds its changed label by the received
    // bytes.
    vpn.setStats(office.id, TransferStats{1534000, 48213000, {}});

    AppliedRoutesReport full;
    full.source = AppliedRoutesReport::Source::full;
    full.explanation = "The server sends all traffic through the tunnel.";
    vpn.setRoutes(home.id, full);
    vpn.setStatus(home.id, ConnectionStatus::connected());
    // 999 and 1000 sit on either side of a unit boundary: the routes test shows them as "999 B"
    // and "1.0 KB".
    vpn.setStats(home.id, TransferStats{999, 1000, {}});
    // With the setting reported on and still pending, Home, a connected full tunnel, gives the
    // kill-switch notice something to show; for a partial connection the notice stays hidden.
    world.managerWorld().control.killSwitchSettingValue = true;
    world.managerWorld().control.pending = true;
    vpn.setKillSwitchEnabled(true);
    // The leading newline and the wrapped second line test that the banner shows only the first
    // non-blank line, while the logs popup opened later shows the whole text.
    vpn.setError(lab.id, "\nTLS handshake with vpn.example.com failed: certificate has expired (notAfter "
                         "2026-01-01), and the gateway closed the connection before the sign-in could finish\nat step 2");
    world.managerWorld().control.mfa(lab.id).send(MFAChallenge{"Enter the 6-digit code from your authenticator:"});
    // Delivers the challenge and the other queued changes before the widgets are built.
    UiWorld::settle();

    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("sampleCard"));
    auto* column = new QVBoxLayout(card);
    // No margins and no spacing, so the sections meet edge to edge, and the stretch at the end
    // keeps them at the top of the 424×470 window.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* banner = new ProblemBanner(vpn, lab);
    auto* prompt = new MFAPrompt(vpn, lab);
    column->addWidget(banner);
    column->addWidget(prompt);
    column->addWidget(new KillSwitchNotice(vpn, home));
    column->addWidget(new RoutesSection(vpn, home));
    column->addWidget(new RoutesSection(vpn, office));
    column->addStretch(1);
    world.mount(card, QSize(424, 470));
    // Two typed characters show the masked field with Submit enabled; an empty field leaves Submit
    // disabled.
    QTest::keyClicks(prompt->codeField(), QStringLiteral("12"));

    // The palette is switched to dark once and never back, so both popup shots after the loop are
    // dark, as their names say.
    for (const char* appearance : {"light", "dark"}) {
        if (QByteArray(appearance) == "dark") {
            QApplication::setPalette(testing::ui::darkPalette());
        }
        // The background is recomputed on each pass, after the palette switch, so it follows the
        // appearance now in force.
        Style::setBackground(card, Style::color(SemanticColor::controlBackground, Style::currentAppearance()));
        UiWorld::settle();
        QTest::qWait(100);
        const QString shot =
            testing::ui::saveWidgetScreenshot(card, QStringLiteral("card-sections-%1").arg(QLatin1String(appearance)));
        // Each pass needs a saved file, no clipped text in that appearance, and a file above 4000
        // bytes so that a nearly blank picture fails.
        ASSERT_FALSE(shot.isEmpty());
        EXPECT_EQ(testing::ui::clippedTexts(card), QStringList{}) << appearance;
        EXPECT_GT(QFileInfo(shot).size(), 4000);
    }

    // The error's whole text and the TOTP help, opened from their buttons.
    QTest::mouseClick(banner->viewLogsButton(), Qt::LeftButton);
    // The popup is a window of its own outside the card, so it must be exposed before the whole
    // screen is captured.
    ASSERT_TRUE(banner->logsPopup() && QTest::qWaitForWindowExposed(banner->logsPopup()));
    UiWorld::settle();
    EXPECT_FALSE(testing::ui::saveScreenScreenshot(QStringLiteral("card-sections-logs-dark")).isEmpty());
    banner->logsPopup()->close();
    // The closed popup hands the focus back to the card through the display server. A popup opened
    // before that lands sees the focus arrive on the card and, as it should, closes itself.
    ASSERT_TRUE(UiWorld::waitFor([&] { return QGuiApplication::focusWindow() == card->windowHandle(); }));
    prompt->helpButton()->click();
    // Waiting for the help to be active as well as exposed makes sure it holds the focus, so the
    // focus returning to the card cannot close it before the shot.
    ASSERT_TRUE(UiWorld::waitFor([&] {
        const AnchoredPopup* help = prompt->helpPopup();
        return help && help->windowHandle() && help->windowHandle()->isExposed() && help->isActiveWindow();
    }));
    UiWorld::settle();
    EXPECT_FALSE(testing::ui::saveScreenScreenshot(QStringLiteral("card-sections-totp-help-dark")).isEmpty());
    // The help's paragraphs must wrap within its fixed width rather than be cut.
    EXPECT_EQ(testing::ui::clippedTexts(prompt->helpPopup()), QStringList{});
}

}  // namespace
}  // namespace tirko
