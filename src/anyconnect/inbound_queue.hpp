#pragma once

// Where inbound IP packets of one tunnel wait for its reader: an unbounded first-in first-out list
// with one parked reader and a failure that, once recorded, stays. Buffered packets are always
// handed out before the failure.

#include "runtime/async_queue.hpp"
#include "support/bytes.hpp"

#include <exception>

namespace tirko {

// Owned through std::shared_ptr. Cancelling the reading task ends a parked pop with
// "Tunnel connect failed: disconnected" without recording it.
class InboundQueue : public runtime::AsyncQueue<Bytes> {
public:
    InboundQueue();

    // Any thread. Records the error unless one is recorded already; a parked reader fails with the
    // error passed here.
    void fail(std::exception_ptr error) { close(std::move(error)); }
    template <class E>
    void fail(E error) {
        close(std::make_exception_ptr(std::move(error)));
    }
};

}  // namespace tirko
