// Quit while a typed password has not reached the keyring: the session's gnome-keyring stopped
// (SIGSTOP) holds the write, and the popover's Quit asks first instead of dropping the password.

#include "app/app_delegate.hpp"
#include "model/keychain_helper.hpp"
#include "platform/secrets/libsecret_store.hpp"
#include "views/configuration_view.hpp"

#include "app/app_world.hpp"
#include "kit/core/keyring_session.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_world.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::FakeStatusItem;
using testing::ManagerWorld;
using testing::ui::UiWorld;

const QString kQuestionTitle = QStringLiteral("Quit before the keyring has the password?");

class KeyringQuit : public testing::keyring::SessionTest {
protected:
    void TearDown() override {
        delegate.reset();
        UiWorld::settle();
        if (!testing::keyring::unavailableReason()) {  // never outside the private session
            KeychainHelper::setStore(std::make_shared<LibsecretStore>());
            KeychainHelper::deleteSecrets(office.id);
            KeychainHelper::setStore(nullptr);
        }
        testing::keyring::SessionTest::TearDown();
    }

    // The application over the session's keyring, its manager's keyring calls on the worker thread
    // as in the program, "Office" loaded with its stored password, the popover up.
    void start() {
        office.name = "Office";
        office.config.sslVPN()->host = "vpn.example.test";
        office.config.sslVPN()->username = "ada";
        KeychainHelper::setStore(std::make_shared<LibsecretStore>());
        ASSERT_TRUE(KeychainHelper::save("throwaway-old", account()).isOk());
        managers.secretStore = std::make_shared<LibsecretStore>();
        managers.runSecretWork = VPNManager::defaultRunSecretWork;
        managers.storeProfiles({office});
        vpn = &managers.make<VPNManager>();
        AppDelegate::Services services{*vpn,
                                       [] {
                                           auto item = std::make_unique<FakeStatusItem>();
                                           item->visible = false;
                                           return item;
                                       },
                                       managers.clock, managers.settings()};
        services.quit = [this] {
            ++quits;
            writingAtQuit = vpn->secretsBeingWritten(office.id);
        };
        delegate = std::make_unique<AppDelegate>(std::move(services));
        delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(waitUntil([&] { return password() == "throwaway-old"; }, 30s));
        ASSERT_TRUE(waitUntil([&] { return delegate->menuBarManager()->isPopoverShown(); }, 10s));
    }

    std::string account() const { return "pwd-" + office.id.text(); }
    std::string password() const {
        return vpn->profiles().empty() ? "" : vpn->profiles()[0].config.sslVPN()->password;
    }

    // A password typed and saved while the keyring is stopped: the write waits for it, and the
    // card's banner says it is not saved yet.
    void typeWhileStopped(const std::string& typed) {
        VPNProfile edited = vpn->profiles()[0];
        edited.config.sslVPN()->password = typed;
        vpn->updateProfile(edited);
        managers.clock.advance(1s);
        UiWorld::settle();
        ASSERT_TRUE(vpn->errors().contains(office.id)) << "the banner is up";
    }

    void clickQuit() {
        auto* content = delegate->menuBarManager()->popover().findChild<ConfigurationView*>();
        ASSERT_NE(content, nullptr);
        content->quitButton()->click();
        UiWorld::settle();
    }

    QMessageBox* question() const {
        for (auto* box : delegate->menuBarManager()->popover().findChildren<QMessageBox*>())
            if (box->isVisible() && box->text() == kQuestionTitle) return box;
        return nullptr;
    }
    static void press(QMessageBox* box, const QString& label) {
        for (QAbstractButton* button : box->buttons())
            if (button->text() == label) {
                button->click();
                UiWorld::settle();
                return;
            }
        ADD_FAILURE() << "no button " << label.toStdString();
    }

    // Runs the main thread's events and the manager's retries on the world's clock until `done`
    // holds or `limit` has passed in real time.
    bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            UiWorld::settle();
            managers.clock.advance(100ms);
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    UiWorld world;
    ManagerWorld managers;
    VPNManager* vpn = nullptr;
    std::unique_ptr<AppDelegate> delegate;
    VPNProfile office = testing::namedProfile("Office");
    int quits = 0;
    bool writingAtQuit = false;
};

// The question names every profile whose typed secrets wait, as a sentence would.
TEST(QuitQuestion, NamesEveryProfileThatWaits) {
    const struct {
        std::vector<std::string> names;
        std::string part;
    } cases[] = {
        {{"Office"}, "what you typed for \"Office\" yet."},
        {{"Office", "Lab"}, "what you typed for \"Office\" and \"Lab\" yet."},
        {{"Office", "Lab", "Depot"}, "what you typed for \"Office\", \"Lab\" and \"Depot\" yet."},
    };
    for (const auto& c : cases) {
        const std::string message = AppDelegate::unsavedSecretsMessage(c.names);
        EXPECT_NE(message.find(c.part), std::string::npos) << message;
        EXPECT_NE(message.find("\"Quit When Saved\""), std::string::npos) << message;
    }
}

// Nothing waits for the keyring: Quit ends at once, without a question.
TEST_F(KeyringQuit, WithEverySecretStoredQuitEndsAtOnce) {
    TIRKO_SKIP_WITHOUT_KEYRING();
    start();
    VPNProfile edited = vpn->profiles()[0];
    edited.config.sslVPN()->password = "throwaway-landed";
    vpn->updateProfile(edited);
    ASSERT_TRUE(waitUntil([&] { return KeychainHelper::read(account()).value == "throwaway-landed"; }, 30s));
    ASSERT_TRUE(waitUntil([&] { return !vpn->secretsBeingWritten(office.id); }, 30s));
    clickQuit();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(question(), nullptr);
}

// The question, then each answer: Cancel keeps the application (a later Quit asks again), "Quit
// Anyway" quits at once, and "Quit When Saved" quits once the keyring has taken the password,
// not before.
TEST_F(KeyringQuit, QuitWithAPasswordTheKeyringHasNotTakenAsksFirst) {
    TIRKO_SKIP_WITHOUT_KEYRING();
    start();
    for (const char* answer : {"Cancel", "Quit Anyway", "Quit When Saved"}) {
        SCOPED_TRACE(answer);
        quits = 0;
        testing::keyring::StoppedService stopped;
        ASSERT_TRUE(stopped.stopped());
        typeWhileStopped(std::string("throwaway-") + answer);

        clickQuit();
        EXPECT_EQ(quits, 0) << "quit with the password not in the keyring";
        QMessageBox* box = question();
        ASSERT_NE(box, nullptr) << "no question";
        EXPECT_TRUE(box->informativeText().contains(QStringLiteral("\"Office\""))) << box->informativeText().toStdString();
        if (std::string_view(answer) == "Cancel") {
            EXPECT_FALSE(testing::ui::saveWidgetScreenshot(box, QStringLiteral("quit-unsaved-password")).isEmpty());
        }
        press(box, QString::fromLatin1(answer));
        EXPECT_EQ(question(), nullptr);

        if (std::string_view(answer) == "Cancel") {
            EXPECT_EQ(quits, 0);
            stopped.resume();
            ASSERT_TRUE(waitUntil([&] { return !vpn->errors().contains(office.id); }, 60s));
            EXPECT_EQ(quits, 0) << "a cancelled Quit does not come back when the write lands";
        } else if (std::string_view(answer) == "Quit Anyway") {
            EXPECT_EQ(quits, 1);
            EXPECT_TRUE(writingAtQuit);
            stopped.resume();
            ASSERT_TRUE(waitUntil([&] { return !vpn->errors().contains(office.id); }, 60s));
            EXPECT_EQ(quits, 1);
        } else {
            // Retries meanwhile do not quit: the keyring still answers nothing.
            waitUntil([] { return false; }, 2s);
            EXPECT_EQ(quits, 0) << "quit before the write landed";
            stopped.resume();
            ASSERT_TRUE(waitUntil([&] { return quits > 0; }, 60s)) << "never quit";
            EXPECT_EQ(quits, 1);
            EXPECT_FALSE(writingAtQuit) << "quit before the write landed";
            EXPECT_EQ(KeychainHelper::read(account()).value, "throwaway-Quit When Saved");
        }
    }
}

}  // namespace
}  // namespace tirko
