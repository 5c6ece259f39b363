// The program itself on an X display: a running instance takes a later start's "tirko://import"
// link, shows the new card in its popover and lists the profile in status.json; a link that asks
// to connect only asks; a keyring that answers nothing holds up neither the popover nor Quit.
// Pictures of the screen go to the build folder.

#include "appcore/settings_store.hpp"
#include "manager/vpn_manager.hpp"
#include "model/keychain_helper.hpp"
#include "model/tunnel_export.hpp"
#include "platform/secrets/libsecret_store.hpp"

#include "app/app_world.hpp"
#include "kit/core/keyring_session.hpp"
#include "kit/ui/screenshot.hpp"
#include "kit/ui/ui_world.hpp"
#include "kit/ui/xvfb.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

namespace tirko {
namespace {

using testing::ui::UiWorld;

class UiXvfbUrlLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));  // the program picks xcb on a display
        env.insert(QStringLiteral("TIRKO_LOG_LEVEL"), QStringLiteral("debug"));
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const QString dir = home.filePath(QString::fromLatin1(name));
            QDir().mkpath(dir);
            QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            env.insert(QString::fromLatin1(name), dir);
        }
    }

    std::unique_ptr<QProcess> start(const QStringList& args) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(QStringLiteral(TIRKO_APP_BINARY), args);
        return process;
    }

    // Reads the running program's output until `fragment` occurs `times` times.
    bool waitForOutput(const QByteArray& fragment, int times = 1, int limitMs = 30000) {
        return UiWorld::waitFor(
            [&] {
                output += app->readAll();
                return output.count(fragment) >= times;
            },
            std::chrono::milliseconds(limitMs));
    }

    // status.json as a JSON reader sees it; null until it exists.
    QJsonObject status() const {
        QFile file(home.filePath(QStringLiteral("XDG_DATA_HOME/tirko/status.json")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    QJsonObject statusOf(const QString& name) const {
        for (const auto& entry : status().value(QStringLiteral("profiles")).toArray()) {
            if (entry.toObject().value(QStringLiteral("name")).toString() == name)
                return entry.toObject();
        }
        return {};
    }

    void handOver(const std::string& link) {
        auto later = start({QString::fromStdString(link)});
        ASSERT_TRUE(later->waitForFinished(10000));
        EXPECT_EQ(later->exitCode(), 0);
        EXPECT_TRUE(later->readAll().isEmpty()) << "a later start only hands its link over";
    }

    // The program's settings file: the profile list, then what `more` sets.
    void storeSettings(const std::vector<VPNProfile>& list, const std::function<void(SettingsStore&)>& more) {
        const QString folder = home.filePath(QStringLiteral("XDG_CONFIG_HOME/tirko"));
        QDir().mkpath(folder);
        JsonFileSettingsStore settings(std::filesystem::path(folder.toStdString()) / "settings.json");
        const std::string profiles = nlohmann::json(list).dump();
        settings.set(VPNManager::profilesKey, Bytes(profiles.begin(), profiles.end()));
        more(settings);
    }

    // The settings of a last run that quit with `profile` connected: the next launch restores it.
    void connectedAtTheLastQuit(const VPNProfile& profile) {
        storeSettings({profile}, [&](SettingsStore& settings) {
            settings.set(VPNManager::autoreconnectKey, true);
            settings.set(VPNManager::hasEverConnectedKey, true);
            settings.set(VPNManager::lastConnectedIDsKey, std::vector<std::string>{profile.id.text()});
        });
    }

    QString screenshot(const QString& name) {
        QThread::msleep(400);  // the popover's and the alert's first paint
        UiWorld::settle();
        return testing::ui::saveScreenScreenshot(name);
    }

    QTemporaryDir home;
    QProcessEnvironment env;
    std::unique_ptr<QProcess> app;
    QByteArray output;
};

TEST_F(UiXvfbUrlLaunch, ARunningInstanceImportsALinkFromALaterStart) {
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    const QByteArray popoverShown = "shown at";  // the popover's own line (debug)

    app = start({});
    ASSERT_TRUE(waitForOutput(popoverShown)) << output.toStdString();
    ASSERT_TRUE(UiWorld::waitFor([&] { return status().contains(QStringLiteral("updatedAt")); }));
    EXPECT_TRUE(status().value(QStringLiteral("profiles")).toArray().isEmpty());

    VPNProfile lab = testing::namedProfile("Lab");
    lab.config.sslVPN()->host = "vpn.example.test";
    handOver(TunnelExport::exportURL(lab, false));
    ASSERT_TRUE(waitForOutput("Imported 'Lab' (anyconnect)")) << output.toStdString();
    EXPECT_TRUE(output.contains("Handling URL: tirko://import?name&host&data"));
    ASSERT_TRUE(UiWorld::waitFor([&] { return !statusOf(QStringLiteral("Lab")).isEmpty(); }));
    const QJsonObject entry = statusOf(QStringLiteral("Lab"));
    EXPECT_EQ(entry.value(QStringLiteral("status")).toString(), QStringLiteral("disconnected"));
    EXPECT_EQ(entry.value(QStringLiteral("id")).toString().size(), 36);
    EXPECT_FALSE(entry.contains(QStringLiteral("error")));

    // The import shows the popover (still up from the launch), on the new card.
    const QString path = screenshot(QStringLiteral("app-url-import"));
    ASSERT_FALSE(path.isEmpty());
    const QImage screen(path);
    EXPECT_NE(screen.pixelColor(1280 - 220, 60), screen.pixelColor(20, 780)) << "the popover, top right";

    // A link that asks to connect adds its profile and asks; nothing connects meanwhile.
    VPNProfile depot = testing::namedProfile("Depot");
    depot.config.sslVPN()->host = "depot.example.test";
    handOver(TunnelExport::exportURL(depot, false) + "&autoconnect=true");
    ASSERT_TRUE(waitForOutput("Imported 'Depot' (anyconnect)")) << output.toStdString();
    EXPECT_FALSE(screenshot(QStringLiteral("app-url-import-ask")).isEmpty());
    ASSERT_TRUE(UiWorld::waitFor([&] { return !statusOf(QStringLiteral("Depot")).isEmpty(); }));
    EXPECT_EQ(statusOf(QStringLiteral("Depot")).value(QStringLiteral("status")).toString(),
              QStringLiteral("disconnected"));

    app->terminate();
    ASSERT_TRUE(app->waitForFinished(15000));
    EXPECT_EQ(app->exitCode(), 0);
}

// A launch that brings back the connection that was up at the last quit, over the simulated packet
// tunnel: saving the tunnel's configuration here asks nobody, so the popover stays up.
TEST_F(UiXvfbUrlLaunch, ALaunchThatRestoresAConnectionShowsThePopover) {
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    VPNProfile office = testing::namedProfile("Office");
    office.config.sslVPN()->host = "vpn.example.test";
    office.config.sslVPN()->username = "ada";
    connectedAtTheLastQuit(office);
    env.insert(QStringLiteral("TIRKO_PACKET_TUNNEL"), QStringLiteral(TIRKO_PACKET_TUNNEL_SIM));

    app = start({});
    ASSERT_TRUE(waitForOutput("autoconnect: restoring [Office]")) << output.toStdString();
    ASSERT_TRUE(waitForOutput("shown at")) << output.toStdString();
    ASSERT_TRUE(UiWorld::waitFor(
        [&] { return statusOf(QStringLiteral("Office")).value(QStringLiteral("status")).toString() == "connected"; },
        std::chrono::seconds(20)))
        << output.toStdString();
    const QString path = screenshot(QStringLiteral("app-popover-restored-connection"));
    ASSERT_FALSE(path.isEmpty());
    const QImage screen(path);
    EXPECT_NE(screen.pixelColor(1280 - 220, 60), screen.pixelColor(20, 780)) << "the popover is still up";

    app->terminate();
    ASSERT_TRUE(app->waitForFinished(15000));
    EXPECT_EQ(app->exitCode(), 0);
}

// The first thing every user of a build without the packet-tunnel program meets: the connect that a
// launch restores ends with the program and the place it was looked for, as status.json tells other
// tools. Looked for beside the program, or where $TIRKO_PACKET_TUNNEL points.
TEST_F(UiXvfbUrlLaunch, WithoutThePacketTunnelProgramStatusJsonNamesItAndWhereItWasLookedFor) {
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    const QString beside = QFileInfo(QStringLiteral(TIRKO_APP_BINARY)).absolutePath() + "/tirko-packet-tunnel";
    ASSERT_FALSE(QFileInfo::exists(beside)) << "this build ships no packet-tunnel program";
    const QString plainFile = home.filePath(QStringLiteral("tunnel-program"));
    {
        QFile file(plainFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
    }
    const struct {
        const char* name;
        QString variable;  // TIRKO_PACKET_TUNNEL; empty: unset
        QString error;
    } cases[] = {
        {"beside the program", {}, "The packet-tunnel program " + beside + " is missing."},
        {"named by the variable, not executable", plainFile,
         "The packet-tunnel program " + plainFile + " is not executable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VPNProfile office = testing::namedProfile("Office");
        office.config.sslVPN()->host = "vpn.example.test";
        office.config.sslVPN()->username = "ada";
        connectedAtTheLastQuit(office);
        env.remove(QStringLiteral("TIRKO_PACKET_TUNNEL"));
        if (!c.variable.isEmpty())
            env.insert(QStringLiteral("TIRKO_PACKET_TUNNEL"), c.variable);
        output.clear();

        app = start({});
        ASSERT_TRUE(waitForOutput("autoconnect: restoring [Office]")) << output.toStdString();
        ASSERT_TRUE(UiWorld::waitFor(
            [&] { return statusOf(QStringLiteral("Office")).contains(QStringLiteral("error")); },
            std::chrono::seconds(20)))
            << output.toStdString();
        const QJsonObject entry = statusOf(QStringLiteral("Office"));
        EXPECT_EQ(entry.value(QStringLiteral("status")).toString(), QStringLiteral("disconnected"));
        EXPECT_EQ(entry.value(QStringLiteral("error")).toString(), c.error);

        app->terminate();
        ASSERT_TRUE(app->waitForFinished(15000));
        EXPECT_EQ(app->exitCode(), 0);
        QFile::remove(home.filePath(QStringLiteral("XDG_DATA_HOME/tirko/status.json")));
    }
}

// The program over the session's keyring with its daemon stopped: it takes every call and answers
// none, so a call waits 25 s for D-Bus to give up. The popover, its profile and Quit come at once
// all the same.
class KeyringXvfbLaunch : public UiXvfbUrlLaunch {};

TEST_F(KeyringXvfbLaunch, AKeyringThatAnswersNothingHoldsUpNeitherThePopoverNorQuit) {
    TIRKO_SKIP_WITHOUT_KEYRING();
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    VPNProfile office = testing::namedProfile("Office");
    office.config.sslVPN()->host = "vpn.example.test";
    storeSettings({office}, [](SettingsStore& settings) { settings.set(VPNManager::didAttemptSystemImportKey, true); });
    KeychainHelper::setStore(std::make_shared<LibsecretStore>());
    ASSERT_TRUE(KeychainHelper::save("throwaway-password", "pwd-" + office.id.text()).isOk());

    {
        testing::keyring::StoppedService stopped;
        ASSERT_TRUE(stopped.stopped());
        app = start({});
        // Each of the profile's reads would keep the popover back 25 s or more.
        EXPECT_TRUE(waitForOutput("shown at", 1, 15000)) << output.toStdString();
        EXPECT_TRUE(UiWorld::waitFor([&] { return !statusOf(QStringLiteral("Office")).isEmpty(); },
                                     std::chrono::seconds(5)));
        app->terminate();
        EXPECT_TRUE(app->waitForFinished(10000)) << "Quit waited for the keyring";
        EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app->exitCode(), 0);
        if (app->state() != QProcess::NotRunning) {
            app->kill();
            app->waitForFinished(5000);
        }
    }
    KeychainHelper::deleteSecrets(office.id);
    KeychainHelper::setStore(nullptr);
}

// A password the keyring has not taken yet makes the popover's Quit ask first; a quit by signal (as
// at the session's end) still ends the program at once.
TEST_F(KeyringXvfbLaunch, ASignalQuitsAtOnceWithAPasswordTheKeyringHasNotTaken) {
    TIRKO_SKIP_WITHOUT_KEYRING();
    TIRKO_UI_UNDER_XVFB();
    UiWorld world;
    storeSettings({}, [](SettingsStore& settings) { settings.set(VPNManager::didAttemptSystemImportKey, true); });
    // A link with the password in it, made while the keyring answers.
    VPNProfile lab = testing::namedProfile("Lab");
    lab.config.sslVPN()->host = "vpn.example.test";
    lab.config.sslVPN()->username = "ada";
    KeychainHelper::setStore(std::make_shared<LibsecretStore>());
    ASSERT_TRUE(KeychainHelper::save("throwaway-linked", "pwd-" + lab.id.text()).isOk());
    const std::string link = TunnelExport::exportURL(lab, true);
    KeychainHelper::deleteSecrets(lab.id);
    KeychainHelper::setStore(nullptr);

    testing::keyring::StoppedService stopped;
    ASSERT_TRUE(stopped.stopped());
    app = start({});
    ASSERT_TRUE(waitForOutput("shown at", 1, 15000)) << output.toStdString();
    handOver(link);
    ASSERT_TRUE(waitForOutput("Imported 'Lab' (anyconnect)")) << output.toStdString();
    ASSERT_TRUE(UiWorld::waitFor(
        [&] { return statusOf(QStringLiteral("Lab")).value(QStringLiteral("error")).toString().contains("not saved"); },
        std::chrono::seconds(10)))
        << "the import's password waits for the keyring";
    app->terminate();
    EXPECT_TRUE(app->waitForFinished(10000)) << "the signal waited for the keyring";
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0);
    if (app->state() != QProcess::NotRunning) {
        app->kill();
        app->waitForFinished(5000);
    }
}

}  // namespace
}  // namespace tirko
