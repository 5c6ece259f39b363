#pragma once

#include "runtime/runtime.hpp"

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>

namespace tirko {

// A tunnel's keepalive: every `interval`, while the owner is there and `wanted(owner)` says so,
// `beat(owner)` sends one. It waits on its own timer, not on the owner's I/O, so it holds the owner
// only around a beat. A failed beat is dropped: a dead gateway shows as a read or write error.
template <typename Owner, typename Wanted, typename Beat>
asio::awaitable<void> runKeepalive(std::weak_ptr<Owner> weak, std::chrono::duration<double> interval, Wanted wanted,
                                   Beat beat) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval));
        asio::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || co_await runtime::isCancelled()) co_return;
        auto self = weak.lock();
        if (!self || !wanted(*self)) co_return;
        try {
            auto sending = beat(*self);
            co_await std::move(sending);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace tirko
