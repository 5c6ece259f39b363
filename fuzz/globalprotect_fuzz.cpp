// Feeds arbitrary bytes to the login and getconfig readers and, as the tunnel's stream, to the
// frame reader. Besides crashes and sanitizer reports it checks that what the readers keep comes
// from the reply (no more of it than was sent, texts trimmed, no empty list entries), and that the
// frames do not depend on how the stream is cut into chunks.

#include "fuzz_support.hpp"
#include "globalprotect/config_parser.hpp"
#include "globalprotect/gp_error.hpp"
#include "globalprotect/gp_frame.hpp"
#include "globalprotect/login_xml_parser.hpp"
#include "support/text.hpp"

#include <string>
#include <vector>

using namespace tirko;
using fuzz::require;

namespace {

bool trimmedNonEmpty(const std::string& s) { return !s.empty() && text::trimWhitespaceAndNewlines(s) == s; }

void checkLogin(std::string_view reply) {
    GPLoginXMLParsed parsed = GPLoginXMLParser(std::string(reply)).parse();
    size_t kept = 0;
    for (const auto* s : {&parsed.authcookie, &parsed.portal, &parsed.preloginCookie, &parsed.portalUserAuthCookie,
                          &parsed.domain, &parsed.username}) {
        require(s->empty() || trimmedNonEmpty(*s));
        kept += s->size();
    }
    if (parsed.errorMessage) {
        require(trimmedNonEmpty(*parsed.errorMessage));
        kept += parsed.errorMessage->size();
    }
    // "&#x10000;" becomes four bytes of nine; nothing grows.
    require(kept <= reply.size());
}

void checkConfig(std::string_view reply) {
    TunnelNetworkConfig c = GPConfigParser(std::string(reply)).parse();
    require(c.ipAddress.empty() || trimmedNonEmpty(c.ipAddress));
    require(c.gateway.empty() == c.ipAddress.empty() || !c.gateway.empty());
    require(!c.netmask.empty());
    size_t kept = 0;
    for (const auto* list : {&c.dnsServers, &c.searchDomains, &c.splitIncludes, &c.splitExcludes}) {
        for (const auto& entry : *list) {
            require(trimmedNonEmpty(entry));
            kept += entry.size();
        }
    }
    require(kept <= reply.size());
    require(c.ipv6Address.empty() && c.ipv6PrefixLength == 0 && c.ipv6SplitIncludes.empty());
}

struct Outcome {
    std::vector<std::pair<uint16_t, Bytes>> frames;
    std::string error;
    size_t left = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome readFrames(const uint8_t* data, size_t size, size_t piece) {
    Outcome out;
    GPFrameReader reader;
    try {
        for (size_t at = 0; at < size; at += piece) {
            reader.append(std::span(data + at, std::min(piece, size - at)));
            while (auto frame = reader.next()) {
                require(frame->payload.size() <= gpMaxPayloadLength);
                // Built again, the frame is the bytes it was read from, but for the ignored ones.
                auto rebuilt = buildGPFrame(frame->payload, frame->ethertype, true);
                require(rebuilt && rebuilt->size() == gpHeaderLength + frame->payload.size());
                out.frames.emplace_back(frame->ethertype, std::move(frame->payload));
            }
        }
    } catch (const GPError& e) {
        require(e.kind() == GPError::Kind::protocolError);
        out.error = e.description();
    }
    out.left = reader.bufferedByteCount();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 0x40000) return 0;
    const std::string_view text = fuzz::asText(data, size);
    checkLogin(text);
    checkConfig(text);

    const size_t piece = (data[0] % 23) + 1;
    Outcome whole = readFrames(data + 1, size - 1, size);
    Outcome bytes = readFrames(data + 1, size - 1, 1);
    Outcome pieces = readFrames(data + 1, size - 1, piece);
    // A bad magic is found as soon as a header is whole, so the error does not depend on the cut
    // either; after an error the rest of the stream is not read.
    require(whole.frames == bytes.frames && whole.frames == pieces.frames);
    require(whole.error == bytes.error && whole.error == pieces.error);
    if (whole.error.empty()) require(whole.left == bytes.left && whole.left == pieces.left);
    return 0;
}
