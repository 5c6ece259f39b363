/*
 * Serves one TLS connection of a fake framed gateway. It reads HTTP requests and passes each
 * through the scripted recorder, which records it. Sign-in requests are answered with the derived
 * class's respond. The first request of kind "tunnel" hands the session to runTunnel for the rest
 * of the connection.
 */
#include "kit/gateway/framed_gateway.hpp"

namespace tirko::testing {

// kindOf_ is declared before recorder_, so it is already set when this lambda runs.
FramedGatewayState::FramedGatewayState(Classifier kindOf)
    : kindOf_(kindOf), recorder_([this](const RecordedRequest& request) {
          // The tunnel request gets no HTTP answer: its connection turns into frames.
          if (kindOf_(request) == "tunnel") return GatewayReply{};
          return GatewayReply{respond(request).bytes(), false};
      }) {}

std::vector<RecordedRequest> FramedGatewayState::requests(const std::string& kind) const {
    std::vector<RecordedRequest> out;
    for (auto& request : requests()) {
        if (kindOf_(request) == kind) out.push_back(request);
    }
    return out;
}

asio::awaitable<void> FramedGatewayState::serve(TLSTestSession& session) {
    int number = 0;
    {
        std::lock_guard guard(lock);
        // Connections are numbered from 1 under lock, in the order they start being served.
        number = ++connections_;
    }
    try {
        for (;;) {
            auto request = co_await readRequest(session, number);
            if (!request) co_return;
            // The tunnel request also goes through the recorder, so it appears in requests() even
            // though its empty reply is never written.
            const GatewayReply reply = recorder_.respond(*request);
            if (kindOf_(*request) == "tunnel") {
                co_await runTunnel(session, *request);
                co_return;
            }
            co_await session.write(std::string_view(reply.bytes));
        }
    } catch (const std::system_error&) {
        // The client went away.
    }
}

asio::awaitable<void> FramedGatewayState::refuseTunnel(TLSTestSession& session, std::string_view status,
                                                       std::string_view page) {
    // Content-Length is the page's byte count, so the client can read the whole page before the
    // shutdown.
    const std::string answer = "HTTP/1.1 " + std::string(status) +
                               "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                               "\r\nConnection: close\r\n\r\n" + std::string(page);
    co_await session.write(std::string_view(answer));
    co_await session.shutdown();
}

asio::awaitable<void> FramedGatewayState::ignoreClient(TLSTestSession& session) {
    for (;;) {
        // (runtime.hpp, rule 2): the chunk is a variable, not a temporary of the co_await.
        const Bytes chunk = co_await session.readSome();
        // An empty chunk marks the end of the client's stream.
        if (chunk.empty()) co_return;
    }
}

}  // namespace tirko::testing
