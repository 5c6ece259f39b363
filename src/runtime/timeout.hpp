#pragma once

// Time limits and once-only resumption for the engines (rules in runtime/runtime.hpp).

#include "support/error.hpp"
#include "runtime/runtime.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace tirko {

// The limit of withTimeout came first.
class TimeoutError : public Error {
public:
    TimeoutError() : Error("timed out") {}
};

namespace detail {
template <class T>
struct ResumeValue {
    using type = T;
};
template <>
struct ResumeValue<void> {
    using type = std::monostate;
};
}  // namespace detail

// One suspended waiter that several sources race to resume. The first resume or resumeThrowing
// wins, from any thread; later ones are dropped. The waiter continues on its own executor, never
// inside the caller of resume. Made by suspendOnce.
template <class T>
class ResumeOnce {
public:
    using Value = typename detail::ResumeValue<T>::type;

    virtual ~ResumeOnce() = default;
    ResumeOnce(const ResumeOnce&) = delete;
    ResumeOnce& operator=(const ResumeOnce&) = delete;

    void resume(Value value) { finish(nullptr, std::move(value)); }
    void resume()
        requires std::is_void_v<T>
    {
        finish(nullptr, Value{});
    }
    void resumeThrowing(std::exception_ptr error) { finish(std::move(error), Value{}); }
    template <class E>
        requires std::derived_from<E, std::exception>
    void resumeThrowing(E error) {
        finish(std::make_exception_ptr(std::move(error)), Value{});
    }

    bool done() const { return done_.load(std::memory_order_acquire); }

protected:
    ResumeOnce() = default;
    // Called once, by whoever claimed the waiter; schedules it.
    virtual void deliver(std::exception_ptr error, Value value) = 0;
    // Marks the waiter resumed; false when it was already.
    bool claim() { return !done_.exchange(true, std::memory_order_acq_rel); }

private:
    void finish(std::exception_ptr error, Value value) {
        if (claim()) deliver(std::move(error), std::move(value));
    }

    std::atomic<bool> done_{false};
};

// A waiter dropped by every source without a resumption would hang its task; it fails instead.
class AbandonedWaitError : public std::logic_error {
public:
    AbandonedWaitError() : std::logic_error("a wait was abandoned by all of its completion sources") {}
};

namespace detail {

template <class T>
struct ResumeSignatureOf {
    using type = void(std::exception_ptr, T);
};
template <>
struct ResumeSignatureOf<void> {
    using type = void(std::exception_ptr);
};
template <class T>
using ResumeSignature = typename ResumeSignatureOf<T>::type;

template <class T, class Handler>
class ResumeOnceWaiter final : public ResumeOnce<T> {
public:
    using Value = typename ResumeOnce<T>::Value;
    using WorkExecutor = Executor;

    template <class Fallback>
    ResumeOnceWaiter(Handler handler, const Fallback& fallback)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_, fallback),
                             asio::execution::outstanding_work.tracked)) {}

    ~ResumeOnceWaiter() override {
        if (this->claim()) deliver(std::make_exception_ptr(AbandonedWaitError()), Value{});
    }

private:
    void deliver(std::exception_ptr error, Value value) override {
        // The posted handler counts as work until it has run, so the waiter's own count can go.
        const auto ex = std::move(work_);
        asio::post(ex, [handler = std::move(handler_), error = std::move(error), value = std::move(value)]() mutable {
            if constexpr (std::is_void_v<T>) {
                std::move(handler)(error);
            } else {
                std::move(handler)(error, std::move(value));
            }
        });
    }

    Handler handler_;
    WorkExecutor work_;
};

}  // namespace detail

// A ResumeOnce around a plain completion handler, called as handler(error) for T = void or
// handler(error, value). The handler runs on its associated executor, else on `ex`; the executor
// counts as busy until then.
template <class T, class Handler>
std::shared_ptr<ResumeOnce<T>> makeResumeOnce(const Executor& ex, Handler handler) {
    return std::make_shared<detail::ResumeOnceWaiter<T, std::decay_t<Handler>>>(std::move(handler), ex);
}

// Suspends the calling task until one of the sources set up by `setup` resumes the ResumeOnce it
// is handed. `setup` runs at once, inside the suspension. `onCancel` (optional) runs when the task
// is cancelled while it waits, or at once if it was cancelled already; it must end the wait through
// a source (typically by cancelling the connection the sources watch).
template <class T, class Setup>
asio::awaitable<T> suspendOnce(Setup setup, std::function<void()> onCancel = {}) {
    auto state = co_await asio::this_coro::cancellation_state;
    const bool alreadyCancelled = state.cancelled() != asio::cancellation_type::none;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, detail::ResumeSignature<T>>(
        [&setup, &onCancel, alreadyCancelled](auto handler) {
            using Handler = std::decay_t<decltype(handler)>;
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto ex = asio::get_associated_executor(handler);
            auto once = std::make_shared<detail::ResumeOnceWaiter<T, Handler>>(std::move(handler), ex);
            // Moved into the slot unless it is run below as well.
            if (onCancel && slot.is_connected())
                slot.assign([action = alreadyCancelled ? onCancel : std::move(onCancel)](asio::cancellation_type) {
                    action();
                });
            try {
                setup(std::shared_ptr<ResumeOnce<T>>(once));
            } catch (...) {
                once->resumeThrowing(std::current_exception());
            }
            once.reset();
            if (onCancel && alreadyCancelled) onCancel();
        },
        asio::use_awaitable);
}

// Runs `operation` as a task of its own and returns its result or error once it has ended. When the
// calling task is cancelled, `onCancel` runs instead of passing the cancellation on; it must make
// the operation end (by cancelling the connection or tunnel it waits on), since a TLSChannel's
// sends and receives do not end through a task's signal alone (runtime.hpp, rule 2).
template <class T>
asio::awaitable<T> endedOnCancel(std::function<void()> onCancel, asio::awaitable<T> operation) {
    static_assert(!std::is_void_v<T>, "endedOnCancel hands back a value");
    auto ex = co_await asio::this_coro::executor;
    auto result = std::make_shared<std::optional<T>>();
    auto run = [](asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
        *out = co_await std::move(op);
    };
    auto wait = suspendOnce<void>(
        [&](std::shared_ptr<ResumeOnce<void>> once) {
            runtime::Task::spawn(ex, run(std::move(operation), result), [once](std::exception_ptr error) {
                if (error)
                    once->resumeThrowing(error);
                else
                    once->resume();
            });
        },
        std::move(onCancel));
    co_await std::move(wait);
    co_return std::move(**result);
}

// Runs `operation` under a time limit of `seconds`. The operation's own result or error passes
// through when it ends first. When the limit comes first: `onTimeout` runs on this task, then the
// operation is cancelled, then this waits until it has ended, then TimeoutError. It never returns
// while the operation still runs, so the limit is only as good as the operation's response to the
// time-out action or to cancellation. Cancelling the calling task cancels both the operation and the
// timer. A limit that is negative, not finite, or not below 2^64 ns throws std::invalid_argument.
asio::awaitable<void> withTimeout(double seconds, std::function<void()> onTimeout,
                                  std::function<asio::awaitable<void>()> operation);

inline asio::awaitable<void> withTimeout(std::chrono::duration<double> limit, std::function<void()> onTimeout,
                                         std::function<asio::awaitable<void>()> operation) {
    return withTimeout(limit.count(), std::move(onTimeout), std::move(operation));
}

}  // namespace tirko
