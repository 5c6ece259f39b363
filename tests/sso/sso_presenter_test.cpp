// The presenter's rules over the real connection manager, with windows from a fake factory.

#include "sso/sso_presenter.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/qt/qt_app.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace tirko::testing {
namespace {

// The test owns its windows, so it can read them after the presenter let them go; the presenter
// holds a handle that forwards to one.
struct FakeWindow final : SSOPresenter::Window {
    SSOLoginRequest request;
    SSOPresenter::Events events;
    int shows = 0;
    int withdrawals = 0;
    bool done = false;
    // Like a login URL that does not parse: the sign-in ends inside show().
    bool failOnShow = false;

    void show() override {
        ++shows;
        if (failOnShow) close();
    }
    bool finished() const override { return done; }
    void withdraw() override {
        ++withdrawals;
        done = true;
    }
    // The user closes the window (or a token arrives, with a value).
    void close(std::optional<std::string> token = std::nullopt) {
        done = true;
        events.result(std::move(token));
    }
    // The window is on the screen.
    void appear() { events.shown(); }
    // It could not open.
    void fail(std::string why) {
        done = true;
        events.result(SSOPresenter::Result::failed(std::move(why)));
    }
};

struct WindowHandle final : SSOPresenter::Window {
    explicit WindowHandle(FakeWindow& window) : window(window) {}
    void show() override { window.show(); }
    bool finished() const override { return window.finished(); }
    void withdraw() override { window.withdraw(); }
    FakeWindow& window;
};

class SSOPresenterTest : public ::testing::Test {
protected:
    SSOPresenterTest() {
        ensureQtApp();
        vpn = &world.make();
    }

    SSOPresenter::WindowFactory factory() {
        return [this](const SSOLoginRequest& request, SSOPresenter::Events events) {
            FakeWindow& window = windows.emplace_back();
            window.request = request;
            window.events = std::move(events);
            window.failOnShow = request.loginURL == "http://[bad";
            made.push_back(&window);
            return std::make_unique<WindowHandle>(window);
        };
    }

    // A pending sign-on for the profile, as its tunnel would publish it.
    void ask(const UUID& id, std::string loginURL = "https://gw.example/login") {
        vpn->ensureBackend(id);
        world.control.sso(id).send(SSOLoginRequest{std::move(loginURL), "https://gw.example/done", "tok", "err", "sso-token"});
        drainEvents();
    }
    void withdraw(const UUID& id) {
        world.control.sso(id).send(std::nullopt);
        drainEvents();
    }
    const std::vector<std::optional<std::string>>& tokens(const UUID& id) { return world.control.calls(id).ssoTokens; }

    ManagerWorld world;
    VPNManager* vpn = nullptr;
    std::deque<FakeWindow> windows;
    std::vector<FakeWindow*> made;  // in the order the presenter asked for them
    const UUID first = UUID::random();
    const UUID second = UUID::random();
};

TEST_F(SSOPresenterTest, TwoPendingSignInsGetTwoWindowsAndThePolicyFollowsThem) {
    SSOPresenter presenter(factory());
    log::Capture capture;
    ask(first);  // pending before the presenter attaches
    presenter.attach(*vpn);
    drainEvents();
    ask(second);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0]->shows, 1);
    EXPECT_EQ(made[1]->shows, 1);
    EXPECT_EQ(presenter.controllers().size(), 2u);
    EXPECT_EQ(presenter.activationPolicy(), SSOPresenter::ActivationPolicy::regular);
    EXPECT_TRUE(capture.contains("opening SSO window for " + first.text()));

    // A changed request for an open window opens nothing new.
    ask(first, "https://gw.example/other");
    EXPECT_EQ(made.size(), 2u);

    made[0]->close(std::string("abc123"));
    drainEvents();
    EXPECT_EQ(tokens(first), (std::vector<std::optional<std::string>>{"abc123"}));
    EXPECT_EQ(presenter.controllers().size(), 1u);
    EXPECT_EQ(presenter.activationPolicy(), SSOPresenter::ActivationPolicy::regular) << "one sign-in is still open";

    made[1]->close();
    drainEvents();
    EXPECT_EQ(tokens(second), (std::vector<std::optional<std::string>>{std::nullopt})) << "closed: cancelled, once";
    EXPECT_TRUE(presenter.controllers().empty());
    EXPECT_EQ(presenter.activationPolicy(), SSOPresenter::ActivationPolicy::accessory);
    EXPECT_TRUE(vpn->ssoChallenges().empty());
}

TEST_F(SSOPresenterTest, AWithdrawnRequestClosesItsWindowWithoutAnAnswer) {
    SSOPresenter presenter(factory());
    presenter.attach(*vpn);
    ask(first);
    ask(second);
    ASSERT_EQ(made.size(), 2u);
    FakeWindow* kept = made[1];

    withdraw(first);
    EXPECT_EQ(presenter.controllers().size(), 1u);
    EXPECT_TRUE(presenter.controllers().contains(second));
    EXPECT_TRUE(tokens(first).empty());
    EXPECT_EQ(kept->withdrawals, 0);
    EXPECT_EQ(presenter.activationPolicy(), SSOPresenter::ActivationPolicy::regular);

    withdraw(second);
    EXPECT_TRUE(presenter.controllers().empty());
    EXPECT_TRUE(tokens(second).empty());
    EXPECT_EQ(presenter.activationPolicy(), SSOPresenter::ActivationPolicy::accessory);
}

TEST_F(SSOPresenterTest, ASignInThatEndsInsideShowIsCancelledAndLeavesWithTheNextDelivery) {
    SSOPresenter presenter(factory());
    presenter.attach(*vpn);
    vpn->ensureBackend(first);
    world.control.sso(first).send(SSOLoginRequest{"http://[bad", "", "tok", "err", "sso-token"});
    drainEvents();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->withdrawals, 0) << "finished already: nothing more to close";
    EXPECT_EQ(tokens(first), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_TRUE(vpn->ssoChallenges().empty());
    EXPECT_TRUE(presenter.controllers().empty());
    EXPECT_EQ(presenter.activationPolicy(), SSOPresenter::ActivationPolicy::accessory);
}

// From the gateway's request until its window shows, the manager has the window opening; a window
// that could not open says why in the profile's error and cancels the sign-in.
TEST_F(SSOPresenterTest, AWindowIsOpeningUntilItShowsAndOneThatCannotOpenSaysWhy) {
    SSOPresenter presenter(factory());
    presenter.attach(*vpn);
    ask(first);
    ask(second);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(vpn->signInWindowsOpening(), (std::set<UUID>{first, second}));

    made[0]->appear();
    EXPECT_EQ(vpn->signInWindowsOpening(), (std::set<UUID>{second}));
    made[0]->close(std::string("abc123"));
    drainEvents();
    EXPECT_EQ(tokens(first), (std::vector<std::optional<std::string>>{"abc123"}));

    made[1]->fail("The sign-in window could not open: tirko-sign-on ended with exit code 127.");
    drainEvents();
    EXPECT_TRUE(vpn->signInWindowsOpening().empty());
    EXPECT_EQ(tokens(second), (std::vector<std::optional<std::string>>{std::nullopt})) << "the sign-in is cancelled";
    EXPECT_EQ(vpn->errors().at(second), "The sign-in window could not open: tirko-sign-on ended with exit code 127.");
    EXPECT_FALSE(vpn->errors().contains(first));
    EXPECT_TRUE(presenter.controllers().empty());

    // A request withdrawn before its window showed is no longer opening either.
    ask(first);
    EXPECT_EQ(vpn->signInWindowsOpening(), (std::set<UUID>{first}));
    withdraw(first);
    EXPECT_TRUE(vpn->signInWindowsOpening().empty());
}

// A connect of a profile whose last sign-in went through the window makes the window's program
// ready at once, also in the next run of the application; one whose gateway then signs it in
// without the window is not made ready again.
TEST_F(SSOPresenterTest, AConnectMakesTheProgramReadyWhenTheProfilesLastSignInUsedTheWindow) {
    int prepared = 0;
    auto presenter = std::make_unique<SSOPresenter>(factory(), [&] { ++prepared; });
    presenter->attach(*vpn);
    const VPNProfile profile = vpn->addProfile();
    const auto connectOnce = [&](bool withWindow) {
        vpn->connect(profile);
        drainEvents();
        if (withWindow) {
            ask(profile.id);
            made.back()->close(std::string("abc123"));
            withdraw(profile.id);  // as the tunnel does once it has the token
            drainEvents();
        }
        world.control.publish(profile.id, ConnectionStatus::connected());
        drainEvents();
        vpn->userDisconnect(profile);
        world.control.publish(profile.id, ConnectionStatus::disconnected());
        drainEvents();
    };
    connectOnce(true);
    EXPECT_EQ(prepared, 0) << "nothing told of a sign-in before the gateway asked";
    connectOnce(false);
    EXPECT_EQ(prepared, 1);

    connectOnce(true);
    presenter.reset();
    vpn = &world.make();  // the next run, with the same settings
    presenter = std::make_unique<SSOPresenter>(factory(), [&] { ++prepared; });
    presenter->attach(*vpn);
    connectOnce(false);
    EXPECT_EQ(prepared, 2);
    connectOnce(false);
    EXPECT_EQ(prepared, 2) << "signed in without the window last time";
}

TEST_F(SSOPresenterTest, AGoneManagerOpensNothing) {
    SSOPresenter presenter(factory());
    presenter.attach(*vpn);
    drainEvents();
    world.make();  // the attached manager is destroyed
    presenter.reconcile({{first, SSOLoginRequest{"https://gw.example/login", "", "tok", "", "sso-token"}}});
    EXPECT_TRUE(made.empty());
    EXPECT_TRUE(presenter.controllers().empty());
}

}  // namespace
}  // namespace tirko::testing
