/*
 * Builds what tests need to drive the gateway test bed: a CSTP engine that trusts the bed's CA,
 * optionally wrapped so it never asks for DTLS; the profile and config for the bed's certificate
 * sign-in; a hand-made sign-in that returns the webvpn cookie; raw IPv4 ICMP echo and tagged UDP
 * packets, with checks for their replies; and a namespace's /proc/net/snmp counters. The packet
 * builders share one Internet checksum and one IPv4 header builder, so each packet they make has a
 * 20-byte header. The reply checks read fields at offsets from the received header's own length.
 */
#include "kit/bed/gateway_tunnel_kit.hpp"

#include "anyconnect/anyconnect_error.hpp"
#include "anyconnect/cstp_tunnel_backend.hpp"
#include "gateway/client_identity.hpp"
#include "gateway/tls_channel.hpp"

#include <asio/this_coro.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace tirko::testing {

// Streams the whole file buffer into a string; an unreadable path leaves the string empty rather
// than throwing.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// A decorator that clears dtlsEnabled on each connect and forwards every other call unchanged to
// the wrapped engine, which it co-owns.
class WithoutDTLS final : public SSLVPNFamilyTunnel {
public:
    explicit WithoutDTLS(std::shared_ptr<SSLVPNFamilyTunnel> engine) : engine_(std::move(engine)) {}
    asio::awaitable<TunnelNetworkConfig> connect(SharedTunnelConfig config) override {
        // The config is taken by value, so the caller's copy keeps its own dtlsEnabled.
        config.dtlsEnabled = false;
        return engine_->connect(std::move(config));
    }
    void disconnect() noexcept override { engine_->disconnect(); }
    asio::awaitable<std::optional<Bytes>> readPacket() override { return engine_->readPacket(); }
    asio::awaitable<void> writePacket(Bytes packet) override { return engine_->writePacket(std::move(packet)); }
    bool tryWritePacket(Bytes& packet) override { return engine_->tryWritePacket(packet); }

private:
    const std::shared_ptr<SSLVPNFamilyTunnel> engine_;
};

}  // namespace

std::shared_ptr<SSLVPNFamilyTunnel> bedEngine(const GatewayBedParams& bed, bool dtls) {
    CSTPTunnelBackend::Options options;
    // The CA text joins the trusted set as read; an unreadable file adds an empty entry.
    options.tunnel.additionalTrustedCAs = {fileText(bed.caFile)};
    auto engine = std::make_shared<CSTPTunnelBackend>(std::move(options));
    if (dtls) return engine;
    return std::make_shared<WithoutDTLS>(std::move(engine));
}

VPNProfile bedCertificateProfile(const GatewayBedParams& bed) {
    VPNProfile profile;
    profile.name = "Gateway test bed";
    profile.provider = ProviderType::anyConnect;
    SSLVPNFamilyConfig config;
    config.host = bed.host;
    config.port = bed.port;
    config.username = bed.client.user;
    config.clientCertP12 = bed.client.pkcs12Base64;
    config.clientCertPassword = bed.client.passphrase;
    profile.config = config;
    return profile;
}

SharedTunnelConfig bedCertificateConfig(const GatewayBedParams& bed) {
    SharedTunnelConfig config;
    config.host = bed.host;
    config.port = bed.port;
    config.clientCertP12 = bed.client.pkcs12Base64;
    config.clientCertPassword = bed.client.passphrase;
    return config;
}

namespace {

// Internet checksum: 16-bit big-endian words are summed in 32 bits, an odd last byte counts as a
// high byte with a zero low byte, carries are folded back, and the result is complemented.
// Example: bytes 00 01 F2 03 sum to 0xF204 and give 0x0DFB; a sum of 0x1FFFE folds to 0xFFFF and
// gives 0.
uint16_t checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (length % 2) sum += uint32_t(data[length - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IPv4 header for `protocol` around `payload`, checksummed.
Bytes ipv4(uint8_t protocol, uint32_t source, uint32_t destination, const Bytes& payload) {
    // Header bytes 0..11 with length and checksum left zero: version 4 with a 5-word (20-byte)
    // header, TTL 64, and the protocol at byte 9. Source and destination follow at 12 and 16.
    Bytes p = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, protocol, 0, 0};
    bytes::appendBE32(p, source);
    bytes::appendBE32(p, destination);
    p.insert(p.end(), payload.begin(), payload.end());
    // Total length is written only after the payload is appended. A 24-byte ICMP message gives 44,
    // so p[2]=0 and p[3]=44.
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    // Checksums only the 20 header bytes, while bytes 10-11 are still zero, as the checksum field
    // must be during the sum.
    auto sum = checksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(sum >> 8);
    p[11] = static_cast<uint8_t>(sum);
    return p;
}

// Big-endian read with no bounds check; each caller checks the packet size first.
uint32_t be32(const Bytes& p, size_t at) {
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

}  // namespace

asio::awaitable<std::string> bedCertificateSignIn(const GatewayBedParams& bed) {
    TLSParameters parameters({fileText(bed.caFile)});
    attachClientIdentity(parameters.tls(), bed.client.pkcs12Base64, bed.client.passphrase);
    auto conn = TLSChannel::create(co_await asio::this_coro::executor, bed.host, bed.port, std::move(parameters));
    co_await awaitReady(conn, {});
    const std::string body = R"(<?xml version="1.0" encoding="UTF-8"?><config-auth client="vpn" type="init" )"
                             R"(aggregate-auth-version="2"><version who="vpn">4.10.07062</version>)"
                             "<group-access>https://" + bed.host + "/</group-access></config-auth>";
    const std::string request = "POST / HTTP/1.1\r\nHost: " + bed.host +
                                "\r\nUser-Agent: tirko-test\r\nX-Transcend-Version: 1\r\nX-Aggregate-Auth: 1\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await sendData(conn, bytes::fromString(request));
    std::string reply;
    // Reads until the closing config-auth tag arrives or the peer ends the stream with an empty
    // chunk; a reply without the tag ends with whatever arrived.
    while (reply.find("</config-auth>") == std::string::npos) {
        auto chunk = co_await recvChunk(conn);
        if (chunk.empty()) break;
        reply += bytes::toString(chunk);
    }
    // Only the cookie is needed from the reply, so the channel is cancelled as soon as it is in.
    conn->cancel();
    const std::string name = "Set-Cookie: webvpn=";
    auto at = reply.find(name);
    // No cookie means the sign-in was refused; the error carries the reply's first line, its HTTP
    // status line.
    if (at == std::string::npos) throw AnyConnectError::authFailed(reply.substr(0, reply.find("\r\n")));
    at += name.size();
    // Takes the value up to the next ';', so "Set-Cookie: webvpn=ABC; path=/" gives "ABC". With no
    // ';', find gives npos and substr takes the rest of the reply.
    co_return reply.substr(at, reply.find(';', at) - at);
}

Bytes icmpEchoPacket(uint32_t source, uint32_t destination, uint16_t id, uint16_t sequence, size_t payloadSize) {
    // Echo request: type 8 and code 0, with the checksum zero during the sum, then id and sequence
    // big-endian.
    Bytes icmp = {8, 0, 0, 0};
    bytes::appendBE16(icmp, id);
    bytes::appendBE16(icmp, sequence);
    // Data cycles through the lowercase alphabet, so payloadSize 30 gives a..z then a..d.
    for (size_t i = 0; i < payloadSize; ++i) icmp.push_back(static_cast<uint8_t>('a' + i % 26));
    // Unlike the IPv4 checksum, this one covers the whole ICMP message, header and data.
    auto sum = checksum(icmp.data(), icmp.size());
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    return ipv4(1, source, destination, icmp);
}

bool isICMPEchoReply(const Bytes& p, uint32_t to, uint16_t id, uint16_t sequence) {
    // 28 bytes is a 20-byte IPv4 header plus an 8-byte ICMP header; the packet must also be IPv4
    // and protocol 1 (ICMP).
    if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1) return false;
    // The header length comes from the low nibble, in 32-bit words, so a header with options still
    // puts the ICMP fields at the right offset.
    const size_t ihl = (p[0] & 0x0F) * 4u;
    if (p.size() < ihl + 8) return false;
    // Matches destination `to` at offset 16, type 0 (echo reply), and the id and sequence the
    // request carried.
    return be32(p, 16) == to && p[ihl] == 0 && (p[ihl + 4] << 8 | p[ihl + 5]) == id &&
           (p[ihl + 6] << 8 | p[ihl + 7]) == sequence;
}

Bytes udpPacket(uint32_t source, uint16_t sourcePort, uint32_t destination, uint16_t destinationPort,
                size_t totalSize, uint32_t tag) {
    // 32 is the 20-byte IPv4 header, the 8-byte UDP header and the 4-byte tag: the least that
    // holds the tag.
    if (totalSize < 32) throw std::invalid_argument("a tagged UDP packet needs 32 bytes");
    Bytes udp;
    bytes::appendBE16(udp, sourcePort);
    bytes::appendBE16(udp, destinationPort);
    // UDP length covers everything after the 20-byte header that ipv4 writes, so totalSize 100
    // gives 80.
    bytes::appendBE16(udp, static_cast<uint16_t>(totalSize - 20));
    bytes::appendBE16(udp, 0);  // no checksum
    bytes::appendBE32(udp, tag);
    // Pads after the 12 header and tag bytes with 0x5A up to the UDP length, which is 68 fill
    // bytes for totalSize 100.
    udp.resize(totalSize - 20, 0x5A);
    return ipv4(17, source, destination, udp);
}

// Returns int64_t so every 32-bit tag stays distinct from -1, which marks a packet that is too
// short, not IPv4 UDP, or not addressed to `to`.
int64_t udpEchoTag(const Bytes& p, uint32_t to) {
    if (p.size() < 32 || (p[0] >> 4) != 4 || p[9] != 17) return -1;
    const size_t ihl = (p[0] & 0x0F) * 4u;
    if (p.size() < ihl + 12 || be32(p, 16) != to) return -1;
    // The tag sits right after the 8-byte UDP header, where udpPacket put it.
    return be32(p, ihl + 8);
}

NamespaceCounters namespaceCounters(const std::string& namespaceName) {
    // Running cat inside the named namespace makes the counters that namespace's, not the test
    // process's.
    const std::string command = "ip netns exec '" + namespaceName + "' cat /proc/net/snmp";
    // pclose is the deleter, so the pipe is closed and the child reaped on every exit, including
    // the throws below.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot run: " + command);
    std::string text;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) text.append(buffer, n);

    // Each protocol has a line of names and a line of values, both starting with "Proto:".
    auto value = [&text](const std::string& protocol, const std::string& field) -> uint64_t {
        std::istringstream lines(text);
        std::string names, values, line;
        // The first line with the prefix becomes the names and a later one the values. The colon
        // keeps "Udp:" from matching "UdpLite:".
        while (std::getline(lines, line))
            if (line.rfind(protocol + ":", 0) == 0) (names.empty() ? names : values) = line;
        std::istringstream n(names), v(values);
        std::string name, number;
        // Pairs names and values by position; the leading "Udp:" tokens pair with each other and
        // never equal a field.
        while (n >> name && v >> number)
            if (name == field) return std::stoull(number);
        throw std::runtime_error("no " + protocol + " " + field + " in /proc/net/snmp");
    };
    // The order matches the struct's fields, UDP datagrams then TCP segments, and a missing field
    // throws rather than reading as zero.
    return {value("Udp", "InDatagrams"), value("Tcp", "InSegs")};
}

}  // namespace tirko::testing
