/*
 * Covers `FortinetConfigParser` on the gateway's configuration XML. The assigned IPv4 address
 * fills both the address and the gateway. DNS elements feed the servers and search domains, and
 * `addr` entries become CIDR routes only inside `split-tunnel-info`. Input that is empty, not XML
 * or silent keeps the initial values, and what was read before a syntax error still counts. Entity
 * and attribute-list declarations end the parse, and deep replies with many addresses must parse
 * in about linear time. `maskPrefixLength` counts the set bits of a dotted mask.
 */
#include "fortinet/config_parser.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

using Texts = std::vector<std::string>;

// The parser is built from the text and read once.
TunnelNetworkConfig parse(std::string xml) { return FortinetConfigParser(std::move(xml)).parse(); }

TEST(FortinetConfigParser, ReadsTheGatewaysSettings) {
    auto config = parse(R"(<?xml version="1.0" encoding="utf-8"?>
<sslvpn-tunnel ver="2" dtls="1">
  <ipv4>
    <dns ipv4="10.0.0.53"/>
    <dns domain="corp.example"/>
    <split-dns domains="a.example, ,b.example,,c.example"/>
    <assigned-addr ipv4="10.0.0.5" mask="255.255.255.255"/>
    <split-tunnel-info>
      <addr ip="10.1.0.0" mask="255.255.0.0"/>
      <addr ip="10.2.0.0" mask="255.255.255.0" include="0"/>
    </split-tunnel-info>
  </ipv4>
  <ipv6><assigned-addr ipv6="fd00::5" prefix-len="64"/></ipv6>
  <mtu value="1400"/>
  <addr ip="192.0.2.0" mask="255.255.255.0"/>
</sslvpn-tunnel>)");
    EXPECT_EQ(config.ipAddress, "10.0.0.5");
    // The gateway takes the same value as the assigned address.
    EXPECT_EQ(config.gateway, "10.0.0.5");
    EXPECT_EQ(config.netmask, "255.255.255.255");
    EXPECT_EQ(config.dnsServers, Texts{"10.0.0.53"});
    // The `domain` attribute comes first, then the comma-separated `split-dns` list, trimmed. The
    // " " piece is kept as an empty entry, while the empty piece between the two commas is
    // dropped.
    EXPECT_EQ(config.searchDomains, (Texts{"corp.example", "a.example", "", "b.example", "c.example"}));
    EXPECT_EQ(config.splitIncludes, Texts{"10.1.0.0/16"});
    EXPECT_EQ(config.splitExcludes, Texts{"10.2.0.0/24"});
    EXPECT_EQ(config.mtu, 1400);
    // The `ipv6` section here leaves every IPv6 field at its initial value.
    EXPECT_EQ(config.ipv6Address, "");
    EXPECT_EQ(config.ipv6PrefixLength, 0);
    EXPECT_TRUE(config.ipv6SplitIncludes.empty());
}

TEST(FortinetConfigParser, InitialValuesWhenTheReplySaysNothing) {
    // An empty reply, an HTML page, plain text and an empty root element must all give the same
    // initial values.
    for (std::string body : {"", "<html><body>Forbidden</body></html>", "not xml at all", "<sslvpn-tunnel/>"}) {
        auto config = parse(body);
        EXPECT_EQ(config.ipAddress, "") << body;
        EXPECT_EQ(config.gateway, "") << body;
        EXPECT_EQ(config.netmask, "255.255.255.255") << body;
        EXPECT_EQ(config.mtu, 1400) << body;
        EXPECT_TRUE(config.dnsServers.empty() && config.splitIncludes.empty()) << body;
    }
}

TEST(FortinetConfigParser, RoutesAndTheirMasks) {
    auto config = parse(R"(<t><split-tunnel-info>
      <addr ip="10.3.0.0" mask="255.255.255.0" include="1"/>
      <addr ip="10.4.0.0" mask="255.255.0"/>
      <addr ip="10.5.0.0" mask="255.0.255.0" include="yes"/>
      <addr ip="10.6.0.0"/>
      <x><addr ip="10.7.0.0" mask="255.0.0.0" include="0"/></x>
    </split-tunnel-info><addr ip="10.8.0.0" mask="255.0.0.0"/></t>)");
    EXPECT_EQ(config.splitIncludes, (Texts{"10.3.0.0/24", "10.4.0.0/32", "10.5.0.0/16"}));
    EXPECT_EQ(config.splitExcludes, Texts{"10.7.0.0/8"});
}

TEST(FortinetConfigParser, WhatCameBeforeASyntaxErrorCounts) {
    // The unterminated `<broken` is the syntax error; the `mtu` of 1200 after it is never read.
    auto config = parse(R"(<t><assigned-addr ipv4="10.9.0.2"/><mtu value="1300"/><broken <mtu value="1200"/></t>)");
    EXPECT_EQ(config.ipAddress, "10.9.0.2");
    EXPECT_EQ(config.mtu, 1300);
}

TEST(FortinetConfigParser, MtuKeepsItsValueUnlessANumberComes) {
    // Non-numeric, empty and missing values leave 1300. A leading "+" is accepted, but a leading
    // space is not, so 1400 stays.
    EXPECT_EQ(parse(R"(<t><mtu value="1300"/><mtu value="big"/><mtu value=""/><mtu/></t>)").mtu, 1300);
    EXPECT_EQ(parse(R"(<t><mtu value="+1280"/></t>)").mtu, 1280);
    EXPECT_EQ(parse(R"(<t><mtu value=" 1280"/></t>)").mtu, 1400);
}

TEST(FortinetConfigParser, LaterAddressReplacesAndValuesStayUnchecked) {
    // The second `assigned-addr` replaces the address but has no mask, so the first one's "x"
    // stays; neither value is checked as an address.
    auto config = parse(R"(<t><assigned-addr ipv4="10.0.0.1" mask="x"/><assigned-addr ipv4="not an address"/></t>)");
    EXPECT_EQ(config.ipAddress, "not an address");
    EXPECT_EQ(config.gateway, "not an address");
    EXPECT_EQ(config.netmask, "x");
}

TEST(FortinetConfigParser, AnEntityDeclarationEndsTheParse) {
    // The parse stops at the declaration, so `&a;` is never expanded and no address is set.
    auto config = parse(R"(<!DOCTYPE t [<!ENTITY a "aaaaaaaaaa">]><t><assigned-addr ipv4="&a;"/></t>)");
    EXPECT_EQ(config.ipAddress, "");
}

// A default would be copied into every "addr" that leaves it out, each one another route.
TEST(FortinetConfigParser, AnAttributeListDeclarationEndsTheParse) {
    // Because the parse ends at the declaration, the two bare `addr` elements give no routes.
    auto config = parse(R"(<!DOCTYPE t [<!ATTLIST addr ip CDATA "10.0.0.0" mask CDATA "255.0.0.0">]>)"
                        R"(<t><split-tunnel-info><addr/><addr/></split-tunnel-info></t>)");
    EXPECT_TRUE(config.splitIncludes.empty());
}

// Routes 1.5 million elements deep, among as many address elements without attributes (21 MB):
// looking for the enclosing split-tunnel-info through every open element took more than an hour
// for this reply, past the test time-out; it must stay about linear.
TEST(FortinetConfigParser, DeepRepliesWithManyAddressesReadInLinearTime) {
    // 3 << 19 is 1,572,864, used for both the nesting depth and the count of bare `addr` elements.
    constexpr size_t depth = size_t(3) << 19, addresses = size_t(3) << 19;
    std::string xml = "<sslvpn-tunnel>";
    // 24 << 20 reserves 25,165,824 bytes, enough for the 21 MB reply without regrowth.
    xml.reserve(24u << 20);
    for (size_t i = 0; i < depth; ++i) xml += "<a>";
    xml += "<split-tunnel-info>";
    for (size_t i = 0; i < addresses; ++i) xml += "<addr/>";
    xml += R"(<addr ip="10.1.0.0" mask="255.255.0.0"/><addr ip="10.2.0.0" mask="255.255.255.0" include="0"/>)";
    xml += R"(</split-tunnel-info><addr ip="10.3.0.0" mask="255.0.0.0"/>)";
    for (size_t i = 0; i < depth; ++i) xml += "</a>";
    xml += R"(<mtu value="1300"/></sslvpn-tunnel>)";
    auto config = parse(std::move(xml));
    EXPECT_EQ(config.splitIncludes, Texts{"10.1.0.0/16"});
    EXPECT_EQ(config.splitExcludes, Texts{"10.2.0.0/24"});
    EXPECT_EQ(config.mtu, 1300);
}

// Routes only count inside split-tunnel-info, however it nests and wherever the reply stops.
TEST(FortinetConfigParser, RoutesOnlyInsideSplitTunnelInfo) {
    // Cases: an empty nested `split-tunnel-info` does not end the outer one. Closing both leaves
    // the later `addr` outside. In a reply cut off inside an unterminated `addr`, that last
    // element adds no route.
    struct Case {
        std::string xml;
        Texts includes;
    } cases[] = {
        {R"(<t><split-tunnel-info><split-tunnel-info/><addr ip="10.1.0.0" mask="255.255.0.0"/></split-tunnel-info></t>)",
         {"10.1.0.0/16"}},
        {R"(<t><split-tunnel-info><split-tunnel-info></split-tunnel-info></split-tunnel-info>)"
         R"(<addr ip="10.2.0.0" mask="255.255.0.0"/></t>)",
         {}},
        {R"(<t><split-tunnel-info><addr ip="10.3.0.0" mask="255.255.0.0"/><addr ip="10.4.0.0" mask="255.255.0.0")",
         {"10.3.0.0/16"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.xml).splitIncludes, c.includes) << c.xml;
}

TEST(FortinetMaskPrefixLength, CountsSetBits) {
    struct Case {
        std::string mask;
        int length;
    } cases[] = {
        {"255.255.255.255", 32}, {"255.255.255.0", 24}, {"255.255.0.0", 16}, {"0.0.0.0", 0},
        {"255.0.255.0", 16},     {"255.255.0", 32},     {"", 32},            {"255.255.255.256", 32},
        {"255..255.255.0", 24},  {"a.255.255.255.0", 24}, {"255.255.255.0.0", 32}, {"-1.255.255.0", 32},
        {"+255.255.255.128", 25},
    };
    for (const auto& c : cases) EXPECT_EQ(maskPrefixLength(c.mask), c.length) << c.mask;
}

}  // namespace
}  // namespace tirko
