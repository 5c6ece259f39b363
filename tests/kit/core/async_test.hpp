#pragma once

// Running engine coroutines from a test body.

#include "runtime/runtime.hpp"
#include "support/error.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace tirko::testing {

// Runs `body` as a task on `ex` and blocks until it ends; its result or exception comes back here.
// A body that has not ended after `guard` fails the test run with an exception instead of hanging.
template <class T>
T runAwait(const Executor& ex, asio::awaitable<T> body, std::chrono::seconds guard = std::chrono::seconds(60)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        ex,
        [](asio::awaitable<T> body, std::shared_ptr<std::promise<T>> promise) -> asio::awaitable<void> {
            co_await asio::this_coro::throw_if_cancelled(false);
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(body);
                    promise->set_value();
                } else {
                    promise->set_value(co_await std::move(body));
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        }(std::move(body), promise),
        asio::detached);
    if (future.wait_for(guard) != std::future_status::ready)
        throw std::runtime_error("the awaited test body did not end in time");
    return future.get();
}

// One engine thread per test program, for tests that run the code under test on it.
inline runtime::EngineLoop& sharedEngine() {
    static runtime::EngineLoop loop;
    return loop;
}

// Runs one coroutine of the code under test on the shared engine thread and waits for its end.
template <class T>
T awaitInTest(asio::awaitable<T> body) {
    return runAwait(sharedEngine().executor(), std::move(body));
}

// The outcome of `body` as text (toText of its value, or "error: " and the error's description),
// settled on the loop thread: an error never crosses threads, since ThreadSanitizer cannot follow
// libstdc++'s hand-over of exceptions through a future.
template <class T, class ToText>
asio::awaitable<std::string> settle(asio::awaitable<T> body, ToText toText) {
    try {
        co_return toText(co_await std::move(body));
    } catch (const std::exception& e) {
        co_return "error: " + describe(e);
    }
}

// Seconds since `start`, as a double.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tirko::testing
