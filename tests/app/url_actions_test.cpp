// "tirko://" URLs over the real connection manager: the action words and their letter case, the
// name lookup, the log lines (which never carry a link's values), the import with and without the
// user's consent to connect, and disconnect-all as the user's own disconnect.

#include "app/url_action_handler.hpp"
#include "appcore/notification_bus.hpp"
#include "model/keychain_helper.hpp"
#include "model/tunnel_export.hpp"
#include "support/log.hpp"

#include "app/app_world.hpp"
#include "kit/ui/ui_world.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tirko {
namespace {

using testing::ArrangedManager;
using testing::ManagerWorld;
using testing::namedProfile;
using testing::ui::UiWorld;

constexpr const char* kLogger = "com.quenbrook.tirko.URLAction";

struct Question {
    VPNProfile profile;
    std::function<void()> connect;
};

class UrlActions : public ::testing::Test {
protected:
    void SetUp() override {
        vpn = &managers.make<ArrangedManager>();
        handler = std::make_unique<URLActionHandler>(
            *vpn, [this](const VPNProfile& profile, std::function<void()> connect) {
                questions.push_back({profile, std::move(connect)});
            });
        QObject::connect(&NotificationBus::shared(), &NotificationBus::posted, [this](const QString& name) {
            if (name == QString::fromLatin1(didImportProfileNotification.data()))
                ++importPosts;
        });
    }
    void TearDown() override { QObject::disconnect(&NotificationBus::shared(), &NotificationBus::posted, nullptr, nullptr); }

    void handle(const std::string& text) { handler->handle(QUrl(QString::fromStdString(text), QUrl::StrictMode)); }
    // The action's own lines, without the "Handling URL" line every URL logs first.
    std::vector<std::string> actionLines() const {
        std::vector<std::string> lines;
        for (const auto& text : capture.texts(kLogger)) {
            if (!text.starts_with("Handling URL: "))
                lines.push_back(text);
        }
        return lines;
    }
    std::vector<std::string> connecting() const {
        std::vector<std::string> names;
        for (const VPNProfile& profile : vpn->profiles()) {
            if (vpn->connectsInFlight().contains(profile.id))
                names.push_back(profile.name);
        }
        return names;
    }
    static std::string shareLink(const std::string& name, const std::string& host) {
        VPNProfile profile = namedProfile(name);
        profile.config.sslVPN()->host = host;
        profile.config.sslVPN()->password = "hunter2";
        // An export with credentials reads them from the secret store.
        KeychainHelper::save("hunter2", "pwd-" + profile.id.text());
        return TunnelExport::exportURL(profile, true);
    }

    UiWorld world;
    ManagerWorld managers;
    ArrangedManager* vpn = nullptr;
    std::unique_ptr<URLActionHandler> handler;
    log::Capture capture;
    std::vector<Question> questions;
    int importPosts = 0;
};

TEST_F(UrlActions, ActionWordsNamesAndTheirLogLines) {
    const struct {
        const char* url;
        std::vector<std::string> connects;  // profile names, first match in list order
        std::vector<std::string> lines;
    } cases[] = {
        {"tirko://connect?name=office", {"Office"}, {}},
        {"tirko://Connect?NAME=OFFICE", {"Office"}, {}},
        {"tirko:/connect?name=Office", {"Office"}, {}},
        {"tirko:/Connect?name=Office", {}, {"Unknown URL action 'Connect'"}},
        {"tirko://connect", {}, {"connect: no matching profile for the name given (0 bytes)"}},
        {"tirko://connect?name=", {}, {"connect: no matching profile for the name given (0 bytes)"}},
        {"tirko://connect?name=Nobody", {}, {"connect: no matching profile for the name given (6 bytes)"}},
        {"tirko://disconnect?name=Nobody", {}, {"disconnect: no matching profile for the name given (6 bytes)"}},
        {"tirko://disconnect", {}, {"disconnect: no matching profile for the name given (0 bytes)"}},
        // "+" is a plus, not a space.
        {"tirko://connect?name=a+b", {"a+b"}, {}},
        {"tirko://connect?name=a%20b", {"a b"}, {}},
        // A decomposed "É" in capitals finds the precomposed "École".
        {"tirko://connect?name=E%CC%81COLE", {"École"}, {}},
        // A name given twice builds the map all the same; the first counts.
        {"tirko://connect?name=office&Name=a+b", {"Office"}, {}},
        {"tirko://frobnicate", {}, {"Unknown URL action 'frobnicate'"}},
        {"tirko://?name=Office", {}, {"Unknown URL action ''"}},
        {"tirko://reload-status", {}, {"reload-status request acknowledged"}},
        // A line break in an action word can't start a log line of its own.
        {"tirko:/x%0AUnknown", {}, {"Unknown URL action 'x\\x0aUnknown'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        vpn->setProfiles({namedProfile("Office"), namedProfile("OFFICE"), namedProfile("a+b"), namedProfile("a b"),
                          namedProfile("École")});
        capture.clear();
        handle(c.url);
        EXPECT_EQ(connecting(), c.connects);
        EXPECT_EQ(actionLines(), c.lines);
        ASSERT_FALSE(capture.texts(kLogger).empty());
        EXPECT_TRUE(capture.texts(kLogger).front().starts_with("Handling URL: ")) << "first, before the action";
        vpn = &managers.make<ArrangedManager>();  // no attempt in flight for the next case
        handler = std::make_unique<URLActionHandler>(*vpn, nullptr);
    }
}

TEST_F(UrlActions, TheHandlingLineNamesQueryNamesButNoValues) {
    const std::string link = shareLink("Lab", "vpn.example.test") + "&autoconnect=true";
    const struct {
        std::string url;
        const char* line;
    } cases[] = {
        {link, "Handling URL: tirko://import?name&host&data&autoconnect"},
        {"tirko://Connect?NAME=Office&token=s3cret", "Handling URL: tirko://connect?name&token"},
        {"tirko:/connect?name=Office", "Handling URL: tirko:/connect?name"},
        {"tirko://reload-status", "Handling URL: tirko://reload-status"},
    };
    for (const auto& c : cases) {
        capture.clear();
        handle(c.url);
        EXPECT_EQ(capture.texts(kLogger).front(), c.line);
    }
    // No line anywhere carries the link's data or its secret.
    const std::string data = link.substr(link.find("data=") + 5, 40);
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.text.find(data), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("hunter2"), std::string::npos) << line.text;
    }
}

TEST_F(UrlActions, ImportAddsTheProfileAndAsksBeforeItConnects) {
    handle(shareLink("Lab", "vpn.example.test"));
    ASSERT_EQ(vpn->profiles().size(), 1u);
    const VPNProfile added = vpn->profiles().front();
    EXPECT_EQ(added.name, "Lab");
    EXPECT_EQ(added.config.sslVPN()->password, "hunter2");
    EXPECT_EQ(vpn->newlyImportedProfileID(), added.id) << "the list scrolls to its card";
    EXPECT_EQ(actionLines(), std::vector<std::string>{"Imported 'Lab' (anyconnect)"});
    EXPECT_EQ(importPosts, 1) << "the popover shows";
    EXPECT_TRUE(questions.empty()) << "no autoconnect, no question";

    // autoconnect must be exactly "true"; even then the link only asks.
    for (const char* flag : {"TRUE", "1", "yes"}) {
        handle(shareLink("Other", "vpn.example.test") + "&autoconnect=" + flag);
        EXPECT_TRUE(questions.empty()) << flag;
    }
    handle(shareLink("Lab 2", "gw.example.test") + "&autoconnect=true");
    ASSERT_EQ(vpn->profiles().size(), 5u);
    EXPECT_TRUE(connecting().empty()) << "nothing connects before the user says so";
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].profile.id, vpn->profiles().back().id);
    EXPECT_EQ(URLActionHandler::askToConnectMessage(questions[0].profile),
              "A link asks to connect “Lab 2” (gw.example.test) now. Connect only if you trust where the link came "
              "from.");
    questions[0].connect();
    EXPECT_EQ(connecting(), std::vector<std::string>{"Lab 2"});

    // A question answered after the profile was deleted connects nothing.
    handle(shareLink("Gone", "vpn.example.test") + "&autoconnect=true");
    ASSERT_EQ(questions.size(), 2u);
    vpn->deleteProfile(questions[1].profile.id);
    questions[1].connect();
    EXPECT_EQ(connecting(), std::vector<std::string>{"Lab 2"});
}

// The link that added a profile, or a later one, must not connect it before the user has: until
// then "connect" asks as the import's autoconnect does, across restarts.
TEST_F(UrlActions, AConnectLinkAsksFirstForAProfileALinkAddedUntilTheUserConnectsIt) {
    const auto restart = [&] {
        vpn = &managers.make<ArrangedManager>();
        handler = std::make_unique<URLActionHandler>(
            *vpn, [this](const VPNProfile& profile, std::function<void()> connect) {
                questions.push_back({profile, std::move(connect)});
            });
    };
    handle(shareLink("Lab", "vpn.example.test"));
    ASSERT_EQ(vpn->profiles().size(), 1u);
    const UUID lab = vpn->profiles().front().id;
    EXPECT_TRUE(questions.empty());

    handle("tirko://connect?name=lab");
    EXPECT_TRUE(connecting().empty()) << "a link connected a profile a link made";
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].profile.id, lab);
    // Beside the list in the settings, not in the profile's own record.
    EXPECT_EQ(managers.settings().stringArray(VPNManager::linkAddedIDsKey), std::vector<std::string>{lab.text()});

    restart();
    handle("tirko://connect?name=Lab");
    EXPECT_TRUE(connecting().empty()) << "the mark went with the restart";
    ASSERT_EQ(questions.size(), 2u);
    questions[1].connect();  // the user says Connect: the user's own first connect
    EXPECT_EQ(connecting(), std::vector<std::string>{"Lab"});
    EXPECT_EQ(managers.settings().stringArray(VPNManager::linkAddedIDsKey), std::vector<std::string>{});

    // From here on the profile is like one the user made, also after a restart.
    restart();
    handle("tirko://connect?name=Lab");
    EXPECT_EQ(connecting(), std::vector<std::string>{"Lab"});
    EXPECT_EQ(questions.size(), 2u);

    // A profile the user connects by hand from its card needs no question afterwards either.
    handle(shareLink("Home", "gw.example.test"));
    restart();
    vpn->connect(vpn->profiles().back());
    restart();
    handle("tirko://connect?name=Home");
    EXPECT_EQ(connecting(), std::vector<std::string>{"Home"});
    EXPECT_EQ(questions.size(), 2u);

    // A deleted profile leaves no mark behind.
    handle(shareLink("Gone", "gw.example.test"));
    EXPECT_EQ(vpn->linkAddedProfiles().size(), 1u);
    vpn->deleteProfile(vpn->profiles().back().id);
    EXPECT_TRUE(vpn->linkAddedProfiles().empty());
    EXPECT_EQ(managers.settings().stringArray(VPNManager::linkAddedIDsKey), std::vector<std::string>{});
}

// Links as other programs hand them over: a plain space reads as %20 (scripts write names so); what
// is still no link is one line with its length, never its text.
TEST_F(UrlActions, ALinkIsReadAsScriptsWriteItOrToldNotUnderstood) {
    const struct {
        const char* text;
        std::optional<std::string> name;  // none: not understood
    } cases[] = {
        {"tirko://connect?name=My Office", "My Office"},
        {"tirko://connect?name=My%20Office", "My Office"},
        {"tirko://connect?name=a+b", "a+b"},
        {"tirko:/connect?name=Caf\xc3\xa9 2", "Caf\xc3\xa9 2"},
        {"not a link", std::nullopt},
        {"::secret", std::nullopt},
        {"tirko://[secret?name=x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        capture.clear();
        const auto url = URLActionHandler::readLink(QString::fromUtf8(c.text));
        ASSERT_EQ(url.has_value(), c.name.has_value());
        if (url) {
            EXPECT_EQ(URLActionHandler::parameters(*url)["name"], *c.name);
            EXPECT_TRUE(capture.texts(kLogger).empty());
        } else {
            EXPECT_EQ(capture.texts(kLogger), std::vector<std::string>{"Ignored a link that is not understood (" +
                                                                       std::to_string(std::strlen(c.text)) + " bytes)"});
        }
    }
}

TEST_F(UrlActions, ABrokenImportLogsTheReadersTextAndChangesNothing) {
    const struct {
        const char* url;
        const char* line;
    } cases[] = {
        {"tirko://import?name=x&data=WzFd", "Import failed: Payload is not valid JSON."},  // [1]
        {"tirko://import?name=x&data=bm90IGpzb24=", "Import failed: Could not decompress the payload."},
        {"tirko://import?name=x", "Import failed: URL is missing the data= payload."},
    };
    for (const auto& c : cases) {
        capture.clear();
        handle(c.url);
        EXPECT_EQ(actionLines(), std::vector<std::string>{c.line});
    }
    EXPECT_TRUE(vpn->profiles().empty());
    EXPECT_EQ(importPosts, 0);
}

TEST_F(UrlActions, WireGuardQuestionNamesTheEndpoint) {
    VPNProfile wg = namedProfile("Home");
    wg.provider = ProviderType::wireguard;
    wg.config = ProviderConfig(WireGuardConfig{});
    wg.config.wireguard()->confText = "[Interface]\nPrivateKey = x\n\n[Peer]\n  endpoint =  wg.example.test:51820 \n";
    EXPECT_EQ(URLActionHandler::serverOf(wg), "wg.example.test:51820");
}

TEST_F(UrlActions, DisconnectAllIsTheUsersDisconnectOfEveryProfileWithAHandle) {
    auto profiles = std::vector<VPNProfile>{namedProfile("A"), namedProfile("B"), namedProfile("C")};
    vpn->setProfiles(profiles);
    vpn->ensureBackend(profiles[0].id);
    vpn->ensureBackend(profiles[2].id);
    for (const auto& p : {profiles[0], profiles[2]})
        managers.control.publish(p.id, ConnectionStatus::connected());
    UiWorld::settle();

    capture.clear();
    handle("tirko://disconnect-all");
    UiWorld::settle();
    EXPECT_EQ(managers.control.calls(profiles[0].id).disconnects, 1);
    EXPECT_EQ(managers.control.calls(profiles[1].id).disconnects, 0);
    EXPECT_EQ(managers.control.calls(profiles[2].id).disconnects, 1);
    EXPECT_EQ(vpn->explicitDisconnects(), (std::set<UUID>{profiles[0].id, profiles[2].id}));
    EXPECT_EQ(capture.texts(kLogger), std::vector<std::string>{"Handling URL: tirko://disconnect-all"});

    // The drops that follow are the user's: nothing is lost, nothing comes back.
    for (const auto& p : {profiles[0], profiles[2]})
        managers.control.publish(p.id, ConnectionStatus::disconnected());
    UiWorld::settle();
    managers.clock.advance(std::chrono::seconds(30));
    UiWorld::settle();
    EXPECT_TRUE(vpn->connectionLost().empty());
    EXPECT_TRUE(vpn->connectsInFlight().empty());
    EXPECT_TRUE(managers.control.activations().empty());
}

}  // namespace
}  // namespace tirko
