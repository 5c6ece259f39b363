#pragma once

// A TimerSource on virtual time: nothing fires until the test advances the clock, and then every
// timer due fires in deadline order (start order among equal deadlines), on the test's thread.

#include "runtime/timer_source.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tirko::testing {

class VirtualTimers : public TimerSource {
public:
    using Duration = std::chrono::milliseconds;

    std::unique_ptr<OneShotTimer> makeTimer() override { return std::make_unique<Timer>(state_); }

    // Any thread: engines read the clock where packets are sent.
    std::chrono::microseconds now() const override { return Duration(state_->now.load()); }

    // Moves the clock forward by `by`, firing what falls due on the way (and what those arm).
    void advance(Duration by) {
        Duration until = Duration(state_->now.load()) + by;
        for (;;) {
            auto next = state_->pending.begin();
            if (next == state_->pending.end() || next->first.first > until) break;
            state_->now = next->first.first.count();
            auto fire = std::move(next->second);
            state_->pending.erase(next);
            fire();
        }
        state_->now = until.count();
    }

    bool idle() const { return state_->pending.empty(); }

    // How far off each armed timer is, soonest first.
    std::vector<Duration> dueIn() const {
        std::vector<Duration> due;
        for (const auto& [key, fire] : state_->pending)
            due.push_back(key.first - Duration(state_->now.load()));
        return due;
    }

private:
    // Keyed by (deadline, start order).
    using Key = std::pair<Duration, uint64_t>;
    struct State {
        std::atomic<Duration::rep> now{0};
        uint64_t order = 0;
        std::map<Key, std::function<void()>> pending;
    };

    class Timer : public OneShotTimer {
    public:
        explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
        ~Timer() override { cancel(); }
        void start(std::chrono::milliseconds after, std::function<void()> fire) override {
            cancel();
            key_ = Key{Duration(state_->now.load()) + after, ++state_->order};
            state_->pending.emplace(*key_, [this, fire = std::move(fire)] {
                key_.reset();
                fire();
            });
        }
        void cancel() override {
            if (key_) state_->pending.erase(*key_);
            key_.reset();
        }
        bool armed() const override { return key_.has_value(); }

    private:
        std::shared_ptr<State> state_;
        std::optional<Key> key_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tirko::testing
