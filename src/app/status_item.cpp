#include "app/status_item.hpp"

#include <QSystemTrayIcon>

namespace tirko {

TrayStatusItem::TrayStatusItem() : tray_(new QSystemTrayIcon(this)) {
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            emit activated();
    });
    tray_->show();
}

bool TrayStatusItem::isVisible() const { return tray_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable(); }

QRect TrayStatusItem::geometry() const { return tray_->geometry(); }

void TrayStatusItem::setIcon(const QIcon& icon, const QString& toolTip) {
    tray_->setIcon(icon);
    tray_->setToolTip(toolTip);
}

std::unique_ptr<StatusItem> StatusItem::forDesktop() {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        return std::make_unique<TrayStatusItem>();
    return std::make_unique<HiddenStatusItem>();
}

}  // namespace tirko
