#pragma once

// The CONNECT exchange that turns a signed-in session into a CSTP tunnel: the request text, the
// reply head's network configuration and its DTLS offer. Pure functions; the reply parsers log
// under "CSTP".

#include "anyconnect/dtls_crypto.hpp"
#include "model/tunnel_records.hpp"
#include "support/bytes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

// The DTLS channel the gateway offers in its CONNECT reply.
struct ParsedDTLS {
    Bytes sessionID;  // at least 16 bytes
    DTLSCipherSuite cipher;
    int64_t port = 443;
    int64_t mtu = 1300;
    double keepalive = 20.0;  // seconds
    double dpd = 30.0;        // seconds
};

// What the DTLS channel needs to resume the session of one CONNECT.
struct DTLSParams {
    std::string host;
    int64_t port = 443;
    Bytes sessionID;
    Bytes masterSecret;  // the 48 bytes whose hex went out in X-DTLS-Master-Secret
    DTLSCipherSuite cipher;
    int64_t mtu = 1300;
    double keepalive = 20.0;
    double dpd = 30.0;
};

// This machine's host name for X-CSTP-Hostname; "MacBook" when there is none fit for a header.
std::string localComputerName();

// The whole CONNECT request, ending with the empty line.
std::string buildConnectRequest(std::string_view host, std::string_view cookie, std::string_view masterSecretHex,
                                std::string_view computerName = localComputerName());

// One header line of the reply: the name in upper case and the value, both trimmed of spaces and tabs.
struct ConnectHeaderLine {
    std::string name;
    std::string value;
};

struct ConnectReplyLines {
    std::string statusLine;
    std::vector<ConnectHeaderLine> headers;  // lines without a usable colon are left out
    size_t lineCount = 0;                    // every CR LF-separated line, the status line included
};

ConnectReplyLines readConnectHeaderLines(std::string_view head);

// The tunnel configuration from the reply head. Throws AnyConnectError.
TunnelNetworkConfig parseConnectResponse(std::string_view head);

// The DTLS offer of the reply head; absent when there is none fit for use.
std::optional<ParsedDTLS> parseDTLSHeaders(std::string_view head);

// The intervals, in seconds, the reply head announces for the TLS channel (X-CSTP-DPD,
// X-CSTP-Keepalive); absent when not announced or not a number of seconds.
struct AnnouncedIntervals {
    std::optional<double> dpd;
    std::optional<double> keepalive;
};
AnnouncedIntervals parseCSTPIntervals(std::string_view head);

// An announced interval above zero, within [shortest, longest]; others stay as they are.
double boundedInterval(double seconds, double shortest, double longest);

// How often to probe a channel for the given keepalive and dead-peer intervals: the shorter of
// those above zero, within [shortest, longest]; `fallback` when neither is.
double announcedProbeInterval(std::optional<double> keepalive, std::optional<double> dpd, double fallback,
                              double shortest, double longest);

// "addr/dotted-mask" becomes "addr/n"; anything else comes back unchanged.
std::string splitRouteToCIDR(std::string_view route);

// The number of 1 bits of a dotted mask (not checked for contiguity); absent unless four octets.
std::optional<int64_t> netmaskPrefixLength(std::string_view mask);

// Pairs of hex digits; absent on odd length or any other character.
std::optional<Bytes> dataFromHex(std::string_view hex);

// One of the four suite names, in any letter case, spaces and tabs around allowed.
std::optional<DTLSCipherSuite> cipherSuiteFromName(std::string_view name);

}  // namespace tirko
