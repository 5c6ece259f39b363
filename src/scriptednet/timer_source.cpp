#include "scriptednet/timer_source.hpp"

#include <asio/steady_timer.hpp>

#include <cstdint>

namespace tirko {

namespace {

class AsioOneShotTimer : public OneShotTimer {
public:
    explicit AsioOneShotTimer(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}
    ~AsioOneShotTimer() override { cancel(); }

    void start(std::chrono::milliseconds after, std::function<void()> fire) override {
        // An expiry already queued on the executor cannot be taken back; the generation tells a
        // stale one from the current one.
        uint64_t generation = ++state_->generation;
        state_->fire = std::move(fire);
        state_->timer.expires_after(after);
        state_->timer.async_wait([state = state_, generation](const std::error_code& error) {
            if (error || state->generation != generation || !state->fire) return;
            auto fire = std::move(state->fire);
            state->fire = nullptr;
            fire();
        });
    }

    void cancel() override {
        ++state_->generation;
        state_->fire = nullptr;
        state_->timer.cancel();
    }

    bool armed() const override { return static_cast<bool>(state_->fire); }

private:
    // Shared with the pending wait, so that the timer may go away while its expiry is queued.
    struct State {
        explicit State(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        uint64_t generation = 0;
        std::function<void()> fire;
    };
    std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<OneShotTimer> AsioTimerSource::makeTimer() { return std::make_unique<AsioOneShotTimer>(executor_); }

std::chrono::microseconds AsioTimerSource::now() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace tirko
