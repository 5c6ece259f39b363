// One instance per user: the socket, what a later start hands over, and the program started twice;
// the program started on a settings file it cannot read.

#include "app/single_instance.hpp"

#include "appcore/settings_store.hpp"
#include "kit/ui/ui_world.hpp"
#include "model/profile.hpp"
#include "support/log.hpp"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tirko {
namespace {

using namespace std::chrono_literals;
using testing::ui::UiWorld;

class RuntimeDir {
public:
    RuntimeDir() : saved_(qgetenv("XDG_RUNTIME_DIR")) {
        QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", dir_.path().toUtf8());
    }
    ~RuntimeDir() { qputenv("XDG_RUNTIME_DIR", saved_); }
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray saved_;
};

TEST(UiSingleInstance, MessagesArriveInOrderOverAUserOnlySocket) {
    UiWorld world;
    RuntimeDir runtime;
    EXPECT_EQ(SingleInstance::socketPath(), runtime.path() + QStringLiteral("/tirko.socket"));
    EXPECT_FALSE(SingleInstance::forward({QStringLiteral("reopen")})) << "nobody listens yet";

    SingleInstance first;
    ASSERT_TRUE(first.listen());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(SingleInstance::socketPath()).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u) << "only the user may connect";

    SingleInstance second;
    EXPECT_FALSE(second.listen()) << "the first one answers";

    QStringList received;
    QObject::connect(&first, &SingleInstance::messageReceived, [&](const QString& m) { received << m; });
    ASSERT_TRUE(SingleInstance::forward({QStringLiteral("tirko://connect?name=Office"), QStringLiteral("reopen")}));
    ASSERT_TRUE(SingleInstance::forward({QStringLiteral("two\nlines")}));
    EXPECT_TRUE(UiWorld::waitFor([&] { return received.size() == 3; }));
    EXPECT_EQ(received, (QStringList{QStringLiteral("tirko://connect?name=Office"), QStringLiteral("reopen"),
                                     QStringLiteral("two lines")}));

    // An oversized message is dropped whole.
    received.clear();
    const QString huge(SingleInstance::maxMessageBytes + 10, QLatin1Char('a'));
    SingleInstance::forward({huge});
    SingleInstance::forward({QStringLiteral("after")});
    EXPECT_TRUE(UiWorld::waitFor([&] { return received.contains(QStringLiteral("after")); }));
    EXPECT_FALSE(received.contains(huge));
}

// A later start that stalls mid-message, or sends too much, is cut off: nothing of what it sent is
// acted on (a link cut in the middle of a name would name another profile), and one line says why.
TEST(UiSingleInstance, AMessageCutOffByTheTimeLimitOrTheSizeCapIsDroppedWithOneLine) {
    UiWorld world;
    RuntimeDir runtime;
    SingleInstance first;
    ASSERT_TRUE(first.listen());
    QStringList received;
    QObject::connect(&first, &SingleInstance::messageReceived, [&](const QString& m) { received << m; });
    const struct {
        const char* what;
        QByteArray sent;
        const char* line;
    } cases[] = {
        {"stalls past the limit", "tirko://reload-status\ntirko://connect?name=My Off",
         "Dropped a message from another start that did not end within 2 s"},
        {"too long", QByteArray(SingleInstance::maxMessageBytes + 10, 'a'),
         "Dropped an oversized message from another start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::Capture capture;
        QLocalSocket writer;
        writer.connectToServer(SingleInstance::socketPath());
        ASSERT_TRUE(writer.waitForConnected(5000));
        writer.write(c.sent);
        // Written, never ended: the instance gives up on its own.
        EXPECT_TRUE(UiWorld::waitFor([&] { return writer.state() == QLocalSocket::UnconnectedState; }, 15s));
        UiWorld::settle();
        EXPECT_TRUE(received.isEmpty()) << received.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(capture.texts("com.quenbrook.tirko.MenuBar"), std::vector<std::string>{c.line});
        received.clear();
    }
}

// The application ends while another start's message is still arriving, Quit after Quit: nothing
// of it is handed on, from the instance's end or after, and the other start is let go.
TEST(UiSingleInstance, EndingWhileAMessageArrivesHandsNothingOn) {
    UiWorld world;
    RuntimeDir runtime;
    for (int quit = 0; quit < 3; ++quit) {
        SCOPED_TRACE(quit);
        QStringList received;
        QObject receiver;
        auto instance = std::make_unique<SingleInstance>();
        ASSERT_TRUE(instance->listen());
        QObject::connect(instance.get(), &SingleInstance::messageReceived, &receiver,
                         [&](const QString& m) { received << m; });
        QLocalSocket writer;
        writer.connectToServer(SingleInstance::socketPath());
        ASSERT_TRUE(writer.waitForConnected(5000));
        writer.write("tirko://connect?name=Off");
        ASSERT_TRUE(writer.waitForBytesWritten(5000));
        // Taken, read, and not ended.
        ASSERT_TRUE(UiWorld::waitFor([&] {
            const auto sockets = instance->findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly);
            return sockets.size() == 1 && sockets.front()->bytesAvailable() == 0;
        }));
        UiWorld::settle();

        instance.reset();
        EXPECT_TRUE(UiWorld::waitFor([&] { return writer.state() == QLocalSocket::UnconnectedState; }))
            << "the other start is still held";
        UiWorld::settle();
        EXPECT_TRUE(received.isEmpty()) << received.join(QLatin1Char('|')).toStdString();
    }
}

TEST(UiSingleInstance, ASocketLeftByACrashIsTakenOver) {
    UiWorld world;
    RuntimeDir runtime;
    {
        // A plain file where the socket goes stands for one nobody answers on.
        QFile stale(SingleInstance::socketPath());
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance instance;
    EXPECT_TRUE(instance.listen());
}

// The program itself, started twice in a private runtime folder.
class SlowAppProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TIRKO_LOG_LEVEL"), QStringLiteral("debug"));
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"}) {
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

    // Reads the process's output until it holds the fragment.
    static bool waitForOutput(QProcess& process, QByteArray& output, const QByteArray& fragment, int limitMs) {
        return UiWorld::waitFor(
            [&] {
                output += process.readAll();
                return output.contains(fragment);
            },
            std::chrono::milliseconds(limitMs));
    }

    QTemporaryDir home;
    QProcessEnvironment env;
};

TEST_F(SlowAppProcess, ASecondStartHandsOverAndExitsAndAURLStartShowsNoPopover) {
    UiWorld world;
    auto first = start({QStringLiteral("tirko://reload-status")});
    QByteArray output;
    ASSERT_TRUE(waitForOutput(*first, output, "Launched with a URL; the popover stays closed", 30000))
        << output.toStdString();
    EXPECT_FALSE(output.contains("never settled"));

    auto second = start({});
    ASSERT_TRUE(second->waitForFinished(5000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(second->readAll().isEmpty()) << "the second start only hands over";

    // "reopen": the popover comes, at the fallback anchor (no tray here).
    ASSERT_TRUE(waitForOutput(*first, output, "opens at the fallback anchor", 30000)) << output.toStdString();

    // SIGTERM takes the normal quit path and ends the process cleanly.
    first->terminate();
    ASSERT_TRUE(first->waitForFinished(15000));
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0);
}

// Quit (SIGTERM) with the popover up and another start's message half arrived ends the program
// cleanly, start after start.
TEST_F(SlowAppProcess, QuitWithThePopoverUpAndAMessageArrivingEndsCleanly) {
    UiWorld world;
    const QString socket = env.value(QStringLiteral("XDG_RUNTIME_DIR")) + QStringLiteral("/tirko.socket");
    for (int quit = 0; quit < 3; ++quit) {
        SCOPED_TRACE(quit);
        auto app = start({});
        QByteArray output;
        ASSERT_TRUE(waitForOutput(*app, output, "opens at the fallback anchor", 30000)) << output.toStdString();
        QLocalSocket writer;
        writer.connectToServer(socket);
        ASSERT_TRUE(writer.waitForConnected(5000));
        writer.write("tirko://connect?name=Off");
        ASSERT_TRUE(writer.waitForBytesWritten(5000));
        UiWorld::waitFor([] { return false; }, 300ms);  // it reads what came; the rest never does

        app->terminate();
        ASSERT_TRUE(app->waitForFinished(15000));
        output += app->readAll();
        EXPECT_EQ(app->exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(app->exitCode(), 0) << output.toStdString();
    }
}

TEST_F(SlowAppProcess, ASettingsFileWithAStrayCommaIsKeptAsideWithEveryProfile) {
    UiWorld world;
    VPNProfile office;
    office.name = "Office";
    VPNProfile lab;
    lab.name = "Lab";
    lab.provider = ProviderType::wireguard;
    lab.config = WireGuardConfig{};
    const auto list = nlohmann::json(std::vector<VPNProfile>{office, lab}).dump();
    std::string damaged = encodeSettings({{"tirko.profiles.v3", Bytes(list.begin(), list.end())},
                                          {"tirko.didAttemptSystemImport", true},
                                          {"tirko.killSwitch", true}});
    damaged.insert(damaged.rfind('}'), ",");
    const QString folder = env.value(QStringLiteral("XDG_CONFIG_HOME")) + QStringLiteral("/tirko");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + QStringLiteral("/settings.json");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(damaged.data(), static_cast<qint64>(damaged.size()));
    }

    auto app = start({QStringLiteral("tirko://reload-status")});
    QByteArray output;
    ASSERT_TRUE(waitForOutput(*app, output, "Launched with a URL", 30000)) << output.toStdString();
    EXPECT_TRUE(output.contains("its original is kept at " + file.toUtf8() + ".unreadable")) << output.toStdString();
    app->terminate();
    ASSERT_TRUE(app->waitForFinished(15000));

    QFile aside(file + QStringLiteral(".unreadable"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll().toStdString(), damaged);
    // What the program wrote over it reads, and is all it had: no profile came with it.
    JsonFileSettingsStore now(file.toStdString());
    EXPECT_EQ(now.boolValue("tirko.didAttemptSystemImport"), true);
    EXPECT_FALSE(now.contains("tirko.profiles.v3"));
}

}  // namespace
}  // namespace tirko
