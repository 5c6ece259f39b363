#pragma once

// Time as an engine's protocol timers see it (the userspace TCP's, the DTLS channel's dead-peer
// timer): one-shot timers made by a source that the owner picks. The run uses asio timers on its
// serial context; tests use a virtual clock they advance by hand.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace tirko {

// A one-shot timer. Its callback runs on the owner's serial context, and never after cancel(),
// a new start() or the timer's destruction.
class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
    // Arms the timer, replacing an armed one.
    virtual void start(std::chrono::milliseconds after, std::function<void()> fire) = 0;
    virtual void cancel() = 0;
    virtual bool armed() const = 0;
};

class TimerSource {
public:
    virtual ~TimerSource() = default;
    virtual std::unique_ptr<OneShotTimer> makeTimer() = 0;
    // The time the timers run on, from an arbitrary origin; for measuring intervals only.
    virtual std::chrono::microseconds now() const = 0;
};

// Timers on asio's steady clock. The executor must be serial (a strand, or a context run by one
// thread): the callbacks run on it, and the timers must be used only from it.
class AsioTimerSource : public TimerSource {
public:
    explicit AsioTimerSource(asio::any_io_executor serial) : executor_(std::move(serial)) {}
    std::unique_ptr<OneShotTimer> makeTimer() override;
    std::chrono::microseconds now() const override;

private:
    asio::any_io_executor executor_;
};

}  // namespace tirko
