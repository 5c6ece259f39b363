/*
 * Tests the profile card widget: how its connect button, summary row, save, MFA prompt, routing
 * menu, banners and pinned row answer user input and the manager's statuses. Most tests use the
 * UiProfileCard fixture. add() stores a profile through the manager, mount() shows a card for it
 * with plain line edits that type into the card's draft, and advance() moves the manager world's
 * clock between settles so timed focus and labels can be checked to the millisecond. Some tests
 * mount a whole ProfileListView to see cards in a scrolling list. Others build the card over the
 * system tunnel platform with a real controller, or make the settings folder read-only in a
 * private mount namespace, and skip when the machine doesn't allow that.
 */
#include "appcore/config_folder.hpp"
#include "appcore/settings_store.hpp"
#include "views/mfa_prompt.hpp"
#include "views/problem_banner.hpp"
#include "views/profile_card.hpp"
#include "views/profile_editor.hpp"
#include "views/routes_section.hpp"
#include "views/profile_list_view.hpp"
#include "views/views.hpp"

#include "kit/core/privileged.hpp"
#include "kit/core/small_file_system.hpp"
#include "kit/manager/manager_world.hpp"
#include "views/card_sections_world.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/xvfb.hpp"
#include "appcore/notification_bus.hpp"
#include "manager/controller_tunnel_control.hpp"
#include "manager/vpn_manager.hpp"
#include "tunnel/unified_ne_controller.hpp"
#include "tunnel_provider/system_platform.hpp"

#include <QApplication>
#include <QImage>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using Field = ProfileCardState::Field;
using testing::ui::UiWorld;

// Partial routing is switched off, so a profile is only partial when a test sets partialEnabled
// itself, as the routing-mode test does. An empty password makes the card incomplete, which the
// first test relies on.
VPNProfile sslProfile(std::string host, std::string user, std::string password, std::string name = "Office") {
    VPNProfile profile;
    profile.name = std::move(name);
    auto* ssl = profile.config.sslVPN();
    ssl->host = std::move(host);
    ssl->username = std::move(user);
    ssl->password = std::move(password);
    ssl->partialEnabled = false;
    return profile;
}

// Text fields in the expanded area, registered for their focus targets as the editor registers its
// own; typing edits the draft.
std::map<Field, QLineEdit*> addFields(ProfileCard* card) {
    // Only these four fields get a target and an edit. Any other field, such as Field::mfaCode,
    // has none from here, and the returned map is what the fixture keeps in fields for tests to
    // type into.
    std::map<Field, QLineEdit*> fields;
    for (Field field : {Field::name, Field::host, Field::username, Field::password}) {
        auto* edit = new QLineEdit(card->expandedArea());
        card->expandedArea()->layout()->addWidget(edit);
        card->setFocusTarget(field, edit);
        // Hooked to textEdited, which Qt emits only for user edits, so setText or clear() called
        // from code leaves the draft alone. For example, setText("Office") followed by typing " 2"
        // sends the whole text "Office 2" to updateDraft.
        QObject::connect(edit, &QLineEdit::textEdited, card, [card, field](const QString& text) {
            card->state().updateDraft([&](VPNProfile& d) {
                // The captured field picks which draft member the whole current text replaces; the
                // password takes the final branch.
                if (field == Field::name)
                    d.name = utf8(text);
                else if (field == Field::host)
                    d.config.sslVPN()->host = utf8(text);
                else if (field == Field::username)
                    d.config.sslVPN()->username = utf8(text);
                else
                    d.config.sslVPN()->password = utf8(text);
            });
        });
        fields[field] = edit;
    }
    return fields;
}

class UiProfileCard : public ::testing::Test {
protected:
    // Takes the copy that addProfiles hands back, since that copy carries the id later lookups
    // need. Clearing the newly imported mark lets the card mount collapsed, as these tests expect,
    // instead of opening like a fresh import.
    VPNProfile add(VPNProfile profile) {
        profile = vpn().addProfiles({profile}).front();
        vpn().clearNewlyImportedProfileID();
        UiWorld::settle();
        return profile;
    }
    // Every card is mounted at 440×120 and gets the four text fields from addFields, which replace
    // the fields of any earlier mount.
    ProfileCard* mount(const VPNProfile& profile) {
        auto* card = world.mount(new ProfileCard(vpn(), profile), QSize(440, 120));
        fields = addFields(card);
        return card;
    }
    VPNManager& vpn() { return world.manager(); }
    testing::ManagerWorld& managers() { return world.managerWorld(); }
    // Settling before the clock moves lets queued events start their timers at the current time,
    // and settling after lets the timers that came due fire. That is why advance(99ms) followed by
    // advance(1ms) can pin a 100 ms delay from both sides.
    void advance(Clock::Duration d) {
        UiWorld::settle();
        managers().clock.advance(d);
        UiWorld::settle();
    }
    // The manager ensures a backend for the id before the scripted control publishes into it. The
    // settle lets the card redraw before the test reads its row.
    void publish(const UUID& id, const ConnectionStatus& status) {
        vpn().ensureBackend(id);
        managers().control.publish(id, status);
        UiWorld::settle();
    }
    // Reads the manager's saved list rather than the card's draft, so tests see what a save
    // actually wrote. It throws when the id is absent, which fails the test instead of returning a
    // dangling reference.
    const VPNProfile& stored(const UUID& id) {
        for (const auto& p : vpn().profiles()) {
            if (p.id == id)
                return p;
        }
        throw std::runtime_error("no such profile");
    }

    // Owns the manager world and the mounted widgets for the length of one test.
    UiWorld world;
    std::map<Field, QLineEdit*> fields;
};

// With an empty password the button keeps its Connect title but is faded and not default, and its
// tooltip names the missing field. A click only expands the card and moves focus to the password
// after exactly 100 ms, with no activation and no connect in flight.
TEST_F(UiProfileCard, ConnectOnAnIncompleteCardExpandsAndFocusesTheMissingFieldWithoutTheManager) {
    const VPNProfile profile = add(sslProfile("vpn.example.com", "ann", ""));
    ProfileCard* card = mount(profile);
    QPushButton* connect = card->connectButton();
    EXPECT_EQ(connect->text(), QStringLiteral("Connect"));
    EXPECT_EQ(connect->toolTip(), QStringLiteral("Expand this profile and fill in: password."));
    EXPECT_NE(connect->graphicsEffect(), nullptr) << "faded";
    EXPECT_FALSE(connect->isDefault()) << "bordered, not prominent";
    EXPECT_FALSE(card->expandedArea()->isVisible());

    connect->click();
    EXPECT_TRUE(card->state().isExpanded());
    EXPECT_TRUE(card->expandedArea()->isVisible());
    // At 99 ms the focus has not moved; one more millisecond brings it.
    advance(99ms);
    EXPECT_NE(QApplication::focusWidget(), fields[Field::password]);
    advance(1ms);
    EXPECT_EQ(QApplication::focusWidget(), fields[Field::password]);
    EXPECT_EQ(card->state().focusedField(), Field::password);
    EXPECT_TRUE(managers().control.activations().empty());
    EXPECT_TRUE(vpn().connectsInFlight().empty());

    // Typed: the card is complete, the edited draft makes Connect bordered beside Save.
    QTest::keyClicks(fields[Field::password], QStringLiteral("pw"));
    EXPECT_EQ(connect->graphicsEffect(), nullptr);
    EXPECT_FALSE(connect->isDefault());
    EXPECT_TRUE(card->saveButton()->isVisible());
    // A complete card collapses on Connect, and the activation carries the draft, so the control
    // receives the typed "pw".
    connect->click();
    UiWorld::settle();
    EXPECT_FALSE(card->state().isExpanded());
    ASSERT_EQ(managers().control.activations().size(), 1u);
    EXPECT_EQ(managers().control.activations().back()->profile.config.sslVPN()->password, "pw");
}

// The secret store is locked before make(), so the manager's first load cannot read the password
// and it records a keychain load failure for the profile. The card then explains this in its
// tooltip, and a click neither expands the card nor connects.
TEST_F(UiProfileCard, UnreadableSecretsMakeConnectExplainAndDoNothingUntilThePasswordIsTyped) {
    VPNProfile profile = sslProfile("vpn.example.com", "ann", "pw");
    managers().storeProfiles({profile});
    managers().secrets->setLocked(true);
    managers().make();
    UiWorld::settle();
    ASSERT_TRUE(vpn().keychainLoadFailures().contains(profile.id));
    ProfileCard* card = mount(vpn().profiles().front());
    EXPECT_EQ(card->connectButton()->toolTip().toStdString(),
              "The keyring hasn't unlocked yet, so the saved password can't be read. tirko retries automatically and "
              "restores the session once it does.");
    card->connectButton()->click();
    // Even after 200 ms, twice the focus delay of the incomplete case, the card is still collapsed
    // and nothing was activated.
    advance(200ms);
    EXPECT_FALSE(card->state().isExpanded());
    EXPECT_TRUE(managers().control.activations().empty());

    // Typed into the expanded card, the password makes Connect work again. The store is still
    // locked: it cannot be stored, but it is there to connect with.
    card->state().toggleExpanded();
    UiWorld::settle();
    ASSERT_TRUE(card->expandedArea()->isVisible());
    fields[Field::password]->setFocus();
    QTest::keyClicks(fields[Field::password], QStringLiteral("typed"));
    EXPECT_EQ(card->connectButton()->toolTip(), QString());
    EXPECT_EQ(card->connectButton()->graphicsEffect(), nullptr) << "no longer faded";
    card->connectButton()->click();
    UiWorld::settle();
    EXPECT_FALSE(card->state().isExpanded());
    ASSERT_EQ(managers().control.activations().size(), 1u);
    EXPECT_EQ(managers().control.activations().back()->profile.config.sslVPN()->password, "typed");
    // Connecting with the typed password removes the profile's load-failure entry, even though the
    // store stays locked.
    EXPECT_FALSE(vpn().keychainLoadFailures().contains(profile.id));
}

// An empty name shows "Unnamed", and a disconnected profile gets the secondary dot and a prominent
// Connect. Each status published through the control changes the text, the dot colour and the
// button title. A click while connected records an explicit disconnect and exactly one disconnect
// call on the control.
TEST_F(UiProfileCard, TheSummaryRowFollowsTheManager) {
    VPNProfile profile = sslProfile("vpn.example.com", "ann", "pw", "");
    ScriptedCommand unnamed;
    ScriptedCommand ssh;
    ssh.name = "ssh";
    profile.scriptedCommands = {unnamed, ssh};
    profile = add(profile);
    ProfileCard* card = mount(profile);
    EXPECT_EQ(card->titleText(), QStringLiteral("Unnamed"));
    EXPECT_EQ(card->statusText(), QStringLiteral("Disconnected"));
    EXPECT_EQ(card->statusDot()->color(), SemanticColor::secondary);
    EXPECT_TRUE(card->connectButton()->isDefault()) << "prominent";

    publish(profile.id, ConnectionStatus::connecting());
    EXPECT_EQ(card->statusText(), QStringLiteral("Connecting…"));
    EXPECT_EQ(card->statusDot()->color(), SemanticColor::yellow);
    EXPECT_EQ(card->connectButton()->text(), QStringLiteral("Disconnect"));
    publish(profile.id, ConnectionStatus::connected());
    EXPECT_EQ(card->statusText(), QStringLiteral("Connected"));
    EXPECT_EQ(card->statusDot()->color(), SemanticColor::green);
    card->connectButton()->click();
    UiWorld::settle();
    EXPECT_TRUE(vpn().explicitDisconnects().contains(profile.id));
    EXPECT_EQ(managers().control.calls(profile.id).disconnects, 1);

    // The commands menu: each command by name ("Untitled" when empty), then the manager.
    ASSERT_TRUE(card->commandsButton()->isVisible());
    // Separators are written as "—" so the expected list shows where the menu is split.
    QStringList titles;
    for (QAction* action : card->commandsMenu()->actions())
        titles << (action->isSeparator() ? QStringLiteral("—") : action->text());
    EXPECT_EQ(titles, (QStringList{"Untitled", "ssh", "—", "Manage commands…"}));
    // Given the order checked above, index 1 is "ssh" and index 3 is "Manage commands…". The test
    // checks that triggering them lands in the card's state as the command to run and as the flag
    // to show the manager.
    card->commandsMenu()->actions()[1]->trigger();
    ASSERT_TRUE(card->state().runCommand().has_value());
    EXPECT_EQ(card->state().runCommand()->name, "ssh");
    card->commandsMenu()->actions()[3]->trigger();
    EXPECT_TRUE(card->state().showCommandsManager());
}

// The button's click follows its form: "Disconnect" disconnects whatever the status behind it,
// failed included, and "Connect" connects (also after an attempt the manager recorded as failed).
TEST(UiProfileCardButton, TheConnectButtonsClickDoesWhatItsTitleSays) {
    // Each case gets its own world and a CardStateManager whose status and error are set directly,
    // so the button's title comes from those alone. Failed and reconnecting statuses title it
    // Disconnect, and a click disconnects without activating. An error with no status titles it
    // Connect, and a click activates once.
    const struct {
        const char* name;
        std::optional<ConnectionStatus> status;
        std::optional<std::string> error;
        const char* title;
        bool disconnects;
    } cases[] = {
        {"disconnected", std::nullopt, std::nullopt, "Connect", false},
        {"failed", ConnectionStatus::failed("refused"), std::nullopt, "Disconnect", true},
        {"reconnecting", ConnectionStatus::reconnecting(), std::nullopt, "Disconnect", true},
        {"an attempt that failed", std::nullopt, "refused", "Connect", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UiWorld world;
        // A CardStateManager lets the case set status and error directly instead of publishing
        // them through the control.
        auto& vpn = world.managerWorld().make<testing::CardStateManager>();
        const VPNProfile profile = sslProfile("vpn.example.com", "ann", "pw", c.name);
        vpn.setProfiles({profile});
        if (c.status)
            vpn.setStatus(profile.id, *c.status);
        if (c.error)
            vpn.setError(profile.id, c.error);
        auto* card = world.mount(new ProfileCard(vpn, profile), QSize(440, 120));
        // This is an assertion because the meaning of the click that follows depends on the title.
        ASSERT_EQ(card->connectButton()->text(), QString::fromUtf8(c.title));
        card->connectButton()->click();
        UiWorld::settle();
        EXPECT_EQ(vpn.explicitDisconnects().contains(profile.id), c.disconnects);
        EXPECT_EQ(world.managerWorld().control.activations().size(), c.disconnects ? 0u : 1u);
    }
}

TEST_F(UiProfileCard, SwitchToFullVPNOnAConnectedPartialProfile) {
    VPNProfile profile = sslProfile("vpn.example.com", "ann", "pw");
    profile.config.sslVPN()->partialEnabled = true;
    profile.config.sslVPN()->splitRoutes = "10.0.0.0/8";
    profile = add(profile);
    ProfileCard* card = mount(profile);
    publish(profile.id, ConnectionStatus::connected());
    EXPECT_TRUE(card->routingModeButton()->isVisible());
    EXPECT_EQ(card->routingModeButton()->text(), QStringLiteral("Partial VPN"));
    ASSERT_EQ(card->routingModeMenu()->actions().size(), 1);
    EXPECT_EQ(card->routingModeMenu()->actions()[0]->text(), QStringLiteral("Switch to full VPN"));

    card->routingModeMenu()->actions()[0]->trigger();
    UiWorld::settle();
    EXPECT_TRUE(vpn().fullTunnelOverrides().contains(profile.id));
    // routings.back() is the last routing call; its first member holds the mode that was sent.
    ASSERT_FALSE(managers().control.calls(profile.id).routings.empty());
    EXPECT_EQ(managers().control.calls(profile.id).routings.back().first, PartialTunnelMode::full);
    EXPECT_EQ(card->routingModeButton()->text(), QStringLiteral("Full VPN"));
    EXPECT_EQ(card->routingModeMenu()->actions()[0]->text(), QStringLiteral("Back to partial VPN"));
}

// Ctrl+S does nothing while there is nothing to save (Save hidden) or while the draft cannot be
// saved (Save shown but disabled for an empty host). With a full URL typed into the host field it
// saves and collapses, the stored profile takes port 8443 from that URL, and "Saved" shows until 2
// s have passed.
TEST_F(UiProfileCard, SaveShowsForAnEditedDraftAndCtrlSWorksOnlyWhileItIsEnabled) {
    const VPNProfile profile = add(sslProfile("vpn.example.com", "ann", "pw"));
    ProfileCard* card = mount(profile);
    // Clicking at (60, 10) on the summary row expands the card as a user would, rather than
    // through toggleExpanded.
    QTest::mouseClick(card->summaryRow(), Qt::LeftButton, {}, QPoint(60, 10));
    ASSERT_TRUE(card->state().isExpanded());
    fields[Field::host]->setFocus();
    UiWorld::settle();
    EXPECT_FALSE(card->saveButton()->isVisible());
    QTest::keyClick(fields[Field::host], Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(card->state().isExpanded()) << "nothing to save";

    // clear() emits no textEdited and would leave the draft untouched. Typing "x" and then
    // deleting it with select-all and Backspace produces an edited draft whose host is empty.
    fields[Field::host]->clear();
    QTest::keyClicks(fields[Field::host], QStringLiteral("x"));
    fields[Field::host]->selectAll();
    QTest::keyClick(fields[Field::host], Qt::Key_Backspace);
    ASSERT_EQ(card->state().draft().config.sslVPN()->host, "");
    EXPECT_TRUE(card->saveButton()->isVisible());
    EXPECT_FALSE(card->saveButton()->isEnabled());
    EXPECT_EQ(card->saveButton()->toolTip(), QStringLiteral("Save and close (Ctrl+S)"));
    QTest::keyClick(fields[Field::host], Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(card->state().isExpanded()) << "no server: nothing saved";

    QTest::keyClicks(fields[Field::host], QStringLiteral("https://vpn.example.com:8443/grp"));
    QTest::keyClick(fields[Field::host], Qt::Key_S, Qt::ControlModifier);
    UiWorld::settle();
    EXPECT_FALSE(card->state().isExpanded());
    // The save parses the URL typed as host, so the stored profile holds the port written in it.
    EXPECT_EQ(stored(profile.id).config.sslVPN()->port, 8443);
    EXPECT_TRUE(card->savedLabel()->isVisible());
    advance(2s);
    EXPECT_FALSE(card->savedLabel()->isVisible());
}

// The folder made read-only as a read-only mount makes it, so that even root can't write in it;
// in a mount namespace of the test's main thread alone (the settings are written there), undone
// on destruction.
class ReadOnlyFolder {
public:
    // Without effective root it only records why, and the test skips. Otherwise it unshares the
    // mount namespace, makes every mount recursively private, binds the folder onto itself and
    // remounts that bind read-only. The errno of whichever step fails is kept in failure.
    explicit ReadOnlyFolder(std::filesystem::path path) : path_(std::move(path)) {
        if (::geteuid() != 0) {
            failure = "needs root for a read-only mount";
            return;
        }
        // Making "/" private before the bind keeps the bind and its read-only remount from
        // propagating to mounts outside the new namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            failure = std::string("mount: ") + std::strerror(errno);
            return;
        }
        // This is set as soon as the bind exists, so even a failed read-only remount is undone by
        // writable().
        mounted_ = true;
        if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            failure = std::string("read-only remount: ") + std::strerror(errno);
    }
    ~ReadOnlyFolder() { writable(); }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // MNT_DETACH detaches the bind lazily, leaving the underlying writable folder in place. A
    // second call does nothing because mounted_ is cleared.
    void writable() {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

    // Holds the reason when the folder could not be made read-only; the test skips with this text.
    std::optional<std::string> failure;

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

// A save the settings file refuses is no "Saved": the card says the edit was not saved and why,
// until a save gets through.
TEST_F(UiProfileCard, ASaveTheSettingsFolderRefusesShowsNoSavedButWhy) {
    const VPNProfile profile = add(sslProfile("vpn.example.com", "ann", "pw"));
    ProfileCard* card = mount(profile);
    // The first save must succeed while the folder is still writable, so a later failure can only
    // come from the read-only mount.
    ASSERT_FALSE(vpn().settingsTrouble().saveFailure) << "the folder takes the first save";
    ReadOnlyFolder readOnly(configFolder());
    if (readOnly.failure)
        GTEST_SKIP() << *readOnly.failure;

    card->state().toggleExpanded();
    UiWorld::settle();
    // The edit goes through updateDraft rather than a field, since only the outcome of the save
    // matters here.
    card->state().updateDraft([](VPNProfile& d) { d.name = "Office (home)"; });
    card->saveButton()->click();
    UiWorld::settle();
    ASSERT_TRUE(vpn().settingsTrouble().saveFailure) << "the read-only folder refused the write";
    EXPECT_FALSE(card->state().isExpanded());
    EXPECT_FALSE(card->savedLabel()->isVisible()) << "\"Saved\" over a failed save";
    EXPECT_FALSE(card->state().flashSaved());
    ProblemBanner* banner = card->problemBanner();
    ASSERT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->title(), QStringLiteral("Not saved to disk"));
    // The message names the default settings file inside the folder, not the folder that was made
    // read-only.
    const std::string file = JsonFileSettingsStore::defaultPath().string();
    EXPECT_EQ(banner->message().toStdString(),
              "Read-only file system: cannot write " + file + ". Changes last only until tirko quits.");
    // Resizing to the size hint gives the banner its laid-out width, so linesAt reports what
    // actually fits there.
    card->resize(440, card->sizeHint().height());
    UiWorld::settle();
    // What the two lines the banner has room for show: the reason whole.
    const auto* message = banner->findChild<LineLimitedLabel*>();
    ASSERT_NE(message, nullptr);
    // Joined with spaces, the lines must begin with the reason. A cut second line then loses part
    // of the path, never the reason.
    EXPECT_TRUE(message->linesAt(message->width()).join(' ').startsWith(QStringLiteral("Read-only file system:")))
        << message->linesAt(message->width()).join('|').toStdString();
    EXPECT_FALSE(testing::ui::saveWidgetScreenshot(card, QStringLiteral("card-save-refused")).isEmpty());

    // The folder takes writes again: the next save gets through, flashes "Saved", and the card's
    // word about the refused one goes.
    readOnly.writable();
    card->state().toggleExpanded();
    UiWorld::settle();
    card->state().updateDraft([](VPNProfile& d) { d.name = "Office (home)!"; });
    card->saveButton()->click();
    UiWorld::settle();
    EXPECT_FALSE(vpn().settingsTrouble().saveFailure);
    EXPECT_TRUE(card->savedLabel()->isVisible());
    EXPECT_FALSE(banner->isVisible());
    card->resize(440, card->sizeHint().height());
    UiWorld::settle();
    EXPECT_FALSE(testing::ui::saveWidgetScreenshot(card, QStringLiteral("card-save-after-refusal")).isEmpty());
    // storedList reads the settings store itself, showing that the last name reached the store and
    // not only the manager's list.
    EXPECT_EQ(testing::storedList(managers().settings()).front().name, "Office (home)!");
}

// setText puts "Office" in the field without a textEdited signal. Typing " 2" then sends the whole
// text, so the draft's name becomes "Office 2", and Escape saves that as it collapses the card.
TEST_F(UiProfileCard, EscapeInTheExpandedPartCollapsesAndSaves) {
    const VPNProfile profile = add(sslProfile("vpn.example.com", "ann", "pw"));
    ProfileCard* card = mount(profile);
    card->state().toggleExpanded();
    UiWorld::settle();
    fields[Field::name]->setText(QStringLiteral("Office"));
    fields[Field::name]->setFocus();
    QTest::keyClicks(fields[Field::name], QStringLiteral(" 2"));
    QTest::keyClick(fields[Field::name], Qt::Key_Escape);
    UiWorld::settle();
    EXPECT_FALSE(card->state().isExpanded());
    EXPECT_EQ(stored(profile.id).name, "Office 2");
}

// A prompt arriving for a collapsed card shows under the row and takes the focus 0.05 s later;
// Return sends the code as typed, once.
TEST_F(UiProfileCard, APromptShowsInTheCollapsedCardAndTakesTheFocus) {
    const VPNProfile profile = add(sslProfile("mfa.example.com", "ann", "pw"));
    ProfileCard* card = mount(profile);
    MFAPrompt* prompt = card->mfaPrompt();
    EXPECT_FALSE(prompt->isVisible());
    vpn().ensureBackend(profile.id);
    managers().control.mfa(profile.id).send(MFAChallenge{"Enter your one-time code"});
    UiWorld::settle();
    EXPECT_TRUE(prompt->isVisible());
    EXPECT_FALSE(card->state().isExpanded());
    // bottom() is the row's last pixel line, so the prompt's top must lie below it: the check is y
    // + 1 > bottom.
    EXPECT_LT(card->summaryRow()->geometry().bottom(), prompt->y() + 1) << "under the summary row";
    advance(49ms);
    EXPECT_NE(QApplication::focusWidget(), prompt->codeField());
    advance(1ms);
    EXPECT_EQ(QApplication::focusWidget(), prompt->codeField());
    EXPECT_EQ(card->state().focusedField(), Field::mfaCode);

    // The leading and trailing spaces are typed on purpose; the expected code keeps them. The
    // second Return, sent to the cleared and hidden field, adds no second code.
    QTest::keyClicks(prompt->codeField(), QStringLiteral(" 123456 "));
    QTest::keyClick(prompt->codeField(), Qt::Key_Return);
    QTest::keyClick(prompt->codeField(), Qt::Key_Return);
    UiWorld::settle();
    EXPECT_EQ(managers().control.calls(profile.id).mfaCodes, std::vector<std::string>{" 123456 "});
    EXPECT_TRUE(prompt->codeField()->text().isEmpty());
    EXPECT_FALSE(prompt->isVisible());
}

// A prompt for one card does not take the keyboard from a text field of another card: the user
// typing a password there goes on typing it, and the prompt waits for a click.
TEST_F(UiProfileCard, APromptLeavesTheFocusInAnotherCardsTextField) {
    // B has an empty password and is expanded, with its editor's password field focused and "sec"
    // typed in before A's challenge arrives. At 150 ms, well past the prompt's 50 ms focus delay,
    // the focus is still in B's field, so "ret" and Return finish "secret" there and no code is
    // sent for A.
    const VPNProfile a = add(sslProfile("mfa.example.com", "ann", "pw", "A"));
    const VPNProfile b = add(sslProfile("vpn.example.com", "bob", "", "B"));
    auto* list = world.mount(new ProfileListView(vpn(), {}), QSize(440, 560));
    ProfileCard* cardA = list->card(a.id);
    ProfileCard* cardB = list->card(b.id);
    ASSERT_TRUE(cardA && cardB);
    cardB->state().toggleExpanded();
    UiWorld::settle();
    QLineEdit* password = cardB->editor()->passwordField();
    password->setFocus();
    // Focus lands through window events, so it is polled rather than checked at once.
    ASSERT_TRUE(UiWorld::waitFor([&] { return password->hasFocus(); }));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("sec"));

    vpn().ensureBackend(a.id);
    managers().control.mfa(a.id).send(MFAChallenge{"Enter your one-time code"});
    UiWorld::settle();
    ASSERT_TRUE(cardA->mfaPrompt()->isVisible());
    advance(50ms);
    advance(100ms);
    EXPECT_EQ(QApplication::focusWidget(), password);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ret"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    UiWorld::settle();
    EXPECT_EQ(cardB->state().draft().config.sslVPN()->password, "secret");
    EXPECT_TRUE(cardA->mfaPrompt()->codeField()->text().isEmpty());
    EXPECT_TRUE(managers().control.calls(a.id).mfaCodes.empty());
    EXPECT_NE(cardA->state().focusedField(), Field::mfaCode);

    // A click on the code field takes it there.
    QTest::mouseClick(cardA->mfaPrompt()->codeField(), Qt::LeftButton);
    // The click moves the focus, and the card's state records the code field as focused.
    EXPECT_TRUE(UiWorld::waitFor([&] { return cardA->mfaPrompt()->codeField()->hasFocus(); }));
    EXPECT_EQ(cardA->state().focusedField(), Field::mfaCode);
}

// The wheel over the protocol picker of an expanded card scrolls the list, as it does over the
// rest of the card; only a picker that has the keyboard focus takes it.
TEST(UiXvfbProfileList, TheWheelOverAPickerScrollsTheListUnlessThePickerHasTheFocus) {
    // Two profiles, a 300 px height limit and one expanded card make the list scroll. An unfocused
    // picker hands the wheel to the list: the bar moves, the draft's provider keeps its starting
    // value, and the picker does not gain focus. Once the picker has focus, the same wheel changes
    // the provider and the bar stays at 0.
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    VPNManager& vpn = world.manager();
    const VPNProfile profile = vpn.addProfiles({sslProfile("vpn.example.com", "ann", "pw")}).front();
    vpn.addProfiles({sslProfile("vpn2.example.com", "bob", "pw", "Other")});
    vpn.clearNewlyImportedProfileID();
    UiWorld::settle();
    auto* list = world.mount(new ProfileListView(vpn, {}), QSize(440, 400));
    list->setHeightLimit(300);
    ProfileCard* card = list->card(profile.id);
    ASSERT_NE(card, nullptr);
    card->state().toggleExpanded();
    UiWorld::settle();
    QComboBox* picker = card->editor()->protocolPicker();
    QScrollBar* bar = list->list()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the expanded card makes the list scroll";
    ASSERT_EQ(bar->value(), 0);
    ASSERT_FALSE(picker->hasFocus());

    testing::ui::realWheel(picker, 1);
    EXPECT_TRUE(UiWorld::waitFor([&] { return bar->value() > 0; })) << "the list did not scroll";
    EXPECT_EQ(card->state().draft().provider, ProviderType::anyConnect);
    EXPECT_FALSE(picker->hasFocus()) << "the wheel gave the picker the focus";

    // The bar is reset to 0, so any scroll caused by the second wheel would show.
    bar->setValue(0);
    picker->setFocus();
    ASSERT_TRUE(UiWorld::waitFor([&] { return picker->hasFocus(); }));
    testing::ui::realWheel(picker, 1);
    EXPECT_TRUE(UiWorld::waitFor([&] { return card->state().draft().provider != ProviderType::anyConnect; }))
        << "a focused picker takes the wheel";
    EXPECT_EQ(bar->value(), 0);
}



// The "+" of the onboarding's blue "Add Connection" is drawn in the button's white text, not in
// the black of body text.
TEST_F(UiProfileCard, TheOnboardingsAddConnectionSymbolHasTheButtonsTextColour) {
    // The icon is rendered at its own size, and its most opaque pixel is taken as the symbol's
    // ink. That ink must be over half opaque and pure white in RGB.
    auto* list = world.mount(new ProfileListView(vpn(), {}), QSize(440, 400));
    QPushButton* add = list->addConnectionButton();
    ASSERT_TRUE(add->isVisible());
    const QImage icon = add->icon().pixmap(add->iconSize()).toImage().convertToFormat(QImage::Format_ARGB32);
    QColor ink(Qt::transparent);
    for (int y = 0; y < icon.height(); ++y) {
        for (int x = 0; x < icon.width(); ++x) {
            // The comparison is strict, so the first of several equally opaque pixels wins.
            // Starting from transparent, an empty pixmap leaves alpha at 0 and trips the
            // assertion.
            if (icon.pixelColor(x, y).alpha() > ink.alpha())
                ink = icon.pixelColor(x, y);
        }
    }
    ASSERT_GT(ink.alpha(), 128) << "no symbol drawn";
    EXPECT_EQ(ink.rgb(), QColor(Qt::white).rgb()) << ink.name().toStdString();
}
// A connect the user started from a card out of view that fails scrolls that card's banner into
// view; a failure the user did not start (here another card's) moves nothing.
TEST_F(UiProfileCard, AFailedConnectTheUserStartedScrollsItsBannerIntoView) {
    // Eight cards in a list limited to 200 px scroll, leaving the last one out of view. A failure
    // published for card 6, which the user did not start, leaves the bar at 0. Clicking the last
    // card's Connect activates it without scrolling, and only its failure scrolls the list until
    // the banner lies wholly inside the viewport.
    std::vector<VPNProfile> profiles;
    for (int i = 0; i < 8; ++i)
        profiles.push_back(add(sslProfile("vpn.example.com", "ann", "pw", "Office " + std::to_string(i))));
    auto* list = world.mount(new ProfileListView(vpn(), {}), QSize(440, 300));
    list->setHeightLimit(200);
    UiWorld::settle();
    QScrollBar* bar = list->list()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    // The widget's origin is mapped into the viewport, and its whole rectangle must fit there, so
    // a partly visible banner does not count.
    const auto inView = [&](QWidget* w) {
        const QRect rect(w->mapTo(list->list()->viewport(), QPoint(0, 0)), w->size());
        return list->list()->viewport()->rect().contains(rect);
    };
    ProfileCard* last = list->card(profiles.back().id);
    ProfileCard* other = list->card(profiles[6].id);

    publish(other->state().profile().id, ConnectionStatus::failed("refused"));
    UiWorld::settle();
    EXPECT_EQ(bar->value(), 0) << "a failure the user did not start here";

    last->connectButton()->click();
    UiWorld::settle();
    ASSERT_EQ(managers().control.activations().size(), 1u);
    EXPECT_EQ(bar->value(), 0);
    managers().control.publish(profiles.back().id, ConnectionStatus::failed("The gateway refused the sign-in"));
    ASSERT_TRUE(UiWorld::waitFor([&] { return last->problemBanner()->isVisible() && inView(last->problemBanner()); }))
        << "scrolled to " << bar->value() << " of " << bar->maximum();
}
// A card over the product's own tunnel platform with the given paths, on its real controller.
struct CardOverTheProductsPlatform {
    // The chain is built upward: the system tunnel platform over the given paths, the controller
    // over it with the system clock and this struct's settings and bus, a tunnel control over the
    // controller, and a manager from the world's environment over that control. Members are built
    // in declaration order, which puts settings, bus and platform before the controller that
    // refers to them.
    explicit CardOverTheProductsPlatform(UiWorld& world, const SystemTunnelPaths& paths)
        : platform(makeSystemTunnelPlatform(paths)),
          controller(UnifiedNEController::Environment{*platform, Clock::system(), settings, bus}),
          control(controller),
          vpn(world.managerWorld().environment(control)),
          profile(vpn.addProfiles({sslProfile("vpn.example.com", "ann", "pw")}).front()) {
        // Cleared so the card starts collapsed, as with the fixture's add().
        vpn.clearNewlyImportedProfileID();
        card = std::make_unique<ProfileCard>(vpn, profile);
        // The card is shown on its own rather than mounted in the world, at the same 440 px width
        // as mounted cards.
        card->setFixedWidth(440);
        card->show();
        UiWorld::settle();
    }

    // Connect as the user clicks it; the error the manager holds for the profile, "" if none came.
    std::string connectAndWaitForTheError() {
        card->connectButton()->click();
        // Waits up to 10 s for the manager to record an error for the profile. If none comes, it
        // returns the empty string, which the caller's EXPECT_EQ then shows against the expected
        // message.
        if (!UiWorld::waitFor([&] { return vpn.errors().contains(profile.id); }, 10s))
            return "";
        UiWorld::settle();
        // adjustSize lets the card grow to fit its banner before the test reads it and takes a
        // screenshot.
        card->adjustSize();
        return vpn.errors().at(profile.id);
    }

    MemorySettingsStore settings;
    NotificationBus bus;
    std::unique_ptr<TunnelPlatform> platform;
    UnifiedNEController controller;
    ControllerTunnelControl control;
    VPNManager vpn;
    VPNProfile profile;
    std::unique_ptr<ProfileCard> card;
};

// Over the product's own tunnel platform, whose configuration folder is a full disk: Connect cannot
// register the tunnel's configuration, and the card says which file and why.
TEST(UiProfileCardOverTheProductsPlatform, AFullConfigFolderNamesTheFileAndTheReason) {
    namespace fs = std::filesystem;
    // A small file system at the config folder, filled to capacity, makes writing the tunnel's
    // configuration fail for lack of space. Without root the test is skipped.
    UiWorld world;
    const fs::path root = fs::path(world.homePath().toStdString()) / "product";
    testing::SmallFileSystem disk(root / "config");
    if (disk.unavailable()) TIRKO_SKIP_WITHOUT_ROOT(*disk.unavailable());
    disk.fill();
    SystemTunnelPaths paths;
    paths.program = "/bin/true";  // present: the attempt gets as far as registering the configuration
    paths.configDir = (root / "config").string();
    paths.runtimeDir = (root / "run").string();
    CardOverTheProductsPlatform over(world, paths);

    // The reason first and the path once, in this platform's words: a cut line keeps the reason.
    const std::string expected = "No space left on device: cannot write " + paths.configDir +
                                 "/vpn-preferences.json. tirko couldn't register its VPN configuration.";
    // The manager's error and the banner's text must both be exactly this line: the reason, then
    // the file path once.
    EXPECT_EQ(over.connectAndWaitForTheError(), expected);
    ASSERT_TRUE(over.card->problemBanner()->isVisible());
    EXPECT_EQ(over.card->problemBanner()->message(), QString::fromStdString(expected)) << "the line the card shows";
    testing::ui::saveWidgetScreenshot(over.card.get(), QStringLiteral("card-full-config-folder"));
}

// Without the packet-tunnel program, Connect names the program and where it was looked for, in this
// platform's words.
TEST(UiProfileCardOverTheProductsPlatform, WithoutThePacketTunnelProgramTheCardNamesItAndWhereItWasLookedFor) {
    namespace fs = std::filesystem;
    // Only the lib directory is created, so the program path inside it does not exist, and Connect
    // reports that path as missing.
    UiWorld world;
    const fs::path root = fs::path(world.homePath().toStdString()) / "product";
    fs::create_directories(root / "lib");
    SystemTunnelPaths paths;
    paths.program = (root / "lib" / "tirko-packet-tunnel").string();
    paths.configDir = (root / "config").string();
    paths.runtimeDir = (root / "run").string();
    CardOverTheProductsPlatform over(world, paths);

    const std::string expected = "The packet-tunnel program " + paths.program + " is missing.";
    EXPECT_EQ(over.connectAndWaitForTheError(), expected);
    ASSERT_TRUE(over.card->problemBanner()->isVisible());
    EXPECT_EQ(over.card->problemBanner()->message(), QString::fromStdString(expected)) << "the line the card shows";
    testing::ui::saveWidgetScreenshot(over.card.get(), QStringLiteral("card-no-packet-tunnel-program"));
}

// The sections lie in their order between the summary row and the expanded part.
TEST_F(UiProfileCard, SectionsFollowTheRowInTheirOrder) {
    // The test takes the summary row as whatever sits at the layout's item 0, and finds the
    // expanded area through its parent widget. Every other section is looked up directly. Each
    // index must exceed the previous one, starting from -1, so any section out of order fails with
    // its class name.
    const VPNProfile profile = add(sslProfile("vpn.example.com", "ann", "pw"));
    ProfileCard* card = mount(profile);
    const std::vector<QWidget*> order{card->summaryRow(), card->problemBanner(), card->mfaPrompt(),
                                      card->killSwitchNotice(), card->routesSection(), card->expandedArea()};
    auto* column = card->layout();
    int last = -1;
    for (QWidget* widget : order) {
        QWidget* inLayout = widget == card->summaryRow() ? column->itemAt(0)->widget() : widget;
        if (widget == card->expandedArea())
            inLayout = widget->parentWidget();
        const int index = column->indexOf(inLayout);
        EXPECT_GT(index, last) << widget->metaObject()->className();
        last = index;
    }
}

// The list shows a new profile's card before the manager marks the profile as new; the card still
// opens expanded with its name focused, and an import opens on its first empty field.
TEST_F(UiProfileCard, AddedAndImportedProfilesOpenExpandedInTheList) {
    // addProfile() leaves no newly added id on the manager by the time the list settles, yet the
    // card is expanded. After 50 ms the name field has focus and its default "New Connection" is
    // selected, so typing "Work" replaces it.
    auto* list = world.mount(new ProfileListView(vpn(), {}), QSize(440, 400));
    const VPNProfile added = vpn().addProfile();
    UiWorld::settle();
    ProfileCard* card = list->card(added.id);
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->state().isExpanded());
    EXPECT_FALSE(vpn().newlyAddedProfileID().has_value());
    advance(50ms);
    EXPECT_EQ(card->state().focusedField(), Field::name);
    // Its name selected, as a field one tabs into: typing replaces it.
    QLineEdit* name = card->editor()->nameField();
    EXPECT_EQ(name->selectedText(), QStringLiteral("New Connection"));
    QTest::keyClicks(name, QStringLiteral("Work"));
    EXPECT_EQ(card->state().draft().name, "Work");

    // Collapsed before a server is filled: nothing is saved, the row says so, the name stays typed.
    card->state().toggleExpanded();
    UiWorld::settle();
    // Collapsing with no server saves nothing, and the row reports unsaved changes. Expanding
    // again keeps "Work" in the field, while the row goes back to the connection status.
    EXPECT_EQ(card->statusText(), QStringLiteral("Unsaved changes"));
    card->state().toggleExpanded();
    EXPECT_EQ(name->text(), QStringLiteral("Work"));
    EXPECT_EQ(card->statusText(), QStringLiteral("Disconnected"));

    // The host is filled while user and password are empty, so the username is the first empty
    // field and receives the focus.
    const VPNProfile imported = vpn().addProfiles({sslProfile("vpn.example.com", "", "")}).front();
    UiWorld::settle();
    card = list->card(imported.id);
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->state().isExpanded());
    advance(50ms);
    EXPECT_EQ(card->state().focusedField(), Field::username);
}

// An expanded card's draft takes commands saved (or deleted) elsewhere, so collapsing it does not
// write the old list back; the name being typed stays.
TEST_F(UiProfileCard, CommandsSavedWhileTheCardIsExpandedSurviveItsSave) {
    // The draft's name is typed as "Typed" before another writer replaces the stored commands with
    // "new" alone. The draft keeps the typed name, and the save on collapse writes both the name
    // and the new list, so the stored commands are exactly ["new"] and "old" does not return.
    VPNProfile profile = sslProfile("vpn.example.com", "ann", "pw");
    ScriptedCommand old;
    old.name = "old";
    profile.scriptedCommands = {old};
    profile = add(profile);
    auto* list = world.mount(new ProfileListView(vpn(), {}), QSize(440, 400));
    ProfileCard* card = list->card(profile.id);
    ASSERT_NE(card, nullptr);
    card->state().toggleExpanded();
    card->state().updateDraft([](VPNProfile& d) { d.name = "Typed"; });

    ScriptedCommand added;
    added.name = "new";
    VPNProfile elsewhere = stored(profile.id);
    elsewhere.scriptedCommands = {added};  // "old" deleted, "new" added
    vpn().updateProfile(elsewhere);
    UiWorld::settle();
    EXPECT_EQ(card->state().draft().name, "Typed");

    card->state().toggleExpanded();
    UiWorld::settle();
    EXPECT_EQ(stored(profile.id).scriptedCommands, std::vector<ScriptedCommand>{added});
    EXPECT_EQ(stored(profile.id).name, "Typed");
}

TEST_F(UiProfileCard, ThePinnedRowFollowsTheScrolledCardAndTakesClicks) {
    const VPNProfile profile = add(sslProfile("vpn.example.com", "ann", "pw"));
    // The card sits 100 px down in a scroll area, with 400 px of margin below it and a 500 px
    // filler in its expanded part, so it can be scrolled past.
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 100, 0, 400);
    auto* card = new ProfileCard(vpn(), profile);
    auto* filler = new QWidget;
    filler->setFixedHeight(500);
    card->expandedArea()->layout()->addWidget(filler);
    column->addWidget(card);
    area->setWidget(content);
    world.mount(area, QSize(440, 300));
    card->state().toggleExpanded();
    UiWorld::settle();
    const int rowHeight = card->summaryRow()->height();
    ASSERT_GT(rowHeight, 0);
    EXPECT_EQ(card->state().summaryRowHeight(), rowHeight);

    QScrollBar* bar = area->verticalScrollBar();
    const struct {
        int scroll;
        double overshoot;
    } steps[] = {{0, -100}, {130, 30}, {100 + card->height() - 10, card->height() - 10.0}, {40, -60}};
    for (const auto& step : steps) {
        bar->setValue(step.scroll);
        UiWorld::settle();
        SCOPED_TRACE(step.scroll);
        EXPECT_EQ(card->state().cardOvershoot(), step.overshoot);
        EXPECT_EQ(card->state().cardHeight(), card->height());
        // The row's y is the overshoot clamped to 0..(card height − row height). Scroll 130 puts
        // the row at 30, −60 puts it at 0, and height − 10 is clamped so the row stays inside the
        // card.
        const int expected = std::max(0, std::min(int(step.overshoot), card->height() - rowHeight));
        EXPECT_EQ(card->summaryRow()->y(), expected);
    }

    bar->setValue(130);
    UiWorld::settle();
    ASSERT_EQ(card->summaryRow()->y(), 30);
    // The pinned row is at the top of the visible part, and a click there still collapses the card.
    QWidget* hit = area->viewport()->childAt(QPoint(60, 10));
    ASSERT_NE(hit, nullptr);
    EXPECT_TRUE(hit == card->summaryRow() || card->summaryRow()->isAncestorOf(hit));
    QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(area->viewport(), QPoint(60, 10)));
    UiWorld::settle();
    // The click on the pinned row collapses the card, and the row returns to the card's top.
    EXPECT_FALSE(card->state().isExpanded());
    EXPECT_EQ(card->summaryRow()->y(), 0);
}

}  // namespace
}  // namespace tirko
