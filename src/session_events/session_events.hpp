#pragma once

// Events of the user's desktop session that the connection manager reacts to: the screen being
// unlocked (secrets may be readable again) and the machine waking from sleep (its network path is
// looked at afresh). Signals are emitted on the main thread.

#include <QObject>

namespace tirko {

class SessionEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    // The screen was unlocked, or the user's session became active again.
    void sessionUnlocked();
    // The machine woke from sleep.
    void resumedFromSleep();
};

}  // namespace tirko
