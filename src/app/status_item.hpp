#pragma once

// The application's icon in the desktop's panel. The tray icon where the desktop has a tray; where
// it has none, an item that is never visible, so the popover opens at the fallback anchor.

#include <QIcon>
#include <QObject>
#include <QRect>

#include <memory>

class QSystemTrayIcon;

namespace tirko {

class StatusItem : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool isVisible() const = 0;
    // The icon's rectangle on the screen; empty when the desktop doesn't tell.
    virtual QRect geometry() const = 0;
    virtual void setIcon(const QIcon& icon, const QString& toolTip) = 0;

    // The tray icon when the desktop has a tray, else the invisible one.
    static std::unique_ptr<StatusItem> forDesktop();

signals:
    // The user clicked the icon.
    void activated();
};

class TrayStatusItem final : public StatusItem {
    Q_OBJECT

public:
    TrayStatusItem();
    bool isVisible() const override;
    QRect geometry() const override;
    void setIcon(const QIcon& icon, const QString& toolTip) override;

private:
    QSystemTrayIcon* tray_;
};

class HiddenStatusItem final : public StatusItem {
    Q_OBJECT

public:
    bool isVisible() const override { return false; }
    QRect geometry() const override { return {}; }
    void setIcon(const QIcon& icon, const QString&) override { icon_ = icon; }
    const QIcon& icon() const { return icon_; }

private:
    QIcon icon_;
};

}  // namespace tirko
