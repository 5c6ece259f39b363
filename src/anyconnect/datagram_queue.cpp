/*
 * Builds the datagram queue on the generic async queue with the DTLS errors its failed pops
 * report.
 */
#include "anyconnect/datagram_queue.hpp"

#include "anyconnect/dtls_crypto.hpp"

namespace tirko {

// A pop whose task is cancelled reports handshakeFailed("cancelled"), and one that gets nothing in
// time reports DTLSError::timeout.
DatagramQueue::DatagramQueue()
    : AsyncQueue(std::make_exception_ptr(DTLSError::handshakeFailed("cancelled")),
                 std::make_exception_ptr(DTLSError::timeout())) {}

}  // namespace tirko
