#pragma once

// App world: how the Qt side of the program runs its asynchronous work.
//
// Rules every app-world component follows:
//
// 1. One thread. All application state (controller, connection manager, views) lives on the Qt main
//    thread and is touched only there, so it needs no lock. Work that blocks (resolvers, probes,
//    child processes) runs elsewhere and hands its result back with postToMain; replies that arrive
//    on foreign threads are handed back the same way (resumeOnMain in appcore/resume_on_main.hpp).
//    Those two are the only ways across: they order the hand-over with a lock of ours, which the
//    thread sanitizer sees. Qt's own queued calls and signals carry nothing between threads here.
//
// 2. Tasks. A sequential flow is a QCoro::Task<> coroutine started with spawn(): it begins on the
//    *next* turn of the owner's event loop, never inside the caller, and its frame lives until the
//    coroutine ends whoever drops the TaskHandle. Owners keep handles in tables where they need to
//    cancel; a task whose owner object is destroyed before its first turn never starts.
//
// 3. Cancellation is cooperative: TaskHandle::cancel() requests a stop on the task's std::stop_token,
//    which the task passes on to its sleeps and tests between steps. Nothing is interrupted from
//    outside; a cancelled sleep returns early and never throws.
//
// 4. Time. Every wait goes through one injected Clock (appcore/clock.hpp): wallNow() for points in
//    time that are shown or stored, now() for deadlines, sleep()/sleepUntil() for waits. Tests use a
//    FakeClock that they advance, so a 30 s back-off takes microseconds and exact boundaries hold.
//
// 5. After every co_await the world may have changed: re-read the state you need, and check an
//    owner that can go away (QPointer) before touching it. Never hold a lock across a co_await.
//
// 6. Published state is a ValueSubject<T> (appcore/value_subject.hpp): a new subscriber first gets
//    the current value, then every later value in order, each delivered on a later turn of the main
//    thread; subscriptions end with their RAII handle.
//
// 7. Settings go through a SettingsStore (appcore/settings_store.hpp) that keeps JSON types; app-wide
//    notifications through the NotificationBus (appcore/notification_bus.hpp). Logging is the one
//    spdlog system of support/log.hpp (Qt's own messages are routed into it).
//
// 8. g++ 12 and coroutines: co_await a QCoro task only as a statement of its own (`co_await f();`,
//    `auto r = co_await f();`, `co_return co_await f();`), never inside the condition of an if or a
//    loop: g++ 12 gets the awaited task's lifetime wrong there (seen here as a wake-up that jumped
//    into freed memory). It also destroys twice a lambda written inside a co_await expression that
//    captures by value something with a destructor, and a record built as an argument there when the
//    awaited call throws; name such a lambda or record first (runtime.hpp, rule 2). A coroutine lambda
//    keeps its captures in the closure, not in the frame: give spawn() the closure itself (it keeps
//    it alive), or pass what the coroutine needs as parameters.

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace tirko {

// True on the thread of the application object.
bool isMainThread();

// Runs fn on a later turn of the main thread's event loop. Any thread. Dropped when the
// application object is gone.
void postToMain(std::function<void()> fn);

// A handle to a spawned task. Copies share the task; dropping them all does not stop it.
class TaskHandle {
public:
    TaskHandle() = default;

    // Asks the task to stop (its stop token). Any thread, any number of times.
    void cancel() const {
        if (state_) state_->stop.request_stop();
    }
    bool isCancelled() const { return state_ && state_->stop.stop_requested(); }
    // The coroutine has run to its end (normally or with an error).
    bool isFinished() const { return state_ && state_->finished.load(); }
    bool valid() const { return state_ != nullptr; }
    std::stop_token token() const { return state_ ? state_->stop.get_token() : std::stop_token{}; }

    struct State {
        std::stop_source stop;
        std::atomic<bool> finished{false};
    };
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

namespace detail {

void logTaskFailure(const std::exception* error);

// Holds the body (and so a coroutine lambda's captures) in its own frame until the body ends.
template <class Body>
QCoro::Task<> runSpawned(std::shared_ptr<TaskHandle::State> state, Body body) {
    try {
        if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
            co_await body(state->stop.get_token());
        } else {
            co_await body();
        }
    } catch (const std::exception& e) {
        logTaskFailure(&e);
    } catch (...) {
        logTaskFailure(nullptr);
    }
    state->finished = true;
}

}  // namespace detail

// Starts body (a callable returning QCoro::Task<>, taking a std::stop_token or nothing) on the next
// turn of the event loop of `owner`'s thread. An error that escapes the body is logged.
template <class Body>
    requires std::invocable<Body&, std::stop_token> || std::invocable<Body&>
TaskHandle spawn(QObject* owner, Body body) {
    auto state = std::make_shared<TaskHandle::State>();
    auto shared = std::make_shared<Body>(std::move(body));
    QMetaObject::invokeMethod(
        owner, [state, shared] { detail::runSpawned(state, std::move(*shared)); }, Qt::QueuedConnection);
    return TaskHandle(state);
}

// The same on the main thread, owned by the application object.
template <class Body>
    requires std::invocable<Body&, std::stop_token> || std::invocable<Body&>
TaskHandle spawn(Body body) {
    return spawn(QCoreApplication::instance(), std::move(body));
}

}  // namespace tirko
