// The CSTP side of the tunnel over any bytes: the CONNECT reply head (network configuration and
// DTLS offer) and the frame headers. Checked: what a reply yields is in range (addresses parse,
// prefix lengths fit IPv6, an offer names a usable port and sane timers), and a frame built
// from a payload reads back as that payload's length and type.

#include "anyconnect/anyconnect_error.hpp"
#include "anyconnect/cstp_connect.hpp"
#include "anyconnect/cstp_frame.hpp"
#include "fuzz_support.hpp"
#include "model/address.hpp"

#include <cmath>

using namespace tirko;
using fuzz::require;

namespace {

void readReplyHead(std::string_view head) {
    auto lines = readConnectHeaderLines(head);
    require(lines.lineCount >= 1 && lines.headers.size() < lines.lineCount);

    try {
        TunnelNetworkConfig config = parseConnectResponse(head);
        require(parseIPv4(config.ipAddress).has_value());
        require(!config.netmask.empty() && !config.gateway.empty());
        for (const auto& server : config.dnsServers) require(parseIPv4(server).has_value());
        require(config.ipv6PrefixLength >= 0 && config.ipv6PrefixLength <= 128);
        if (config.ipv6Address.empty())
            require(config.ipv6PrefixLength == 0);
        else
            require(parseIPv6(config.ipv6Address).has_value());
    } catch (const AnyConnectError&) {
    }

    if (auto offer = parseDTLSHeaders(head)) {
        require(offer->sessionID.size() >= 16);
        require(offer->port >= 1 && offer->port <= 65535);
        for (double seconds : {offer->keepalive, offer->dpd})
            require(std::isfinite(seconds) && seconds >= 0 && seconds <= 86400);
    }

    if (auto bits = netmaskPrefixLength(head)) require(*bits >= 0 && *bits <= 32);
    splitRouteToCIDR(head);
    if (auto suite = cipherSuiteFromName(head)) require(cipherSuiteFromName(suite->name()) == suite);
}

void readFrame(const uint8_t* data, size_t size) {
    if (size >= cstpHeaderLength) {
        std::span<const uint8_t, cstpHeaderLength> header(data, cstpHeaderLength);
        if (auto parsed = parseCSTPHeader(header)) {
            require(data[0] == 'S' && data[1] == 'T' && data[2] == 'F');
            require(parsed->length == (data[4] << 8 | data[5]) && parsed->type == data[6]);
        }
        require(!cstpMagicList(header).empty());
    }
    if (size >= 1) {
        if (auto type = cstpPacketTypeFromByte(data[0])) {
            std::span<const uint8_t> payload(data + 1, size - 1);
            auto frame = buildCSTPFrame(*type, payload);
            require(frame && frame->size() == cstpHeaderLength + payload.size());
            auto parsed = parseCSTPHeader(std::span<const uint8_t, cstpHeaderLength>(frame->data(), cstpHeaderLength));
            require(parsed && parsed->length == payload.size() && parsed->type == data[0]);
            require(std::equal(payload.begin(), payload.end(), frame->begin() + cstpHeaderLength));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readReplyHead(fuzz::asText(data, size));
    readFrame(data, size);
    return 0;
}
