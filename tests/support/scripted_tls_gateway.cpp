/*
 * Serves the scripted gateway over a TLS test server. Each accepted session is numbered, and its
 * requests are read as a header block plus Content-Length bytes and passed to the shared script.
 * The script's replies are written back until the client closes or a reply asks to close.
 */
#include "support/scripted_tls_gateway.hpp"

#include "support/text.hpp"

#include <system_error>

namespace tirko::testing {

namespace {

size_t contentLength(const std::string& head) {
    size_t at = 0;
    // The search starts from each CRLF, so the request line is never taken for a header; the name
    // matches in any case.
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (text::startsWithIgnoringASCIICase(std::string_view(head).substr(at), "content-length:")) {
            size_t end = head.find("\r\n", at);
            auto value = text::parseDecimalInt(text::trimWhitespace(head.substr(at + 15, end - at - 15)));
            // A missing, unparsable or non-positive length means no body.
            return value && *value > 0 ? static_cast<size_t>(*value) : 0;
        }
    }
    return 0;
}

}  // namespace

ScriptedTLSGateway::ScriptedTLSGateway(ScriptedAuthGateway& script, TLSTestServerOptions options)
    : script_(script) {
    server_ = std::make_unique<TLSTestServer>(std::move(options), [this](TLSTestSession& session) {
        return serve(session);
    });
}

asio::awaitable<void> ScriptedTLSGateway::serve(TLSTestSession& session) {
    // Sessions are numbered from 1 in the order they start serving.
    const int number = ++numbered_;
    try {
        for (;;) {
            std::string head = co_await session.readUntil("\r\n\r\n");
            if (!head.ends_with("\r\n\r\n")) co_return;  // the client closed
            Bytes body;
            if (size_t n = contentLength(head)) body = co_await session.read(n);
            GatewayReply reply = script_.respond(parseRecordedRequest(number, head + bytes::toString(body)));
            if (!reply.bytes.empty()) co_await session.write(std::string_view(reply.bytes));
            if (reply.closeAfter) {
                co_await session.shutdown();
                co_return;
            }
        }
    } catch (const std::system_error&) {
        // The client went away mid-request or mid-reply; nothing more to serve.
    }
}

bool ScriptedTLSGateway::allConnectionsClosed(std::chrono::milliseconds limit) const {
    // Waits for as many handlers to finish as handshakes had been counted at the time of the call.
    return server_->waitForHandlers(server_->handshakes(), limit);
}

}  // namespace tirko::testing
