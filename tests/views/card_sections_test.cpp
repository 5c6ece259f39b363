// The profile card's sections over the real connection manager: the second-factor prompt with its
// help, the problem banner with its popover and buttons, the kill-switch notice, and the routes and
// traffic lines.

#include "views/anchored_popup.hpp"
#include "views/mfa_prompt.hpp"
#include "views/problem_banner.hpp"
#include "views/profile_card.hpp"
#include "views/routes_section.hpp"
#include "views/totp_help_popover.hpp"

#include "kit/ui/ui_world.hpp"
#include "views/card_sections_world.hpp"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <map>

namespace tirko {
namespace {

using testing::CardStateManager;
using testing::sslProfile;
using testing::ui::UiWorld;
using Status = ConnectionStatus;

// Each test gets its own UiWorld and a CardStateManager made in it, holding only the Office
// profile; sections are built over that manager.
class UiCardSections : public ::testing::Test {
protected:
    void SetUp() override {
        // make returns a reference into the manager world; the fixture keeps only a pointer to it.
        vpn = &world.managerWorld().make<CardStateManager>();
        vpn->setProfiles({profile});
    }
    // The fake tunnel control: tests push statuses and second-factor challenges through it and
    // read back the codes, activations and apply calls it received.
    testing::FakeTunnelControl& control() { return world.managerWorld().control; }

    // The section in a card-wide window of its own.
    template <class Section>
    Section* mount(Section* section) {
        // The layout makes the host the section's parent, and the stretch keeps the section at its
        // natural height in the 424×260 window.
        auto* host = new QWidget;
        auto* column = new QVBoxLayout(host);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(section);
        column->addStretch(1);
        world.mount(host, QSize(424, 260));
        return section;
    }

    UiWorld world;
    CardStateManager* vpn = nullptr;
    // The domains are written in mixed case with a trailing dot; the routes test expects them
    // shown as "wiki.corp, git.corp".
    VPNProfile profile = sslProfile("Office", "Wiki.Corp., git.corp");
};

// --- second-factor prompt -----------------------------------------------------------------------------

TEST_F(UiCardSections, ReturnSendsTheCodeAsTypedOnceAndEmptiesTheField) {
    // A backend is needed for challenges sent through the control to reach the manager.
    vpn->ensureBackend(profile.id);
    auto* prompt = mount(new MFAPrompt(*vpn, profile));
    EXPECT_FALSE(prompt->isVisible()) << "no challenge, no prompt";

    control().publish(profile.id, Status::connecting());
    control().mfa(profile.id).send(MFAChallenge{"Enter the 6-digit code from your token:"});
    // The challenge comes through the control and needs events processed, hence the wait rather
    // than an immediate check.
    ASSERT_TRUE(UiWorld::waitFor([&] { return prompt->isVisible(); }));
    EXPECT_EQ(prompt->promptLabel()->text(), QStringLiteral("Enter the 6-digit code from your token:"));
    EXPECT_EQ(prompt->tipLabel()->text(),
              QStringLiteral("Tip: add a TOTP secret in the settings to skip this step automatically."));
    EXPECT_EQ(prompt->codeField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(prompt->codeField()->placeholderText(), QStringLiteral("Verification code"));

    // Empty: Submit is disabled and Return sends nothing.
    prompt->codeField()->setFocus();
    EXPECT_FALSE(prompt->submitButton()->isEnabled());
    QTest::keyClick(prompt->codeField(), Qt::Key_Return);
    UiWorld::settle();
    EXPECT_TRUE(control().calls(profile.id).mfaCodes.empty());
    // A refused empty submission leaves the challenge standing in the manager.
    EXPECT_TRUE(vpn->mfaChallenges().contains(profile.id));

    // The spaces are kept on purpose: the code sent at the end is " 123456 " exactly, so nothing
    // trims it.
    QTest::keyClicks(prompt->codeField(), QStringLiteral(" 123456 "));
    EXPECT_TRUE(prompt->submitButton()->isEnabled());
    QTest::keyClick(prompt->codeField(), Qt::Key_Return);
    // The field is emptied and Submit disabled at once on Return, while the code reaches the
    // control only after events are processed.
    EXPECT_TRUE(prompt->codeField()->text().isEmpty());
    EXPECT_FALSE(prompt->submitButton()->isEnabled());
    UiWorld::settle();
    EXPECT_EQ(control().calls(profile.id).mfaCodes, std::vector<std::string>{" 123456 "});
    EXPECT_FALSE(prompt->isVisible()) << "the challenge went with the answer";

    // Submit afterwards does nothing until a new code is typed.
    prompt->submitMFA();
    UiWorld::settle();
    EXPECT_EQ(control().calls(profile.id).mfaCodes.size(), 1u);
}

TEST_F(UiCardSections, SubmitButtonSendsAndANewPromptTextKeepsTheTypedCode) {
    vpn->ensureBackend(profile.id);
    auto* prompt = mount(new MFAPrompt(*vpn, profile));
    control().publish(profile.id, Status::connecting());
    control().mfa(profile.id).send(MFAChallenge{"Password:"});
    ASSERT_TRUE(UiWorld::waitFor([&] { return prompt->isVisible(); }));
    QTest::keyClicks(prompt->codeField(), QStringLiteral("12"));

    // A new challenge while the first is unanswered changes only the prompt text; the typed "12"
    // stays and "34" is appended to give "1234".
    control().mfa(profile.id).send(MFAChallenge{"Answer: the second factor, please"});
    ASSERT_TRUE(UiWorld::waitFor(
        [&] { return prompt->promptLabel()->text() == QStringLiteral("Answer: the second factor, please"); }));
    EXPECT_EQ(prompt->codeField()->text(), QStringLiteral("12"));

    QTest::keyClicks(prompt->codeField(), QStringLiteral("34"));
    QTest::mouseClick(prompt->submitButton(), Qt::LeftButton);
    UiWorld::settle();
    EXPECT_EQ(control().calls(profile.id).mfaCodes, std::vector<std::string>{"1234"});
    EXPECT_TRUE(prompt->codeField()->text().isEmpty());
}

TEST_F(UiCardSections, QuestionMarkOpensTheHelpWithoutTheQRButtonSentence) {
    vpn->ensureBackend(profile.id);
    auto* prompt = mount(new MFAPrompt(*vpn, profile));
    control().publish(profile.id, Status::connecting());
    control().mfa(profile.id).send(MFAChallenge{"Code?"});
    ASSERT_TRUE(UiWorld::waitFor([&] { return prompt->isVisible(); }));
    EXPECT_EQ(prompt->helpButton()->toolTip(), QStringLiteral("How does this work?"));

    prompt->helpButton()->click();
    // The popup exists as soon as the click returns; only its exposure needs waiting for.
    AnchoredPopup* popup = prompt->helpPopup();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    auto* help = popup->findChild<TOTPHelpPopover*>();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->width(), TOTPHelpPopover::popoverWidth);
    const QStringList texts = testing::ui::visibleTexts(help);
    // Five visible texts, the fourth of which ends with the sentence that points at the QR button.
    ASSERT_EQ(texts.size(), 5);
    EXPECT_TRUE(texts[3].endsWith(
        QStringLiteral("Scan it from this connection's settings, using the QR button next to the TOTP secret field.")));
    // Long paragraphs wrap: the popover grows in height, not in width.
    EXPECT_GT(help->height(), 150);

    popup->close();
    UiWorld::settle();
    // Once closed and with events processed, the prompt drops its popup pointer, so the next click
    // builds a new one.
    EXPECT_EQ(prompt->helpPopup(), nullptr);
}

// --- banner ----------------------------------------------------------------------------------------------

TEST_F(UiCardSections, ViewLogsShowsTheWholeErrorAndFollowsIt) {
    auto* banner = mount(new ProblemBanner(*vpn, profile));
    EXPECT_FALSE(banner->isVisible());
    // Leading newline, a blank line of spaces, then the message, followed by 80 more lines. The
    // banner shows only the first non-blank line, trimmed, while the popup shows the whole text as
    // given.
    std::string error = "\n  \nTLS handshake failed: certificate has expired\n";
    for (int i = 0; i < 80; ++i)
        error += "  at step " + std::to_string(i) + " of the sign-in, the gateway answered nothing useful\n";
    vpn->setError(profile.id, error);

    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->title(), QStringLiteral("Connection failed"));
    EXPECT_EQ(banner->message(), QStringLiteral("TLS handshake failed: certificate has expired"));
    // A plain error offers only View logs; Retry now and Reconnect belong to other states.
    EXPECT_TRUE(banner->viewLogsButton()->isVisible());
    EXPECT_FALSE(banner->retryNowButton()->isVisible());
    EXPECT_FALSE(banner->reconnectButton()->isVisible());

    QTest::mouseClick(banner->viewLogsButton(), Qt::LeftButton);
    AnchoredPopup* popup = banner->logsPopup();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    EXPECT_EQ(banner->logsText()->toPlainText(), QString::fromStdString(error));
    // 360 wide and at most 282 high, so the 80 lines must scroll.
    EXPECT_EQ(popup->width(), 360);
    EXPECT_LE(popup->height(), 280 + 2);
    EXPECT_GT(banner->logsText()->verticalScrollBar()->maximum(), 0) << "a long error scrolls";
    EXPECT_TRUE(banner->logsText()->isReadOnly());
    // Under the button.
    EXPECT_GE(popup->y(), banner->viewLogsButton()->mapToGlobal(QPoint(0, banner->viewLogsButton()->height())).y());

    // The open popup follows each new error without being reopened.
    vpn->setError(profile.id, "second failure");
    EXPECT_EQ(banner->logsText()->toPlainText(), QStringLiteral("second failure"));
    // Clearing the error empties the popup and hides the banner, but the popup stays until it is
    // closed.
    vpn->setError(profile.id, std::nullopt);
    EXPECT_TRUE(banner->logsText()->toPlainText().isEmpty());
    EXPECT_FALSE(banner->isVisible());
    popup->close();
    UiWorld::settle();
    EXPECT_EQ(banner->logsPopup(), nullptr);
}

// A short error's popover is placed at the height it ends with: by a button near the screen's
// bottom edge (a panel below) it opens above the button instead of running under the panel.
TEST_F(UiCardSections, ViewLogsOfAShortErrorIsPlacedAtItsFinalHeight) {
    auto* banner = mount(new ProblemBanner(*vpn, profile));
    vpn->setError(profile.id, "refused");
    QWidget* window = banner->window();
    QPushButton* button = banner->viewLogsButton();
    const QRect screen = window->screen()->availableGeometry();
    // The button's lower edge 50 pixels above the bottom of the room.
    const int buttonBottom = button->mapTo(window, QPoint(0, button->height())).y();
    // screen.bottom() + 1 is the first row below the usable area; taking away 50 and the button's
    // lower edge inside the window leaves that edge 50 pixels above the bottom.
    window->move(window->x(), screen.bottom() + 1 - 50 - buttonBottom);
    const auto roomBelow = [&] { return screen.bottom() + 1 - button->mapToGlobal(QPoint(0, button->height())).y(); };
    // The move is carried out by the display server, so it is waited for and allowed 5 pixels
    // either way.
    ASSERT_TRUE(UiWorld::waitFor([&] { return std::abs(roomBelow() - 50) <= 5; })) << roomBelow();

    QTest::mouseClick(button, Qt::LeftButton);
    AnchoredPopup* popup = banner->logsPopup();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    // Lets the popup reach its final size before its placement is compared.
    UiWorld::settle();
    const QRect anchor(button->mapToGlobal(QPoint(0, 0)), button->size());
    EXPECT_TRUE(screen.contains(popup->geometry())) << "runs off the room: " << ::testing::PrintToString(popup->geometry()) << " in "
        << ::testing::PrintToString(screen);
    // The popup must sit exactly where popupGeometry puts a popup of its final size by the
    // button's rectangle on this screen.
    EXPECT_EQ(popup->geometry(), popupGeometry(anchor, popup->size(), screen));
    popup->close();
}

TEST_F(UiCardSections, ReconnectAndDismissOnlyWhenLostAndDisconnected) {
    auto* banner = mount(new ProblemBanner(*vpn, profile));
    // Lost while still reconnecting: the banner explains the drop but offers no actions yet.
    vpn->setLost(profile.id);
    vpn->setStatus(profile.id, Status::reconnecting());
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->title(), QStringLiteral("Connection lost"));
    EXPECT_EQ(banner->message(), QStringLiteral("The VPN tunnel dropped. The link may be down or the server may "
                                                "have closed the session."));
    EXPECT_FALSE(banner->reconnectButton()->isVisible());
    EXPECT_FALSE(banner->dismissButton()->isVisible());

    // Only once disconnected do Reconnect and Dismiss appear, and View logs gives way to them.
    vpn->setStatus(profile.id, Status::disconnected());
    EXPECT_TRUE(banner->reconnectButton()->isVisible());
    EXPECT_TRUE(banner->dismissButton()->isVisible());
    EXPECT_FALSE(banner->viewLogsButton()->isVisible());

    // Reconnect starts an attempt with the saved profile.
    QTest::mouseClick(banner->reconnectButton(), Qt::LeftButton);
    // The fake control records each activation; it arrives after event processing, hence the wait.
    ASSERT_TRUE(UiWorld::waitFor([&] { return !control().activations().empty(); }));
    EXPECT_EQ(control().activations().back()->profile.id, profile.id);
    UiWorld::settle();

    // Dismiss drops the lost mark, and the banner goes with the last reason it had.
    vpn->setLost(profile.id);
    vpn->setStatus(profile.id, Status::disconnected());
    ASSERT_TRUE(banner->dismissButton()->isVisible());
    QTest::mouseClick(banner->dismissButton(), Qt::LeftButton);
    EXPECT_FALSE(vpn->connectionLost().contains(profile.id));
    vpn->setError(profile.id, std::nullopt);
    EXPECT_FALSE(banner->isVisible());
}

TEST_F(UiCardSections, RetryNowRereadsTheSecretsAndTheBannerGoes) {
    auto* banner = mount(new ProblemBanner(*vpn, profile));
    // Sets both the manager-wide failure and this profile's load-failure entry.
    vpn->setKeychainFailure(profile.id, KeychainHelper::ReadFailure::locked());
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->title(), QStringLiteral("Waiting for the keyring"));
    EXPECT_TRUE(banner->message().startsWith(QStringLiteral("The keyring hasn't unlocked yet")));
    ASSERT_TRUE(banner->retryNowButton()->isVisible());
    // The store answers now: nothing is left unreadable.
    QTest::mouseClick(banner->retryNowButton(), Qt::LeftButton);
    // The click clears the entry at once, with no events processed; the fake store reads without
    // failing.
    EXPECT_FALSE(vpn->keychainLoadFailures().contains(profile.id));
    EXPECT_FALSE(banner->isVisible());
}

// --- kill-switch notice ----------------------------------------------------------------------------------

TEST_F(UiCardSections, KillSwitchNoticeForAnOverriddenFullVPNAndReconnectToApply) {
    auto* notice = mount(new KillSwitchNotice(*vpn, profile));
    AppliedRoutesReport autoRoutes;
    autoRoutes.source = AppliedRoutesReport::Source::auto_;
    autoRoutes.routes = {"10.0.0.0/8"};
    vpn->setRoutes(profile.id, autoRoutes);
    vpn->setStatus(profile.id, Status::connected());
    // The fake reports the setting on with a change still pending; refreshKillSwitchState reads
    // both, so killSwitchPending becomes true.
    control().killSwitchSettingValue = true;
    control().pending = true;
    vpn->setKillSwitchEnabled(true);
    vpn->refreshKillSwitchState();
    ASSERT_TRUE(vpn->killSwitchPending());
    // A partial connection gets no notice even with the change pending.
    EXPECT_FALSE(notice->isVisible()) << "a partial connection";

    // The same connection forced to a full tunnel now shows the notice.
    vpn->setFullOverride(profile.id);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(testing::ui::visibleTexts(notice).contains(QStringLiteral("Kill switch not active")));

    QTest::mouseClick(notice->reconnectToApplyButton(), Qt::LeftButton);
    // The click asks the control to apply the setting; the call is counted after event processing.
    ASSERT_TRUE(UiWorld::waitFor([&] { return control().applyCalls == 1; }));

    // With nothing pending any more the refresh hides the notice.
    control().pending = false;
    vpn->refreshKillSwitchState();
    EXPECT_FALSE(notice->isVisible()) << "in force now";
}

// --- routes and traffic -----------------------------------------------------------------------------------

QStringList lineTexts(RoutesSection* section) {
    QStringList out;
    // One entry per line: each direct child's routesLine property, so labels nested inside a line
    // are not counted twice.
    for (QWidget* line : section->linesHost()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        out << line->property("routesLine").toString();
    return out;
}

TEST_F(UiCardSections, RoutesAndTrafficWhileConnected) {
    auto* routes = mount(new RoutesSection(*vpn, profile));
    AppliedRoutesReport server;
    server.source = AppliedRoutesReport::Source::server;
    server.routes = {"10.0.0.0/8"};
    server.dnsSuffixes = {"corp"};
    vpn->setRoutes(profile.id, server);
    // A report alone is not enough: the section shows only while connected.
    EXPECT_FALSE(routes->isVisible()) << "a report, but not connected";

    vpn->setStatus(profile.id, Status::connected());
    EXPECT_TRUE(routes->isVisible());
    // The server's route comes first, then the tunnel domains lower-cased and without the trailing
    // dot; the suffix corp becomes "DNS for *.corp via VPN".
    EXPECT_EQ(lineTexts(routes), (QStringList{"Tunneling these networks: 10.0.0.0/8, wiki.corp, git.corp",
                                              "DNS for *.corp via VPN"}));
    // A server-sent report shows a sealed check mark.
    EXPECT_EQ(static_cast<SymbolLabel*>(routes->sourceIcon())->symbol(), QStringLiteral("checkmark.seal.fill"));

    vpn->setStats(profile.id, TransferStats{999, 1500000, {}});
    UiWorld::settle();
    // The traffic line's property joins the two counts with no separator: "999 B" and "1.5 MB".
    EXPECT_EQ(lineTexts(routes).back(), QStringLiteral("999 B1.5 MB"));
    EXPECT_TRUE(testing::ui::visibleTexts(routes).contains(QStringLiteral("1.5 MB")));

    // New byte counts change only their labels: the other lines (and a selection in them) stay.
    QWidget* heading = routes->linesHost()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).front();
    vpn->setStats(profile.id, TransferStats{1000, 2000000000, {}});
    UiWorld::settle();
    EXPECT_EQ(routes->linesHost()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).front(), heading);
    const QStringList shown = testing::ui::visibleTexts(routes);
    // 1000 bytes show as "1.0 KB" and 2000000000 as "2.00 GB".
    EXPECT_TRUE(shown.contains(QStringLiteral("1.0 KB")));
    EXPECT_TRUE(shown.contains(QStringLiteral("2.00 GB")));

    // A narrow card cuts the list at its end; the whole list stays the label's.
    routes->window()->resize(220, 260);
    UiWorld::settle();
    auto* list = routes->findChild<ElidedSelectableLabel*>();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->fullText(), QStringLiteral("10.0.0.0/8, wiki.corp, git.corp"));
    EXPECT_TRUE(list->text().endsWith(QStringLiteral("…")));

    vpn->setStats(profile.id, std::nullopt);
    // Without statistics only the routes and DNS lines remain.
    EXPECT_EQ(lineTexts(routes).size(), 2) << "no statistics, no traffic line";
    vpn->setStatus(profile.id, Status::reconnecting());
    // Reconnecting hides the whole section.
    EXPECT_FALSE(routes->isVisible());
}

// Counts the paint events every widget gets while it lives.
class PaintCounter : public QObject {
public:
    // Installed on the application, it sees every object's events while it exists and is removed
    // again when it is destroyed.
    PaintCounter() { qApp->installEventFilter(this); }
    ~PaintCounter() override { qApp->removeEventFilter(this); }
    // Keyed by widget pointer; a widget that was never painted has no entry.
    std::map<QWidget*, int> painted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType())
            ++painted[static_cast<QWidget*>(watched)];
        // Returning false lets every paint go on to its widget; the filter only counts.
        return false;
    }
};

TEST_F(UiCardSections, ACounterUpdateRepaintsOnlyTheLabelWhoseTextChanged) {
    std::vector<VPNProfile> profiles;
    for (const char* name : {"Alpha", "Bravo", "Charlie", "Delta"})
        profiles.push_back(sslProfile(name, "", false));
    vpn->setProfiles(profiles);
    AppliedRoutesReport full;
    full.source = AppliedRoutesReport::Source::full;
    auto* host = new QWidget;
    auto* column = new QVBoxLayout(host);
    std::vector<ProfileCard*> cards;
    for (const VPNProfile& p : profiles) {
        vpn->setRoutes(p.id, full);
        vpn->setStatus(p.id, Status::connected());
        vpn->setStats(p.id, TransferStats{1500000, 2500000, {}});
        cards.push_back(new ProfileCard(*vpn, p));
        column->addWidget(cards.back());
    }
    world.mount(host, QSize(440, 640));
    // The cards draw for the first time before the counter exists, so only repaints caused by the
    // update are counted.
    UiWorld::settle();

    PaintCounter paints;
    // Only the received count changes, from 2.5 MB to 2.6 MB; the sent count stays at 1.5 MB.
    vpn->setStats(profiles[0].id, TransferStats{1500000, 2600000, {}});
    UiWorld::settle();
    QLabel* received = nullptr;
    for (QLabel* label : cards[0]->findChildren<QLabel*>())
        received = label->text() == QStringLiteral("2.6 MB") ? label : received;
    ASSERT_NE(received, nullptr);
    EXPECT_TRUE(paints.painted.contains(received));
    // Beneath the label its card and the card's parents show through; nothing else is drawn again.
    for (const auto& [widget, count] : paints.painted) {
        // Every painted widget must be the changed label or one of its ancestors; any sibling or
        // other card counts as a failure.
        EXPECT_TRUE(widget == received || widget->isAncestorOf(received))
            << widget->metaObject()->className() << " '" << widget->objectName().toStdString() << "' painted "
            << count << " times, in the changed card: " << cards[0]->isAncestorOf(widget) << " at "
            << widget->mapTo(widget->window(), QPoint()).x() << "," << widget->mapTo(widget->window(), QPoint()).y()
            << " " << widget->width() << "x" << widget->height() << "; the label at "
            << received->mapTo(received->window(), QPoint()).x() << "," << received->mapTo(received->window(), QPoint()).y()
            << " " << received->width() << "x" << received->height();
    }

    // The same counts again (another profile's tick, or a fetch with nothing new) draw nothing.
    paints.painted.clear();
    // Profile 1 gets the counts it already has and profile 0 the counts just set, so no text
    // changes and nothing should be painted.
    vpn->setStats(profiles[1].id, TransferStats{1500000, 2500000, {}});
    vpn->setStats(profiles[0].id, TransferStats{1500000, 2600000, {}});
    UiWorld::settle();
    EXPECT_TRUE(paints.painted.empty()) << paints.painted.size() << " widgets painted";
}

}  // namespace
}  // namespace tirko
