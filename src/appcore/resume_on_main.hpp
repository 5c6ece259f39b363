#pragma once

// Waiting in a main-thread coroutine for callbacks that may come from any thread (an extension's
// reply, a time-out): the sources share one ResumeOnce, the first to resume it wins, later ones are
// dropped, and the waiter always continues on a later turn of the main thread, never inside a
// source and never under the guard's lock.

// Qt's `emit` keyword would rewrite the engine runtime's cancellation_signal::emit.
#pragma push_macro("emit")
#undef emit
#include "runtime/timeout.hpp"
#pragma pop_macro("emit")

#include "appcore/task.hpp"

#include <cassert>
#include <coroutine>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace tirko {

namespace detail {

template <class T>
struct MainWaitSlot {
    std::coroutine_handle<> handle;
    std::exception_ptr error;
    std::optional<typename ResumeOnce<T>::Value> value;
};

template <class T>
class MainThreadResumeOnce final : public ResumeOnce<T> {
public:
    using Value = typename ResumeOnce<T>::Value;
    explicit MainThreadResumeOnce(std::shared_ptr<MainWaitSlot<T>> slot) : slot_(std::move(slot)) {}
    // Every source dropped it without a result: the waiter fails rather than hang.
    ~MainThreadResumeOnce() override {
        if (this->claim()) deliver(std::make_exception_ptr(AbandonedWaitError()), Value{});
    }

private:
    void deliver(std::exception_ptr error, Value value) override {
        postToMain([slot = slot_, error = std::move(error), value = std::move(value)]() mutable {
            slot->error = std::move(error);
            slot->value = std::move(value);
            if (slot->handle) slot->handle.resume();
        });
    }
    std::shared_ptr<MainWaitSlot<T>> slot_;
};

template <class T, class Setup>
class MainWaitAwaiter {
public:
    explicit MainWaitAwaiter(Setup setup) : setup_(std::move(setup)), slot_(std::make_shared<MainWaitSlot<T>>()) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        slot_->handle = handle;
        auto once = std::make_shared<MainThreadResumeOnce<T>>(slot_);
        try {
            setup_(std::shared_ptr<ResumeOnce<T>>(once));
        } catch (...) {
            once->resumeThrowing(std::current_exception());
        }
    }
    T await_resume() {
        if (slot_->error) std::rethrow_exception(slot_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*slot_->value);
    }

private:
    Setup setup_;
    std::shared_ptr<MainWaitSlot<T>> slot_;
};

}  // namespace detail

// co_await resumeOnMain<T>(setup): `setup` runs at once, inside the suspension, and hands the
// ResumeOnce to the sources that race to complete the wait. Main thread only.
template <class T, class Setup>
detail::MainWaitAwaiter<T, std::decay_t<Setup>> resumeOnMain(Setup&& setup) {
    assert(isMainThread());
    return detail::MainWaitAwaiter<T, std::decay_t<Setup>>(std::forward<Setup>(setup));
}

}  // namespace tirko
