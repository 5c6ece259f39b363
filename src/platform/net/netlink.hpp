#pragma once

// Reading the kernel's network state over rtnetlink: its links, addresses and main routing table,
// each as one dump. Blocking calls with a bounded wait; run them off any thread that must stay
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

// One unicast route of the main table.
struct Route {
    int family = 0;
    std::array<uint8_t, 16> destination{};  // the first 4 bytes for IPv4
    int prefixLength = 0;
    bool viaGateway = false;
    std::vector<int> interfaces;  // the output link of every next hop
};

// Nothing when the kernel could not be asked or its answer was not complete.
std::optional<std::vector<Link>> dumpLinks();
std::optional<std::vector<Address>> dumpAddresses();
// `family` is AF_INET or AF_INET6. Routes without an output link (blackhole, unreachable) and
// other tables are left out.
std::optional<std::vector<Route>> dumpMainRoutes(int family);

// A non-blocking routing socket that receives the kernel's link, address and route changes
// (IPv4 and IPv6); -1 with errno set when it cannot be opened.
int openChangeSocket();

}  // namespace tirko::netlink
