/*
 * Implements the gateway's side of the PPP link as a state machine with no I/O: receive checks the
 * ff 03 header and protocol, then hands LCP and IPCP control packets to onLCP and onIPCP. Each
 * client Configure-Request is answered with a Reject, a Nak or an Ack, with Reject taking
 * precedence, and counters and faults are recorded along the way. LCP counts as open once each
 * side has acknowledged the other, and at that moment openIPCP sends the peer's own IPCP request,
 * only once. Every identifier the peer originates comes from one counter starting at 0x40: the LCP
 * request, echo requests and the IPCP request.
 */
#include "kit/fortinet/fortinet_ppp_peer.hpp"

#include <arpa/inet.h>

#include <stdexcept>

namespace tirko::testing {

namespace {

// Compared against bytes 2 and 3 of each frame, read big-endian.
constexpr uint16_t lcp = 0xC021, ipcp = 0x8021, ipv4 = 0x0021;

uint32_t addressValue(const std::string& dotted) {
    in_addr a{};
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) throw std::invalid_argument("not an IPv4 address: " + dotted);
    return ntohl(a.s_addr);
}

// Callers make sure at least four bytes are there, either by an exact size check or by a
// data.size() < 4 test first.
uint32_t be32(std::span<const uint8_t> b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// The value is a view into the received frame and is only valid while that frame is.
struct Option {
    uint8_t type;
    std::span<const uint8_t> value;
};

// The options of a Configure packet's data; absent when they do not add up.
std::optional<std::vector<Option>> readOptions(std::span<const uint8_t> data) {
    // Walks type-length-value entries where the length byte counts the type and length bytes too,
    // e.g. 01 04 05 78 gives type 1 with value 05 78 and moves on by 4. Empty data yields an empty
    // list, while a trailing lone byte or an overrunning length yields nullopt.
    std::vector<Option> out;
    size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 2) return std::nullopt;
        size_t length = data[at + 1];
        if (length < 2 || length > data.size() - at) return std::nullopt;
        out.push_back({data[at], data.subspan(at + 2, length - 2)});
        at += length;
    }
    return out;
}

void appendOption(Bytes& out, uint8_t type, std::span<const uint8_t> value) {
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(value.size() + 2));
    out.insert(out.end(), value.begin(), value.end());
}

void appendAddressOption(Bytes& out, uint8_t type, uint32_t value) {
    Bytes v;
    bytes::appendBE32(v, value);
    appendOption(out, type, v);
}

}  // namespace

FortinetPPPPeer::FortinetPPPPeer(FortinetPPPPeerOptions options) : options_(std::move(options)) {}

// The length field covers code, identifier, length and data, so an empty data gives 4.
Bytes FortinetPPPPeer::control(uint16_t protocol, uint8_t code, uint8_t id, std::span<const uint8_t> data) {
    Bytes frame{0xFF, 0x03};
    bytes::appendBE16(frame, protocol);
    frame.push_back(code);
    frame.push_back(id);
    bytes::appendBE16(frame, static_cast<uint16_t>(data.size() + 4));
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

Bytes FortinetPPPPeer::ourLCPOptions() const {
    // onLCP matches a Configure-Ack byte for byte against this sequence, so any change here
    // changes what the client must echo.
    Bytes options{0x01, 0x04, 0x05, 0x78, 0x05, 0x06};  // MRU 1400, Magic-Number
    bytes::appendBE32(options, options_.magic);
    return options;
}

std::vector<Bytes> FortinetPPPPeer::start() {
    // Each start takes a new identifier and keeps it, so restarts resend it and the Ack can be
    // matched against it.
    lcpRequestId_ = nextId_++;
    return {control(lcp, 1, lcpRequestId_, ourLCPOptions())};
}

std::vector<Bytes> FortinetPPPPeer::restartTimerExpired() {
    if (!awaitsAck()) return {};
    return {control(lcp, 1, lcpRequestId_, ourLCPOptions())};
}

std::optional<uint32_t> FortinetPPPPeer::expectedEchoMagic() const {
    // With the Magic-Number rejected the client has none, so echoes must carry 0; otherwise this
    // stays empty until the client's request is acknowledged, and every echo before that is a
    // fault.
    if (options_.rejectMagic) return 0;
    return clientMagic_;
}

Bytes FortinetPPPPeer::echoRequest() {
    Bytes data;
    bytes::appendBE32(data, options_.magic);
    return control(lcp, 9, nextId_++, data);
}

Bytes FortinetPPPPeer::ipv4Frame(std::span<const uint8_t> packet) {
    Bytes frame{0xFF, 0x03, 0x00, 0x21};
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

std::vector<Bytes> FortinetPPPPeer::receive(std::span<const uint8_t> frame) {
    // Malformed frames get no reply, only a fault.
    if (frame.size() < 4 || frame[0] != 0xFF || frame[1] != 0x03) {
        faults.push_back("frame without ff 03 and a two-byte protocol");
        return {};
    }
    const uint16_t protocol = static_cast<uint16_t>((frame[2] << 8) | frame[3]);
    auto packet = frame.subspan(4);
    // IPv4 arriving before IPCP opens is still kept, alongside a fault.
    if (protocol == ipv4) {
        if (!ipcpOpen()) faults.push_back("IPv4 before IPCP was open");
        ipv4Packets.emplace_back(packet.begin(), packet.end());
        return {};
    }
    // The length field must equal the packet size exactly, so padded or truncated control packets
    // are refused.
    if (packet.size() < 4 || ((packet[2] << 8) | packet[3]) != static_cast<int>(packet.size())) {
        faults.push_back("control packet whose length field does not match");
        return {};
    }
    if (protocol == lcp) return onLCP(packet);
    if (protocol == ipcp) return onIPCP(packet);
    faults.push_back("unexpected protocol " + std::to_string(protocol));
    return {};
}

std::vector<Bytes> FortinetPPPPeer::onLCP(std::span<const uint8_t> packet) {
    const uint8_t code = packet[0], id = packet[1];
    auto data = packet.subspan(4);
    std::vector<Bytes> out;
    switch (code) {
        case 1: {
            ++lcpRequests;
            // The count is raised first, so with ignoreLCPRequests 2 requests 1 and 2 go
            // unanswered and request 3 is the first handled.
            if (options_.ignoreLCPRequests < 0 || lcpRequests <= options_.ignoreLCPRequests) return out;
            auto options = readOptions(data);
            if (!options) {
                faults.push_back("malformed LCP Configure-Request");
                return out;
            }
            Bytes rejected, naked;
            std::optional<uint32_t> magic;
            std::optional<uint16_t> mru;
            for (const auto& o : *options) {
                // A zero or wrongly sized Magic-Number, or any Magic-Number under rejectMagic,
                // falls through to the reject branch, and so does an MRU that is not two bytes.
                if (o.type == 5 && o.value.size() == 4 && be32(o.value) != 0 && !options_.rejectMagic) {
                    magic = be32(o.value);
                } else if (o.type == 1 && o.value.size() == 2) {
                    mru = static_cast<uint16_t>((o.value[0] << 8) | o.value[1]);
                    if (options_.nakMRU && *mru != *options_.nakMRU) {
                        Bytes wanted;
                        bytes::appendBE16(wanted, *options_.nakMRU);
                        appendOption(naked, 1, wanted);
                    }
                } else {
                    appendOption(rejected, o.type, o.value);
                }
            }
            // Nothing is stored on a Reject or Nak, so the recorded magic and MRU come only from
            // the request that was acknowledged.
            if (!rejected.empty()) {
                ++lcpRejects;
                out.push_back(control(lcp, 4, id, rejected));
                return out;
            }
            if (!naked.empty()) {
                ++lcpNaks;
                out.push_back(control(lcp, 3, id, naked));
                return out;
            }
            // The Ack echoes the client's options unchanged; weAcked_ then stays set even if a
            // later request is Naked.
            out.push_back(control(lcp, 2, id, data));
            clientMagic_ = magic;
            clientMRU = mru;
            weAcked_ = true;
            break;
        }
        case 2: {
            const Bytes ours = ourLCPOptions();
            // The Ack must carry the current request's identifier and exactly our options.
            if (id != lcpRequestId_ || !std::equal(data.begin(), data.end(), ours.begin(), ours.end())) {
                faults.push_back("LCP Configure-Ack that does not match our request");
                return out;
            }
            theyAckedLCP_ = true;
            break;
        }
        case 9:
            // A reply is sent even when the Magic-Number is wrong; only the counter depends on the
            // check.
            if (data.size() < 4 || !expectedEchoMagic() || be32(data) != *expectedEchoMagic()) {
                faults.push_back("echo request without the client's Magic-Number");
            } else {
                ++echoRequestsReceived;
            }
            {
                Bytes reply;
                bytes::appendBE32(reply, options_.magic);
                // Our Magic-Number replaces the client's, and any data after it is copied back.
                if (data.size() > 4) reply.insert(reply.end(), data.begin() + 4, data.end());
                out.push_back(control(lcp, 10, id, reply));
            }
            return out;
        case 10:
            if (data.size() < 4 || !expectedEchoMagic() || be32(data) != *expectedEchoMagic())
                faults.push_back("echo reply without the client's Magic-Number");
            else
                ++echoRepliesReceived;
            return out;
        default:
            faults.push_back("unexpected LCP code " + std::to_string(code));
            return out;
    }
    // Only Configure-Request and Configure-Ack reach this point, since echo cases return early;
    // ipcpStarted_ keeps IPCP from being started twice.
    if (lcpOpen() && !ipcpStarted_) {
        for (auto& frame : openIPCP()) out.push_back(std::move(frame));
    }
    return out;
}

std::vector<Bytes> FortinetPPPPeer::openIPCP() {
    ipcpStarted_ = true;
    Bytes options;
    appendAddressOption(options, 0x03, addressValue(options_.peerAddress));
    ipcpRequestId_ = nextId_++;
    return {control(ipcp, 1, ipcpRequestId_, options)};
}

std::vector<Bytes> FortinetPPPPeer::onIPCP(std::span<const uint8_t> packet) {
    // IPCP arriving before LCP opens is dropped with no counter and no fault.
    if (!lcpOpen()) return {};  // discarded until LCP is open
    const uint8_t code = packet[0], id = packet[1];
    auto data = packet.subspan(4);
    std::vector<Bytes> out;
    if (code == 1) {
        ++ipcpRequests;
        if (options_.neverAckIPCP) return out;
        auto options = readOptions(data);
        if (!options) {
            faults.push_back("malformed IPCP Configure-Request");
            return out;
        }
        Bytes rejected, naked;
        // The slots are the address, the primary name server (0x81) and the secondary one (0x83).
        const uint32_t want[3] = {addressValue(options_.assignedAddress), addressValue(options_.dns1),
                                  addressValue(options_.dns2)};
        for (const auto& o : *options) {
            int slot = o.type == 0x03 ? 0 : o.type == 0x81 ? 1 : o.type == 0x83 ? 2 : -1;
            if (slot < 0 || o.value.size() != 4 || (slot > 0 && options_.rejectDNS)) {
                appendOption(rejected, o.type, o.value);
            } else if (be32(o.value) != want[slot]) {
                appendAddressOption(naked, o.type, want[slot]);
            }
        }
        // Under rejectIPCPForever, the whole option list is rejected, and even an empty one gets a
        // Reject. Under nakIPCPForever, when nothing was rejected, the Nak is replaced with the
        // address alone, even if it was already right.
        if (options_.rejectIPCPForever) {
            rejected.assign(data.begin(), data.end());
        } else if (options_.nakIPCPForever && rejected.empty()) {
            naked.clear();
            appendAddressOption(naked, 0x03, want[0]);
        }
        if (!rejected.empty() || options_.rejectIPCPForever) {
            ++ipcpRejects;
            out.push_back(control(ipcp, 4, id, rejected));
        } else if (!naked.empty()) {
            ++ipcpNaks;
            out.push_back(control(ipcp, 3, id, naked));
        } else {
            out.push_back(control(ipcp, 2, id, data));
            ipcpAckedTheirs_ = true;
        }
    } else if (code == 2) {
        // Only the identifier is checked, not the acknowledged options.
        if (id != ipcpRequestId_) faults.push_back("IPCP Configure-Ack with another identifier");
        else theyAckedIPCP_ = true;
    } else {
        faults.push_back("unexpected IPCP code " + std::to_string(code));
    }
    return out;
}

}  // namespace tirko::testing
