/*
 * Gives the queue its default error, tunnelConnectFailed "disconnected", which ends a cancelled
 * reader's pop.
 */
#include "anyconnect/inbound_queue.hpp"

#include "anyconnect/anyconnect_error.hpp"

namespace tirko {

InboundQueue::InboundQueue()
    : AsyncQueue(std::make_exception_ptr(AnyConnectError::tunnelConnectFailed("disconnected"))) {}

}  // namespace tirko
