#include "gateway/http_reader.hpp"

#include <limits>

#include "gateway/gateway_error.hpp"
#include "support/text.hpp"

namespace tirko {
namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view headEnd = "\r\n\r\n";

[[noreturn]] void fail(std::string text) { throw GatewayError::protocolError(std::move(text)); }

constexpr const char* bodyTooLarge = "HTTP body too large";

// Header names are matched on the lower-cased line. Of all the characters whose Unicode lower
// case is ASCII, only the Kelvin sign (U+212A -> "k") is not ASCII itself, so ASCII folding plus
// that one mapping matches exactly what full lower-casing would for our ASCII names.
constexpr std::string_view kelvinSign = "\xE2\x84\xAA";

std::string lowerForMatching(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
        if (line.substr(i, kelvinSign.size()) == kelvinSign) {
            out.push_back('k');
            i += kelvinSign.size();
            continue;
        }
        char c = line[i++];
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

// When the lower-cased line starts with `name` (lower case ASCII), the number of bytes of the
// line as received that the name covers.
std::optional<size_t> matchName(std::string_view line, std::string_view name) {
    size_t i = 0;
    for (char want : name) {
        if (i < line.size()) {
            char c = line[i];
            char lowered = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            if (lowered == want) {
                ++i;
                continue;
            }
        }
        if (want == 'k' && line.substr(i, kelvinSign.size()) == kelvinSign) {
            i += kelvinSign.size();
            continue;
        }
        return std::nullopt;
    }
    return i;
}

std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(separator, from);
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(from, at - from));
        from = at + separator.size();
    }
    parts.push_back(text.substr(from));
    return parts;
}

// The status line split at spaces into at most three pieces: runs of spaces are one separator,
// empty pieces are dropped and the third piece is the rest of the line after the second split.
std::vector<std::string_view> splitStatusLine(std::string_view line) {
    std::vector<std::string_view> pieces;
    size_t pieceStart = 0;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            if (i > pieceStart) pieces.push_back(line.substr(pieceStart, i - pieceStart));
            ++i;
            pieceStart = i;
            if (pieces.size() == 2) break;
            continue;
        }
        ++i;
    }
    if (pieceStart < line.size()) pieces.push_back(line.substr(pieceStart));
    return pieces;
}

// Optional sign, then one or more hexadecimal digits and nothing else; absent on overflow.
std::optional<int64_t> parseHexInt(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate the magnitude as unsigned so that INT64_MIN can be read too.
    const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
    uint64_t value = 0;
    for (char c : s) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (value > (limit - digit) / 16) return std::nullopt;
        value = value * 16 + digit;
    }
    if (negative) return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
    return static_cast<int64_t>(value);
}

std::string decodeOrEmpty(std::string_view bytes) {
    return text::isValidUTF8(bytes) ? std::string(bytes) : std::string();
}

std::string decodeBody(const Bytes& bytes) {
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text::isValidUTF8(view) ? std::string(view) : text::latin1ToUTF8(view);
}

}  // namespace

HTTPReader::HTTPReader(Source source) : source_(std::move(source)) {}

std::string_view HTTPReader::pending() const {
    return {reinterpret_cast<const char*>(buffer_.data()) + start_, buffer_.size() - start_};
}

void HTTPReader::consume(size_t count) {
    start_ += count;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
}

Bytes HTTPReader::take(size_t count) {
    auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
    Bytes out(first, first + static_cast<std::ptrdiff_t>(count));
    consume(count);
    return out;
}

size_t HTTPReader::find(std::string_view needle, size_t from) const { return pending().find(needle, from); }

asio::awaitable<bool> HTTPReader::receiveMore() {
    Bytes chunk = co_await source_();
    if (chunk.empty()) co_return false;
    // Drop consumed bytes once they make up most of the buffer, so a long body read in many
    // chunks costs linear time.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    co_return true;
}

asio::awaitable<HTTPReader::Response> HTTPReader::readResponse() {
    // The head: everything up to CR LF CR LF. Each search resumes where the last one could no
    // longer have matched, so a head arriving byte by byte is not rescanned from the start.
    size_t searchFrom = 0;
    size_t end;
    while ((end = find(headEnd, searchFrom)) == std::string_view::npos) {
        size_t before = bufferedByteCount();
        searchFrom = before >= headEnd.size() - 1 ? before - (headEnd.size() - 1) : 0;
        if (!co_await receiveMore()) fail("Connection closed before headers complete");
        if (bufferedByteCount() > maxHeadBytes) fail("HTTP headers too large");
    }
    std::string head = decodeOrEmpty(pending().substr(0, end));
    consume(end + headEnd.size());
    // A CR, LF or NUL inside a line becomes a space (RFC 9112): otherwise a header value could
    // carry a line break into our next request line, its Cookie header or a log line.
    for (size_t i = 0; i < head.size(); ++i) {
        const bool lineEnd = head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n';
        if (lineEnd) {
            ++i;
            continue;
        }
        if (head[i] == '\r' || head[i] == '\n' || head[i] == '\0') head[i] = ' ';
    }

    std::vector<std::string_view> lines = splitAt(head, crlf);
    if (lines.empty()) fail("Empty HTTP response");

    std::vector<std::string_view> pieces = splitStatusLine(lines[0]);
    std::optional<int64_t> status = pieces.size() >= 2 ? text::parseDecimalInt(pieces[1]) : std::nullopt;
    if (!status) fail("Bad status line: " + std::string(lines[0]));

    Response response;
    response.status = *status;
    std::optional<int64_t> contentLength;
    bool chunked = false;
    bool connectionClose = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty()) continue;
        if (auto at = matchName(line, "content-length:")) {
            contentLength = text::parseDecimalInt(text::trimWhitespace(line.substr(*at)));
            // A negative length means nothing; treat it like any other unusable value.
            if (contentLength && *contentLength < 0) contentLength.reset();
        } else if (matchName(line, "transfer-encoding:")) {
            if (lowerForMatching(line).find("chunked") != std::string::npos) chunked = true;
        } else if (matchName(line, "connection:")) {
            if (lowerForMatching(line).find("close") != std::string::npos) connectionClose = true;
        } else if (auto at = matchName(line, "set-cookie:")) {
            std::string value = text::trimWhitespace(line.substr(*at));
            std::string pair = text::trimWhitespace(std::string_view(value).substr(0, value.find(';')));
            size_t eq = pair.find('=');
            if (eq != std::string::npos) {
                response.cookies.emplace_back(text::trimWhitespace(std::string_view(pair).substr(0, eq)),
                                              text::trimWhitespace(std::string_view(pair).substr(eq + 1)));
            }
        } else if (auto at = matchName(line, "location:")) {
            response.location = text::trimWhitespace(line.substr(*at));
        }
    }

    Bytes body;
    if (chunked) {
        body = co_await readChunkedBody();
        response.keepAlive = !connectionClose;
    } else if (contentLength) {
        const auto wanted = static_cast<uint64_t>(*contentLength);
        if (wanted > maxBodyBytes) fail(bodyTooLarge);
        bool endedEarly = false;
        while (bufferedByteCount() < wanted) {
            if (!co_await receiveMore()) {
                endedEarly = true;
                break;
            }
        }
        body = take(static_cast<size_t>(std::min<uint64_t>(wanted, bufferedByteCount())));
        response.keepAlive = !endedEarly && !connectionClose;
    } else {
        while (co_await receiveMore()) {
            if (bufferedByteCount() > maxBodyBytes) fail(bodyTooLarge);
        }
        body = take(bufferedByteCount());
        response.keepAlive = false;
    }
    response.body = decodeBody(body);
    co_return response;
}

asio::awaitable<Bytes> HTTPReader::readChunkedBody() {
    Bytes result;
    for (;;) {
        std::string line = co_await readLine(crlf);
        std::string sizeText = text::trimWhitespace(std::string_view(line).substr(0, line.find(';')));
        std::optional<int64_t> size = parseHexInt(sizeText);
        // The size plus its CR LF must fit the arithmetic below; negative sizes mean nothing.
        if (!size || *size < 0 || *size > std::numeric_limits<int64_t>::max() - 2) {
            fail("Bad chunk size: '" + line + "'");
        }
        if (*size == 0) {
            for (;;) {
                std::string trailer = co_await readLine(crlf);
                if (trailer.empty()) break;
            }
            co_return result;
        }
        const auto dataSize = static_cast<uint64_t>(*size);
        if (dataSize > maxBodyBytes - result.size()) fail(bodyTooLarge);
        while (bufferedByteCount() < dataSize + 2) {
            if (!co_await receiveMore()) fail("Connection closed inside chunk data");
        }
        std::string_view data = pending().substr(0, static_cast<size_t>(dataSize));
        result.insert(result.end(), data.begin(), data.end());
        consume(static_cast<size_t>(dataSize) + 2);
    }
}

asio::awaitable<std::string> HTTPReader::readLine(std::string_view delimiter) {
    size_t searchFrom = 0;
    size_t end;
    while ((end = find(delimiter, searchFrom)) == std::string_view::npos) {
        size_t before = bufferedByteCount();
        searchFrom = before >= delimiter.size() - 1 ? before - (delimiter.size() - 1) : 0;
        if (!co_await receiveMore()) fail("Connection closed inside chunked body");
        if (bufferedByteCount() > maxHeadBytes) fail("Chunk header too long");
    }
    std::string line = decodeOrEmpty(pending().substr(0, end));
    consume(end + delimiter.size());
    co_return line;
}

}  // namespace tirko
