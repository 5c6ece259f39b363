#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bytes.hpp"

namespace tirko {

// Reads HTTP/1.1 responses, one per call, off the byte stream of one keep-alive connection.
// Bytes that arrive after a response stay buffered and start the next one, so one reader
// serves every request sent over its connection. Malformed input fails with
// GatewayError::protocolError; a failure of the source passes through unchanged.
class HTTPReader {
public:
    // Yields the next chunk of received bytes; an empty chunk means the peer closed the stream.
    using Source = std::function<asio::awaitable<Bytes>()>;

    struct Response {
        int64_t status = 0;
        std::vector<std::pair<std::string, std::string>> cookies;  // header order, duplicates kept
        std::optional<std::string> location;
        std::string body;
        bool keepAlive = true;
    };

    // Largest head (and chunk-size or trailer line) the reader buffers while looking for its end.
    static constexpr size_t maxHeadBytes = 0x20000;
    // Largest body, however it is framed. Sign-in pages and XML are far smaller; the cap keeps a
    // gateway that streams without end from eating the memory.
    static constexpr size_t maxBodyBytes = 0x1000000;

    explicit HTTPReader(Source source);

    // Consumes exactly one response. Callers never run two calls at once on one reader.
    asio::awaitable<Response> readResponse();

    // Bytes received but not yet consumed (the start of the next response, if any).
    size_t bufferedByteCount() const { return buffer_.size() - start_; }

private:
    asio::awaitable<Bytes> readChunkedBody();
    asio::awaitable<std::string> readLine(std::string_view delimiter);

    // Calls the source once; false when it reported the end of the stream.
    asio::awaitable<bool> receiveMore();
    std::string_view pending() const;
    void consume(size_t count);
    Bytes take(size_t count);
    // Position of needle in the unconsumed bytes at or after `from`, or npos.
    size_t find(std::string_view needle, size_t from) const;

    Source source_;
    Bytes buffer_;
    size_t start_ = 0;  // bytes before start_ have been consumed
};

}  // namespace tirko
