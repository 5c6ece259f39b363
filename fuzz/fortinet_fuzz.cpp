// Feeds arbitrary bytes to the Fortinet frame reader as the tunnel's stream and every payload to the
// PPP engine, as the tunnel does: bring-up handlers until IPCP is up, then the data phase's entry.
// Besides crashes and sanitizer reports it checks that the outcome does not depend on how the
// stream is cut into chunks, and that every frame the engine sends is a well-formed control packet.

#include "fortinet/fortinet_frame.hpp"
#include "fortinet/ppp_engine.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tirko::Bytes;

struct Outcome {
    std::vector<Bytes> sent;
    std::string error;
    bool ipcpUp = false;
    std::string address;
    std::vector<std::string> dns;
    bool operator==(const Outcome&) const = default;
};

void checkSent(const Bytes& frame) {
    // ff 03, LCP or IPCP, then a packet whose length field counts it exactly.
    if (frame.size() < 8 || frame[0] != 0xFF || frame[1] != 0x03) std::abort();
    auto parsed = tirko::PPPEngine::parseFrame(frame);
    if (!parsed || (parsed->protocol != tirko::ppp::lcp && parsed->protocol != tirko::ppp::ipcp)) std::abort();
    size_t length = (parsed->payload[2] << 8) | parsed->payload[3];
    if (length != parsed->payload.size()) std::abort();
    if (!tirko::buildFortinetFrame(frame)) std::abort();
}

Outcome run(const uint8_t* data, size_t size, size_t piece) {
    Outcome out;
    // Nak'd Magic-Numbers are replaced from a counter, so that every run of one input sends the same.
    uint32_t nextMagic = 0x01020304;
    tirko::PPPEngine engine([&](Bytes frame) { out.sent.push_back(std::move(frame)); }, 0x01020304,
                            [&] { return ++nextMagic; });
    tirko::TunnelNetworkConfig settings;
    tirko::FortinetFrameReader reader;
    engine.sendLCPRequest();
    try {
        for (size_t at = 0; at < size; at += piece) {
            reader.append(std::span(data + at, std::min(piece, size - at)));
            while (auto payload = reader.next()) {
                auto frame = tirko::PPPEngine::parseFrame(std::move(*payload));
                if (!frame) continue;
                if (engine.ipcpUp()) {
                    engine.handleControl(frame->protocol, frame->payload);
                } else if (frame->protocol == tirko::ppp::lcp) {
                    engine.handleLCP(frame->payload);
                } else if (frame->protocol == tirko::ppp::ipcp) {
                    engine.handleIPCP(frame->payload, settings);
                }
            }
        }
        if (auto rejection = reader.rejectionAtEnd()) out.error = rejection->description();
    } catch (const tirko::FortinetError& e) {
        out.error = e.description();
    }
    for (const auto& frame : out.sent) checkSent(frame);
    out.ipcpUp = engine.ipcpUp();
    out.address = settings.ipAddress;
    out.dns = settings.dnsServers;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 0x40000) return 0;
    const size_t piece = (data[0] % 23) + 1;
    Outcome whole = run(data + 1, size - 1, size);
    Outcome bytes = run(data + 1, size - 1, 1);
    Outcome pieces = run(data + 1, size - 1, piece);
    if (!(whole == bytes) || !(whole == pieces)) std::abort();
    return 0;
}
