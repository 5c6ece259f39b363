/*
 * Runs our side of PPP's LCP and IPCP, with no I/O of its own. Each received control packet goes
 * through readControlPacket into handleLCP or handleIPCP. Our Configure-Requests are tracked per
 * protocol in a Negotiation, which holds the waiting request, its identifier and its remaining
 * transmissions; answers are matched against it and refusals counted. sendControl wraps every
 * outgoing packet in ff 03 and the protocol and hands it to the send callback. An LCP Ack starts
 * IPCP, and an IPCP Ack sets ipcpUp.
 */
#include "fortinet/ppp_engine.hpp"

#include "fortinet/fortinet_error.hpp"
#include "fortinet/fortinet_frame.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tirko {

namespace {

enum LCPOption : uint8_t {
    maximumReceiveUnit = 1,
    magicNumber = 5,
};

enum Code : uint8_t {
    configureRequest = 1,
    configureAck = 2,
    configureNak = 3,
    configureReject = 4,
    echoRequest = 9,
    echoReply = 10,
};

struct ControlPacket {
    uint8_t code;
    uint8_t identifier;
    std::span<const uint8_t> data;
};

// Absent for a packet too short for its header or whose length field is below 4. A packet shorter
// than its length field is handled with empty data; bytes past the length are padding.
std::optional<ControlPacket> readControlPacket(std::span<const uint8_t> packet) {
    if (packet.size() < 4) return std::nullopt;
    // The length counts the 4 header bytes, so 4 is an empty packet and 01 07 00 0a carries 6
    // option bytes.
    const size_t length = (packet[2] << 8) | packet[3];
    if (length < 4) return std::nullopt;
    ControlPacket out{packet[0], packet[1], {}};
    // Otherwise data stays empty, since fewer bytes arrived than the length claims.
    if (packet.size() >= length) out.data = packet.subspan(4, length - 4);
    return out;
}

Bytes controlPacket(uint8_t code, uint8_t identifier, std::span<const uint8_t> data) {
    // Sized once and filled: growing it by appends makes g++ 12 at -O3 warn falsely about the copy.
    const size_t length = data.size() + 4;
    Bytes out(length);
    out[0] = code;
    out[1] = identifier;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    std::copy(data.begin(), data.end(), out.begin() + 4);
    return out;
}

// A reply that echoes `data` goes out as ff 03, the protocol, the packet header and the data; a
// request longer than we could answer in one Fortinet frame (we announce MRU 1500) gets no answer.
bool answerFits(std::span<const uint8_t> data) { return 8 + data.size() <= fortinetMaxPayloadLength; }

std::string dotted(std::span<const uint8_t> v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

// Walks type-length-value options while whole ones remain; calls visit(type, value) for each.
template <class Visit>
void walkOptions(std::span<const uint8_t> options, Visit visit) {
    size_t offset = 0;
    while (options.size() - offset >= 2) {
        const uint8_t type = options[offset];
        const size_t length = options[offset + 1];
        // A length below 2 would not advance the offset. A length running past the end stops the
        // walk. E.g. 01 04 05 dc visits type 1 with 05 dc, and the offset becomes 4.
        if (length < 2 || length > options.size() - offset) return;
        visit(type, options.subspan(offset + 2, length - 2));
        offset += length;
    }
}

}  // namespace

PPPEngine::PPPEngine(Send send, uint32_t ourMagic, MagicSource newMagic)
    : send_(std::move(send)), newMagic_(std::move(newMagic)), ourMagic_(ourMagic) {
    if (ourMagic == 0) throw std::invalid_argument("a PPP Magic-Number is never 0");
}

uint32_t PPPEngine::randomMagic() {
    for (;;) {
        uint8_t raw[4];
        // RAND_bytes returns 1 only on success. A drawn 0 is retried, so 0 is never returned.
        if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the PPP Magic-Number");
        uint32_t magic = (uint32_t{raw[0]} << 24) | (uint32_t{raw[1]} << 16) | (uint32_t{raw[2]} << 8) | raw[3];
        if (magic != 0) return magic;
    }
}

std::optional<PPPEngine::Frame> PPPEngine::parseFrame(Bytes frame) {
    if (frame.empty()) return std::nullopt;
    // The ff 03 prefix is optional. A frame of just ff 03 has no protocol and is refused.
    size_t at = frame.size() >= 2 && frame[0] == 0xFF && frame[1] == 0x03 ? 2 : 0;
    if (at == frame.size()) return std::nullopt;
    Frame out;
    // An odd first byte is a one-byte protocol, so 21 gives 0x0021 (ppp::ipv4). An even one takes
    // two bytes, so c0 21 gives 0xC021.
    if (frame[at] & 1) {
        out.protocol = frame[at];
        at += 1;
    } else {
        if (at + 1 >= frame.size()) return std::nullopt;
        out.protocol = static_cast<uint16_t>((frame[at] << 8) | frame[at + 1]);
        at += 2;
    }
    frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(at));
    out.payload = std::move(frame);
    return out;
}

void PPPEngine::sendControl(uint16_t protocol, std::span<const uint8_t> packet) {
    Bytes frame{0xFF, 0x03};
    bytes::appendBE16(frame, protocol);
    frame.insert(frame.end(), packet.begin(), packet.end());
    send_(std::move(frame));
}

void PPPEngine::sendLCPRequest() {
    Bytes options;
    if (askMRU_) {
        // MRU is type 1, length 4, then the value: 01 04 05 dc for 1500. Magic-Number is type 5,
        // length 6, then four bytes. With both rejected, the request carries no options.
        options.insert(options.end(), {maximumReceiveUnit, 4});
        bytes::appendBE16(options, mru_);
    }
    if (askMagic_) {
        options.insert(options.end(), {magicNumber, 6});
        bytes::appendBE32(options, ourMagic_);
    }
    sendRequest(lcp_, std::move(options));
}

void PPPEngine::sendRequest(Negotiation& n, Bytes options) {
    // A fresh identifier means that answers to earlier requests no longer match in acceptAck or
    // acceptRefusal.
    n.request = Negotiation::Request{takeIdentifier(), std::move(options), maxConfigure};
    transmit(n);
}

void PPPEngine::transmit(Negotiation& n) {
    // The first transmission already counts, so after sendRequest 9 of the 10 remain.
    --n.request->transmissionsLeft;
    ++requestsSent_;
    sendControl(n.protocol, controlPacket(configureRequest, n.request->identifier, n.request->options));
}

void PPPEngine::restartTimerExpired() {
    for (Negotiation* n : {&lcp_, &ipcp_}) {
        if (!n->request) continue;
        // Zero left means ten sends went unanswered, and the tenth expiry throws. LCP is checked
        // first, so its failure throws before IPCP is resent.
        if (n->request->transmissionsLeft <= 0)
            throw FortinetError::protocolError(std::string(n->name) + " negotiation failed: " +
                                               std::to_string(maxConfigure) + " Configure-Requests went unanswered");
        transmit(*n);
    }
}

bool PPPEngine::acceptRefusal(Negotiation& n, uint8_t identifier) {
    // An answer to an older request, or to none, is discarded: each refusal brings one request.
    if (!n.request || identifier != n.request->identifier) return false;
    // refusals is never reset. Five refusals each bring a new request, and the sixth throws.
    if (n.refusals == maxFailure)
        throw FortinetError::protocolError(std::string(n.name) +
                                           " negotiation did not converge: the gateway refused our "
                                           "Configure-Request " +
                                           std::to_string(maxFailure + 1) + " times");
    ++n.refusals;
    return true;
}

bool PPPEngine::acceptAck(Negotiation& n, uint8_t identifier, std::span<const uint8_t> options) {
    // An Ack whose options differ from what we sent is ignored. The request keeps waiting and the
    // restart timer resends it.
    if (!n.request || identifier != n.request->identifier ||
        !std::equal(options.begin(), options.end(), n.request->options.begin(), n.request->options.end()))
        return false;
    n.request.reset();
    return true;
}

void PPPEngine::applyLCPNak(std::span<const uint8_t> options) {
    walkOptions(options, [&](uint8_t type, std::span<const uint8_t> value) {
        if (type == maximumReceiveUnit && value.size() == 2) {
            // The offered MRU is adopted and asked for again, even after an earlier Reject had
            // dropped it.
            mru_ = static_cast<uint16_t>((value[0] << 8) | value[1]);
            askMRU_ = true;
        } else if (type == magicNumber && value.size() == 4) {
            // A Nak'd Magic-Number may mean a looped-back link: ours changes, never to 0 or to the
            // number the gateway named.
            const uint32_t named =
                (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) | (uint32_t{value[2]} << 8) | value[3];
            // The loop ends only once newMagic_ yields a value other than 0, the current number
            // and the named one.
            uint32_t fresh = newMagic_();
            while (fresh == 0 || fresh == ourMagic_ || fresh == named) fresh = newMagic_();
            ourMagic_ = fresh;
            askMagic_ = true;
        }
    });
}

void PPPEngine::applyLCPReject(std::span<const uint8_t> options) {
    walkOptions(options, [&](uint8_t type, std::span<const uint8_t>) {
        // A rejected option stays out of later requests until a Nak names it again.
        if (type == maximumReceiveUnit) askMRU_ = false;
        if (type == magicNumber) askMagic_ = false;
    });
}

void PPPEngine::sendIPCPRequest() {
    Bytes options;
    for (const auto& option : ipcpOptions_) {
        if (!option.asked) continue;
        // Each option is type, length 6 and four bytes. Values start at 0, so the first request is
        // 03 06 00 00 00 00 and so on, and a Nak's values replace them.
        options.push_back(option.type);
        options.push_back(6);
        bytes::appendBE32(options, option.value);
    }
    sendRequest(ipcp_, std::move(options));
}

void PPPEngine::handleLCP(std::span<const uint8_t> packet) {
    auto p = readControlPacket(packet);
    if (!p) return;
    switch (p->code) {
        case configureRequest:
            // Every option the gateway requests is acknowledged unchanged, with its identifier and
            // data echoed.
            if (!answerFits(p->data)) break;
            sendControl(ppp::lcp, controlPacket(configureAck, p->identifier, p->data));
            break;
        case configureAck:
            if (!acceptAck(lcp_, p->identifier, p->data)) break;
            // Only the first matching Ack starts IPCP: acceptAck clears the waiting request, so a
            // repeated Ack no longer matches.
            lcpUp_ = true;
            sendIPCPRequest();
            break;
        case configureNak:
            if (!acceptRefusal(lcp_, p->identifier)) break;
            // The changes are applied first, so the new request, with its new identifier, carries
            // them.
            applyLCPNak(p->data);
            sendLCPRequest();
            break;
        case configureReject:
            if (!acceptRefusal(lcp_, p->identifier)) break;
            applyLCPReject(p->data);
            sendLCPRequest();
            break;
        case echoRequest: {
            if (!answerFits(p->data)) break;
            // The reply carries our Magic-Number; the data after the gateway's comes back as it came.
            Bytes data;
            bytes::appendBE32(data, echoMagic());
            // E.g. data aa bb cc dd 01 02 gets back our number followed by 01 02. With 4 bytes or
            // fewer, only our number goes back.
            if (p->data.size() > 4) data.insert(data.end(), p->data.begin() + 4, p->data.end());
            sendControl(ppp::lcp, controlPacket(echoReply, p->identifier, data));
            break;
        }
        default:
            break;
    }
}

void PPPEngine::handleIPCP(std::span<const uint8_t> packet, TunnelNetworkConfig& settings) {
    auto p = readControlPacket(packet);
    if (!p) return;
    switch (p->code) {
        case configureRequest:
            if (!answerFits(p->data)) break;
            sendControl(ppp::ipcp, controlPacket(configureAck, p->identifier, p->data));
            break;
        case configureAck:
            if (acceptAck(ipcp_, p->identifier, p->data)) ipcpUp_ = true;
            break;
        case configureNak:
            if (!acceptRefusal(ipcp_, p->identifier)) break;
            applyIPCPNak(p->data, settings);
            sendIPCPRequest();
            break;
        case configureReject:
            if (!acceptRefusal(ipcp_, p->identifier)) break;
            applyIPCPReject(p->data);
            sendIPCPRequest();
            break;
        default:
            break;
    }
}

void PPPEngine::applyIPCPNak(std::span<const uint8_t> options, TunnelNetworkConfig& settings) {
    walkOptions(options, [&](uint8_t type, std::span<const uint8_t> value) {
        if (value.size() != 4) return;
        // Only the three types we ask for are taken. Other types, and values that are not 4 bytes,
        // are ignored.
        auto* ours = std::find_if(std::begin(ipcpOptions_), std::end(ipcpOptions_),
                                  [type](const IPCPOption& o) { return o.type == type; });
        if (ours == std::end(ipcpOptions_)) return;
        // The next request asks for what the gateway suggested.
        ours->value = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) | (uint32_t{value[2]} << 8) | value[3];
        // A Nak turns back on an option the gateway had rejected.
        ours->asked = true;
        std::string address = dotted(value);
        // Type 0x03 fills the address. The other two add their value to dnsServers unless it is
        // already listed, so a second Nak naming the same server adds nothing.
        if (type == 0x03) {
            settings.ipAddress = std::move(address);
        } else if (std::find(settings.dnsServers.begin(), settings.dnsServers.end(), address) ==
                   settings.dnsServers.end()) {
            settings.dnsServers.push_back(std::move(address));
        }
    });
}

void PPPEngine::applyIPCPReject(std::span<const uint8_t> options) {
    walkOptions(options, [&](uint8_t type, std::span<const uint8_t>) {
        for (auto& ours : ipcpOptions_) {
            if (ours.type == type) ours.asked = false;
        }
    });
}

void PPPEngine::handleControl(uint16_t protocol, std::span<const uint8_t> packet) {
    // What IPCP learns during the data phase lands here and is dropped.
    TunnelNetworkConfig throwaway;
    // Only FortinetError is caught, including one thrown by the send callback. Other exceptions
    // reach the caller.
    try {
        if (protocol == ppp::ipcp)
            handleIPCP(packet, throwaway);
        else if (protocol == ppp::lcp)
            handleLCP(packet);
    } catch (const FortinetError&) {
        // A negotiation that did not converge during the bring-up does not end the data phase.
    }
}

Bytes PPPEngine::echoRequestFrame(uint8_t id) const {
    // ff 03, the LCP protocol c0 21, code 9 and the identifier, then length 8: a 4-byte header
    // plus the 4-byte number.
    Bytes frame{0xFF, 0x03, 0xC0, 0x21, echoRequest, id, 0x00, 0x08};
    bytes::appendBE32(frame, echoMagic());
    return frame;
}

}  // namespace tirko
