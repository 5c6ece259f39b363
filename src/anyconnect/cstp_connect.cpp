/*
 * Builds the CONNECT request that opens the tunnel and reads the gateway's reply head. Every reply
 * parser first splits the head with readConnectHeaderLines into a status line and upper-cased,
 * trimmed name/value pairs, then walks those pairs in order, so for most headers the last valid
 * line wins. parseConnectResponse yields the network configuration or throws. parseDTLSHeaders and
 * parseCSTPIntervals read the same head for the DTLS offer and the TLS-channel intervals, and
 * treat anything unusable as absent. The smaller helpers turn seconds, masks, hex and suite names
 * into the values these parsers use.
 */
#include "anyconnect/cstp_connect.hpp"

#include "anyconnect/anyconnect_error.hpp"
#include "model/address.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>

namespace tirko {

namespace {

// Only spaces and tabs are stripped; a lone CR or LF left inside a line stays part of the name or
// value.
std::string_view trimSpacesAndTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A seconds value from the DTLS offer: wholly a number, finite, and within a day. Anything else
// counts as absent; a "nan" or "inf" interval would never fire or never end.
std::optional<double> parseOfferSeconds(std::string_view s) {
    // from_chars takes no leading '+', so one is removed here: "+2.5" becomes 2.5, while a second
    // one, as in "++5", is refused instead of parsed.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    double value = 0;
    // The whole text must be consumed, so "30s" stops at the 's' and counts as absent.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    // from_chars accepts "inf" and "nan", which isfinite turns away; 86400 itself is kept, "90000"
    // is absent and the caller's default stays.
    if (!std::isfinite(value) || value < 0 || value > 86400) return std::nullopt;
    return value;
}

// An empty value, "none" or "identity" in any letter case means uncompressed; any other value is
// taken as compression.
bool acceptedEncoding(std::string_view value) {
    auto lower = text::asciiLower(value);
    return lower.empty() || lower == "none" || lower == "identity";
}

}  // namespace

std::string localComputerName() {
    // The buffer is zeroed and gethostname may fill all but its last byte, so the name always ends
    // with a terminator, even when it is cut short.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return "MacBook";
    std::string_view name(buffer);
    // The name goes into a header line: anything that could end or bend the line is refused.
    if (name.empty()) return "MacBook";
    // Only bytes below 0x20 and DEL are refused; bytes from 0x80 up pass, so a UTF-8 name is kept.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return "MacBook";
    return std::string(name);
}

std::string buildConnectRequest(std::string_view host, std::string_view cookie, std::string_view masterSecretHex,
                                std::string_view computerName) {
    // The suites are joined with ':' in allCases order, with no separator before the first.
    std::string ciphers;
    for (auto suite : DTLSCipherSuite::allCases()) {
        if (!ciphers.empty()) ciphers += ':';
        ciphers += suite.name();
    }
    std::string request;
    auto line = [&request](std::string_view a, std::string_view b = {}) {
        request.append(a).append(b).append("\r\n");
    };
    line("CONNECT /CSCOSSLC/tunnel HTTP/1.1");
    line("Host: ", host);
    line("User-Agent: Cisco AnyConnect VPN Agent for MacOSX 4.10.07062");
    line("Cookie: webvpn=", cookie);
    line("X-CSTP-Version: 1");
    line("X-CSTP-Hostname: ", computerName);
    line("X-CSTP-Base-MTU: 1500");
    line("X-CSTP-Address-Type: IPv4,IPv6");
    line("X-DTLS-Master-Secret: ", masterSecretHex);
    line("X-DTLS12-CipherSuite: ", ciphers);
    // The empty line that ends the head; each header line before it already ends with CR LF.
    request.append("\r\n");
    return request;
}

ConnectReplyLines readConnectHeaderLines(std::string_view head) {
    ConnectReplyLines out;
    size_t start = 0;
    // Example: "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" gives the status line, the pair ("A", "b") and
    // two empty lines, so lineCount is 4 while headers holds one entry.
    for (;;) {
        size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (out.lineCount++ == 0) {
            out.statusLine = std::string(line);
        } else {
            // The first colon with something before it splits name from value; further colons stay.
            size_t colon = line.size() > 1 ? line.find(':', 1) : std::string_view::npos;
            // A colon as the last character leaves no value and drops the line; "X-CSTP-MTU: 1399"
            // becomes ("X-CSTP-MTU", "1399").
            if (colon != std::string_view::npos && colon + 1 < line.size()) {
                out.headers.push_back({text::asciiUpper(trimSpacesAndTabs(line.substr(0, colon))),
                                       std::string(trimSpacesAndTabs(line.substr(colon + 1)))});
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    return out;
}

TunnelNetworkConfig parseConnectResponse(std::string_view head) {
    auto lines = readConnectHeaderLines(head);
    // A "200" anywhere in the status line passes; only then is the rest of the head read.
    if (lines.statusLine.find("200") == std::string::npos)
        throw AnyConnectError::tunnelConnectFailed("Server rejected CONNECT: " + lines.statusLine);

    TunnelNetworkConfig config;
    // Used when no numeric X-CSTP-MTU line comes; a DTLS offer may lower it later.
    config.mtu = 1406;
    std::vector<std::string> dnsCandidates;

    for (const auto& [name, value] : lines.headers) {
        if (name == "X-CSTP-ADDRESS") {
            // A value with a colon is IPv6: only the first is kept here, though a later
            // X-CSTP-Address-IP6 line replaces it. Among IPv4 addresses the last line wins.
            if (value.find(':') != std::string::npos) {
                if (config.ipv6Address.empty()) config.ipv6Address = value;
            } else {
                config.ipAddress = value;
            }
        } else if (name == "X-CSTP-NETMASK") {
            // Dual-stack gateways send a second netmask line holding the IPv6 prefix ("fd00::/64");
            // it must not replace the IPv4 mask.
            if (value.find(':') != std::string::npos) {
                if (auto slash = value.find('/'); slash != std::string::npos) {
                    // "fd00::/64" gives 64; a length that isn't a number from 0 to 128 leaves the
                    // earlier one.
                    auto length = text::parseDecimalInt(std::string_view(value).substr(slash + 1));
                    if (length && *length >= 0 && *length <= 128) config.ipv6PrefixLength = *length;
                }
            } else {
                config.netmask = value;
            }
        } else if (name == "X-CSTP-GATEWAY") {
            config.gateway = value;
        } else if (name == "X-CSTP-MTU") {
            // A value that isn't a decimal number keeps the previous MTU.
            if (auto mtu = text::parseDecimalInt(value)) config.mtu = *mtu;
        } else if (name == "X-CSTP-DNS") {
            dnsCandidates.push_back(value);
        } else if (name == "X-CSTP-DEFAULT-DOMAIN") {
            config.searchDomains.push_back(value);
        } else if (name == "X-CSTP-SPLIT-INCLUDE") {
            // Routes keep the order received; a route that isn't "addr/dotted-mask" is stored as
            // sent.
            config.splitIncludes.push_back(splitRouteToCIDR(value));
        } else if (name == "X-CSTP-SPLIT-EXCLUDE") {
            config.splitExcludes.push_back(splitRouteToCIDR(value));
        } else if (name == "X-CSTP-ADDRESS-IP6") {
            std::string_view v(value);
            size_t slash = v.find('/');
            // "fd00::2/64" splits into "fd00::2" and 64; with no slash the whole value is the
            // address.
            std::string_view address = v.substr(0, slash);
            // A line that names no address leaves the earlier one alone.
            if (address.empty()) continue;
            config.ipv6Address = std::string(address);
            // The length resets with each new address, so an address without "/n" gets 0, even if
            // a netmask line set one before.
            config.ipv6PrefixLength = 0;
            if (slash != std::string_view::npos) {
                auto length = text::parseDecimalInt(v.substr(slash + 1));
                if (length && *length >= 0 && *length <= 128) config.ipv6PrefixLength = *length;
            }
        } else if (name == "X-CSTP-SPLIT-INCLUDE-IP6") {
            config.ipv6SplitIncludes.push_back(value);
        } else if (name == "X-CSTP-CONTENT-ENCODING") {
            // A compressed channel aborts the whole parse, since the frame reader refuses
            // compressed packets.
            if (!acceptedEncoding(value))
                throw AnyConnectError::protocolError(
                    "This VPN server insists on compressing the tunnel (" + value + "), " +
                    "which tirko doesn't support. Ask whoever runs the gateway to " +
                    "turn off AnyConnect SSL compression for it.");
        }
    }

    auto logger = log::tunnel("CSTP");
    size_t dropped = 0;
    // Only IPv4 servers are kept, in header order; the others are only counted for the log line.
    for (auto& candidate : dnsCandidates) {
        if (parseIPv4(candidate))
            config.dnsServers.push_back(std::move(candidate));
        else
            ++dropped;
    }
    if (dropped > 0) logger->info("ignoring {} IPv6 DNS server(s) — resolver stays IPv4", dropped);

    // An unparseable IPv6 address drops the whole IPv6 side, its routes included, so no partial
    // IPv6 configuration is returned.
    if (!config.ipv6Address.empty() && !parseIPv6(config.ipv6Address)) {
        logger->error("unparseable X-CSTP-Address-IP6 {} — treating upstream as IPv4-only", config.ipv6Address);
        config.ipv6Address.clear();
        config.ipv6PrefixLength = 0;
        config.ipv6SplitIncludes.clear();
    }
    // A prefix length from a netmask line means nothing without an address to go with it.
    if (config.ipv6Address.empty()) config.ipv6PrefixLength = 0;

    // IPv4 is required; an IPv6-only reply gets its own message so that the cause is clear.
    if (config.ipAddress.empty() || !parseIPv4(config.ipAddress)) {
        if (!config.ipv6Address.empty())
            throw AnyConnectError::protocolError("Server issued an IPv6-only session (" + config.ipv6Address +
                                                 "); tirko needs an IPv4 address too");
        throw AnyConnectError::protocolError("No X-CSTP-Address in server response");
    }
    // Defaults fill what the gateway left out: the gateway becomes our own address, and the mask a
    // /24.
    if (config.gateway.empty()) config.gateway = config.ipAddress;
    if (config.netmask.empty()) config.netmask = "255.255.255.0";
    return config;
}

std::optional<ParsedDTLS> parseDTLSHeaders(std::string_view head) {
    auto lines = readConnectHeaderLines(head);
    // A head with only a status line, or an empty head, holds no offer.
    if (lines.lineCount < 2) return std::nullopt;

    std::optional<Bytes> sessionID;
    std::optional<DTLSCipherSuite> cipher;
    // These match ParsedDTLS's defaults; a missing or unparseable line keeps them.
    int64_t port = 443, mtu = 1300;
    double keepalive = 20.0, dpd = 30.0;
    bool compressed = false;

    for (const auto& [name, value] : lines.headers) {
        if (name == "X-DTLS-SESSION-ID") {
            sessionID = dataFromHex(value);
        } else if (name == "X-DTLS12-CIPHERSUITE") {
            cipher = cipherSuiteFromName(value);
        } else if (name == "X-DTLS-PORT") {
            if (auto n = text::parseDecimalInt(value)) port = *n;
        } else if (name == "X-DTLS-MTU") {
            if (auto n = text::parseDecimalInt(value)) mtu = *n;
        } else if (name == "X-DTLS-KEEPALIVE") {
            if (auto s = parseOfferSeconds(value)) keepalive = *s;
        } else if (name == "X-DTLS-DPD") {
            if (auto s = parseOfferSeconds(value)) dpd = *s;
        } else if (name == "X-DTLS-CONTENT-ENCODING") {
            // Each encoding line overwrites the one before, so only the last decides.
            compressed = !acceptedEncoding(value);
        }
    }

    if (compressed) {
        log::tunnel("CSTP")->info("server offers a compressed DTLS channel — staying on TLS");
        return std::nullopt;
    }
    // Session ID and cipher have no default: an offer with an ID that is missing, not hex or under
    // 16 bytes, or with an unknown suite, is no offer.
    if (!sessionID || sessionID->size() < 16 || !cipher) return std::nullopt;
    // No UDP endpoint can be formed from such a port; the tunnel stays on TLS.
    if (port < 1 || port > 65535) return std::nullopt;
    return ParsedDTLS{.sessionID = std::move(*sessionID),
                      .cipher = *cipher,
                      .port = port,
                      .mtu = mtu,
                      .keepalive = keepalive,
                      .dpd = dpd};
}

AnnouncedIntervals parseCSTPIntervals(std::string_view head) {
    AnnouncedIntervals announced;
    // Later valid lines win; an invalid one leaves the earlier value.
    for (const auto& [name, value] : readConnectHeaderLines(head).headers) {
        if (name == "X-CSTP-DPD") {
            if (auto s = parseOfferSeconds(value)) announced.dpd = *s;
        } else if (name == "X-CSTP-KEEPALIVE") {
            if (auto s = parseOfferSeconds(value)) announced.keepalive = *s;
        }
    }
    return announced;
}

double boundedInterval(double seconds, double shortest, double longest) {
    // Zero or negative values pass through unbounded.
    if (seconds <= 0) return seconds;
    // std::clamp needs an upper bound not below the lower one, which the max keeps when longest <
    // shortest. With shortest 10 and longest 60, 5 becomes 10 and 300 becomes 60.
    return std::clamp(seconds, shortest, std::max(shortest, longest));
}

double announcedProbeInterval(std::optional<double> keepalive, std::optional<double> dpd, double fallback,
                              double shortest, double longest) {
    std::optional<double> interval;
    // The smaller positive value wins: keepalive 20 and dpd 30 give 20; keepalive 0 and dpd 30
    // give 30.
    for (auto value : {keepalive, dpd})
        if (value && *value > 0 && (!interval || *value < *interval)) interval = value;
    // The fallback itself is returned without bounding.
    return interval ? boundedInterval(*interval, shortest, longest) : fallback;
}

std::string splitRouteToCIDR(std::string_view route) {
    auto pieces = text::nonEmptyPieces(route, '/');
    if (pieces.size() == 2) {
        if (auto bits = netmaskPrefixLength(pieces[1])) return std::string(pieces[0]) + "/" + std::to_string(*bits);
    }
    return std::string(route);
}

std::optional<int64_t> netmaskPrefixLength(std::string_view mask) {
    int64_t bits = 0;
    int octets = 0;
    for (auto piece : text::nonEmptyPieces(mask, '.')) {
        auto value = text::parseDecimalInt(piece);
        if (!value || *value < 0 || *value > 255) continue;
        ++octets;
        bits += std::popcount(static_cast<unsigned>(*value));
    }
    if (octets != 4) return std::nullopt;
    return bits;
}

std::optional<Bytes> dataFromHex(std::string_view hex) { return bytes::fromHex(hex); }

std::optional<DTLSCipherSuite> cipherSuiteFromName(std::string_view name) {
    // The name is trimmed and upper-cased before comparing, so it matches only a suite whose
    // name() is in upper case.
    auto upper = text::asciiUpper(trimSpacesAndTabs(name));
    for (auto suite : DTLSCipherSuite::allCases())
        if (suite.name() == upper) return suite;
    return std::nullopt;
}

}  // namespace tirko
