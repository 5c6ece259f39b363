#pragma once

#include <asio/awaitable.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "support/bytes.hpp"

namespace tirko::testing {

// A byte source that hands out scripted chunks, one per call, and counts the calls. An empty
// chunk (and every call after the script ran out) reports the end of the stream; a scripted
// failure is thrown from the call that reaches it.
class ScriptedByteSource {
public:
    ScriptedByteSource() : state_(std::make_shared<State>()) {}
    ScriptedByteSource(std::initializer_list<std::string_view> chunks) : ScriptedByteSource() {
        for (auto chunk : chunks) add(chunk);
    }

    ScriptedByteSource& add(std::string_view chunk) {
        state_->script.emplace_back(Bytes(chunk.begin(), chunk.end()));
        return *this;
    }
    ScriptedByteSource& addBytes(Bytes chunk) {
        state_->script.emplace_back(std::move(chunk));
        return *this;
    }
    // Every byte of `text` as a chunk of its own.
    ScriptedByteSource& addByteByByte(std::string_view text) {
        for (char c : text) add(std::string_view(&c, 1));
        return *this;
    }
    ScriptedByteSource& addEnd() { return add({}); }
    ScriptedByteSource& addFailure(std::exception_ptr failure) {
        state_->script.emplace_back(std::move(failure));
        return *this;
    }

    // The source to hand to a reader; it shares this script.
    std::function<asio::awaitable<Bytes>()> source() const {
        return [state = state_]() -> asio::awaitable<Bytes> { co_return state->next(); };
    }

    int calls() const { return state_->calls; }
    size_t remaining() const { return state_->script.size(); }

private:
    struct State {
        std::deque<std::variant<Bytes, std::exception_ptr>> script;
        int calls = 0;

        Bytes next() {
            ++calls;
            if (script.empty()) return {};
            auto step = std::move(script.front());
            script.pop_front();
            if (auto* failure = std::get_if<std::exception_ptr>(&step)) std::rethrow_exception(*failure);
            return std::get<Bytes>(std::move(step));
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace tirko::testing
