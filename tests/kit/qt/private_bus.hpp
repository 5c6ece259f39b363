#pragma once

// A D-Bus bus of the test's own: a dbus-daemon started for the test and ended with it, so signals
// that the desktop would send (logind, screen savers) can be sent by the test without touching
// the machine's buses.

#include <QProcess>
#include <QString>

#include <memory>

namespace tirko::testing {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The bus's address for QDBusConnection::connectToBus; empty when it did not start.
    QString address() const { return address_; }
    // Why it did not start.
    QString error() const { return error_; }

private:
    std::unique_ptr<QProcess> daemon_;
    QString address_;
    QString error_;
};

}  // namespace tirko::testing
