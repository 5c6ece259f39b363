#include "runtime/timeout.hpp"

#include "runtime/async_queue.hpp"

#include <asio/steady_timer.hpp>

#include <cmath>

namespace tirko {
namespace {

// What one of the two racers inside withTimeout reports.
struct TimeoutBranch {
    bool timeout = false;          // the timer ended
    std::exception_ptr error;      // the operation's error when it ended with one
};

// The two children of one withTimeout call and the results they hand out, first come first served.
struct Group {
    explicit Group(const Executor& ex)
        : results(std::make_shared<runtime::AsyncQueue<TimeoutBranch>>(nullptr)), timer(ex) {}

    const std::shared_ptr<runtime::AsyncQueue<TimeoutBranch>> results;

    // Touched on the caller's executor only.
    asio::steady_timer timer;
    asio::cancellation_signal operationSignal;
    bool operationEnded = false;

    void push(TimeoutBranch branch) { results->push(std::move(branch)); }

    void cancelOperation() {
        if (!operationEnded) operationSignal.emit(asio::cancellation_type::terminal);
    }

    // The timer first: its "timed out" is then handed out before an operation that ends on the
    // cancellation can report that instead.
    void cancelAll() {
        timer.cancel();
        cancelOperation();
    }

    // A cancelled caller does not stop waiting: both children are cancelled and still awaited.
    asio::awaitable<TimeoutBranch> next(const std::shared_ptr<Group>& self) {
        std::function<void()> onCancel = [self] { self->cancelAll(); };
        auto wait = results->popCancellingWith(std::move(onCancel));
        auto branch = co_await std::move(wait);
        if (!branch.timeout) operationEnded = true;
        co_return branch;
    }
};

std::chrono::nanoseconds limitToNanoseconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) throw std::invalid_argument("withTimeout: time limit out of range");
    const double ns = seconds * 1e9;
    if (!(ns < 18446744073709551616.0)) throw std::invalid_argument("withTimeout: time limit out of range");
    // Beyond what the clock can count (about 292 years) the timer simply never fires.
    if (ns >= 9223372036854775807.0) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace

asio::awaitable<void> withTimeout(double seconds, std::function<void()> onTimeout,
                                  std::function<asio::awaitable<void>()> operation) {
    const auto limit = limitToNanoseconds(seconds);
    auto ex = co_await asio::this_coro::executor;

    // The waits below must not be cut short by this task's own cancellation: the helper never
    // returns while a child still runs. Cancellation reaches the children instead.
    const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);

    auto group = std::make_shared<Group>(ex);
    asio::co_spawn(ex,
                   [](std::function<asio::awaitable<void>()> operation) -> asio::awaitable<void> {
                       co_await asio::this_coro::throw_if_cancelled(false);
                       co_await operation();
                   }(std::move(operation)),
                   asio::bind_cancellation_slot(group->operationSignal.slot(),
                                                [group](std::exception_ptr e) { group->push({false, e}); }));
    group->timer.expires_after(limit);
    group->timer.async_wait([group](const asio::error_code&) { group->push({true, nullptr}); });

    if (co_await runtime::isCancelled()) group->cancelAll();

    std::exception_ptr outcome;
    auto first = co_await group->next(group);
    if (!first.timeout) {
        group->timer.cancel();
        co_await group->next(group);
        outcome = first.error;
    } else {
        std::exception_ptr actionError;
        try {
            if (onTimeout) onTimeout();
        } catch (...) {
            actionError = std::current_exception();
        }
        group->cancelOperation();
        co_await group->next(group);  // the operation's late outcome is dropped
        outcome = actionError ? actionError : std::make_exception_ptr(TimeoutError());
    }

    co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
    if (outcome) std::rethrow_exception(outcome);
}

}  // namespace tirko
