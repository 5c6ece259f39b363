// Session events from D-Bus, on a private bus that stands for both the system and the session
// bus; the test plays logind and the screen savers.

#include "session_events/dbus_session_events.hpp"

#include "kit/qt/private_bus.hpp"
#include "kit/qt/qt_app.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QSignalSpy>

namespace tirko {
namespace {

// The session path the fake logind hands out; each case waits until the events source has adopted
// it.
const QString kSession = QStringLiteral("/org/freedesktop/login1/session/_37");

// logind's manager, as far as the events source asks it.
class FakeLoginManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // When false, GetSessionByPID fails, and the only way left to reach kSession is GetSession
    // with "auto".
    bool knowsPid = true;

public slots:
    QDBusObjectPath GetSessionByPID(uint) {
        if (knowsPid) return QDBusObjectPath(kSession);
        // Once sendErrorReply is called, Qt sends the error instead of the slot's return value, so
        // the caller gets the logind error and no path.
        sendErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"), QStringLiteral("not in a session"));
        return {};
    }
    QDBusObjectPath GetSession(const QString& name) {
        // Any name other than "auto" gets "/", which never matches kSession, so the wait in the
        // test would time out.
        return QDBusObjectPath(name == QStringLiteral("auto") ? kSession : QStringLiteral("/"));
    }
};

// A second client on the private bus that owns logind's name and emits the signals that logind and
// the screen savers would.
class Peer {
public:
    // The connection name is fixed, so only one Peer can exist at a time; each loop pass builds
    // and destroys its own.
    explicit Peer(const QString& address) : bus_(QDBusConnection::connectToBus(address, QStringLiteral("peer"))) {}
    ~Peer() { QDBusConnection::disconnectFromBus(QStringLiteral("peer")); }
    QDBusConnection& bus() { return bus_; }

    void signal(const QString& path, const QString& interface, const QString& name, const QVariantList& args) {
        auto message = QDBusMessage::createSignal(path, interface, name);
        message.setArguments(args);
        // ASSERT_TRUE in a void helper records the failure but returns only from this function,
        // not from the test.
        ASSERT_TRUE(bus_.send(message));
    }

private:
    QDBusConnection bus_;
};

// Pumps Qt events in 50 ms slices for up to five seconds, then checks once more so that success at
// the deadline still counts.
bool waitUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

// The changed-properties argument of PropertiesChanged, holding one entry.
QVariantMap changed(const char* name, bool value) { return {{QString::fromLatin1(name), value}}; }

class SessionEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureQtApp();
        // A private bus that failed to start has no address; the test is skipped and reports the
        // bus's error.
        if (!bus_.address().isEmpty()) return;
        GTEST_SKIP() << bus_.error().toStdString();
    }

    testing::PrivateBus bus_;
};

TEST_F(SessionEventsTest, UnlocksWakesAndScreenSaversBecomeSignals) {
    // Runs the same scenario twice: once when logind knows the process's session, and once when
    // the source must fall back to the "auto" session.
    for (bool knowsPid : {true, false}) {
        SCOPED_TRACE(knowsPid ? "the session found by process" : "the user's display session");
        Peer peer(bus_.address());
        FakeLoginManager manager;
        manager.knowsPid = knowsPid;
        ASSERT_TRUE(peer.bus().registerService(QStringLiteral("org.freedesktop.login1")));
        ASSERT_TRUE(peer.bus().registerObject(QStringLiteral("/org/freedesktop/login1"), &manager,
                                              QDBusConnection::ExportAllSlots));

        // One connection serves as both the system bus and the session bus.
        auto listener = QDBusConnection::connectToBus(bus_.address(), QStringLiteral("listener"));
        {
            // The inner scope destroys the events source before the listener connection is dropped
            // by name below.
            DBusSessionEvents events(listener, listener);
            QSignalSpy unlocked(&events, &SessionEvents::sessionUnlocked);
            QSignalSpy resumed(&events, &SessionEvents::resumedFromSleep);
            // Signals go out only after the source has settled on kSession, because the cases
            // below tell its own session apart from another one.
            ASSERT_TRUE(waitUntil([&] { return events.sessionPath() == kSession; }));

            const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
            const QString session = QStringLiteral("org.freedesktop.login1.Session");
            const QString other = QStringLiteral("/org/freedesktop/login1/session/_99");
            // None of these is an unlock or a wake.
            peer.signal(kSession, session, QStringLiteral("Lock"), {});
            peer.signal(other, session, QStringLiteral("Unlock"), {});
            peer.signal(kSession, properties, QStringLiteral("PropertiesChanged"),
                        {session, changed("LockedHint", true), QStringList()});
            peer.signal(kSession, properties, QStringLiteral("PropertiesChanged"),
                        {session, changed("Active", false), QStringList()});
            peer.signal(kSession, properties, QStringLiteral("PropertiesChanged"),
                        {QStringLiteral("org.example.Other"), changed("Active", true), QStringList()});
            peer.signal(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                        QStringLiteral("PrepareForSleep"), {true});
            peer.signal(QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
                        QStringLiteral("ActiveChanged"), {true});
            // Each of these is one unlock, and then one wake; signals of one sender keep their order.
            peer.signal(kSession, session, QStringLiteral("Unlock"), {});
            peer.signal(kSession, properties, QStringLiteral("PropertiesChanged"),
                        {session, changed("LockedHint", false), QStringList()});
            peer.signal(kSession, properties, QStringLiteral("PropertiesChanged"),
                        {session, changed("Active", true), QStringList()});
            peer.signal(QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
                        QStringLiteral("ActiveChanged"), {false});
            peer.signal(QStringLiteral("/org/gnome/ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver"),
                        QStringLiteral("ActiveChanged"), {false});
            peer.signal(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                        QStringLiteral("PrepareForSleep"), {false});

            // PrepareForSleep(false) is sent last, so seeing the wake means every earlier signal
            // has been delivered and the unlock count is final.
            ASSERT_TRUE(waitUntil([&] { return resumed.count() == 1; }));
            // Five unlocks: Unlock, LockedHint false, Active true, and the freedesktop and GNOME
            // screen savers going inactive.
            EXPECT_EQ(unlocked.count(), 5);
        }
        // Dropping the named connection lets the next pass connect afresh under the same name.
        QDBusConnection::disconnectFromBus(QStringLiteral("listener"));
    }
}

TEST_F(SessionEventsTest, WithoutABusItStaysQuiet) {
    // A socket path that does not exist, so the connection fails.
    auto none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/tirko-bus"), QStringLiteral("none"));
    ASSERT_FALSE(none.isConnected());
    DBusSessionEvents events(none, none);
    QSignalSpy unlocked(&events, &SessionEvents::sessionUnlocked);
    // One pass of the event loop; a source with no bus must emit nothing and must not find a
    // session.
    QCoreApplication::processEvents();
    EXPECT_EQ(unlocked.count(), 0);
    EXPECT_TRUE(events.sessionPath().isEmpty());
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

}  // namespace
}  // namespace tirko

#include "dbus_session_events_test.moc"
