#pragma once

// One queue between producers on any thread and one reader task: first in, first out, one parked
// reader, a close whose first error stays, and pops that may give up after a time limit. The owner
// says what a cancelled or timed-out pop fails with, so the queue itself names no family's error.

#include "runtime/timeout.hpp"

#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tirko::runtime {

// Owned through std::shared_ptr: time-out checks and cancel actions of parked pops hold it weakly.
template <class T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>> {
public:
    // `cancelled`: what a parked pop ends with when its task is cancelled; `timedOut`: what a pop
    // with a limit ends with when nothing came in time.
    explicit AsyncQueue(std::exception_ptr cancelled, std::exception_ptr timedOut = nullptr)
        : cancelled_(std::move(cancelled)), timedOut_(std::move(timedOut)) {}
    virtual ~AsyncQueue() = default;
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    // Any thread. A parked reader gets the value directly; a push after close still appends.
    void push(T value) {
        std::shared_ptr<ResumeOnce<T>> taken;
        {
            std::lock_guard guard(lock_);
            if (!waiter_) {
                buffer_.push_back(std::move(value));
                return;
            }
            taken = std::move(waiter_);
        }
        taken->resume(std::move(value));
    }

    // Any thread. Every value in order, as one hand-over: a parked reader is resumed once, with the
    // first, and the rest wait behind it. Leaves `values` empty.
    void pushAll(std::vector<T>& values) {
        if (values.empty()) return;
        std::shared_ptr<ResumeOnce<T>> taken;
        {
            std::lock_guard guard(lock_);
            // A reader parks only on an empty buffer, so the first value is next in line.
            if (waiter_) taken = std::move(waiter_);
            buffer_.insert(buffer_.end(), std::make_move_iterator(values.begin() + (taken ? 1 : 0)),
                           std::make_move_iterator(values.end()));
        }
        if (taken) taken->resume(std::move(values.front()));
        values.clear();
    }

    // Any thread. Records the error unless one is recorded already; a parked reader fails with the
    // error passed here. Buffered values are still handed out before the recorded error.
    void close(std::exception_ptr error) {
        std::shared_ptr<ResumeOnce<T>> taken;
        {
            std::lock_guard guard(lock_);
            taken = std::move(waiter_);
            if (!closedError_) closedError_ = error;
        }
        if (taken) taken->resumeThrowing(std::move(error));
    }
    template <class E>
    void close(E error) {
        close(std::make_exception_ptr(std::move(error)));
    }

    // Any thread. Every buffered value, oldest first, without waiting; for a reader that stops popping.
    std::deque<T> takeBuffered() {
        std::lock_guard guard(lock_);
        return std::exchange(buffer_, {});
    }

    // The oldest buffered value without waiting; nothing when the buffer is empty (a recorded error
    // is left for pop). For the reader, between its pops.
    std::optional<T> tryPop() {
        std::lock_guard guard(lock_);
        if (buffer_.empty()) return std::nullopt;
        std::optional<T> value(std::move(buffer_.front()));
        buffer_.pop_front();
        return value;
    }

    // The oldest value, or the recorded error once the buffer is empty. One reader at a time.
    asio::awaitable<T> pop() { return popWith(std::nullopt, Executor(), {}); }

    // The same, failing with the time-out error when nothing came within `limit`; the limit's
    // timer runs on `timers` (a strand, when the caller has one).
    asio::awaitable<T> pop(std::chrono::duration<double> limit, Executor timers) {
        return popWith(limit, std::move(timers), {});
    }

    // For owners that end a cancelled wait themselves: `onCancel` runs instead of failing the pop
    // and must lead to a push or a close.
    asio::awaitable<T> popCancellingWith(std::function<void()> onCancel) {
        return popWith(std::nullopt, Executor(), std::move(onCancel));
    }

private:
    using Waiter = std::shared_ptr<ResumeOnce<T>>;

    // The parked waiter when it is still the one of this pop.
    Waiter takeIfMine(const std::shared_ptr<std::weak_ptr<ResumeOnce<T>>>& mine) {
        std::lock_guard guard(lock_);
        auto own = mine->lock();
        if (!own || waiter_ != own) return nullptr;
        return std::move(waiter_);
    }

    asio::awaitable<T> popWith(std::optional<std::chrono::duration<double>> limit, Executor timers,
                               std::function<void()> ownCancel) {
        // A value already waiting is handed out without suspending: a reader that keeps up with a
        // burst then costs no trip through the executor per value.
        {
            std::unique_lock guard(lock_);
            if (!buffer_.empty()) {
                T value = std::move(buffer_.front());
                buffer_.pop_front();
                guard.unlock();
                co_return value;
            }
        }
        // The time-out check and the cancel action may only take out the waiter of this very pop.
        auto mine = std::make_shared<std::weak_ptr<ResumeOnce<T>>>();
        // Made only when the pop parks with a limit; armed and disarmed on `timers`, so the timer is
        // never touched by two threads at once.
        std::shared_ptr<asio::steady_timer> timer;

        std::function<void()> onCancel = std::move(ownCancel);
        if (!onCancel)
            onCancel = [queue = this->weak_from_this(), mine] {
                auto self = queue.lock();
                if (!self) return;
                if (auto taken = self->takeIfMine(mine)) taken->resumeThrowing(self->cancelled_);
            };
        auto setup = [this, mine, &timer, &timers, limit](Waiter once) {
            std::unique_lock guard(lock_);
            if (!buffer_.empty()) {
                auto value = std::move(buffer_.front());
                buffer_.pop_front();
                guard.unlock();
                once->resume(std::move(value));
                return;
            }
            if (closedError_) {
                auto error = closedError_;
                guard.unlock();
                once->resumeThrowing(error);
                return;
            }
            *mine = once;
            waiter_ = once;
            guard.unlock();
            if (!limit) return;
            timer = std::make_shared<asio::steady_timer>(timers);
            auto due = std::chrono::duration_cast<asio::steady_timer::duration>(*limit);
            asio::dispatch(timers, [timer, due, queue = this->shared_from_this(), once, mine] {
                timer->expires_after(due);
                timer->async_wait([queue, once, mine](const std::error_code&) {
                    // Only while the waiter is still parked: a push that took it first delivers
                    // its value, and after a cancel the pop was served already.
                    if (queue->takeIfMine(mine)) once->resumeThrowing(queue->timedOut_);
                });
            });
        };
        // In its own statement (runtime.hpp, rule 2).
        auto wait = suspendOnce<T>(std::move(setup), std::move(onCancel));
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value.emplace(co_await std::move(wait));
        } catch (...) {
            error = std::current_exception();
        }
        if (timer) asio::dispatch(timers, [timer] { timer->cancel(); });
        if (error) std::rethrow_exception(error);
        co_return std::move(*value);
    }

    const std::exception_ptr cancelled_;
    const std::exception_ptr timedOut_;
    std::mutex lock_;
    std::deque<T> buffer_;
    Waiter waiter_;
    std::exception_ptr closedError_;
};

}  // namespace tirko::runtime
