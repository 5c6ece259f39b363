#include "anyconnect/inbound_queue.hpp"

#include "anyconnect/anyconnect_error.hpp"

namespace tirko {

void InboundQueue::push(Bytes packet) {
    std::shared_ptr<ResumeOnce<Bytes>> taken;
    {
        std::lock_guard guard(lock_);
        if (!waiter_) {
            buffer_.push_back(std::move(packet));
            return;
        }
        taken = std::move(waiter_);
    }
    taken->resume(std::move(packet));
}

void InboundQueue::fail(std::exception_ptr error) {
    std::shared_ptr<ResumeOnce<Bytes>> taken;
    {
        std::lock_guard guard(lock_);
        taken = std::move(waiter_);
        if (!error_) error_ = error;
    }
    if (taken) taken->resumeThrowing(std::move(error));
}

asio::awaitable<Bytes> InboundQueue::pop() {
    // The cancel action must only take out the waiter of this very pop.
    auto mine = std::make_shared<std::weak_ptr<ResumeOnce<Bytes>>>();
    std::function<void()> onCancel = [queue = weak_from_this(), mine] {
        auto self = queue.lock();
        if (!self) return;
        std::shared_ptr<ResumeOnce<Bytes>> taken;
        {
            std::lock_guard guard(self->lock_);
            auto own = mine->lock();
            if (!own || self->waiter_ != own) return;
            taken = std::move(self->waiter_);
        }
        taken->resumeThrowing(AnyConnectError::tunnelConnectFailed("disconnected"));
    };
    auto setup = [this, mine](std::shared_ptr<ResumeOnce<Bytes>> once) {
        std::unique_lock guard(lock_);
        if (!buffer_.empty()) {
            auto packet = std::move(buffer_.front());
            buffer_.pop_front();
            guard.unlock();
            once->resume(std::move(packet));
            return;
        }
        if (error_) {
            auto error = error_;
            guard.unlock();
            once->resumeThrowing(error);
            return;
        }
        *mine = once;
        waiter_ = std::move(once);
    };
    // Made before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
    auto wait = suspendOnce<Bytes>(std::move(setup), std::move(onCancel));
    co_return co_await std::move(wait);
}

}  // namespace tirko
