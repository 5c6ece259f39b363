// Feeds arbitrary bytes to HTTPReader as a stream of responses. Besides crashes, hangs and
// sanitizer reports it checks that the outcome does not depend on how the stream is cut into
// chunks: whole, byte by byte, or in pieces of a size taken from the first input byte. Read byte
// by byte, nothing may be left buffered after a response: the reader never reads past one.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "gateway/gateway_error.hpp"
#include "gateway/http_reader.hpp"

namespace {

using tirko::Bytes;
using tirko::HTTPReader;

struct Outcome {
    std::vector<HTTPReader::Response> responses;
    std::string error;
    bool operator==(const Outcome& other) const {
        if (error != other.error || responses.size() != other.responses.size()) return false;
        for (size_t i = 0; i < responses.size(); ++i) {
            const auto& a = responses[i];
            const auto& b = other.responses[i];
            if (a.status != b.status || a.cookies != b.cookies || a.location != b.location || a.body != b.body ||
                a.keepAlive != b.keepAlive)
                return false;
        }
        return true;
    }
};

Outcome readAll(const uint8_t* data, size_t size, size_t piece) {
    size_t offset = 0;
    HTTPReader reader([&]() -> asio::awaitable<Bytes> {
        size_t n = std::min(piece, size - offset);
        Bytes chunk(data + offset, data + offset + n);
        offset += n;
        co_return chunk;
    });
    Outcome outcome;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Every response consumes at least its four head bytes, so this ends.
            for (;;) {
                try {
                    outcome.responses.push_back(co_await reader.readResponse());
                } catch (const tirko::GatewayError& e) {
                    outcome.error = e.description();
                    co_return;
                }
                if (piece == 1 && reader.bufferedByteCount() != 0) std::abort();
            }
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size >= HTTPReader::maxHeadBytes) return 0;
    const size_t piece = (data[0] % 17) + 1;
    Outcome whole = readAll(data + 1, size - 1, size);
    Outcome bytes = readAll(data + 1, size - 1, 1);
    Outcome pieces = readAll(data + 1, size - 1, piece);
    if (!(whole == bytes) || !(whole == pieces)) std::abort();
    return 0;
}
