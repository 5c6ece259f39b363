#pragma once

// Awaiting blocking work (routing-table reads, name resolution) from a main-thread coroutine: the
// work runs where `run` puts it and the waiter continues on a later turn of the main thread.

#include "appcore/resume_on_main.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace tirko {

// The work's result, or a value-initialised T when it throws. The work must own what it reads:
// it may outlive the caller.
template <class T, class Work>
QCoro::Task<T> offMain(std::function<void(std::function<void()>)> run, Work work) {
    auto setup = [run = std::move(run), work = std::move(work)](std::shared_ptr<ResumeOnce<T>> once) {
        run([once, work] {
            T result{};
            try {
                result = work();
            } catch (...) {
            }
            once->resume(std::move(result));
        });
    };
    co_return co_await resumeOnMain<T>(std::move(setup));
}

}  // namespace tirko
