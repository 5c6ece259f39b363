/*
 * Builds the routing rows the connection manager inspects, and checks them for routes that compete
 * across tunnels. SystemRouteTableProbe::rows dumps one family's links, routes and policy rules.
 * It then asks generalLookupTables which tables general traffic reaches, and emits one RouteRow
 * per route and output link, table by table in lookup order. normalizeIPv4Destination lets
 * findRouteConflicts match shortened route texts against the rows' full ones.
 * hasTunnelIPv6DefaultRoute scans IPv6 rows for a tunnel default route or either of its halves.
 */
#include "platform/net/route_table.hpp"

#include "platform/net/link_type.hpp"
#include "platform/net/netlink.hpp"
#include "support/text.hpp"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace tirko {
namespace {

std::string destinationText(const netlink::Route& route) {
    if (route.prefixLength == 0) return "default";
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(route.family, route.destination.data(), text, sizeof text);
    int hostLength = route.family == AF_INET ? 32 : 128;
    if (route.prefixLength >= hostLength) return text;
    return std::string(text) + "/" + std::to_string(route.prefixLength);
}

}  // namespace

std::vector<uint32_t> generalLookupTables(std::vector<netlink::Rule> rules) {
    // Rules are consulted by priority; the stable sort keeps the kernel's order among rules of
    // equal priority.
    std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.priority < b.priority; });
    std::vector<uint32_t> tables;
    for (const auto& rule : rules) {
        // Only table lookups reach a table. A rule with any selector besides a firewall mark
        // matches only part of the traffic, so it is skipped.
        if (rule.action != FR_ACT_TO_TBL || rule.otherSelector) continue;
        // "not fwmark X" is all traffic but the marked (a tunnel's own packets); "not" alone is none.
        const bool allTraffic = rule.markSelector ? rule.inverted : !rule.inverted;
        if (!allTraffic) continue;
        if (rule.table == RT_TABLE_MAIN) {
            if (rule.suppressing) continue;  // may pass the lookup on to later rules
            // An unsuppressed main lookup ends the scan; tables named by later rules are left out.
            break;
        }
        // A table named by several rules is kept once, at its first position.
        if (std::find(tables.begin(), tables.end(), rule.table) == tables.end()) tables.push_back(rule.table);
    }
    // main is never pushed inside the loop, so it appears exactly once and last. With no rules, or
    // no matching rule, the result is main alone.
    tables.push_back(RT_TABLE_MAIN);
    return tables;
}

std::vector<RouteRow> SystemRouteTableProbe::rows(RouteFamily family) const {
    int af = family == RouteFamily::ipv4 ? AF_INET : AF_INET6;
    auto links = netlink::dumpLinks();
    auto routes = netlink::dumpRoutes(af);
    if (!links || !routes) return {};
    // Rules that can't be read leave main alone, as before there were any.
    auto rules = netlink::dumpRules(af);
    // A failed rules dump becomes an empty rule list, which yields main alone.
    const auto tables = generalLookupTables(rules ? std::move(*rules) : std::vector<netlink::Rule>{});
    std::unordered_map<int, const netlink::Link*> byIndex;
    for (const auto& link : *links) byIndex[link.index] = &link;

    std::vector<RouteRow> rows;
    // The outer loop over tables keeps rows grouped in lookup order. Within a table, rows follow
    // the dump's order.
    for (uint32_t table : tables) {
        for (const auto& route : *routes) {
            if (route.table != table) continue;
            bool host = route.prefixLength >= (af == AF_INET ? 32 : 128);
            // Example: an IPv4 default route through a gateway gives "UG"; a direct host route
            // gives "UH".
            std::string flags = std::string("U") + (route.viaGateway ? "G" : "") + (host ? "H" : "");
            std::string destination = destinationText(route);
            // A multipath route gives one row per next hop's link, each with the same destination
            // and flags.
            for (int index : route.interfaces) {
                auto link = byIndex.find(index);
                if (link == byIndex.end()) continue;  // went away between the two dumps
                rows.push_back({destination, flags, link->second->name, isTunnelLinkType(link->second->type)});
            }
        }
    }
    return rows;
}

std::string normalizeIPv4Destination(const std::string& destination) {
    auto parts = text::nonEmptyPieces(destination, '/');
    if (parts.size() != 2) return destination;
    auto octets = text::nonEmptyPieces(parts[0], '.');
    while (octets.size() < 4) octets.push_back("0");
    std::string address;
    for (auto octet : octets) {
        if (!address.empty()) address += '.';
        address += octet;
    }
    address += '/';
    address += parts[1];
    return address;
}

std::optional<std::string> findRouteConflicts(const std::vector<RouteRow>& ipv4Rows,
                                              const std::vector<std::string>& routes) {
    std::map<std::string, std::vector<std::string>> interfacesByNetwork;
    for (const auto& row : ipv4Rows) {
        // Only tunnel rows count. Rows flagged 'H' (host routes) are left out.
        if (!row.tunnel || row.flags.find('H') != std::string::npos) continue;
        auto& interfaces = interfacesByNetwork[normalizeIPv4Destination(row.destination)];
        if (std::find(interfaces.begin(), interfaces.end(), row.interface) == interfaces.end())
            interfaces.push_back(row.interface);
    }
    std::string parts;
    for (const auto& route : routes) {
        auto found = interfacesByNetwork.find(normalizeIPv4Destination(route));
        // A route is reported only when at least two distinct tunnel interfaces carry its network.
        if (found == interfacesByNetwork.end() || found->second.size() < 2) continue;
        auto interfaces = found->second;
        // Sorting keeps the interface order in the message independent of row order.
        std::sort(interfaces.begin(), interfaces.end());
        std::string joined;
        for (const auto& name : interfaces) joined += (joined.empty() ? "" : ", ") + name;
        parts += (parts.empty() ? "" : ", ") + route + " (" + joined + ")";
    }
    if (parts.empty()) return std::nullopt;
    return "Competing route on another tunnel: " + parts +
           ". Another VPN (e.g. Tailscale) may intercept traffic meant for this tunnel.";
}

bool hasTunnelIPv6DefaultRoute(const std::vector<RouteRow>& ipv6Rows) {
    for (const auto& row : ipv6Rows) {
        if (!row.tunnel || row.flags.find('I') != std::string::npos) continue;
        const auto& d = row.destination;
        // Either /1 half alone counts as a default route here.
        if (d == "default" || d == "::/0" || d == "::/1" || d == "8000::/1") return true;
    }
    return false;
}

}  // namespace tirko
