// Route rows from the kernel's main table and the rules read over them: conflicting routes on
// other tunnels and a tunnel's IPv6 default route.

#include "platform/net/route_table.hpp"

#include "kit/net/net_namespace.hpp"

#include <gtest/gtest.h>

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

// The real probe in a namespace of its own: tun links are tunnels, a veth link is not, and the
// rows carry what the rules read.
TEST(NetnsRouteTable, TheKernelTableReadsBackAsRows) {
    std::string skip;
    auto why = testing::inFreshNetworkNamespace([&] {
        if (!runQuietly("ip tuntap add tun3 mode tun && ip tuntap add tun5 mode tun && ip link set tun3 up && "
                 "ip link set tun5 up && ip link add v0 type veth peer name v1 && ip link set v0 up")) {
            skip = "cannot make tun and veth links here";
            return;
        }
        ASSERT_TRUE(runQuietly("ip route add 10.0.0.0/8 dev tun3 && ip route add 10.0.0.0/8 dev tun5 metric 10 && "
                        "ip route add 172.16.0.0/12 dev tun3 && ip route add 172.16.0.0/12 dev v0 metric 20 && "
                        "ip route add 10.9.9.9 dev tun3 && ip route add 10.9.9.9 dev tun5 metric 10 && "
                        "ip addr add 198.18.7.1/24 dev v0 && ip route add default via 198.18.7.254 && "
                        "ip route add 192.168.0.0/16 via 198.18.7.9 table 100 && "
                        "ip -6 route add ::/1 dev tun3 && ip -6 route add 2001:db8::/32 dev tun5"));
        SystemRouteTableProbe probe;
        auto rows = probe.rows(RouteFamily::ipv4);
        auto has = [&](const RouteRow& row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); };
        EXPECT_TRUE(has({"10.0.0.0/8", "U", "tun3", true}));
        EXPECT_TRUE(has({"10.0.0.0/8", "U", "tun5", true}));
        EXPECT_TRUE(has({"172.16.0.0/12", "U", "v0", false}));
        EXPECT_TRUE(has({"10.9.9.9", "UH", "tun5", true}));
        EXPECT_TRUE(has({"default", "UG", "v0", false}));
        for (const auto& row : rows) EXPECT_NE(row.destination, "192.168.0.0/16") << "only the main table is read";

        EXPECT_EQ(findRouteConflicts(rows, {"10.9.9.9", "172.16.0.0/12", "10.0.0.0/8"}),
                  "Competing route on another tunnel: 10.0.0.0/8 (tun3, tun5). Another VPN (e.g. Tailscale) may "
                  "intercept traffic meant for this tunnel.");

        auto v6 = probe.rows(RouteFamily::ipv6);
        EXPECT_TRUE(std::find(v6.begin(), v6.end(), RouteRow{"::/1", "U", "tun3", true}) != v6.end());
        EXPECT_TRUE(hasTunnelIPv6DefaultRoute(v6));
        ASSERT_TRUE(runQuietly("ip -6 route del ::/1 dev tun3"));
        EXPECT_FALSE(hasTunnelIPv6DefaultRoute(probe.rows(RouteFamily::ipv6)));
    });
    if (!why.empty() || !skip.empty()) GTEST_SKIP() << why << skip;
}

}  // namespace
}  // namespace tirko
