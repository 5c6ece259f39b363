#pragma once

// What a fake gateway's tunnel sends on its own: bytes handed over from any thread (the test's, or
// the handler's own replies) go out on the session's loop in order, one write after another, and
// optionally byte by byte. Used by the tunnel handler while it reads the client's frames.

#include "kit/net/tls_test_server.hpp"
#include "support/bytes.hpp"

#include <asio/awaitable.hpp>

#include <memory>

namespace tirko::testing {

class SessionWriter {
public:
    // Made on the handler, which keeps `session` alive until close() has returned.
    explicit SessionWriter(TLSTestSession& session, bool byteByByte = false);

    // Any thread. Dropped once the writer is closing.
    void send(Bytes data) const;
    // Any thread: once what was handed over before has gone out, the stream ends (endStream).
    void endWhenDrained() const;
    // On the handler, at its end: takes nothing more and waits for the write under way.
    asio::awaitable<void> close() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tirko::testing
