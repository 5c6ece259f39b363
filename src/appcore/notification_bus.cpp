/*
 * A process-wide bus broadcasts names through the single posted signal. Each observer is a queued
 * connection that filters by name, so delivery happens later on its context's thread.
 */
#include "appcore/notification_bus.hpp"

#include "appcore/task.hpp"

#include <cassert>

namespace tirko {

NotificationBus& NotificationBus::shared() {
    // Never deleted.
    static auto* bus = new NotificationBus;  // lives as long as the process
    return *bus;
}

void NotificationBus::post(std::string_view name) {
    assert(isMainThread());
    emit posted(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

QMetaObject::Connection NotificationBus::observe(std::string_view name, QObject* context, std::function<void()> fn) {
    auto wanted = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    return connect(
        this, &NotificationBus::posted, context,
        [wanted, fn = std::move(fn)](const QString& posted) {
            // Every observer receives every post; this comparison is the only filter.
            if (posted == wanted) fn();
        },
        Qt::QueuedConnection);
}

}  // namespace tirko
