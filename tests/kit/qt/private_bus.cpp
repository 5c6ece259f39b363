/*
 * Starts a session dbus-daemon in the constructor and stops it in the destructor. The constructor
 * either fills address_ from the first line the daemon prints or leaves a reason in error_,
 * returning at the first failing step so later steps never run on a missing or dead process.
 */
#include "kit/qt/private_bus.hpp"

#include <QStandardPaths>

namespace tirko::testing {

PrivateBus::PrivateBus() {
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) {
        error_ = QStringLiteral("dbus-daemon is not installed");
        return;
    }
    daemon_ = std::make_unique<QProcess>();
    daemon_->setProcessChannelMode(QProcess::SeparateChannels);
    daemon_->setStandardErrorFile(QProcess::nullDevice());
    // The session configuration: anyone on it may own any name and send to anyone.
    daemon_->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                   QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    if (!daemon_->waitForStarted(5000)) {
        error_ = QStringLiteral("dbus-daemon did not start: ") + daemon_->errorString();
        return;
    }
    // Waits until a whole line is buffered, or until five seconds pass with no new output, so a
    // half-printed address is not read.
    while (!daemon_->canReadLine() && daemon_->waitForReadyRead(5000)) {
    }
    address_ = QString::fromUtf8(daemon_->readLine()).trimmed();
    if (address_.isEmpty()) error_ = QStringLiteral("dbus-daemon printed no address");
}

PrivateBus::~PrivateBus() {
    if (!daemon_ || daemon_->state() == QProcess::NotRunning) return;
    daemon_->terminate();
    // Terminate is tried first; kill is used only when the daemon is still running three seconds
    // later.
    if (!daemon_->waitForFinished(3000)) {
        daemon_->kill();
        daemon_->waitForFinished(3000);
    }
}

}  // namespace tirko::testing
