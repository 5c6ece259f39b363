// The Fortinet sign-in's readers over any text: the configuration reply, the login-check reply and
// the mask-to-prefix helper. Besides crashes and sanitizer reports it checks that what the readers
// keep comes from the reply (no more of it than was sent, no route without an address element of
// its own, no key the login check does not send back) and that a dotted mask counts its bits.

#include "fortinet/config_parser.hpp"
#include "fortinet/login_check.hpp"
#include "fuzz_support.hpp"

#include <algorithm>
#include <bit>
#include <string>

using namespace tirko;
using fuzz::require;

namespace {

size_t occurrences(std::string_view text, std::string_view word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// "<ip>/<bits>" with bits from 0 to 32.
bool isRoute(const std::string& route) {
    const size_t slash = route.rfind('/');
    if (slash == std::string::npos || slash + 1 == route.size() || route.size() - slash > 3) return false;
    const std::string bits = route.substr(slash + 1);
    if (!std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoi(bits) <= 32;
}

void checkConfig(std::string_view reply) {
    TunnelNetworkConfig c = FortinetConfigParser(std::string(reply)).parse();
    require(c.gateway == c.ipAddress);
    // A declaration ends the parse, so nothing expands: every route has an "addr" element, and
    // every kept text came from the reply (a character reference only shrinks).
    require(c.splitIncludes.size() + c.splitExcludes.size() <= occurrences(reply, "addr"));
    size_t kept = c.ipAddress.size() + (c.netmask == "255.255.255.255" ? 0 : c.netmask.size());
    for (const auto* list : {&c.dnsServers, &c.searchDomains}) {
        for (const auto& entry : *list) kept += entry.size();
    }
    for (const auto* list : {&c.splitIncludes, &c.splitExcludes}) {
        for (const auto& route : *list) {
            require(isRoute(route));
            kept += route.rfind('/');  // the address part; the prefix is ours
        }
    }
    require(kept <= reply.size());
    require(c.ipv6Address.empty() && c.ipv6SplitIncludes.empty());
}

void checkLoginCheck(std::string_view reply) {
    auto fields = parseLoginCheckReply(reply);
    if (!fields) return;
    require(reply.starts_with("ret=") && !fields->empty());
    size_t kept = 0;
    for (const auto& [key, value] : *fields) {
        require(key == "reqid" || key == "polid" || key == "grp" || key == "portal" || key == "peer" ||
                key == "magic");
        kept += key.size() + value.size();
    }
    require(kept <= reply.size());
}

void checkMask(const uint8_t* data, size_t size, std::string_view text) {
    const int bits = maskPrefixLength(text);
    require(bits >= 0 && bits <= 32);
    if (size < 4) return;
    // Four numbers from 0 to 255: the set bits of each, whatever their order.
    std::string mask;
    int expected = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0) mask += '.';
        mask += std::to_string(data[i]);
        expected += std::popcount(static_cast<unsigned>(data[i]));
    }
    require(maskPrefixLength(mask) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    checkConfig(text);
    checkLoginCheck(text);
    checkMask(data, size, text);
    return 0;
}
