// Sign-ins in the real browser engine on an Xvfb display, against sign-in pages this test serves on
// 127.0.0.1: the presenter asks the sign-on window program for the window, the page's cookies
// decide, and only the outcome comes back over the program's pipe. The test sees the windows as the
// X server does and presses the page's button through the page itself.

#include "appcore/config_folder.hpp"
#include "manager/vpn_manager.hpp"
#include "sign_on/sso_window_controller.hpp"
#include "sso/sign_on_program.hpp"
#include "sso/sso_presenter.hpp"
#include "support/log.hpp"
#include "views/configuration_view.hpp"
#include "views/profile_card.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/qt/fake_clock.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_app.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"
#include "sso/login_page_server.hpp"

#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;
using ui::UiWorld;

// The browser starts its own processes: generous bounds (a hang, not a speed figure).
constexpr auto kPageBound = 60s;

SSOLoginRequest requestFor(const QString& loginURL, std::string tokenCookie = "tok") {
    return SSOLoginRequest{loginURL.toStdString(), "", std::move(tokenCookie), "err", "sso-token"};
}

// The sign-in windows the X server shows: where and how large each is, and its id.
struct SignInWindow {
    QRect geometry;
    QString id;
};
std::vector<SignInWindow> signInWindowsShown() {
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                              QStringLiteral("--name"), QStringLiteral("^Sign in to your VPN$"),
                                              QStringLiteral("getwindowgeometry"), QStringLiteral("%@")});
    xdotool.waitForFinished(10000);
    std::vector<SignInWindow> windows;
    static const QRegularExpression geometry(
        QStringLiteral("Window (\\d+)\\s+Position: (-?\\d+),(-?\\d+)[^\\n]*\\s+Geometry: (\\d+)x(\\d+)"));
    for (auto it = geometry.globalMatch(QString::fromUtf8(xdotool.readAllStandardOutput())); it.hasNext();) {
        const auto match = it.next();
        windows.push_back({QRect(match.captured(2).toInt(), match.captured(3).toInt(), match.captured(4).toInt(),
                                 match.captured(5).toInt()),
                           match.captured(1)});
    }
    return windows;
}

// The sizes of the sign-in windows the X server shows.
std::vector<QSize> signInWindows() {
    std::vector<QSize> sizes;
    for (const SignInWindow& window : signInWindowsShown())
        sizes.push_back(window.geometry.size());
    return sizes;
}

// The icon a window gives the task bar (_NET_WM_ICON), as xprop prints it; empty without one.
QString windowIcon(const QString& id) {
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_ICON")});
    xprop.waitForFinished(10000);
    const QString out = QString::fromUtf8(xprop.readAllStandardOutput());
    return out.contains(QStringLiteral("not found")) ? QString() : out;
}

// Profiles' pending sign-ons with the real presenter and the sign-on window program over the fake
// tunnel; `id` is the first profile's, the one the calls without a profile mean.
class SignIn {
public:
    explicit SignIn(Clock& clock = Clock::system())
        : program(TIRKO_SIGN_ON, clock),
          presenter([this](const SSOLoginRequest& request, SSOPresenter::Events events) {
              return program.makeWindow(request, std::move(events));
          }) {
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
    // A window is up and its page (the identity provider's form) runs.
    static bool waitForForm(const LoginPageServer& server) {
        return UiWorld::waitFor([&] { return server.formShown() && !signInWindows().empty(); }, kPageBound);
    }
    bool waitForForm() { return waitForForm(gateway); }

    const std::vector<std::optional<std::string>>& tokens() { return tokens(id); }
    const std::vector<std::optional<std::string>>& tokens(const UUID& profile) {
        return world.managerWorld().control.calls(profile).ssoTokens;
    }
    bool waitForAnswer(const UUID& profile) {
        return UiWorld::waitFor([&] { return !tokens(profile).empty(); }, kPageBound);
    }
    bool waitForAnswer() { return waitForAnswer(id); }

    UiWorld world;
    LoginPageServer gateway;
    SignOnProgram program;
    SSOPresenter presenter;
    const UUID id = UUID::random();
};

TEST(UiXvfbSSOWindow, TheTokenCookieGoesBackOnceAndOnlyItsLengthIsLogged) {
    TIRKO_UI_UNDER_XVFB();
    log::Capture capture;
    SignIn signIn;
    ASSERT_TRUE(signIn.gateway.listening());
    signIn.ask(requestFor(signIn.gateway.url("/login")));
    ASSERT_TRUE(signIn.waitForForm()) << signIn.gateway.requests().join(", ").toStdString();
    EXPECT_EQ(signInWindows(), std::vector<QSize>{QSize(500, 700)});
    EXPECT_EQ(signIn.gateway.lastUserAgent().toStdString(), SSOWindowController::userAgent);
    EXPECT_EQ(signIn.presenter.activationPolicy(), SSOPresenter::ActivationPolicy::regular);
    EXPECT_TRUE(signIn.tokens().empty()) << "nothing decides before the user signs in";
    const int64_t running = signIn.program.processId();
    EXPECT_NE(running, 0);
    UiWorld::waitFor([] { return false; }, 300ms);  // let the page paint
    EXPECT_FALSE(ui::saveScreenScreenshot(QStringLiteral("sso-window")).isEmpty());

    signIn.gateway.signIn();
    ASSERT_TRUE(signIn.waitForAnswer()) << signIn.gateway.requests().join(", ").toStdString();
    // Later cookie changes and navigation steps find the sign-in finished.
    UiWorld::waitFor([] { return false; }, 500ms);
    EXPECT_EQ(signIn.tokens(), (std::vector<std::optional<std::string>>{"abc123"}));
    EXPECT_TRUE(signIn.gateway.requests().contains(QStringLiteral("POST /submit")));
    EXPECT_TRUE(capture.contains("captured SSO token cookie 'tok' (len=6)"));
    for (const auto& line : capture.lines())
        EXPECT_EQ(line.text.find("abc123"), std::string::npos) << line.text;
    EXPECT_TRUE(signInWindows().empty());
    EXPECT_TRUE(signIn.presenter.controllers().empty());
    EXPECT_EQ(signIn.presenter.activationPolicy(), SSOPresenter::ActivationPolicy::accessory);
    EXPECT_TRUE(signIn.world.manager().ssoChallenges().empty());
    // With its last window the program, and the browser engine, are gone.
    EXPECT_EQ(signIn.program.processId(), 0);
    EXPECT_TRUE(UiWorld::waitFor([&] { return ::kill(pid_t(running), 0) != 0; }, kPageBound));
}

// The browser engine's own processes under the program's process.
bool browserEngineRunsUnder(int64_t program) {
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-P"), QString::number(program), QStringLiteral("-f"),
                                          QStringLiteral("QtWebEngineProcess")});
    pgrep.waitForFinished(10000);
    return pgrep.exitCode() == 0;
}

// When a sign-in is likely, the program and its browser engine start ahead of it and wait a minute
// (on the test's clock) for the gateway to ask: a sign-in in that minute opens in that program,
// which goes with its last window; without one the program is let go when the minute is up.
TEST(UiXvfbSSOWindow, AProgramStartedAheadWaitsAMinuteForItsSignIn) {
    TIRKO_UI_UNDER_XVFB();
    log::Capture capture;
    ui::uiApplication();  // before the clock, which would make a plain one
    FakeClock clock;
    SignIn signIn(clock);
    const auto gone = [](int64_t process) {
        return UiWorld::waitFor([&] { return ::kill(pid_t(process), 0) != 0; }, kPageBound);
    };

    // No sign-in comes.
    signIn.program.prepare();
    const int64_t ahead = signIn.program.processId();
    ASSERT_NE(ahead, 0);
    EXPECT_TRUE(capture.contains("a sign-in is likely: starting the sign-on window program ahead of it"));
    EXPECT_TRUE(UiWorld::waitFor([&] { return browserEngineRunsUnder(ahead); }, kPageBound))
        << "the browser engine starts with the program, before any window";
    clock.advance(59s);
    EXPECT_EQ(signIn.program.processId(), ahead);
    UiWorld::waitFor([] { return false; }, 300ms);
    EXPECT_EQ(::kill(pid_t(ahead), 0), 0) << "still running a second before the minute is up";
    clock.advance(1s);
    EXPECT_EQ(signIn.program.processId(), 0);
    EXPECT_TRUE(gone(ahead));

    // One comes 30 s after; the window answers 20 s later, within the minute.
    signIn.program.prepare();
    const int64_t ready = signIn.program.processId();
    ASSERT_NE(ready, 0);
    EXPECT_NE(ready, ahead);
    clock.advance(30s);
    signIn.ask(requestFor(signIn.gateway.url("/login")));
    ASSERT_TRUE(signIn.waitForForm()) << signIn.gateway.requests().join(", ").toStdString();
    EXPECT_EQ(signIn.program.processId(), ready) << "the window opens in the program made ready";
    clock.advance(20s);
    signIn.gateway.signIn();
    ASSERT_TRUE(signIn.waitForAnswer());
    EXPECT_EQ(signIn.tokens(), (std::vector<std::optional<std::string>>{"abc123"}));
    EXPECT_EQ(signIn.program.processId(), 0) << "the program goes with its last window, not after the minute";
    EXPECT_TRUE(gone(ready));
}

// A cookie's value is bytes as the gateway set them, UTF-8 or not: they reach the tunnel unchanged.
TEST(UiXvfbSSOWindow, ATokenThatIsNotUTF8GoesBackAsTheGatewaySetIt) {
    TIRKO_UI_UNDER_XVFB();
    SignIn signIn;
    const QByteArray token("ab\xe9\xff\x80z");
    signIn.gateway.setToken(token);
    signIn.ask(requestFor(signIn.gateway.url("/login")));
    ASSERT_TRUE(signIn.waitForForm()) << signIn.gateway.requests().join(", ").toStdString();
    signIn.gateway.signIn();
    ASSERT_TRUE(signIn.waitForAnswer());
    EXPECT_EQ(signIn.tokens(), (std::vector<std::optional<std::string>>{token.toStdString()}));
}

// From the gateway's request until the window shows, the profile's card says the window is on its
// way; the window comes with the application's icon.
TEST(UiXvfbSSOWindow, TheCardSaysTheWindowIsOpeningUntilItShowsWithTheApplicationsIcon) {
    TIRKO_UI_UNDER_XVFB();
    SignIn signIn;
    VPNManager& vpn = signIn.world.manager();
    VPNProfile profile = vpn.addProfile();
    vpn.clearNewlyAddedProfileID();  // a card that shows its summary row only
    profile.name = "Corporate sign-on";
    vpn.updateProfile(profile);
    vpn.ensureBackend(profile.id);
    signIn.world.managerWorld().control.publish(profile.id, ConnectionStatus::connecting());
    auto* card = signIn.world.mount(new ProfileCard(vpn, profile), QSize(ConfigurationView::width, 60));
    const QString opening = QString::fromUtf8(ProfileCard::signInWindowOpeningText);
    const auto cardSays = [&](const QString& text) { return ui::findByText<QLabel>(card, text) != nullptr; };
    EXPECT_TRUE(cardSays(QStringLiteral("Connecting…")));

    signIn.ask(profile.id, requestFor(signIn.gateway.url("/login")));
    ASSERT_TRUE(UiWorld::waitFor([&] { return vpn.signInWindowsOpening().contains(profile.id); }));
    EXPECT_TRUE(cardSays(opening));
    EXPECT_TRUE(signInWindows().empty());
    UiWorld::settle();  // the row lays out its new text
    EXPECT_TRUE(ui::clippedTexts(card).isEmpty()) << ui::clippedTexts(card).join(", ").toStdString();
    EXPECT_FALSE(ui::saveWidgetScreenshot(card, QStringLiteral("sso-card-opening")).isEmpty());

    ASSERT_TRUE(UiWorld::waitFor([&] { return !vpn.signInWindowsOpening().contains(profile.id); }, kPageBound));
    EXPECT_TRUE(cardSays(QStringLiteral("Connecting…")));
    EXPECT_FALSE(cardSays(opening));
    // Shown means on the screen.
    ASSERT_TRUE(UiWorld::waitFor([] { return !signInWindowsShown().empty(); }));
    const auto shown = signInWindowsShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_FALSE(windowIcon(shown[0].id).isEmpty()) << "the task bar would show a generic icon";
    EXPECT_TRUE(signIn.tokens(profile.id).empty());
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
    EXPECT_TRUE(UiWorld::waitFor([] { return signInWindows().empty(); }));
}

TEST(UiXvfbSSOWindow, ALoginURLThatDoesNotParseIsCancelledWithoutAWindow) {
    TIRKO_UI_UNDER_XVFB();
    log::Capture capture;
    SignIn signIn;
    signIn.ask(requestFor(QStringLiteral("http://[bad")));
    ASSERT_TRUE(signIn.waitForAnswer());
    EXPECT_EQ(signIn.tokens(), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_TRUE(capture.contains("SSO login URL is invalid: http://[bad"));
    EXPECT_EQ(signIn.program.processId(), 0) << "no window, no program";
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

    // An earlier sign-in of this run of the program left one in its live store: a window that
    // waits for another cookie keeps the program running meanwhile.
    LoginPageServer other;
    const UUID waiting = signIn.addProfile();
    signIn.ask(waiting, requestFor(other.url("/idle"), "never"));
    signIn.gateway.setToken("earlier");
    signIn.ask(requestFor(signIn.gateway.url("/login")));
    ASSERT_TRUE(signIn.waitForForm());
    UiWorld::waitFor([] { return false; }, 500ms);
    EXPECT_TRUE(signIn.tokens().empty()) << "a token from before this sign-in ended it";
    signIn.gateway.signIn();
    ASSERT_TRUE(signIn.waitForAnswer());
    EXPECT_EQ(signIn.tokens(), (std::vector<std::optional<std::string>>{"earlier"}));

    const UUID next = signIn.addProfile();
    signIn.gateway.setToken("abc123");
    const qsizetype before = signIn.gateway.requests().size();
    signIn.ask(next, requestFor(signIn.gateway.url("/login")));
    ASSERT_TRUE(UiWorld::waitFor([&] { return signIn.gateway.requests().size() > before; }, kPageBound));
    UiWorld::waitFor([] { return false; }, 1s);
    EXPECT_TRUE(signIn.tokens(next).empty()) << "the earlier sign-in's token ended this one";
    signIn.gateway.signIn();
    ASSERT_TRUE(signIn.waitForAnswer(next));
    EXPECT_EQ(signIn.tokens(next), (std::vector<std::optional<std::string>>{"abc123"}));
    EXPECT_TRUE(signIn.tokens(waiting).empty());
}

TEST(UiXvfbSSOWindow, TwoSignInsAtOnceTakeAndDeleteOnlyTheirOwnGatewaysCookies) {
    TIRKO_UI_UNDER_XVFB();
    SignIn signIn;
    // Gateway A on 127.0.0.1, gateway B on localhost: one machine, two cookie domains.
    LoginPageServer gatewayB;
    const UUID b = signIn.addProfile();
    signIn.ask(requestFor(signIn.gateway.url("/login")));
    signIn.ask(b, requestFor(gatewayB.url("/login", QStringLiteral("localhost"))));
    ASSERT_TRUE(SignIn::waitForForm(signIn.gateway)) << signIn.gateway.requests().join(", ").toStdString();
    ASSERT_TRUE(SignIn::waitForForm(gatewayB)) << gatewayB.requests().join(", ").toStdString();
    ASSERT_TRUE(UiWorld::waitFor([] { return signInWindows().size() == 2; }, kPageBound));
    // Neither window hides the other: the second opens a step down and to the right.
    const auto both = signInWindowsShown();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_NE(both[0].geometry.topLeft(), both[1].geometry.topLeft());
    EXPECT_EQ((both[0].geometry.topLeft() - both[1].geometry.topLeft()).manhattanLength(),
              2 * SSOWindowController::cascadeStep);

    // The user signs in at A only; B's check of the same cookie change runs right after A's.
    signIn.gateway.signIn();
    ASSERT_TRUE(signIn.waitForAnswer());
    UiWorld::waitFor([] { return false; }, 1s);
    EXPECT_EQ(signIn.tokens(), (std::vector<std::optional<std::string>>{"abc123"}));
    EXPECT_TRUE(signIn.tokens(b).empty()) << "B handed A's token to its own gateway";
    ASSERT_NE(signIn.presenter.controllers().count(b), 0u);
    EXPECT_FALSE(signIn.presenter.controllers().at(b)->finished());
    EXPECT_EQ(signInWindows().size(), 1u) << "B's window stays";

    // Another sign-in on B's host leaves A's token cookie in the store: a later page of A's host
    // (in a window that waits for another cookie) still brings it along.
    const UUID c = signIn.addProfile();
    signIn.ask(c, requestFor(gatewayB.url("/login", QStringLiteral("localhost"))));
    ASSERT_TRUE(UiWorld::waitFor([] { return signInWindows().size() == 2; }, kPageBound));
    const UUID d = signIn.addProfile();
    signIn.ask(d, requestFor(signIn.gateway.url("/idle"), "never"));
    ASSERT_TRUE(UiWorld::waitFor([&] { return signIn.gateway.requests().contains(QStringLiteral("GET /idle")); },
                                 kPageBound));
    const qsizetype idle = signIn.gateway.requests().indexOf(QStringLiteral("GET /idle"));
    EXPECT_EQ(signIn.gateway.cookies().at(idle), QStringLiteral("tok=abc123"));
    EXPECT_TRUE(signIn.tokens(b).empty());
    EXPECT_TRUE(signIn.tokens(c).empty());
}

TEST(UiXvfbSSOWindow, AProgramThatGoesEndsItsSignInsAndTheNextSignInStartsAnother) {
    TIRKO_UI_UNDER_XVFB();
    log::Capture capture;
    SignIn signIn;
    signIn.ask(requestFor(signIn.gateway.url("/login")));
    ASSERT_TRUE(signIn.waitForForm());
    const int64_t first = signIn.program.processId();
    ASSERT_NE(first, 0);
    ::kill(pid_t(first), SIGKILL);
    ASSERT_TRUE(signIn.waitForAnswer());
    EXPECT_EQ(signIn.tokens(), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_TRUE(capture.contains("the sign-on window program ended while a sign-in was open"));

    const UUID next = signIn.addProfile();
    signIn.ask(next, requestFor(signIn.gateway.url("/login")));
    ASSERT_TRUE(UiWorld::waitFor([&] { return signIn.program.processId() != 0; }, kPageBound));
    EXPECT_NE(signIn.program.processId(), first);
    ASSERT_TRUE(UiWorld::waitFor([] { return !signInWindows().empty(); }, kPageBound));
    signIn.gateway.signIn();
    ASSERT_TRUE(signIn.waitForAnswer(next));
    EXPECT_EQ(signIn.tokens(next), (std::vector<std::optional<std::string>>{"abc123"}));
}

}  // namespace
}  // namespace tirko::testing
