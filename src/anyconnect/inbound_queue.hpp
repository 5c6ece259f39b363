#pragma once

// Where inbound IP packets of one tunnel wait for its reader: an unbounded first-in first-out list
// with one parked reader and a failure that, once recorded, stays. Buffered packets are always
// handed out before the failure.

#include "model/timeout.hpp"
#include "support/bytes.hpp"

#include <asio/awaitable.hpp>

#include <deque>
#include <exception>
#include <memory>
#include <mutex>

namespace tirko {

// Owned through std::shared_ptr (the cancel action of a parked pop holds it weakly).
class InboundQueue : public std::enable_shared_from_this<InboundQueue> {
public:
    // Any thread. A parked reader gets the packet directly.
    void push(Bytes packet);
    // Any thread. Records the error unless one is recorded already; a parked reader fails with the
    // error passed here.
    void fail(std::exception_ptr error);
    template <class E>
    void fail(E error) {
        fail(std::make_exception_ptr(std::move(error)));
    }

    // The next packet, or the recorded failure once the buffer is empty. One reader at a time.
    // Cancelling the reading task ends a parked pop with "Tunnel connect failed: disconnected"
    // without recording it.
    asio::awaitable<Bytes> pop();

private:
    std::mutex lock_;
    std::deque<Bytes> buffer_;
    std::shared_ptr<ResumeOnce<Bytes>> waiter_;
    std::exception_ptr error_;
};

}  // namespace tirko
