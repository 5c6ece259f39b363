#pragma once

// Engine runtime: how the protocol engines run on asio.
//
// Rules every engine follows (they keep hangs, lost wake-ups and use-after-free out):
//
// 1. Ownership. The caller owns the io_context and the thread that runs it (the command runner, or
//    an EngineLoop in tests); one thread per context. An engine is created with an Executor and
//    never runs or stops the context itself. A "serial queue" is a strand of that executor.
//
// 2. Tasks. Work is a coroutine started with Task::spawn. A task runs with throw_if_cancelled off:
//    cancellation is cooperative, as in the rest of the engine. Cancelling a task does two things:
//    Task::cancel() emits its terminal cancellation (asio timers and sockets end with
//    operation_aborted, suspendOnce runs its cancel action) and the owner closes or cancels the I/O
//    object the task waits on (a TLSChannel's cancel(), a socket's close()). A TLSChannel's sends
//    and receives end only through the second (or the peer), never through the task's signal alone.
//    Test between steps with `co_await isCancelled()`.
//
//    The g++ 12 rule: g++ 12 may destroy twice a temporary of a co_await expression that has a
//    destructor (a lambda capturing a shared_ptr, string or function by value; a std::string or
//    initializer-list argument). Make such an awaitable in its own statement and co_await it after:
//        auto wait = suspendOnce<void>(setup, [conn] { conn->cancel(); });  co_await std::move(wait);
//    Elsewhere a one-line "(runtime.hpp, rule 2)" marks code written this way. Lambdas that
//    capture only references or plain values are safe inline.
//
//    A coroutine lambda keeps its captures in the closure, not in the coroutine frame: a task
//    started from a temporary lambda must get what it needs as parameters (or by value into an
//    object the task owns), never through captures.
//
// 3. Loops that outlive a call (readers, pumps, timers) hold their owner through a std::weak_ptr
//    and lock it once per round; a dropped owner ends the loop at the next round. spawnWeakLoop
//    does this for loops whose round may hold the owner through its waits. A loop that waits on
//    the owner's own I/O (a receive, a queue pop, a timer) must not keep the owner alive while it
//    waits: it is written by hand, locks the owner only between waits, and says so in one line.
//    Owners still stop their loops explicitly (disconnect/close); nothing relies on destructors.
//
// 4. Waiting on callbacks. Every wait on a callback-style source goes through a ResumeOnce
//    (runtime/timeout.hpp): the first completion wins from any thread, later ones are dropped, and the
//    waiter is resumed by posting to its own executor, never inline and never under a lock.
//
// 5. Locks are std::mutex, held only to read or change a few fields; never across co_await, a send,
//    or a callback. Take what you need under the lock, release it, then resume or call out.
//    Flags read by other threads are atomics.
//
//    Values handed from producers on any thread to one reader task go through a
//    runtime::AsyncQueue (runtime/async_queue.hpp), which is built on the same ResumeOnce.
//
// 6. Time limits use withTimeout (runtime/timeout.hpp), never the bare || awaitable operator: the
//    time-out action must run before the operation is cancelled, and the helper waits for the
//    operation to end. Engine time constants live in one timing struct; only tests shrink them.
//
// 7. g++ 12 inlines asio's recycled coroutine-frame allocator in some units and then reports its
//    matching class-specific delete as -Wmismatched-new-delete. The pair agrees
//    (ASIO_DISABLE_STD_ALIGNED_ALLOC makes every unit use the same one); such a unit silences that
//    one warning with a pragma and a one-line "(runtime.hpp, rule 7)".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tirko {

using Executor = asio::any_io_executor;

namespace runtime {

// True once the current task has been cancelled.
inline asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// A handle to a spawned coroutine. Copies share the task. Dropping every handle does not stop it.
class Task {
public:
    Task() = default;

    // Starts body on ex. done (optional) runs on ex when the body ends, with its exception or null.
    static Task spawn(const Executor& ex, asio::awaitable<void> body,
                      std::function<void(std::exception_ptr)> done = {}) {
        auto state = std::make_shared<State>(ex);
        asio::co_spawn(
            ex,
            [](asio::awaitable<void> body) -> asio::awaitable<void> {
                co_await asio::this_coro::throw_if_cancelled(false);
                co_await std::move(body);
            }(std::move(body)),
            asio::bind_cancellation_slot(state->signal.slot(),
                                         [state, done = std::move(done)](std::exception_ptr e) {
                                             state->finished = true;
                                             if (done) done(e);
                                         }));
        return Task(state);
    }

    // Any thread, any number of times. The signal is emitted on the task's executor.
    void cancel() const {
        if (!state_) return;
        if (state_->cancelRequested.exchange(true)) return;
        asio::post(state_->executor, [state = state_] {
            if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
        });
    }

    bool valid() const { return state_ != nullptr; }
    bool finished() const { return state_ && state_->finished; }

private:
    struct State {
        explicit State(Executor ex) : executor(std::move(ex)) {}
        Executor executor;
        asio::cancellation_signal signal;  // used on the executor only
        std::atomic<bool> finished{false};
        std::atomic<bool> cancelRequested{false};
    };
    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Runs step(owner) in a loop while the owner exists and step returns true. The owner is held
// strongly only for the duration of one step.
template <class Owner, class Step>
Task spawnWeakLoop(const Executor& ex, std::weak_ptr<Owner> owner, Step step,
                   std::function<void(std::exception_ptr)> done = {}) {
    return Task::spawn(
        ex,
        [](std::weak_ptr<Owner> owner, Step step) -> asio::awaitable<void> {
            for (;;) {
                if (co_await isCancelled()) co_return;
                auto self = owner.lock();
                if (!self) co_return;
                if (!co_await step(std::move(self))) co_return;
            }
        }(std::move(owner), std::move(step)),
        std::move(done));
}

// An io_context with one thread running it, for whoever owns engines (the bridge, tests).
// Destruction first lets work already under way end on its own (a DISCONNECT frame on its way out,
// bounded by its own limit), then stops the context and joins the thread; owners stop their
// engines first. Work still pending after the drain is destroyed with the loop, and a coroutine
// parked on one of the engine's own waiters is then never freed, so the drain matters.
class EngineLoop {
public:
    static constexpr std::chrono::seconds drainLimit{3};

    EngineLoop() : work_(asio::make_work_guard(io_)), thread_([this] { runUntilOut(); }) {}
    ~EngineLoop() { finish(drainLimit); }
    // Stops the context at once and joins the thread.
    void stop() {
        work_.reset();
        io_.stop();
        if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
    }
    // Lets the context run out of work for up to `limit`, then stops it.
    void finish(std::chrono::steady_clock::duration limit) {
        work_.reset();
        if (!onLoopThread()) {
            std::unique_lock guard(outLock_);
            outOfWork_.wait_for(guard, limit, [this] { return ranOut_; });
        }
        stop();
    }
    EngineLoop(const EngineLoop&) = delete;
    EngineLoop& operator=(const EngineLoop&) = delete;

    Executor executor() { return io_.get_executor(); }
    asio::io_context& context() { return io_; }
    bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void runUntilOut() {
        io_.run();
        {
            std::lock_guard guard(outLock_);
            ranOut_ = true;
        }
        outOfWork_.notify_all();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::mutex outLock_;
    std::condition_variable outOfWork_;
    bool ranOut_ = false;
    std::thread thread_;
};

}  // namespace runtime
}  // namespace tirko
