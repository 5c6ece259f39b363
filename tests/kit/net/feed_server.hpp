#pragma once

// An update feed on loopback over TLS with the test CA: records each request's target (path and
// query) and answers every one with the same whole HTTP reply.
//
// In a file that includes Qt first, Qt's `emit` keyword rewrites the engine runtime's
// cancellation_signal::emit: include this between push_macro("emit")/#undef emit and pop_macro.

#include "kit/net/tls_test_server.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tirko::testing {

class FeedServer {
public:
    explicit FeedServer(std::string response)
        : response_(std::move(response)), server_([this](TLSTestSession& session) -> asio::awaitable<void> {
              const std::string head = co_await session.readUntil("\r\n\r\n");
              {
                  std::lock_guard lock(lock_);
                  const auto space = head.find(' ');
                  targets_.push_back(head.substr(space + 1, head.find(' ', space + 1) - space - 1));
              }
              co_await session.write(response_);
              co_await session.shutdown();
          }) {}

    std::string url(const char* scheme = "https") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_.port()) + "/feed.json";
    }
    std::vector<std::string> targets() const {
        std::lock_guard lock(lock_);
        return targets_;
    }
    int accepted() const { return server_.accepted(); }

    // A whole HTTP reply with `body` (announced by Content-Length unless withLength is false).
    static std::string reply(const std::string& body, bool withLength = true, const char* status = "200 OK") {
        std::string head = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/json\r\n";
        if (withLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return head + "Connection: close\r\n\r\n" + body;
    }

private:
    std::string response_;
    mutable std::mutex lock_;
    std::vector<std::string> targets_;
    TLSTestServer server_;
};

}  // namespace tirko::testing
