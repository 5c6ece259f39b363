#pragma once

// Reading the kernel's network state over rtnetlink: its links, addresses, routing tables and
// policy rules, each as one dump. Blocking calls with a bounded wait; run them off any thread that must stay
// responsive.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tirko::netlink {

struct Link {
    int index = 0;
    std::string name;
    unsigned flags = 0;  // IFF_*
    int type = 0;        // ARPHRD_*
};

struct Address {
    int family = 0;  // AF_INET or AF_INET6
    int index = 0;   // the link holding it
    int scope = 0;   // RT_SCOPE_*
};

// One unicast route.
struct Route {
    int family = 0;
    uint32_t table = 0;  // RT_TABLE_* or the number of a table of its own
    std::array<uint8_t, 16> destination{};  // the first 4 bytes for IPv4
    int prefixLength = 0;
    bool viaGateway = false;
    std::vector<int> interfaces;  // the output link of every next hop
};

// One routing policy rule, as far as telling which traffic it sends to which table.
struct Rule {
    uint32_t priority = 0;
    uint8_t action = 0;  // FR_ACT_*
    uint32_t table = 0;
    bool inverted = false;        // "not": it matches what its selectors don't
    bool markSelector = false;    // it selects by firewall mark
    bool otherSelector = false;   // by source, destination, TOS, interface, user, protocol, port, VRF or tunnel
    bool suppressing = false;     // a lookup that gives up routes below a prefix length or of an interface group
};

// Nothing when the kernel could not be asked or its answer was not complete.
std::optional<std::vector<Link>> dumpLinks();
std::optional<std::vector<Address>> dumpAddresses();
// `family` is AF_INET or AF_INET6. Routes without an output link (blackhole, unreachable) are
// left out; dumpRoutes gives every table's, dumpMainRoutes the main table's.
std::optional<std::vector<Route>> dumpRoutes(int family);
std::optional<std::vector<Route>> dumpMainRoutes(int family);
// The family's policy rules, in the kernel's order.
std::optional<std::vector<Rule>> dumpRules(int family);

// A non-blocking routing socket that receives the kernel's link, address and route changes
// (IPv4 and IPv6); -1 with errno set when it cannot be opened.
int openChangeSocket();

}  // namespace tirko::netlink
