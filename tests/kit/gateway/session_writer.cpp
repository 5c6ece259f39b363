/*
 * Queues bytes handed over from any thread and writes them on the session's executor, one write
 * after another. send and endWhenDrained only post there, so State is touched on that loop alone.
 * kick starts a single drain coroutine, guarded by writing; drain empties the queue, optionally a
 * byte per write, and ends the stream if endWhenDrained was asked. close sets closing, clears the
 * queue and waits out the drain under way before dropping the session pointer, so no write is
 * under way once it returns.
 */
#include "kit/gateway/session_writer.hpp"

#include "kit/gateway/scripted_gateway.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <system_error>

namespace tirko::testing {

// Touched on the session's loop only.
struct SessionWriter::State {
    TLSTestSession* session = nullptr;  // null once closed
    bool closing = false;
    Executor executor;
    bool byteByByte = false;
    std::deque<Bytes> out;
    bool writing = false;
    bool endWhenDrained = false;

    // One drain at a time: a second one would interleave its writes with the first's on the same
    // stream.
    static void kick(const std::shared_ptr<State>& s) {
        if (s->writing || s->closing || !s->session) return;
        s->writing = true;
        asio::co_spawn(s->executor, drain(s), asio::detached);
    }

    static asio::awaitable<void> drain(std::shared_ptr<State> s) {
        try {
            // Rechecked before each chunk, since close can run between two writes and clear the
            // queue.
            while (!s->out.empty() && s->session && !s->closing) {
                Bytes data = std::move(s->out.front());
                s->out.pop_front();
                if (s->byteByByte) {
                    for (size_t i = 0; i < data.size(); ++i) {
                        Bytes one(1, data[i]);  // (runtime.hpp, rule 2)
                        co_await s->session->write(one);
                    }
                } else {
                    co_await s->session->write(data);
                }
            }
        } catch (const std::system_error&) {
            s->out.clear();  // the client went away
        }
        // Reached when endWhenDrained found a drain under way, so the stream ends only after the
        // bytes queued before it; after a write error the queue is empty and the stream still
        // ends.
        if (s->endWhenDrained && s->session && !s->closing && s->out.empty()) endStream(*s->session);
        // Cleared last, after any endStream, since close polls this flag.
        s->writing = false;
    }
};

SessionWriter::SessionWriter(TLSTestSession& session, bool byteByByte) : state_(std::make_shared<State>()) {
    state_->session = &session;
    state_->executor = session.stream().get_executor();
    state_->byteByByte = byteByByte;
}

void SessionWriter::send(Bytes data) const {
    asio::post(state_->executor, [s = state_, data = std::move(data)]() mutable {
        if (!s->session || s->closing) return;
        s->out.push_back(std::move(data));
        State::kick(s);
    });
}

void SessionWriter::endWhenDrained() const {
    asio::post(state_->executor, [s = state_] {
        if (!s->session || s->closing) return;
        s->endWhenDrained = true;
        if (s->out.empty() && !s->writing)
            endStream(*s->session);
        else
            State::kick(s);
    });
}

asio::awaitable<void> SessionWriter::close() const {
    auto s = state_;
    // Set before waiting, so sends posted meanwhile are dropped and drain stops after its current
    // write.
    s->closing = true;
    s->out.clear();
    asio::steady_timer pause(s->executor);
    // Polls in 5 ms steps until the write under way completes.
    while (s->writing) {
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
    }
    s->session = nullptr;
}

}  // namespace tirko::testing
