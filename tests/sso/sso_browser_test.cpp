// Sign-ins in the real browser engine on an Xvfb display, against sign-in pages this test serves on
// 127.0.0.1: the presenter opens the window, the page's cookies decide.

#include "appcore/config_folder.hpp"
#include "manager/vpn_manager.hpp"
#include "sso/sso_presenter.hpp"
#include "sso/sso_window_controller.hpp"
#include "support/log.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"
#include "sso/login_page_server.hpp"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QNetworkCookie>
#include <QPointer>
#include <QProcess>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;
using ui::UiWorld;

// The browser starts its own processes: generous bounds (a hang, not a speed figure).
constexpr auto kPageBound = 60s;

SSOLoginRequest requestFor(const QString& loginURL) {
    return SSOLoginRequest{loginURL.toStdString(), "", "tok", "err", "sso-token"};
}

// Profiles' pending sign-ons with the real presenter and browser windows over the fake tunnel;
// `id` is the first profile's, the one the calls without a profile mean.
class SignIn {
public:
    SignIn() : presenter(&SSOWindowController::make) {
        presenter.attach(world.manager());
        world.manager().ensureBackend(id);
    }

    UUID addProfile() {
        const UUID other = UUID::random();
        world.manager().ensureBackend(other);
        return other;
    }
    void ask(const SSOLoginRequest& request) { ask(id, request); }
    void ask(const UUID& profile, const SSOLoginRequest& request) {
        world.managerWorld().control.sso(profile).send(request);
    }

    SSOWindowController* window() const { return window(id); }
    SSOWindowController* window(const UUID& profile) const {
        auto it = presenter.controllers().find(profile);
        return it == presenter.controllers().end() ? nullptr : dynamic_cast<SSOWindowController*>(it->second.get());
    }
    // The window is up and its page (the identity provider's form) loaded.
    bool waitForForm() { return waitForForm(id); }
    bool waitForForm(const UUID& profile) {
        return UiWorld::waitFor(
            [&] {
                auto* w = window(profile);
                return w && w->window() && w->window()->isVisible() && w->webView() &&
                       w->webView()->title() == QStringLiteral("Example identity provider");
            },
            kPageBound);
    }
    void clickSignIn() { window()->webView()->page()->runJavaScript(QStringLiteral("document.getElementById('go').click()")); }

    const std::vector<std::optional<std::string>>& tokens() { return tokens(id); }
    const std::vector<std::optional<std::string>>& tokens(const UUID& profile) {
        return world.managerWorld().control.calls(profile).ssoTokens;
    }
    bool waitForAnswer() { return UiWorld::waitFor([&] { return !tokens().empty(); }, kPageBound); }

    UiWorld world;
    LoginPageServer gateway;
    SSOPresenter presenter;
    const UUID id = UUID::random();
};

bool anyWindowVisible() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            return true;
    return false;
}

TEST(UiXvfbSSOWindow, TheTokenCookieGoesBackOnceAndOnlyItsLengthIsLogged) {
    TIRKO_UI_UNDER_XVFB();
    log::Capture capture;
    SignIn signIn;
    ASSERT_TRUE(signIn.gateway.listening());
    signIn.ask(requestFor(signIn.gateway.url("/login")));
    ASSERT_TRUE(signIn.waitForForm()) << signIn.gateway.requests().join(", ").toStdString();
    QPointer<QWidget> frame = signIn.window()->window();
    EXPECT_EQ(frame->windowTitle(), QStringLiteral("Sign in to your VPN"));
    EXPECT_EQ(frame->size(), QSize(500, 700));
    EXPECT_EQ(signIn.window()->webView()->page()->profile()->httpUserAgent().toStdString(),
              SSOWindowController::userAgent);
    EXPECT_EQ(signIn.presenter.activationPolicy(), SSOPresenter::ActivationPolicy::regular);
    EXPECT_TRUE(signIn.tokens().empty()) << "nothing decides before the user signs in";
    UiWorld::settle();
    UiWorld::waitFor([] { return false; }, 300ms);  // let the page paint
    EXPECT_FALSE(ui::saveScreenScreenshot(QStringLiteral("sso-window")).isEmpty());

    signIn.clickSignIn();
    ASSERT_TRUE(signIn.waitForAnswer()) << signIn.gateway.requests().join(", ").toStdString();
    // Later cookie changes and navigation steps find the sign-in finished.
    UiWorld::waitFor([] { return false; }, 500ms);
    EXPECT_EQ(signIn.tokens(), (std::vector<std::optional<std::string>>{"abc123"}));
    EXPECT_TRUE(signIn.gateway.requests().contains(QStringLiteral("POST /submit")));
    EXPECT_TRUE(capture.contains("captured SSO token cookie 'tok' (len=6)"));
    for (const auto& line : capture.lines())
        EXPECT_EQ(line.text.find("abc123"), std::string::npos) << line.text;
    EXPECT_TRUE(!frame || !frame->isVisible());
    EXPECT_TRUE(signIn.presenter.controllers().empty());
    EXPECT_EQ(signIn.presenter.activationPolicy(), SSOPresenter::ActivationPolicy::accessory);
    EXPECT_TRUE(signIn.world.manager().ssoChallenges().empty());
}

TEST(UiXvfbSSOWindow, TheErrorCookieEndsTheSignInWithoutAToken) {
    TIRKO_UI_UNDER_XVFB();
    log::Capture capture;
    SignIn signIn;
    signIn.ask(requestFor(signIn.gateway.url("/denied")));
    ASSERT_TRUE(signIn.waitForAnswer()) << signIn.gateway.requests().join(", ").toStdString();
    EXPECT_EQ(signIn.tokens(), (std::vector<std::optional<std::string>>{std::nullopt}));
    bool logged = false;
    for (const auto& line : capture.lines())
        logged |= line.text == "SSO error cookie set: denied" && line.level == spdlog::level::err;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(UiWorld::waitFor([] { return !anyWindowVisible(); }));
}

TEST(UiXvfbSSOWindow, ALoginURLThatDoesNotParseIsCancelledWithoutAWindow) {
    TIRKO_UI_UNDER_XVFB();
    log::Capture capture;
    SignIn signIn;
    signIn.ask(requestFor(QStringLiteral("http://[bad")));
    ASSERT_TRUE(signIn.waitForAnswer());
    EXPECT_EQ(signIn.tokens(), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_TRUE(capture.contains("SSO login URL is invalid: http://[bad"));
    EXPECT_FALSE(anyWindowVisible());
    EXPECT_TRUE(UiWorld::waitFor([&] { return signIn.presenter.controllers().empty(); }));
}

TEST(UiXvfbSSOWindow, TokenCookiesFromEarlierSignInsAreNeverTaken) {
    TIRKO_UI_UNDER_XVFB();
    SignIn signIn;
    const QString origin = signIn.gateway.url("/");
    // A previous run of the program left a token in the profile's store on disk.
    QProcess previousRun;
    previousRun.start(QStringLiteral(TIRKO_SSO_COOKIE_SEED), {origin, QStringLiteral("tok"), QStringLiteral("stale")});
    ASSERT_TRUE(previousRun.waitForFinished(int(std::chrono::milliseconds(kPageBound).count())));
    ASSERT_EQ(previousRun.exitCode(), 0) << previousRun.readAll().toStdString();
    QFile store(QString::fromStdString((dataFolder() / "sso-browser" / "Cookies").string()));
    ASSERT_TRUE(store.open(QIODevice::ReadOnly));
    ASSERT_TRUE(store.readAll().contains("stale")) << "the previous run's token is on disk";

    // An earlier sign-in of this run left one in the live store.
    QWebEngineProfile& profile = ssoBrowserProfile();
    QWebEnginePage earlier(&profile);
    earlier.setUrl(QUrl(QStringLiteral("about:blank")));
    bool seen = false;
    QObject::connect(profile.cookieStore(), &QWebEngineCookieStore::cookieAdded, &earlier,
                     [&](const QNetworkCookie& cookie) { seen |= cookie.value() == "earlier"; });
    QNetworkCookie token("tok", "earlier");
    token.setDomain(QStringLiteral("127.0.0.1"));
    token.setPath(QStringLiteral("/"));
    token.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
    profile.cookieStore()->setCookie(token, QUrl(origin));
    ASSERT_TRUE(UiWorld::waitFor([&] { return seen; }, kPageBound));

    signIn.ask(requestFor(signIn.gateway.url("/login")));
    ASSERT_TRUE(signIn.waitForForm());
    UiWorld::waitFor([] { return false; }, 500ms);
    EXPECT_TRUE(signIn.tokens().empty()) << "a token from before this sign-in ended it";

    signIn.clickSignIn();
    ASSERT_TRUE(signIn.waitForAnswer());
    EXPECT_EQ(signIn.tokens(), (std::vector<std::optional<std::string>>{"abc123"}));
}

TEST(UiXvfbSSOWindow, TwoSignInsAtOnceTakeAndDeleteOnlyTheirOwnGatewaysCookies) {
    TIRKO_UI_UNDER_XVFB();
    SignIn signIn;
    // Gateway A on 127.0.0.1, gateway B on localhost: one machine, two cookie domains.
    LoginPageServer gatewayB;
    const UUID b = signIn.addProfile();
    signIn.ask(requestFor(signIn.gateway.url("/login")));
    signIn.ask(b, requestFor(gatewayB.url("/login", QStringLiteral("localhost"))));
    ASSERT_TRUE(signIn.waitForForm()) << signIn.gateway.requests().join(", ").toStdString();
    ASSERT_TRUE(signIn.waitForForm(b)) << gatewayB.requests().join(", ").toStdString();

    // The user signs in at A only; B's check of the same cookie change runs right after A's.
    signIn.clickSignIn();
    ASSERT_TRUE(signIn.waitForAnswer());
    UiWorld::settle();
    EXPECT_EQ(signIn.tokens(), (std::vector<std::optional<std::string>>{"abc123"}));
    EXPECT_TRUE(signIn.tokens(b).empty()) << "B handed A's token to its own gateway";
    ASSERT_NE(signIn.window(b), nullptr);
    EXPECT_FALSE(signIn.window(b)->finished());
    EXPECT_TRUE(signIn.window(b)->window()->isVisible());

    // Another sign-in on B's host leaves A's token cookie in the store.
    QStringList removed;
    QObject::connect(ssoBrowserProfile().cookieStore(), &QWebEngineCookieStore::cookieRemoved, signIn.window(b),
                     [&](const QNetworkCookie& cookie) { removed << QString::fromLatin1(cookie.name()) + '@' + cookie.domain(); });
    const UUID c = signIn.addProfile();
    signIn.ask(c, requestFor(gatewayB.url("/login", QStringLiteral("localhost"))));
    ASSERT_TRUE(signIn.waitForForm(c));
    UiWorld::settle();
    EXPECT_TRUE(removed.empty()) << removed.join(", ").toStdString();
    EXPECT_TRUE(signIn.tokens(b).empty());
    EXPECT_TRUE(signIn.tokens(c).empty());
}

}  // namespace
}  // namespace tirko::testing
