#pragma once

// Watches one QCoro task from a test: whether it ended, with what, at which virtual time and on
// which thread, and how many times the watcher was resumed.

#include "appcore/task.hpp"
#include "kit/qt/fake_clock.hpp"
#include "support/error.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace tirko::testing {

template <class T>
struct Outcome {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    bool done = false;
    int resumes = 0;
    std::optional<Value> value;
    std::exception_ptr error;
    Clock::Duration at{};  // virtual time since the clock's start when it ended
    bool onMainThread = false;

    bool failed() const { return error != nullptr; }
    // The error's description, or "" when it ended without one.
    std::string errorText() const {
        if (!error) return {};
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return describe(e);
        } catch (...) {
            return "unknown error";
        }
    }
};

namespace detail {
template <class T>
QCoro::Task<> watch(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out, const FakeClock* clock) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            out->value = std::monostate{};
        } else {
            out->value = co_await task;
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
    ++out->resumes;
    out->onMainThread = isMainThread();
    if (clock) out->at = clock->elapsed();
}
}  // namespace detail

// The task has started already (QCoro tasks start at once); the outcome fills in when it ends.
template <class T>
std::shared_ptr<Outcome<T>> track(QCoro::Task<T> task, const FakeClock* clock = nullptr) {
    auto out = std::make_shared<Outcome<T>>();
    detail::watch(std::move(task), out, clock);
    return out;
}

}  // namespace tirko::testing
