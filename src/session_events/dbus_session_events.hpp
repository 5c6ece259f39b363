#pragma once

// Session events from D-Bus. On the system bus, logind: the user's session's Unlock signal, its
// LockedHint turning false and its Active turning true, and the manager's PrepareForSleep(false)
// after a wake. On the session bus, the screen savers' ActiveChanged(false)
// (org.freedesktop.ScreenSaver and org.gnome.ScreenSaver). A bus that is not there adds nothing,
// so without any the source stays quiet.

#include "session_events/session_events.hpp"

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace tirko {

class DBusSessionEvents final : public SessionEvents {
    Q_OBJECT
public:
    // The machine's system bus and the user's session bus.
    explicit DBusSessionEvents(QObject* parent = nullptr);
    // Given buses (tests use a private one for both).
    DBusSessionEvents(QDBusConnection systemBus, QDBusConnection sessionBus, QObject* parent = nullptr);

    // The object path of the user's logind session once it is known; empty before and without one.
    QString sessionPath() const { return sessionPath_; }

private slots:
    void onUnlock();
    void onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                    const QStringList& invalidated);
    void onPrepareForSleep(bool start);
    void onScreenSaverActiveChanged(bool active);

private:
    void lookUpSession(int attempt);
    void watchSession(const QString& path);

    QDBusConnection system_;
    QDBusConnection session_;
    QString sessionPath_;
};

}  // namespace tirko
