#include "anyconnect/datagram_queue.hpp"

#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>

#include "anyconnect/dtls_crypto.hpp"

namespace tirko {

void DatagramQueue::push(Bytes datagram) {
    std::shared_ptr<ResumeOnce<Bytes>> taken;
    {
        std::lock_guard guard(lock_);
        if (!waiter_) {
            buffer_.push_back(std::move(datagram));
            return;
        }
        taken = std::move(waiter_);
    }
    taken->resume(std::move(datagram));
}

void DatagramQueue::close(std::exception_ptr error) {
    std::shared_ptr<ResumeOnce<Bytes>> taken;
    {
        std::lock_guard guard(lock_);
        taken = std::move(waiter_);
        if (!closedError_) closedError_ = error;
    }
    if (taken) taken->resumeThrowing(std::move(error));
}

asio::awaitable<Bytes> DatagramQueue::pop(std::chrono::duration<double> timeout, Strand on) {
    // The time-out check and the cancel action may only take out the waiter of this very pop.
    auto mine = std::make_shared<std::weak_ptr<ResumeOnce<Bytes>>>();
    auto takeIfMine = [mine](DatagramQueue& queue) -> std::shared_ptr<ResumeOnce<Bytes>> {
        std::lock_guard guard(queue.lock_);
        auto own = mine->lock();
        if (!own || queue.waiter_ != own) return nullptr;
        return std::move(queue.waiter_);
    };
    // Made only when the pop parks; armed and disarmed on `on`, so the timer is never touched by
    // two threads at once.
    std::shared_ptr<asio::steady_timer> timer;

    std::function<void()> onCancel = [queue = weak_from_this(), takeIfMine] {
        auto self = queue.lock();
        if (!self) return;
        if (auto taken = takeIfMine(*self)) taken->resumeThrowing(DTLSError::handshakeFailed("cancelled"));
    };
    auto wait = suspendOnce<Bytes>(
        [this, mine, &timer, &on, timeout, takeIfMine](std::shared_ptr<ResumeOnce<Bytes>> once) {
            std::unique_lock guard(lock_);
            if (!buffer_.empty()) {
                auto datagram = std::move(buffer_.front());
                buffer_.pop_front();
                guard.unlock();
                once->resume(std::move(datagram));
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
            timer = std::make_shared<asio::steady_timer>(on);
            auto limit = std::chrono::duration_cast<asio::steady_timer::duration>(timeout);
            asio::dispatch(on, [timer, limit, queue = shared_from_this(), once, takeIfMine] {
                timer->expires_after(limit);
                timer->async_wait([queue, once, takeIfMine](const std::error_code&) {
                    // Only while the waiter is still parked: a push that took it first delivers
                    // its datagram, and after a cancel the pop was served already.
                    if (takeIfMine(*queue)) once->resumeThrowing(DTLSError::timeout());
                });
            });
        },
        std::move(onCancel));
    Bytes datagram;
    std::exception_ptr error;
    try {
        datagram = co_await std::move(wait);
    } catch (...) {
        error = std::current_exception();
    }
    if (timer) asio::dispatch(on, [timer] { timer->cancel(); });
    if (error) std::rethrow_exception(error);
    co_return datagram;
}

}  // namespace tirko
