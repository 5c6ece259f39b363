#pragma once

// Datagrams of one DTLS channel on their way from the UDP receive pump to the one reader (the
// handshake first, then the process loop): first in, first out, one parked reader, a first-error-wins
// close, and a pop that gives up after a time-out.

#include "runtime/async_queue.hpp"
#include "support/bytes.hpp"

#include <asio/strand.hpp>

#include <chrono>

namespace tirko {

// Owned through std::shared_ptr. A pop fails with DTLSError::timeout when nothing came within its
// limit, and with DTLSError::handshakeFailed("cancelled") when its task is cancelled.
class DatagramQueue : public runtime::AsyncQueue<Bytes> {
public:
    using Strand = asio::strand<Executor>;

    DatagramQueue();

    // The oldest datagram; the recorded error once the buffer is empty and the queue closed; the
    // time-out when nothing came within `timeout` (the check runs on `on`). One reader at a time.
    asio::awaitable<Bytes> pop(std::chrono::duration<double> timeout, Strand on) {
        return AsyncQueue::pop(timeout, Executor(std::move(on)));
    }
};

}  // namespace tirko
