#include "app/status_item.hpp"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QSystemTrayIcon>

namespace tirko {

namespace {

// Qt shows its tray icon as a status-notifier item when a host for those is registered on the
// session bus; the host places the icon and tells no one where.
bool statusNotifierHostRegistered() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(watcher))
        return false;
    QDBusInterface iface(watcher, QStringLiteral("/StatusNotifierWatcher"), watcher, bus);
    return iface.property("IsStatusNotifierHostRegistered").toBool();
}

}  // namespace

TrayStatusItem::TrayStatusItem() : tray_(new QSystemTrayIcon(this)), tellsGeometry_(!statusNotifierHostRegistered()) {
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A double-click arrives as a click and then this reason: the click has toggled already,
        // and a second toggle would undo it.
        if (reason == QSystemTrayIcon::Trigger)
            activate(QCursor::pos());
    });
}

bool TrayStatusItem::isVisible() const { return tray_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable(); }

QRect TrayStatusItem::geometry() const { return tray_->geometry(); }

void TrayStatusItem::setIcon(const QIcon& icon, const QString& toolTip) {
    tray_->setIcon(icon);
    tray_->setToolTip(toolTip);
    if (!icon.isNull() && !tray_->isVisible())
        tray_->show();
}

std::unique_ptr<StatusItem> StatusItem::forDesktop() {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        return std::make_unique<TrayStatusItem>();
    return std::make_unique<HiddenStatusItem>();
}

}  // namespace tirko
