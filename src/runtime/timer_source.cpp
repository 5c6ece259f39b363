#include "runtime/timer_source.hpp"

#include <asio/steady_timer.hpp>

#include <cstdint>

namespace tirko {

namespace {

// Starting and cancelling are cheap: a timer re-armed for a later time, or cancelled, leaves the
// wait under way alone, and that wait, when it ends, arms again for the time then wanted or does
// nothing. A delayed acknowledgement or a resend timer restarted for every segment thus costs one
// wait per period instead of a cancelled wait and a new system timer each time.
class AsioOneShotTimer : public OneShotTimer {
public:
    explicit AsioOneShotTimer(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}
    ~AsioOneShotTimer() override {
        state_->fire = nullptr;
        state_->timer.cancel();
    }

    void start(std::chrono::milliseconds after, std::function<void()> fire) override {
        state_->fire = std::move(fire);
        state_->due = Clock::now() + after;
        if (state_->waiting && state_->waitingUntil <= state_->due) return;
        wait(state_, state_->due);
    }

    void cancel() override { state_->fire = nullptr; }

    bool armed() const override { return static_cast<bool>(state_->fire); }

private:
    using Clock = asio::steady_timer::clock_type;

    // Shared with the wait under way, so that the timer may go away while its expiry is queued.
    struct State {
        explicit State(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        std::function<void()> fire;  // empty when not armed
        Clock::time_point due;
        bool waiting = false;
        Clock::time_point waitingUntil;
        uint64_t wait = 0;  // tells the wait under way from one it replaced, whose end is queued
    };

    static void wait(const std::shared_ptr<State>& state, Clock::time_point until) {
        const uint64_t number = ++state->wait;
        state->waiting = true;
        state->waitingUntil = until;
        state->timer.expires_at(until);
        state->timer.async_wait([state, number](const std::error_code&) {
            if (state->wait != number) return;
            state->waiting = false;
            if (!state->fire) return;
            if (Clock::now() < state->due) {
                wait(state, state->due);
                return;
            }
            auto fire = std::move(state->fire);
            state->fire = nullptr;
            fire();
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<OneShotTimer> AsioTimerSource::makeTimer() { return std::make_unique<AsioOneShotTimer>(executor_); }

std::chrono::microseconds AsioTimerSource::now() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace tirko
