#pragma once

// The system routing table as the connection manager's route rules read it: one row per route of
// the tables that traffic in general is looked up in (the main table, and the tables that policy
// rules ahead of it send all traffic to), with its destination, its flags and the interface it
// leaves through.

#include "platform/net/netlink.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tirko {

struct RouteRow {
    // "default", a network "a.b.c.d/len" ("addr/len" for IPv6), or a bare address for a host route.
    std::string destination;
    // "U", plus "G" for a route through a gateway and "H" for a host route.
    std::string flags;
    std::string interface;  // as the kernel names it
    bool tunnel = false;    // the interface is a tunnel link (see isTunnelLinkType)

    bool operator==(const RouteRow&) const = default;
};

enum class RouteFamily { ipv4, ipv6 };

class RouteTableProbe {
public:
    virtual ~RouteTableProbe() = default;
    // The rows of one family's tables; none when they could not be read. Blocks: call it off the
    // main thread.
    virtual std::vector<RouteRow> rows(RouteFamily family) const = 0;
};

// Reads the kernel's table over rtnetlink.
class SystemRouteTableProbe final : public RouteTableProbe {
public:
    std::vector<RouteRow> rows(RouteFamily family) const override;
};

// The tables a lookup of traffic in general reads, in rule order: those that rules matching all
// traffic (no selector, or only a negated firewall mark) send it to ahead of the main table's own
// rule, then main. Other VPNs keep their routes there (a mesh VPN's table 52, a full-tunnel
// WireGuard setup's 51820). Without rules, main alone.
std::vector<uint32_t> generalLookupTables(std::vector<netlink::Rule> rules);

// Widens a shortened IPv4 network ("10/8" → "10.0.0.0/8", "172.16/12" → "172.16.0.0/12"); a text
// that is not one address part and one length ("default", a bare address) is returned as it is.
std::string normalizeIPv4Destination(const std::string& destination);

// The warning for `routes` (a partial report's routes, as it wrote them) that other tunnel
// interfaces also route: each such route with the interfaces, or nothing when there is none.
// Host routes never count.
std::optional<std::string> findRouteConflicts(const std::vector<RouteRow>& ipv4Rows,
                                              const std::vector<std::string>& routes);

// Whether a tunnel interface carries an IPv6 default route: "default", "::/0", or either half
// "::/1" or "8000::/1". Interface-scoped rows (flag "I") don't count.
bool hasTunnelIPv6DefaultRoute(const std::vector<RouteRow>& ipv6Rows);

}  // namespace tirko
