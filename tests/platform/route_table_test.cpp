// Route rows from the kernel's tables and the rules read over them: which tables general traffic
// is looked up in, which links are tunnels, conflicting routes on other tunnels and a tunnel's IPv6
// default route.

#include "platform/net/link_type.hpp"
#include "platform/net/route_table.hpp"

#include "kit/net/net_namespace.hpp"
#include "kit/core/privileged.hpp"

#include <gtest/gtest.h>

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tirko {
namespace {

using testing::runQuietly;

TEST(RouteTable, NormalizeIPv4DestinationWidensOnlyShortenedNetworks) {
    const std::pair<const char*, const char*> cases[] = {
        {"10/8", "10.0.0.0/8"},
        {"172.16/12", "172.16.0.0/12"},
        {"192.168.1/24", "192.168.1.0/24"},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"default", "default"},
        {"1.2.3.4", "1.2.3.4"},
        {"10/8/2", "10/8/2"},
        {"/8", "/8"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalizeIPv4Destination(in), out) << in;
}

TEST(RouteTable, GeneralTrafficIsLookedUpInTheTablesOfRulesWithoutSelectorsAheadOfMain) {
    using netlink::Rule;
    // A rule that sends traffic to a table, with no selectors.
    auto toTable = [](uint32_t priority, uint32_t table) {
        Rule rule;
        rule.priority = priority;
        rule.action = FR_ACT_TO_TBL;
        rule.table = table;
        return rule;
    };
    // Takes the rule by value, so each case changes its own copy.
    auto with = [](Rule rule, auto change) {
        change(rule);
        return rule;
    };
    // The kernel's three default rules: local at 0, main at 32766, default at 32767.
    const Rule local = toTable(0, RT_TABLE_LOCAL), main = toTable(32766, RT_TABLE_MAIN),
               fallback = toTable(32767, RT_TABLE_DEFAULT);
    // notMarked is an inverted mark selector, a "not fwmark" rule, which still matches general
    // traffic.
    auto marked = [](Rule& r) { r.markSelector = true; };
    auto notMarked = [](Rule& r) {
        r.markSelector = true;
        r.inverted = true;
    };
    struct Case {
        const char* name;
        std::vector<Rule> rules;
        std::vector<uint32_t> tables;
    };
    // Trace of the mesh case: the marked rules at 5210 and 5230 and the unreachable rule at 5250
    // are skipped, 5270 adds table 52, then main ends the list, so the fallback is dropped. The
    // result is local, 52, main. In the full-tunnel case the suppressing main rule does not count,
    // but the inverted mark rule does.
    const Case cases[] = {
        {"no rules read: main alone", {}, {RT_TABLE_MAIN}},
        {"the kernel's own rules", {local, main, fallback}, {RT_TABLE_LOCAL, RT_TABLE_MAIN}},
        {"a mesh VPN's table behind marked rules",
         {local, with(toTable(5210, RT_TABLE_MAIN), marked), with(toTable(5230, RT_TABLE_DEFAULT), marked),
          with(toTable(5250, 0), [](Rule& r) {
              r.action = FR_ACT_UNREACHABLE;
              r.markSelector = true;
          }),
          toTable(5270, 52), main, fallback},
         {RT_TABLE_LOCAL, 52, RT_TABLE_MAIN}},
        {"a full tunnel: main without its default first, then all but the tunnel's marked packets",
         {with(toTable(32764, RT_TABLE_MAIN), [](Rule& r) { r.suppressing = true; }),
          with(toTable(32765, 51820), notMarked), main},
         {51820, RT_TABLE_MAIN}},
        {"rules that select some traffic only",
         {with(toTable(100, 100), [](Rule& r) { r.otherSelector = true; }), with(toTable(101, 101), marked),
          with(toTable(102, 102), [](Rule& r) {
              r.otherSelector = true;
              r.inverted = true;
          }),
          with(toTable(103, 103), [](Rule& r) { r.inverted = true; }),  // "not from all": nothing
          main},
         {RT_TABLE_MAIN}},
        {"in priority order, each once, and nothing after main",
         {toTable(40000, 60), main, toTable(300, 53), toTable(200, 52), toTable(400, 52)},
         {52, 53, RT_TABLE_MAIN}},
        {"no rule of main's own: every table of such rules", {toTable(7, 70), toTable(40000, 71)}, {70, 71, RT_TABLE_MAIN}},
    };
    for (const auto& c : cases) EXPECT_EQ(generalLookupTables(c.rules), c.tables) << c.name;
}

TEST(RouteTable, TunnelLinksAreKnownByTheirHardwareType) {
    // Linux tun devices in tun mode report ARPHRD_NONE, so that type counts as a tunnel.
    for (int type : {ARPHRD_NONE, ARPHRD_PPP, ARPHRD_TUNNEL, ARPHRD_TUNNEL6, ARPHRD_IPGRE, ARPHRD_SIT})
        EXPECT_TRUE(isTunnelLinkType(type)) << type;
    for (int type : {ARPHRD_ETHER, ARPHRD_LOOPBACK, ARPHRD_IEEE802, ARPHRD_IEEE80211, ARPHRD_IEEE80211_RADIOTAP,
                     ARPHRD_INFINIBAND, ARPHRD_RAWIP})
        EXPECT_FALSE(isTunnelLinkType(type)) << type;
}

// Fields in order: destination, flags, interface, and whether the link is a tunnel; the flags
// default to "U".
RouteRow tunnelRow(std::string destination, std::string interface, std::string flags = "U") {
    return {std::move(destination), std::move(flags), std::move(interface), true};
}

TEST(RouteTable, ConflictTextNamesEveryRouteThatTwoTunnelsCarry) {
    const std::string tail = ". Another VPN (e.g. Tailscale) may intercept traffic meant for this tunnel.";
    struct Case {
        const char* name;
        std::vector<RouteRow> rows;
        std::vector<std::string> routes;
        std::optional<std::string> text;
    };
    // The report's routes match rows in either written form. The text names each route as the
    // report writes it, with its interfaces sorted as strings, so "tun10" comes before "tun3".
    // Host routes (flag H), a single tunnel and non-tunnel links give no conflict, and nothing
    // found gives nullopt.
    const Case cases[] = {
        {"two tunnels, shortened form in the table",
         {tunnelRow("10/8", "utun3"), tunnelRow("10/8", "utun5")},
         {"10.0.0.0/8"},
         "Competing route on another tunnel: 10.0.0.0/8 (utun3, utun5)" + tail},
        {"interfaces sort as text", {tunnelRow("10.0.0.0/8", "tun3"), tunnelRow("10.0.0.0/8", "tun10")}, {"10/8"},
         "Competing route on another tunnel: 10/8 (tun10, tun3)" + tail},
        {"one tunnel only, even twice", {tunnelRow("10.0.0.0/8", "tun3"), tunnelRow("10.0.0.0/8", "tun3")}, {"10.0.0.0/8"},
         std::nullopt},
        {"a host route never conflicts",
         {tunnelRow("10.9.9.9", "tun3", "UH"), tunnelRow("10.9.9.9", "tun5", "UGH")},
         {"10.9.9.9"},
         std::nullopt},
        {"a link that is not a tunnel does not count",
         {tunnelRow("10.0.0.0/8", "tun3"), {"10.0.0.0/8", "U", "eth0", false}},
         {"10.0.0.0/8"},
         std::nullopt},
        {"several conflicts in the report's order",
         {tunnelRow("172.16/12", "wg0"), tunnelRow("172.16/12", "tun0"), tunnelRow("10/8", "ppp0"),
          tunnelRow("10/8", "tun0"), tunnelRow("192.168/16", "tun0")},
         {"192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8"},
         "Competing route on another tunnel: 172.16.0.0/12 (tun0, wg0), 10.0.0.0/8 (ppp0, tun0)" + tail},
        {"no routes in the report", {tunnelRow("10/8", "tun3"), tunnelRow("10/8", "tun5")}, {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(findRouteConflicts(c.rows, c.routes), c.text) << c.name;
}

TEST(RouteTable, TunnelIPv6DefaultRoute) {
    struct Case {
        const char* name;
        std::vector<RouteRow> rows;
        bool expected;
    };
    // A tunnel carries the IPv6 default if it has default, ::/0, or either /1 half. An
    // interface-scoped row (flag I) or a row on a plain link does not count.
    const Case cases[] = {
        {"default on a tunnel", {tunnelRow("default", "tun0")}, true},
        {"::/0 on a tunnel", {tunnelRow("::/0", "tun0")}, true},
        {"the lower half", {tunnelRow("::/1", "tun0")}, true},
        {"the upper half", {tunnelRow("8000::/1", "wg0")}, true},
        {"interface-scoped", {tunnelRow("default", "tun0", "UI")}, false},
        {"on a plain link", {{"default", "UG", "eth0", false}}, false},
        {"another network", {tunnelRow("2000::/3", "tun0"), tunnelRow("fe80::/64", "tun0")}, false},
        {"none", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(hasTunnelIPv6DefaultRoute(c.rows), c.expected) << c.name;
}

// The real probe in a namespace of its own: tun links are tunnels whatever their names, a veth link
// is not even when named like one, and the rows carry what the rules read.
TEST(NetnsRouteTable, TheKernelTableReadsBackAsRows) {
    std::string skip;
    auto why = testing::inFreshNetworkNamespace([&] {
        // mesh5 is a tun device with no "tun" in its name; tunv0 is a veth that has one.
        if (!runQuietly("ip tuntap add tun3 mode tun && ip tuntap add mesh5 mode tun && ip link set tun3 up && "
                 "ip link set mesh5 up && ip link add tunv0 type veth peer name v1 && ip link set tunv0 up")) {
            skip = "cannot make tun and veth links here";
            return;
        }
        ASSERT_TRUE(runQuietly("ip route add 10.0.0.0/8 dev tun3 && ip route add 10.0.0.0/8 dev mesh5 metric 10 && "
                        "ip route add 172.16.0.0/12 dev tun3 && ip route add 172.16.0.0/12 dev tunv0 metric 20 && "
                        "ip route add 10.9.9.9 dev tun3 && ip route add 10.9.9.9 dev mesh5 metric 10 && "
                        "ip addr add 198.18.7.1/24 dev tunv0 && ip route add default via 198.18.7.254 && "
                        "ip route add 192.168.0.0/16 via 198.18.7.9 table 100 && "
                        "ip -6 route add ::/1 dev tun3 && ip -6 route add 2001:db8::/32 dev mesh5"));
        SystemRouteTableProbe probe;
        auto rows = probe.rows(RouteFamily::ipv4);
        auto has = [&](const RouteRow& row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); };
        // Device routes read back with flag U, the gateway route with UG, and the host route with
        // UH.
        EXPECT_TRUE(has({"10.0.0.0/8", "U", "tun3", true}));
        EXPECT_TRUE(has({"10.0.0.0/8", "U", "mesh5", true}));
        EXPECT_TRUE(has({"172.16.0.0/12", "U", "tunv0", false}));
        EXPECT_TRUE(has({"10.9.9.9", "UH", "mesh5", true}));
        EXPECT_TRUE(has({"default", "UG", "tunv0", false}));
        for (const auto& row : rows) EXPECT_NE(row.destination, "192.168.0.0/16") << "no rule leads to table 100";

        EXPECT_EQ(findRouteConflicts(rows, {"10.9.9.9", "172.16.0.0/12", "10.0.0.0/8"}),
                  "Competing route on another tunnel: 10.0.0.0/8 (mesh5, tun3). Another VPN (e.g. Tailscale) may "
                  "intercept traffic meant for this tunnel.");

        auto v6 = probe.rows(RouteFamily::ipv6);
        EXPECT_TRUE(std::find(v6.begin(), v6.end(), RouteRow{"::/1", "U", "tun3", true}) != v6.end());
        EXPECT_TRUE(hasTunnelIPv6DefaultRoute(v6));
        // With ::/1 gone, no tunnel carries an IPv6 default.
        ASSERT_TRUE(runQuietly("ip -6 route del ::/1 dev tun3"));
        EXPECT_FALSE(hasTunnelIPv6DefaultRoute(probe.rows(RouteFamily::ipv6)));
    });
    if (!why.empty() || !skip.empty()) TIRKO_SKIP_WITHOUT_ROOT(why + skip);
}

// Other VPNs route through tables of their own behind policy rules ahead of main.
TEST(NetnsRouteTable, TablesThatRulesSendAllTrafficToAheadOfMainAreRead) {
    std::string skip;
    auto why = testing::inFreshNetworkNamespace([&] {
        // The loop leaves the shell with a failure at the first link that cannot be made.
        if (!runQuietly("for l in tun3 mesh0 wgx other; do ip tuntap add $l mode tun && ip link set $l up || exit 1; "
                        "done")) {
            skip = "cannot make tun links here";
            return;
        }
        ASSERT_TRUE(runQuietly(
            "ip route add 10.0.0.0/8 dev tun3 && "
            "ip route add 10.0.0.0/8 dev mesh0 table 52 && ip rule add pref 5270 table 52 && "
            // Traffic from one interface, of one mark, or looked up after main does not count.
            "ip route add 10.0.0.0/8 dev other table 53 && ip rule add pref 5280 iif lo table 53 && "
            "ip route add 10.0.0.0/8 dev other table 54 && ip rule add pref 5290 fwmark 0x1 table 54 && "
            "ip route add 10.0.0.0/8 dev other table 55 && ip rule add pref 40000 table 55 && "
            // A full tunnel: everything but its own marked packets.
            "ip -6 rule add pref 32764 table main suppress_prefixlength 0 && "
            "ip -6 route add default dev wgx table 51820 && ip -6 rule add pref 32765 not fwmark 0xca6c table 51820"));
        SystemRouteTableProbe probe;
        const auto rows = probe.rows(RouteFamily::ipv4);
        // Only mesh0's route in table 52 conflicts with tun3's. The routes on "other" sit in
        // tables reached by selector rules or after main, so they are not read.
        EXPECT_EQ(findRouteConflicts(rows, {"10.0.0.0/8"}),
                  "Competing route on another tunnel: 10.0.0.0/8 (mesh0, tun3). Another VPN (e.g. Tailscale) may "
                  "intercept traffic meant for this tunnel.");
        // The table of the rule ahead comes first.
        const auto mesh = std::find(rows.begin(), rows.end(), RouteRow{"10.0.0.0/8", "U", "mesh0", true});
        const auto own = std::find(rows.begin(), rows.end(), RouteRow{"10.0.0.0/8", "U", "tun3", true});
        // Row order follows lookup order: table 52's rows come before main's.
        EXPECT_LT(mesh, own);

        // The inverted mark rule sends general IPv6 traffic to table 51820, whose default route is
        // on the wgx tunnel.
        EXPECT_TRUE(hasTunnelIPv6DefaultRoute(probe.rows(RouteFamily::ipv6)));
        // Without that rule only the suppressing main rule remains, so table 51820 is no longer
        // read.
        ASSERT_TRUE(runQuietly("ip -6 rule del pref 32765"));
        EXPECT_FALSE(hasTunnelIPv6DefaultRoute(probe.rows(RouteFamily::ipv6)));
        // With the rule for table 52 gone, mesh0's route is no longer read and the conflict
        // disappears.
        ASSERT_TRUE(runQuietly("ip rule del pref 5270"));
        EXPECT_EQ(findRouteConflicts(probe.rows(RouteFamily::ipv4), {"10.0.0.0/8"}), std::nullopt);
    });
    if (!why.empty() || !skip.empty()) TIRKO_SKIP_WITHOUT_ROOT(why + skip);
}

}  // namespace
}  // namespace tirko
