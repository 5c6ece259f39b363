/*
 * Runs a fake CSTP gateway on the TLS test server. For each accepted session, the handler reads
 * the request head up to its blank line, stores a copy under the lock, and then hands the session
 * and request to the test's script. The free functions build reply heads, build gateway frames and
 * read frames that the client sends.
 */
#include "kit/anyconnect/fake_cstp_gateway.hpp"

namespace tirko::testing {

FakeCSTPGateway::FakeCSTPGateway(Script script)
    : script_(std::move(script)),
      server_([this](TLSTestSession& session) -> asio::awaitable<void> {
          auto request = co_await session.readUntil("\r\n\r\n");
          {
              // The lock lets requests() copy the list while session handlers are still appending
              // to it.
              std::lock_guard guard(lock_);
              requests_.push_back(request);
          }
          co_await script_(session, std::move(request));
      }) {}

std::vector<std::string> FakeCSTPGateway::requests() const {
    std::lock_guard guard(lock_);
    // Returns a copy, so the caller keeps a snapshot that later sessions cannot change.
    return requests_;
}

std::string cstpReplyHead(std::string_view status, std::initializer_list<std::string_view> headers) {
    std::string head(status);
    head += "\r\n";
    for (auto header : headers) head.append(header).append("\r\n");
    // For example, status "HTTP/1.1 200 X" with header "A: 1" gives "HTTP/1.1 200 X\r\nA:
    // 1\r\n\r\n", and with no headers the status line is followed directly by the blank line.
    return head + "\r\n";
}

std::string cstpOKHead() {
    return cstpReplyHead("HTTP/1.1 200 CONNECTED", {"X-CSTP-Version: 1", "X-CSTP-Address: 10.10.0.5",
                                                    "X-CSTP-Netmask: 255.255.255.0", "X-CSTP-DNS: 10.10.0.1",
                                                    "X-CSTP-Split-Include: 10.20.0.0/255.255.0.0",
                                                    "X-CSTP-MTU: 1400"});
}

std::string cstpOKHeadWithDTLS() {
    return cstpReplyHead(
        "HTTP/1.1 200 CONNECTED",
        {"X-CSTP-Address: 10.10.0.5", "X-CSTP-Netmask: 255.255.255.0", "X-DTLS-Port: 4433",
         "X-DTLS-Session-ID: 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
         "X-DTLS12-CipherSuite: AES256-GCM-SHA384", "X-DTLS-MTU: 1300", "X-DTLS-DPD: 25", "X-DTLS-Keepalive: 15",
         "X-CSTP-MTU: 1400"});
}

// The header is eight bytes: three fixed bytes, byte3, the payload length as big-endian 16 bits,
// the type, then byte7. A 5-byte payload gives length bytes 00 05 and a 13-byte frame; lengths
// above 65535 wrap in the cast.
Bytes cstpGatewayFrame(uint8_t type, const Bytes& payload, uint8_t byte3, uint8_t byte7) {
    Bytes frame = {0x53, 0x54, 0x46, byte3};
    bytes::appendBE16(frame, static_cast<uint16_t>(payload.size()));
    frame.push_back(type);
    frame.push_back(byte7);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Only the type at byte 6 and the length at bytes 4-5 are used; the other header bytes are not
// checked. Length bytes 01 02 read 258 payload bytes, and a zero length skips the second read and
// leaves the payload empty.
asio::awaitable<GatewayFrame> readGatewayFrame(TLSTestSession& session) {
    auto header = co_await session.read(8);
    GatewayFrame frame;
    frame.type = header[6];
    size_t length = size_t(header[4]) << 8 | header[5];
    if (length > 0) frame.payload = co_await session.read(length);
    co_return frame;
}

}  // namespace tirko::testing
