/*
 * Turns D-Bus signals from logind and from screen savers into the two SessionEvents signals. The
 * constructor subscribes to the sleep signal and starts an asynchronous session lookup on the
 * system bus, then subscribes to ActiveChanged on the session bus; a bus that is not connected is
 * skipped. Once lookUpSession resolves an object path, watchSession adds the per-session
 * subscriptions and records the path, so sessionPath() stays empty until that reply arrives. The
 * slots only filter their arguments and emit.
 */
#include "session_events/dbus_session_events.hpp"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <unistd.h>

namespace tirko {
namespace {

const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kLoginManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kLoginSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

DBusSessionEvents::DBusSessionEvents(QObject* parent)
    : DBusSessionEvents(QDBusConnection::systemBus(), QDBusConnection::sessionBus(), parent) {}

DBusSessionEvents::DBusSessionEvents(QDBusConnection systemBus, QDBusConnection sessionBus, QObject* parent)
    : SessionEvents(parent), system_(std::move(systemBus)), session_(std::move(sessionBus)) {
    if (system_.isConnected()) {
        // This subscription does not depend on the session lookup, so wake-ups are reported even
        // when no session is ever found.
        system_.connect(kLogin, kLoginPath, kLoginManager, QStringLiteral("PrepareForSleep"), this,
                        SLOT(onPrepareForSleep(bool)));
        lookUpSession(0);
    }
    if (session_.isConnected()) {
        // The empty service and path match ActiveChanged from any sender and object using either
        // interface name, so whichever screen saver runs is heard.
        for (const auto& name : {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver")})
            session_.connect(QString(), QString(), name, QStringLiteral("ActiveChanged"), this,
                             SLOT(onScreenSaverActiveChanged(bool)));
    }
}

// The session this program belongs to, or else the display session of its user (a program started
// outside any session, by a user service for instance).
void DBusSessionEvents::lookUpSession(int attempt) {
    // Attempt 0 asks for the session holding this process's id. Attempt 1 runs only when that
    // fails and passes "auto" instead. If attempt 1 also fails, the lookup ends: sessionPath_
    // stays empty and only the sleep and screen saver signals remain.
    auto call = attempt == 0
                    ? QDBusMessage::createMethodCall(kLogin, kLoginPath, kLoginManager, QStringLiteral("GetSessionByPID"))
                    : QDBusMessage::createMethodCall(kLogin, kLoginPath, kLoginManager, QStringLiteral("GetSession"));
    if (attempt == 0)
        call << static_cast<uint>(::getpid());
    else
        call << QStringLiteral("auto");
    auto* watcher = new QDBusPendingCallWatcher(system_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, attempt](QDBusPendingCallWatcher* done) {
        // The watcher is parented to this object and is freed by deleteLater once this handler
        // returns. The lambda captures attempt by value to decide whether to retry.
        done->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *done;
        if (!reply.isError())
            watchSession(reply.value().path());
        else if (attempt == 0)
            lookUpSession(1);
    });
}

void DBusSessionEvents::watchSession(const QString& path) {
    system_.connect(kLogin, path, kLoginSession, QStringLiteral("Unlock"), this, SLOT(onUnlock()));
    system_.connect(kLogin, path, kProperties, QStringLiteral("PropertiesChanged"), this,
                    SLOT(onSessionPropertiesChanged(QString, QVariantMap, QStringList)));
    // Recorded after both subscriptions are requested, so a non-empty sessionPath() means the
    // per-session signals have been asked for.
    sessionPath_ = path;
}

void DBusSessionEvents::onUnlock() { emit sessionUnlocked(); }

void DBusSessionEvents::onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                   const QStringList&) {
    if (interface != kLoginSession) return;
    auto locked = changed.find(QStringLiteral("LockedHint"));
    auto active = changed.find(QStringLiteral("Active"));
    // Either change alone is enough, and one signal emits at most once. {LockedHint: false,
    // Active: true} gives one sessionUnlocked; {Active: false}, or a change naming neither
    // property, gives none.
    if ((locked != changed.end() && !locked->toBool()) || (active != changed.end() && active->toBool()))
        emit sessionUnlocked();
}

void DBusSessionEvents::onPrepareForSleep(bool start) {
    // PrepareForSleep carries true before sleeping and false after waking; only the waking one is
    // reported.
    if (!start) emit resumedFromSleep();
}

void DBusSessionEvents::onScreenSaverActiveChanged(bool active) {
    // A screen saver turning off counts as an unlock; turning on is ignored.
    if (!active) emit sessionUnlocked();
}

}  // namespace tirko
