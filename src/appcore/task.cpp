#include "appcore/task.hpp"

#include "support/error.hpp"
#include "support/log.hpp"

#include <QThread>

namespace tirko {

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void postToMain(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

namespace detail {

void logTaskFailure(const std::exception* error) {
    log::app("AppCore")->error("task ended with an error: {}", error ? describe(*error) : "unknown error");
}

}  // namespace detail
}  // namespace tirko
