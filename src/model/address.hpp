#pragma once

// Small text helpers for what users type or paste into address, route and host-name fields and
// for addresses gateways send as text. All are pure except resolveIPv4Addresses; none throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

// A server address or URL split into its parts. `path` is the first path segment, empty when absent.
struct ServerAddress {
    std::string host;
    std::optional<int64_t> port;  // 1...65535 when present
    std::string path;

    bool operator==(const ServerAddress&) const = default;
};

// Splits "https://host:port/first/..." (scheme, port and path all optional; "[v6]:port" allowed).
ServerAddress parseServerAddress(std::string_view text);

// Lenient dotted quad: empty pieces between dots are dropped, signs and leading zeros allowed,
// nothing trimmed. The first octet is the highest byte.
std::optional<uint32_t> parseIPv4(std::string_view text);
std::string formatIPv4(uint32_t address);

// 128 bits as two big-endian halves, high half first.
struct IPv6Address {
    uint64_t high = 0;
    uint64_t low = 0;

    bool operator==(const IPv6Address&) const = default;
};

// Trims white space and drops a "%zone" suffix before converting.
std::optional<IPv6Address> parseIPv6(std::string_view text);

// Host names from a free-text list: lower case, without scheme, user, port, path or trailing dots,
// duplicates dropped, first-seen order kept.
std::vector<std::string> normalizeDomainList(std::string_view text);

// A strict bare dotted quad ("10.1.2.3") becomes "10.1.2.3/32"; anything else gives absent.
std::optional<std::string> normalizeRouteToken(std::string_view token);

// The route list with bare addresses made /32, duplicates dropped, joined with ", ".
std::string normalizeRouteList(std::string_view text);

// The host's IPv4 addresses as dotted text in resolver order, without duplicates; empty on any
// error. Blocks on the system resolver: never call it on the UI thread.
std::vector<std::string> resolveIPv4Addresses(const std::string& host);

}  // namespace tirko
