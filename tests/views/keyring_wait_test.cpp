// Cards and the share sheet while the keyring has not answered: what the start-up read brings is
// not there yet, and nothing may say that a stored secret is missing; links that need the keyring
// show that they wait for it, and the others do not wait at all.

#include "kit/core/keyring_session.hpp"
#include "kit/manager/manager_world.hpp"
#include "kit/ui/ui_world.hpp"
#include "manager/vpn_manager.hpp"
#include "model/keychain_helper.hpp"
#include "model/tunnel_export.hpp"
#include "platform/secrets/libsecret_store.hpp"
#include "views/configuration_view.hpp"
#include "views/problem_banner.hpp"
#include "views/profile_card.hpp"
#include "views/profile_editor.hpp"
#include "views/transfer_sheets.hpp"
#include "views/views.hpp"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::ui::UiWorld;
using testing::ui::visibleTexts;

const std::function<void(std::function<void()>)> keyringAnswersAtOnce = [](std::function<void()> work) { work(); };

VPNProfile readProfile(std::string name = "Office") {
    VPNProfile profile;
    profile.name = std::move(name);
    auto* ssl = profile.config.sslVPN();
    ssl->host = "vpn.example.com";
    ssl->username = "ann";
    ssl->partialEnabled = false;
    return profile;
}

VPNProfile readWireGuardProfile() {
    VPNProfile profile;
    profile.name = "Home";
    profile.provider = ProviderType::wireguard;
    profile.config = ProviderConfig(WireGuardConfig{});
    return profile;
}

const std::string kStoredWireGuardConf =
    "[Interface]\nPrivateKey = cGxhY2Vob2xkZXItcHJpdmF0ZS1rZXktMDAwMDAwMDA=\nAddress = 10.0.0.2/32\n\n"
    "[Peer]\nPublicKey = cGxhY2Vob2xkZXItcHVibGljLWtleS0wMDAwMDAwMDA=\nEndpoint = vpn.example.com:51820\n"
    "AllowedIPs = 0.0.0.0/0\n";

// A manager over stored profiles whose keyring has not answered its start-up read: the store's
// calls are held back until answer().
class UiKeyringWait : public ::testing::Test {
protected:
    // Stores the profile (its secrets in the keyring as given) and starts a manager over it whose
    // read does not come back.
    VPNProfile startReading(const VPNProfile& profile, std::map<std::string, std::string> secrets) {
        managers().storeProfiles({profile});
        for (const auto& [prefix, value] : secrets)
            EXPECT_TRUE(KeychainHelper::save(value, prefix + profile.id.text()).isOk());
        managers().runSecretWork = [this](std::function<void()> work) { held.push_back(std::move(work)); };
        managers().make();
        UiWorld::settle();
        EXPECT_TRUE(vpn().secretsLoading().contains(profile.id));
        return vpn().profiles().front();
    }
    // The keyring answers what it was asked, and what it is asked from now on at once.
    void answer() {
        managers().runSecretWork = keyringAnswersAtOnce;
        auto works = std::move(held);
        held.clear();
        for (auto& work : works) work();
        UiWorld::settle();
    }
    // A profile added with its password, which the keyring now holds; its card mounted and open.
    ProfileCard* openCardWithStoredPassword() {
        VPNProfile office = readProfile();
        office.config.sslVPN()->password = "stored-pw";
        const VPNProfile profile = vpn().addProfiles({office}).front();
        vpn().clearNewlyImportedProfileID();
        UiWorld::settle();
        ProfileCard* card = mount(profile);
        card->state().toggleExpanded();
        UiWorld::settle();
        return card;
    }
    ProfileCard* mount(const VPNProfile& profile) {
        return world.mount(new ProfileCard(vpn(), profile, nullptr, &world.choosers()), QSize(440, 800));
    }
    void advance(Clock::Duration d) {
        UiWorld::settle();
        managers().clock.advance(d);
        UiWorld::settle();
    }
    VPNManager& vpn() { return world.manager(); }
    testing::ManagerWorld& managers() { return world.managerWorld(); }
    const auto& activations() { return managers().control.activations(); }

    UiWorld world;
    std::vector<std::function<void()>> held;
};

// The card of a profile whose password is stored, before the keyring has answered: it says it reads
// the keyring, the editor claims no password missing, and Connect waits for the read and then
// connects with the stored password.
TEST_F(UiKeyringWait, ACardReadingTheKeyringSaysSoAndItsConnectWaitsForThePassword) {
    const VPNProfile profile = startReading(readProfile(), {{"pwd-", "stored-pw"}, {"totp-", "JBSWY3DPEHPK3PXP"}});
    ProfileCard* card = mount(profile);
    EXPECT_EQ(card->statusText(), QStringLiteral("Reading the keyring…"));
    QPushButton* connect = card->connectButton();
    EXPECT_EQ(connect->graphicsEffect(), nullptr) << "not greyed: Connect works, it waits for the read";
    EXPECT_TRUE(connect->toolTip().contains(QStringLiteral("keyring"))) << connect->toolTip().toStdString();
    EXPECT_FALSE(connect->toolTip().contains(QStringLiteral("fill in"))) << connect->toolTip().toStdString();

    card->state().toggleExpanded();
    UiWorld::settle();
    ProfileEditor* editor = card->editor();
    ASSERT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->passwordLabel()->text(), QStringLiteral("Password")) << "not claimed missing";
    EXPECT_EQ(editor->passwordField()->placeholderText(), QStringLiteral("Reading the keyring…"));
    EXPECT_EQ(editor->totpField()->placeholderText(), QStringLiteral("Reading the keyring…"));
    card->state().toggleExpanded();
    UiWorld::settle();

    connect->click();
    advance(200ms);
    EXPECT_FALSE(card->state().isExpanded()) << "not sent to type a password that is stored";
    EXPECT_TRUE(activations().empty());
    EXPECT_EQ(card->statusText(), QStringLiteral("Connects once the keyring answers…"));
    connect->click();  // a second click waits with the first
    advance(200ms);

    answer();
    ASSERT_EQ(activations().size(), 1u);
    EXPECT_EQ(activations().back()->profile.config.sslVPN()->password, "stored-pw");
    EXPECT_NE(card->statusText(), QStringLiteral("Connects once the keyring answers…"));
    card->state().toggleExpanded();
    UiWorld::settle();
    EXPECT_EQ(card->editor()->passwordField()->text(), QStringLiteral("stored-pw"));
    EXPECT_EQ(card->editor()->passwordField()->placeholderText(), QStringLiteral("••••••••"));
}

// A Connect that waited meets what the read brings: it connects only with a stored secret; without
// one the card opens on the field as it does for any missing password; a locked keyring leaves the
// card to its banner; a profile deleted meanwhile is left alone. The same holds for a WireGuard
// profile, whose configuration is its secret.
TEST_F(UiKeyringWait, AConnectThatWaitedFollowsWhatTheReadBrings) {
    enum class Then { connects, opensOnTheField, banner, deleted };
    struct Case {
        const char* name;
        VPNProfile profile;
        std::map<std::string, std::string> secrets;
        bool lockedAtTheRead;
        Then then;
        ProfileCardState::Field missing = ProfileCardState::Field::password;
    };
    const std::vector<Case> cases = {
        {"stored password", readProfile(), {{"pwd-", "stored-pw"}}, false, Then::connects},
        {"no stored password", readProfile(), {}, false, Then::opensOnTheField},
        {"keyring locked when it answers", readProfile(), {{"pwd-", "stored-pw"}}, true, Then::banner},
        {"profile deleted meanwhile", readProfile(), {{"pwd-", "stored-pw"}}, false, Then::deleted},
        {"stored WireGuard configuration", readWireGuardProfile(), {{"wgconf-", kStoredWireGuardConf}}, false, Then::connects},
        {"no WireGuard configuration", readWireGuardProfile(), {}, false, Then::opensOnTheField,
         ProfileCardState::Field::wgConf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        managers().secrets->setLocked(false);
        managers().control.releaseAll();
        const size_t activationsBefore = activations().size();
        const VPNProfile profile = startReading(c.profile, c.secrets);
        ProfileCard* card = mount(profile);
        EXPECT_EQ(card->statusText(), QStringLiteral("Reading the keyring…"));
        card->connectButton()->click();
        advance(200ms);
        EXPECT_FALSE(card->state().isExpanded());
        EXPECT_EQ(activations().size(), activationsBefore);

        if (c.lockedAtTheRead)
            managers().secrets->setLocked(true);
        if (c.then == Then::deleted)
            vpn().deleteProfile(profile.id);
        answer();
        advance(200ms);
        switch (c.then) {
            case Then::connects:
                EXPECT_EQ(activations().size(), activationsBefore + 1);
                break;
            case Then::opensOnTheField:
                EXPECT_EQ(activations().size(), activationsBefore);
                EXPECT_TRUE(card->state().isExpanded());
                EXPECT_EQ(card->state().focusedField(), c.missing);
                if (c.missing == ProfileCardState::Field::password) {
                    EXPECT_EQ(card->editor()->passwordLabel()->text(), QStringLiteral("Password (required)"));
                }
                break;
            case Then::banner:
                EXPECT_EQ(activations().size(), activationsBefore);
                EXPECT_FALSE(card->state().isExpanded());
                EXPECT_TRUE(vpn().keychainLoadFailures().contains(profile.id));
                EXPECT_EQ(card->statusText(), QString()) << "the banner speaks";
                break;
            case Then::deleted:
                EXPECT_EQ(activations().size(), activationsBefore);
                EXPECT_TRUE(vpn().profiles().empty());
                break;
        }
        if (c.then != Then::deleted)
            vpn().deleteProfile(profile.id);
        UiWorld::settle();
    }
}

// A start-up read the keyring never answered (it timed out) leaves what is stored unknown: the card
// still claims no secret missing, and its fields say they were not read. Once the read is retried
// and answered, the stored password is there.
TEST_F(UiKeyringWait, ACardWhoseReadTimedOutClaimsNoSecretMissing) {
    const VPNProfile profile = startReading(readProfile(), {{"pwd-", "stored-pw"}});
    managers().secrets->setFailure(testing::FakeSecretStore::Operation::find, SecretStatus::noAnswer(24));
    answer();
    ASSERT_TRUE(vpn().keychainLoadFailures().contains(profile.id));
    ProfileCard* card = mount(profile);
    card->state().toggleExpanded();
    UiWorld::settle();
    ProfileEditor* editor = card->editor();
    ASSERT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->passwordLabel()->text(), QStringLiteral("Password")) << "claimed missing";
    EXPECT_EQ(editor->passwordField()->placeholderText(), QStringLiteral("Not read from the keyring"));
    EXPECT_EQ(editor->totpField()->placeholderText(), QStringLiteral("Not read from the keyring"));

    managers().secrets->setFailure(testing::FakeSecretStore::Operation::find, std::nullopt);
    vpn().retryKeychain();
    UiWorld::settle();
    EXPECT_FALSE(vpn().keychainLoadFailures().contains(profile.id));
    EXPECT_EQ(editor->passwordField()->text(), QStringLiteral("stored-pw"));
    EXPECT_EQ(editor->passwordField()->placeholderText(), QStringLiteral("••••••••"));
}

// "Share…" needs nothing from the keyring: its link comes at once, with the keyring held. "Export
// with credentials…" shows a sheet that says it waits for the keyring, with Cancel; once cancelled,
// the keyring's late answer opens nothing; not cancelled, the sheet fills in with the link.
TEST_F(UiKeyringWait, ShareComesAtOnceAndExportWithCredentialsShowsItWaitsAndCanBeCancelled) {
    ProfileCard* card = openCardWithStoredPassword();
    ProfileEditor* editor = card->editor();
    managers().runSecretWork = [this](std::function<void()> work) { held.push_back(std::move(work)); };

    editor->shareAction()->trigger();
    EXPECT_TRUE(held.empty()) << "the link without secrets waited for the keyring";
    ASSERT_TRUE(card->state().shareBlob().has_value());
    EXPECT_EQ(TunnelExport::parseImportURL(*card->state().shareBlob()).config.sslVPN()->password, "");
    ASSERT_NE(editor->shareSheet(), nullptr);
    editor->shareSheet()->closeButton()->click();
    UiWorld::settle();

    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "waited for");
        const auto callsBefore = managers().secrets->calls();
        editor->exportWithCredentialsAction()->trigger();
        UiWorld::settle();
        EXPECT_EQ(managers().secrets->calls(), callsBefore) << "a keyring call on the main thread";
        EXPECT_FALSE(card->state().shareBlob().has_value());
        ShareBlobSheet* sheet = editor->shareSheet();
        ASSERT_NE(sheet, nullptr) << "nothing shows that the export waits";
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_TRUE(visibleTexts(sheet).contains(QStringLiteral("Waiting for the keyring…")))
            << visibleTexts(sheet).join(QStringLiteral(" | ")).toStdString();
        EXPECT_EQ(sheet->closeButton()->text(), QStringLiteral("Cancel"));
        EXPECT_FALSE(sheet->copyButton()->isEnabled());
        if (cancel) {
            sheet->closeButton()->click();
            UiWorld::settle();
            EXPECT_EQ(editor->shareSheet(), nullptr);
        }
        answer();
        if (cancel) {
            EXPECT_EQ(editor->shareSheet(), nullptr) << "a cancelled export opened";
            EXPECT_FALSE(card->state().shareBlob().has_value());
        } else {
            ASSERT_EQ(editor->shareSheet(), sheet) << "the waiting sheet fills in";
            ASSERT_TRUE(card->state().shareBlob().has_value());
            EXPECT_EQ(sheet->textView()->toPlainText().toStdString(), *card->state().shareBlob());
            EXPECT_EQ(TunnelExport::parseImportURL(*card->state().shareBlob()).config.sslVPN()->password, "stored-pw");
            EXPECT_TRUE(sheet->copyButton()->isEnabled());
            EXPECT_EQ(sheet->closeButton()->text(), QStringLiteral("Close"));
            EXPECT_FALSE(visibleTexts(sheet).contains(QStringLiteral("Waiting for the keyring…")));
            sheet->closeButton()->click();
            UiWorld::settle();
        }
        managers().runSecretWork = [this](std::function<void()> work) { held.push_back(std::move(work)); };
    }
    managers().runSecretWork = keyringAnswersAtOnce;
}

// An export whose secrets the keyring does not give (it stopped answering and the read timed out,
// or it is locked) makes no link, rather than one without them, and its sheet says why: from the
// card and from the configuration's "export all" alike.
TEST_F(UiKeyringWait, AnExportWhoseSecretsCannotBeReadMakesNoLinkAndSaysWhy) {
    ProfileCard* card = openCardWithStoredPassword();
    ConfigurationView* configuration = world.mount(new ConfigurationView(vpn(), {}), QSize(ConfigurationView::width, 480));
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "not answering");
        if (locked)
            managers().secrets->setLocked(true);
        else
            managers().secrets->setFailure(testing::FakeSecretStore::Operation::find, SecretStatus::noAnswer(24));
        const std::vector<std::pair<const char*, std::function<ShareBlobSheet*()>>> exports = {
            {"card", [&] {
                 card->editor()->exportWithCredentialsAction()->trigger();
                 UiWorld::settle();
                 return card->editor()->shareSheet();
             }},
            {"export all", [&] {
                 configuration->exportAll(true);
                 UiWorld::settle();
                 return configuration->shareSheet();
             }},
        };
        for (const auto& [where, run] : exports) {
            SCOPED_TRACE(where);
            ShareBlobSheet* sheet = run();
            ASSERT_NE(sheet, nullptr);
            EXPECT_TRUE(sheet->blob().isEmpty()) << sheet->blob().toStdString();
            EXPECT_FALSE(sheet->copyButton()->isEnabled());
            EXPECT_TRUE(visibleTexts(sheet).contains(QStringLiteral("No link was made")))
                << visibleTexts(sheet).join(QStringLiteral(" | ")).toStdString();
            EXPECT_TRUE(sheet->textView()->toPlainText().contains(
                locked ? QStringLiteral("the keyring is locked") : QStringLiteral("the Secret Service did not answer")))
                << sheet->textView()->toPlainText().toStdString();
            EXPECT_FALSE(card->state().shareBlob().has_value());
            sheet->closeButton()->click();
            UiWorld::settle();
        }
        managers().secrets->setLocked(false);
        managers().secrets->setFailure(testing::FakeSecretStore::Operation::find, std::nullopt);
    }
    card->editor()->exportWithCredentialsAction()->trigger();
    UiWorld::settle();
    ASSERT_TRUE(card->state().shareBlob().has_value()) << "the keyring answers again";
    EXPECT_EQ(TunnelExport::parseImportURL(*card->state().shareBlob()).config.sslVPN()->password, "stored-pw");
}

// A WireGuard profile's configuration is its secret: while the start-up read has not brought it,
// even its link without secrets waits for the keyring, and says so.
TEST_F(UiKeyringWait, AWireGuardShareWaitsForItsConfigurationVisibly) {
    const VPNProfile profile = startReading(readWireGuardProfile(), {{"wgconf-", kStoredWireGuardConf}});
    ProfileCard* card = mount(profile);
    card->state().toggleExpanded();
    UiWorld::settle();
    EXPECT_EQ(card->editor()->confTextField()->placeholderText(), QStringLiteral("Reading the keyring…"));
    card->editor()->shareAction()->trigger();
    UiWorld::settle();
    ShareBlobSheet* sheet = card->editor()->shareSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(visibleTexts(sheet).contains(QStringLiteral("Waiting for the keyring…")));
    answer();
    ASSERT_TRUE(card->state().shareBlob().has_value());
    const VPNProfile shared = TunnelExport::parseImportURL(*card->state().shareBlob());
    ASSERT_NE(shared.config.wireguard(), nullptr);
    EXPECT_NE(shared.config.wireguard()->confText.find("Endpoint = vpn.example.com:51820"), std::string::npos);
    EXPECT_EQ(shared.config.wireguard()->confText.find("PrivateKey"), std::string::npos);
    sheet->closeButton()->click();
    UiWorld::settle();
}

// The same over the session's gnome-keyring with its daemon stopped (SIGSTOP): every call waits
// for it. The card reads the keyring and claims no password missing, Share comes at once, and once
// the daemon runs again the stored password arrives and the Connect that waited connects with it.
class KeyringUiWait : public testing::keyring::SessionTest {};

TEST_F(KeyringUiWait, AStoppedKeyringHoldsUpNeitherTheCardsWordsNorShare) {
    UiWorld world;
    testing::ManagerWorld& managers = world.managerWorld();
    managers.secretStore = std::make_shared<LibsecretStore>();
    KeychainHelper::setStore(managers.secretStore);
    const VPNProfile office = readProfile();
    managers.storeProfiles({office});
    ASSERT_TRUE(KeychainHelper::save("throwaway-stored", "pwd-" + office.id.text()).isOk());
    managers.runSecretWork = VPNManager::defaultRunSecretWork;
    {
        testing::keyring::StoppedService stopped;
        ASSERT_TRUE(stopped.stopped());
        VPNManager& vpn = managers.make();
        UiWorld::settle();
        ASSERT_TRUE(vpn.secretsLoading().contains(office.id));
        auto* card = world.mount(new ProfileCard(vpn, vpn.profiles().front(), nullptr, &world.choosers()),
                                 QSize(440, 800));
        EXPECT_EQ(card->statusText(), QStringLiteral("Reading the keyring…"));
        card->state().toggleExpanded();
        UiWorld::settle();
        EXPECT_EQ(card->editor()->passwordLabel()->text(), QStringLiteral("Password"));
        card->editor()->shareAction()->trigger();
        EXPECT_TRUE(card->state().shareBlob().has_value()) << "Share waited for the stopped keyring";
        if (auto* sheet = card->editor()->shareSheet())
            sheet->closeButton()->click();
        card->state().toggleExpanded();
        UiWorld::settle();
        card->connectButton()->click();
        UiWorld::settle();
        EXPECT_TRUE(managers.control.activations().empty());

        stopped.resume();
        EXPECT_TRUE(UiWorld::waitFor([&] { return !managers.control.activations().empty(); }, 60s))
            << "the Connect that waited did not connect once the keyring answered";
        if (!managers.control.activations().empty()) {
            EXPECT_EQ(managers.control.activations().back()->profile.config.sslVPN()->password, "throwaway-stored");
        }
    }
    KeychainHelper::deleteSecrets(office.id);
}

}  // namespace
}  // namespace tirko
