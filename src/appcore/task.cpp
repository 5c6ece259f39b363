#include "appcore/task.hpp"

#include "support/error.hpp"
#include "support/log.hpp"

#include <QThread>

#include <deque>
#include <mutex>

namespace tirko {

namespace {

// Work handed to the main thread waits in our own queue; Qt only carries a wake-up per item, made
// and freed inside Qt. So the hand-over is ordered by a lock the thread sanitizer sees, not only by
// Qt's (uninstrumented) event queue.
class MainInbox final : public QObject {
    Q_OBJECT
public:
    static MainInbox& instance() {
        static auto* inbox = [] {
            auto* created = new MainInbox;  // lives as long as the process
            created->moveToThread(QCoreApplication::instance()->thread());
            return created;
        }();
        return *inbox;
    }

    void post(std::function<void()> fn) {
        {
            std::lock_guard guard(lock_);
            pending_.push_back(std::move(fn));
        }
        QMetaObject::invokeMethod(this, "runOne", Qt::QueuedConnection);
    }

    Q_INVOKABLE void runOne() {
        std::function<void()> fn;
        {
            std::lock_guard guard(lock_);
            if (pending_.empty()) return;
            fn = std::move(pending_.front());
            pending_.pop_front();
        }
        fn();
    }

private:

    std::mutex lock_;
    std::deque<std::function<void()>> pending_;
};

// Made on the main thread as the application object starts, so a first hand-over from another
// thread finds it there instead of making it on its own thread.
void createMainInbox() { MainInbox::instance(); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(createMainInbox)

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void postToMain(std::function<void()> fn) {
    if (!QCoreApplication::instance()) return;
    MainInbox::instance().post(std::move(fn));
}

namespace detail {

void logTaskFailure(const std::exception* error) {
    log::app("AppCore")->error("task ended with an error: {}", error ? describe(*error) : "unknown error");
}

}  // namespace detail
}  // namespace tirko

#include "task.moc"
