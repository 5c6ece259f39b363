/*
 * Builds outgoing tunnel frames and cuts incoming ones. The builders write the 6-byte header in
 * front of the payload. FortinetFrameReader keeps received bytes in a StreamBuffer and hands out
 * one payload per next() call, consuming it only once it is whole. A stream that begins with
 * "HTTP" is the gateway's refusal and becomes a tunnelConnectFailed error.
 */
#include "fortinet/fortinet_frame.hpp"

#include "support/text.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace tirko {

std::optional<Bytes> buildFortinetFrame(std::span<const uint8_t> payload) { return buildFortinetFrame({}, payload); }

std::optional<Bytes> buildFortinetFrame(std::span<const uint8_t> lead, std::span<const uint8_t> rest) {
    // The lead is checked first so that the subtraction cannot wrap. E.g. lead 4 and rest 65525
    // make 65529, exactly the limit, for a total of 65535.
    if (lead.size() > fortinetMaxPayloadLength || rest.size() > fortinetMaxPayloadLength - lead.size())
        return std::nullopt;
    const size_t length = lead.size() + rest.size();
    Bytes frame;
    frame.reserve(fortinetHeaderLength + length);
    bytes::appendBE16(frame, static_cast<uint16_t>(length + fortinetHeaderLength));
    bytes::appendBE16(frame, fortinetMagic);
    bytes::appendBE16(frame, static_cast<uint16_t>(length));
    frame.insert(frame.end(), lead.begin(), lead.end());
    frame.insert(frame.end(), rest.begin(), rest.end());
    return frame;
}

bool FortinetFrameReader::httpHeadPending() const {
    auto p = buffer_.pending();
    // Without this test an HTTP reply would fail the magic check as a protocol error, because its
    // "TP" bytes are not 0x50 0x50. Here it becomes the gateway's rejection text instead.
    return p.size() >= fortinetHeaderLength && p[0] == 'H' && p[1] == 'T' && p[2] == 'T' && p[3] == 'P';
}

FortinetError FortinetFrameReader::rejection(std::span<const uint8_t> bytes) {
    std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string text = text::isValidUTF8(raw) ? std::string(raw) : std::string("<binary>");
    return FortinetError::tunnelConnectFailed("Server rejected tunnel: " + text::firstCharacters(text, 160));
}

std::optional<Bytes> FortinetFrameReader::next() {
    auto p = buffer_.pending();
    if (p.size() < fortinetHeaderLength) return std::nullopt;
    if (httpHeadPending()) {
        if (p.size() < fortinetHeaderLength + rejectionTextBytes) return std::nullopt;
        throw rejection(p.first(fortinetHeaderLength + rejectionTextBytes));
    }
    // E.g. a 100-byte payload arrives behind 00 6a 50 50 00 64: total 106 = 100 + 6.
    const unsigned total = (p[0] << 8) | p[1];
    const unsigned magic = (p[2] << 8) | p[3];
    const unsigned length = (p[4] << 8) | p[5];
    if (magic != fortinetMagic || total != length + fortinetHeaderLength) {
        char text[96];
        std::snprintf(text, sizeof text, "Bad Fortinet header magic=0x%x total=%u plen=%u", magic, total, length);
        throw FortinetError::protocolError(text);
    }
    if (p.size() < fortinetHeaderLength + length) return std::nullopt;
    Bytes payload(p.begin() + fortinetHeaderLength, p.begin() + fortinetHeaderLength + length);
    // Nothing is consumed until the whole payload is present, so a partial frame waits in the
    // buffer for later appends.
    buffer_.consume(fortinetHeaderLength + length);
    return payload;
}

std::optional<FortinetError> FortinetFrameReader::rejectionAtEnd() const {
    if (!httpHeadPending()) return std::nullopt;
    return rejection(buffer_.pending().first(fortinetHeaderLength));
}

}  // namespace tirko
