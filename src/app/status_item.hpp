#pragma once

// The application's icon in the desktop's panel. The tray icon where the desktop has a tray; where
// it has none, an item that is never visible, so the popover opens at the fallback anchor.

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QRect>

#include <memory>
#include <optional>

class QSystemTrayIcon;

namespace tirko {

class StatusItem : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool isVisible() const = 0;
    // The icon's rectangle on the screen; empty when the desktop doesn't tell.
    virtual QRect geometry() const = 0;
    // Whether the desktop ever tells the icon's rectangle: trays that host status-notifier items
    // (D-Bus) never do, so waiting for one is pointless there.
    virtual bool tellsGeometry() const { return true; }
    virtual void setIcon(const QIcon& icon, const QString& toolTip) = 0;

    // Where the pointer was when the icon was last clicked; none before the first click.
    std::optional<QPoint> activationPoint() const { return activationPoint_; }

    // The tray icon when the desktop has a tray, else the invisible one.
    static std::unique_ptr<StatusItem> forDesktop();

signals:
    // The user clicked the icon.
    void activated();

protected:
    void activate(QPoint pointer) {
        activationPoint_ = pointer;
        emit activated();
    }

private:
    std::optional<QPoint> activationPoint_;
};

class TrayStatusItem final : public StatusItem {
    Q_OBJECT

public:
    TrayStatusItem();
    bool isVisible() const override;
    QRect geometry() const override;
    bool tellsGeometry() const override { return tellsGeometry_; }
    // Shows the icon the first time: a tray icon without a picture is not shown.
    void setIcon(const QIcon& icon, const QString& toolTip) override;

    QSystemTrayIcon* trayIcon() const { return tray_; }

private:
    QSystemTrayIcon* tray_;
    bool tellsGeometry_;
};

class HiddenStatusItem final : public StatusItem {
    Q_OBJECT

public:
    bool isVisible() const override { return false; }
    QRect geometry() const override { return {}; }
    bool tellsGeometry() const override { return false; }
    void setIcon(const QIcon& icon, const QString&) override { icon_ = icon; }
    const QIcon& icon() const { return icon_; }

private:
    QIcon icon_;
};

}  // namespace tirko
