#pragma once

// Datagrams of one DTLS channel on their way from the UDP receive pump to the one reader (the
// handshake first, then the process loop): first in, first out, one parked reader, a first-error-wins
// close, and a pop that gives up after a time-out.

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "model/timeout.hpp"
#include "support/bytes.hpp"

namespace tirko {

// Owned through std::shared_ptr: time-out checks and cancel actions of parked pops hold it.
class DatagramQueue : public std::enable_shared_from_this<DatagramQueue> {
public:
    using Strand = asio::strand<Executor>;

    // Any thread. A parked reader gets the datagram directly; a push after close still appends.
    void push(Bytes datagram);

    // Any thread. Records the error unless one is recorded already; a parked reader fails with the
    // error passed here.
    void close(std::exception_ptr error);
    template <class E>
    void close(E error) {
        close(std::make_exception_ptr(std::move(error)));
    }

    // The oldest datagram; the recorded error once the buffer is empty and the queue closed;
    // DTLSError::timeout when nothing came within `timeout` (the check runs on `on`). Cancelling the
    // reading task ends a parked pop with DTLSError::handshakeFailed("cancelled"). One reader at a time.
    asio::awaitable<Bytes> pop(std::chrono::duration<double> timeout, Strand on);

private:
    std::mutex lock_;
    std::deque<Bytes> buffer_;
    std::shared_ptr<ResumeOnce<Bytes>> waiter_;
    std::exception_ptr closedError_;
};

}  // namespace tirko
