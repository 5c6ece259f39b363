#pragma once

// What tests and benchmarks need to push packets through the gateway test bed: the bed's
// certificate sign-in done by hand (the engine's own sign-in is tested with its flows), IPv4 echo
// packets for the inner services, and the gateway namespace's UDP and TCP counters.

#include "gateway/ssl_vpn_family_tunnel.hpp"
#include "kit/bed/gateway_bed.hpp"
#include "model/profile.hpp"
#include "support/bytes.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tirko::testing {

// The whole text of a file (the bed's CA certificate), empty when it can't be read.
std::string fileText(const std::string& path);

// The AnyConnect engine as the product makes it, trusting the bed's CA besides the system's. With
// `dtls` false its connect asks the gateway for no DTLS channel, whatever the caller asks for.
std::shared_ptr<SSLVPNFamilyTunnel> bedEngine(const GatewayBedParams& bed, bool dtls = true);

// An AnyConnect profile for the bed's certificate sign-in (carol).
VPNProfile bedCertificateProfile(const GatewayBedParams& bed);
// The connection request of that sign-in for a tunnel made by hand: the gateway and the certificate.
SharedTunnelConfig bedCertificateConfig(const GatewayBedParams& bed);

// The XML init with the bed's client certificate over TLS; the session token from the webvpn cookie.
asio::awaitable<std::string> bedCertificateSignIn(const GatewayBedParams& bed);

// An ICMP echo request from `source` to `destination` with `payloadSize` bytes of data.
Bytes icmpEchoPacket(uint32_t source, uint32_t destination, uint16_t id, uint16_t sequence, size_t payloadSize = 16);
bool isICMPEchoReply(const Bytes& packet, uint32_t to, uint16_t id, uint16_t sequence);

// A UDP datagram (no UDP checksum) of exactly `totalSize` bytes of IPv4 packet.
Bytes udpPacket(uint32_t source, uint16_t sourcePort, uint32_t destination, uint16_t destinationPort,
                size_t totalSize, uint32_t tag);
// The tag of a UDP packet built by udpPacket and echoed back to `to`, or -1.
int64_t udpEchoTag(const Bytes& packet, uint32_t to);

// Datagrams and segments the gateway's namespace has received so far (/proc/net/snmp there).
struct NamespaceCounters {
    uint64_t udpInDatagrams = 0;
    uint64_t tcpInSegments = 0;
};
NamespaceCounters namespaceCounters(const std::string& namespaceName);

}  // namespace tirko::testing
