#pragma once

// App-wide notifications by name ("tirko.dismissPopover" and the like), without payload.
// post() is called on the main thread; observers registered with observe() get the notification on
// a later turn of their context's thread, in the order of the posts. The posted() signal fires
// inside post() itself, for whoever must see the moment of the post (tests recording an order).

#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <string_view>

namespace tirko {

// Closes the menu-bar popover before the system shows one of its own prompts.
inline constexpr std::string_view dismissPopoverNotification = "tirko.dismissPopover";
// Profiles were imported from a URL; the application shows the popover.
inline constexpr std::string_view didImportProfileNotification = "tirkoDidImportProfile";

class NotificationBus : public QObject {
    Q_OBJECT
public:
    explicit NotificationBus(QObject* parent = nullptr) : QObject(parent) {}

    // The application's bus.
    static NotificationBus& shared();

    void post(std::string_view name);

    // Calls fn on a later turn for every post of `name` while `context` lives (or until the returned
    // connection is disconnected).
    QMetaObject::Connection observe(std::string_view name, QObject* context, std::function<void()> fn);

signals:
    void posted(const QString& name);
};

}  // namespace tirko
