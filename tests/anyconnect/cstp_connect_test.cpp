/*
 * Checks how a gateway's reply to the tunnel CONNECT request is read and how that request is
 * written. Reply heads are built as header lines joined by CR LF and closed by an empty line. They
 * are fed to parseConnectResponse for the network settings or refusal errors, to parseDTLSHeaders
 * for the optional DTLS offer, and to parseCSTPIntervals for the probe timing, and the same text
 * can go through each parser separately. Most tests loop over a table of cases and attach the
 * reply text to failures so the failing row can be found. Route and netmask conversion, hex
 * decoding and cipher suite names are also checked directly, and buildConnectRequest is compared
 * with a fixed request text.
 */
#include "anyconnect/cstp_connect.hpp"

#include "anyconnect/anyconnect_error.hpp"
#include "support/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tirko {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A reply head from its lines, joined with CR LF and ended by the empty line.
std::string head(std::initializer_list<std::string_view> lines) {
    std::string out;
    // Every line gets its own CR LF, and the extra one added on return is the empty line that ends
    // the head, so head({"A"}) is "A\r\n\r\n" and head({}) is just "\r\n".
    for (auto line : lines) out.append(line).append("\r\n");
    return out + "\r\n";
}

// What ocserv 1.1.6 answered to a CONNECT (password profile), byte for byte.
const std::string ocservReply =
    "HTTP/1.1 200 CONNECTED\r\n"
    "X-CSTP-Version: 1\r\n"
    "X-CSTP-Server-Name: ocserv 1.1.6\r\n"
    "X-CSTP-Hostname: tirko-probe\r\n"
    "X-CSTP-DPD: 60\r\n"
    "X-CSTP-Default-Domain: corp.tirko.test\r\n"
    "X-CSTP-Address: 198.18.1.50\r\n"
    "X-CSTP-Netmask: 255.255.255.0\r\n"
    "X-CSTP-DNS: 198.18.2.53\r\n"
    "X-CSTP-Split-Include: 198.18.2.0/255.255.255.0\r\n"
    "X-CSTP-Tunnel-All-DNS: false\r\n"
    "X-CSTP-Client-Bypass-Protocol: false\r\n"
    "X-CSTP-Keepalive: 30\r\n"
    "X-CSTP-Idle-Timeout: none\r\n"
    "X-CSTP-Smartcard-Removal-Disconnect: true\r\n"
    "X-CSTP-Rekey-Time: 172789\r\n"
    "X-CSTP-Rekey-Method: ssl\r\n"
    "X-CSTP-Session-Timeout: 0\r\n"
    "X-CSTP-Session-Timeout-Remaining: 0\r\n"
    "X-CSTP-Disconnected-Timeout: none\r\n"
    "X-CSTP-Keep: true\r\n"
    "X-CSTP-TCP-Keepalive: true\r\n"
    "X-CSTP-License: accept\r\n"
    "X-DTLS-DPD: 60\r\n"
    "X-DTLS-Port: 443\r\n"
    "X-DTLS-Rekey-Time: 172799\r\n"
    "X-DTLS-Rekey-Method: ssl\r\n"
    "X-DTLS-Keepalive: 30\r\n"
    "X-DTLS-Session-ID: d0408f0766728228c9b7ba88983519f24d379a5f33ecb30fc2a96665d3e41591\r\n"
    "X-DTLS12-CipherSuite: AES256-GCM-SHA384\r\n"
    "X-DTLS-MTU: 1434\r\n"
    "X-CSTP-Base-MTU: 1500\r\n"
    "X-CSTP-MTU: 1434\r\n"
    "X-CSTP-Banner: Welcome to the tirko test gateway (password profile)\r\n"
    "\r\n";

// Runs body and returns the description of the AnyConnectError it throws, or "(no error)" if it
// returns normally, so a table row can expect either; an exception of any other type is not caught
// here and propagates out of the test.
std::string errorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const AnyConnectError& e) {
        return e.description();
    }
    return "(no error)";
}

TEST(CSTPConnectResponse, OcservReply) {
    // The recorded reply carries many headers the config has no field for, and the parse must
    // still succeed with them present.
    auto config = parseConnectResponse(ocservReply);
    EXPECT_EQ(config.ipAddress, "198.18.1.50");
    EXPECT_EQ(config.netmask, "255.255.255.0");
    // No X-CSTP-Gateway header is sent, so the gateway falls back to the assigned address, as the
    // defaults row in HeaderEffects also shows.
    EXPECT_EQ(config.gateway, "198.18.1.50");
    EXPECT_THAT(config.dnsServers, ElementsAre("198.18.2.53"));
    EXPECT_THAT(config.searchDomains, ElementsAre("corp.tirko.test"));
    EXPECT_EQ(config.mtu, 1434);
    EXPECT_THAT(config.splitIncludes, ElementsAre("198.18.2.0/24"));
    EXPECT_THAT(config.splitExcludes, IsEmpty());
    // No IPv6 header is present, so the IPv6 fields keep their empty and zero values.
    EXPECT_EQ(config.ipv6Address, "");
    EXPECT_EQ(config.ipv6PrefixLength, 0);

    // The same text is parsed again for DTLS; parseDTLSHeaders reads the head by itself and needs
    // no result from parseConnectResponse.
    auto dtls = parseDTLSHeaders(ocservReply);
    ASSERT_TRUE(dtls);
    // The session ID hex is decoded to bytes, so encoding them again must give back the same
    // lowercase text.
    EXPECT_EQ(bytes::toHex(dtls->sessionID), "d0408f0766728228c9b7ba88983519f24d379a5f33ecb30fc2a96665d3e41591");
    // A suite name without the ECDHE prefix maps to the RSA key-exchange variant.
    EXPECT_EQ(dtls->cipher, DTLSCipherSuite::rsaAes256GcmSha384);
    EXPECT_EQ(dtls->port, 443);
    EXPECT_EQ(dtls->mtu, 1434);
    // Keepalive and DPD come from the X-DTLS headers as floating-point values, separate from the
    // X-CSTP ones that happen to carry the same numbers here.
    EXPECT_EQ(dtls->keepalive, 30.0);
    EXPECT_EQ(dtls->dpd, 60.0);
}

// A dual-stack gateway sends its IPv6 prefix in a second netmask line; the IPv4 mask stays.
TEST(CSTPConnectResponse, DualStackNetmaskLines) {
    struct Case {
        std::vector<std::string_view> lines;
        std::string netmask;
        std::string ipv6Address;
        int64_t prefix;
    } cases[] = {
        {{"X-CSTP-Address: 10.1.2.3", "X-CSTP-Netmask: 255.255.0.0", "X-CSTP-Address: fd00:1::5",
          "X-CSTP-Netmask: fd00:1::5/64"},
         "255.255.0.0", "fd00:1::5", 64},
        {{"X-CSTP-Address: fd00:1::5", "X-CSTP-Netmask: fd00:1::/96", "X-CSTP-Address: 10.1.2.3",
          "X-CSTP-Netmask: 255.255.255.128"},
         "255.255.255.128", "fd00:1::5", 96},
        {{"X-CSTP-Address: 10.1.2.3", "X-CSTP-Address-IP6: fd00:1::5/64", "X-CSTP-Netmask: fd00:1::/48"},
         "255.255.255.0", "fd00:1::5", 48},
        // Without a usable "/n" the line changes nothing.
        {{"X-CSTP-Address: 10.1.2.3", "X-CSTP-Address-IP6: fd00:1::5/64", "X-CSTP-Netmask: fd00:1::"},
         "255.255.255.0", "fd00:1::5", 64},
        {{"X-CSTP-Address: 10.1.2.3", "X-CSTP-Address-IP6: fd00:1::5/64", "X-CSTP-Netmask: fd00:1::/129"},
         "255.255.255.0", "fd00:1::5", 64},
        // A prefix with no IPv6 address to go with it is dropped.
        {{"X-CSTP-Address: 10.1.2.3", "X-CSTP-Netmask: fd00:1::/64"}, "255.255.255.0", "", 0},
    };
    // In the third row the netmask's /48 replaces the /64 from X-CSTP-Address-IP6. In the second
    // row the netmask line's address part, fd00:1::, differs from the assigned fd00:1::5, yet its
    // prefix is still taken.
    for (const auto& c : cases) {
        std::string text = "HTTP/1.1 200 CONNECTED\r\n";
        for (auto line : c.lines) text.append(line).append("\r\n");
        // The extra CR LF supplies the empty line that ends the head.
        auto config = parseConnectResponse(text + "\r\n");
        EXPECT_EQ(config.ipAddress, "10.1.2.3") << text;
        EXPECT_EQ(config.netmask, c.netmask) << text;
        EXPECT_EQ(config.ipv6Address, c.ipv6Address) << text;
        EXPECT_EQ(config.ipv6PrefixLength, c.prefix) << text;
    }
}

TEST(CSTPConnectResponse, HeaderEffects) {
    using Check = std::function<void(const TunnelNetworkConfig&)>;
    // Each row adds lines after a fixed baseline and checks only the fields it concerns through
    // its own callback. Together the rows show these rules: header names match regardless of case;
    // a line without a colon is skipped; spaces and tabs around name and value are trimmed; an
    // empty or non-numeric value leaves the earlier value; a leading plus sign is accepted; and a
    // repeated single-value header keeps the last one.
    struct Case {
        std::vector<std::string_view> lines;  // after a status line and X-CSTP-Address: 10.1.2.3
        Check check;
    } cases[] = {
        {{}, [](auto& c) {
             // With only the baseline address, the parser fills in these values itself: a /24
             // mask, the address reused as gateway, and an MTU of 1406.
             EXPECT_EQ(c.netmask, "255.255.255.0");
             EXPECT_EQ(c.gateway, "10.1.2.3");
             EXPECT_EQ(c.mtu, 1406);
         }},
        {{"x-cstp-address: 10.9.9.9"}, [](auto& c) { EXPECT_EQ(c.ipAddress, "10.9.9.9"); }},
        {{"X-CSTP-Address 10.9.9.9"}, [](auto& c) { EXPECT_EQ(c.ipAddress, "10.1.2.3"); }},
        {{" \tX-Cstp-Gateway\t :  10.1.2.1 \t"}, [](auto& c) { EXPECT_EQ(c.gateway, "10.1.2.1"); }},
        {{"X-CSTP-Netmask:"}, [](auto& c) { EXPECT_EQ(c.netmask, "255.255.255.0"); }},
        {{"X-CSTP-MTU: abc"}, [](auto& c) { EXPECT_EQ(c.mtu, 1406); }},
        {{"X-CSTP-MTU: +1200"}, [](auto& c) { EXPECT_EQ(c.mtu, 1200); }},
        {{"X-CSTP-MTU: 1300", "X-CSTP-MTU: 1350"}, [](auto& c) { EXPECT_EQ(c.mtu, 1350); }},
        {{"X-CSTP-Split-Include: 10.0.0.0/255.0.255.0", "X-CSTP-Split-Include: 10.0.0.0/8",
          "X-CSTP-Split-Exclude: 192.168.1.0/255.255.255.0", "X-CSTP-Split-Exclude: 172.16.5.9"},
         [](auto& c) {
             EXPECT_THAT(c.splitIncludes, ElementsAre("10.0.0.0/16", "10.0.0.0/8"));
             EXPECT_THAT(c.splitExcludes, ElementsAre("192.168.1.0/24", "172.16.5.9"));
         }},
        {{"X-CSTP-Default-Domain: a.test b.test", "X-CSTP-Default-Domain: c.test"},
         [](auto& c) { EXPECT_THAT(c.searchDomains, ElementsAre("a.test b.test", "c.test")); }},
        {{"X-CSTP-Address-IP6: 2001:db8::5/64", "X-CSTP-Split-Include-IP6: 2001:db8:1::/48"},
         [](auto& c) {
             // The X-CSTP-Address-IP6 value is split at the slash into address and prefix, while
             // IPv6 split includes are kept as written.
             EXPECT_EQ(c.ipv6Address, "2001:db8::5");
             EXPECT_EQ(c.ipv6PrefixLength, 64);
             EXPECT_THAT(c.ipv6SplitIncludes, ElementsAre("2001:db8:1::/48"));
         }},
        {{"X-CSTP-Address-IP6: 2001:db8::5/x"}, [](auto& c) { EXPECT_EQ(c.ipv6PrefixLength, 0); }},
        // A length no IPv6 prefix can have is taken as none, as on a netmask line.
        {{"X-CSTP-Address-IP6: 2001:db8::5/129"}, [](auto& c) { EXPECT_EQ(c.ipv6PrefixLength, 0); }},
        {{"X-CSTP-Address-IP6: 2001:db8::5/-5"}, [](auto& c) { EXPECT_EQ(c.ipv6PrefixLength, 0); }},
        {{"X-CSTP-Address-IP6: 2001:db8::5/128"}, [](auto& c) { EXPECT_EQ(c.ipv6PrefixLength, 128); }},
        {{"X-CSTP-Address-IP6: 2001:db8::5/64", "X-CSTP-Address-IP6: 2001:db8::6"},
         [](auto& c) {
             // A later X-CSTP-Address-IP6 without a prefix replaces both fields, so the earlier
             // /64 is reset to 0 rather than kept.
             EXPECT_EQ(c.ipv6Address, "2001:db8::6");
             EXPECT_EQ(c.ipv6PrefixLength, 0);
         }},
        // A line naming no address leaves the earlier one.
        {{"X-CSTP-Address-IP6: 2001:db8::5/64", "X-CSTP-Address-IP6: /48"},
         [](auto& c) {
             EXPECT_EQ(c.ipv6Address, "2001:db8::5");
             // The /48 on that line is not applied by itself either, so the prefix stays 64.
             EXPECT_EQ(c.ipv6PrefixLength, 64);
         }},
        // The plain address header only fills an empty IPv6 address.
        {{"X-CSTP-Address: 2001:db8::7", "X-CSTP-Address: 2001:db8::8"},
         [](auto& c) { EXPECT_EQ(c.ipv6Address, "2001:db8::7"); }},
        {{"X-CSTP-Content-Encoding: Identity", "X-CSTP-Content-Encoding: NONE", "X-CSTP-Content-Encoding:  "},
         [](auto& c) { EXPECT_EQ(c.ipAddress, "10.1.2.3"); }},
        // Value colons stay in the value.
        {{"X-CSTP-Split-Include-IP6: fd00::/8"}, [](auto& c) { EXPECT_THAT(c.ipv6SplitIncludes, ElementsAre("fd00::/8")); }},
    };
    // The status line and X-CSTP-Address in front of every row get it past the address check, so
    // rows only add to or override that baseline. The Content-Encoding row passes because
    // Identity, NONE and an empty value are not taken as compression, unlike Deflate in Refusals.
    // The Default-Domain row shows that a value containing a space stays one search domain.
    for (const auto& c : cases) {
        std::string text = "HTTP/1.1 200 OK\r\nX-CSTP-Address: 10.1.2.3\r\n";
        for (auto line : c.lines) text.append(line).append("\r\n");
        // SCOPED_TRACE attaches the reply text to every failure raised inside the check callback,
        // which cannot stream it itself.
        SCOPED_TRACE(text);
        c.check(parseConnectResponse(text + "\r\n"));
    }
}

TEST(CSTPConnectResponse, Refusals) {
    // The refusal text for a gateway that insists on a compressed tunnel, shared by both Deflate
    // rows.
    const std::string compression =
        "Protocol error: This VPN server insists on compressing the tunnel (Deflate), which tirko doesn't "
        "support. Ask whoever runs the gateway to turn off AnyConnect SSL compression for it.";
    // The rows show how the checks run. A non-200 status line is reported even when no address
    // follows, and an empty reply leaves an empty status line in the text. An address that is only
    // IPv6 is refused by naming it, while one that parses as neither IPv4 nor IPv6, such as a host
    // name or fe80::zz, counts as missing.
    struct Case {
        std::string head;
        std::string error;
    } cases[] = {
        {head({"HTTP/1.1 401 Unauthorized", "X-CSTP-Address: 10.1.2.3"}),
         "Tunnel connect failed: Server rejected CONNECT: HTTP/1.1 401 Unauthorized"},
        {head({"HTTP/1.1 401 Cookie is not acceptable"}),
         "Tunnel connect failed: Server rejected CONNECT: HTTP/1.1 401 Cookie is not acceptable"},
        {"", "Tunnel connect failed: Server rejected CONNECT: "},
        {head({"HTTP/1.1 200 OK", "X-CSTP-Address: 10.1.2.3", "X-CSTP-Netmask: 255.0.0.0",
               "X-CSTP-Content-Encoding: Deflate"}),
         compression},
        // The refusal comes before the address checks, wherever the line stands.
        {head({"HTTP/1.1 200 OK", "X-CSTP-Content-Encoding: Deflate"}), compression},
        {head({"HTTP/1.1 200 OK", "X-CSTP-Address: 2001:db8::5"}),
         "Protocol error: Server issued an IPv6-only session (2001:db8::5); tirko needs an IPv4 address too"},
        {head({"HTTP/1.1 200 OK", "X-CSTP-Address-IP6: 2001:db8::5/64"}),
         "Protocol error: Server issued an IPv6-only session (2001:db8::5); tirko needs an IPv4 address too"},
        {head({"HTTP/1.1 200 OK", "X-CSTP-Address-IP6: fe80::zz/64"}),
         "Protocol error: No X-CSTP-Address in server response"},
        {head({"HTTP/1.1 200 OK"}), "Protocol error: No X-CSTP-Address in server response"},
        {head({"HTTP/1.1 200 OK", "X-CSTP-Address: gateway.example"}),
         "Protocol error: No X-CSTP-Address in server response"},
    };
    // A row whose parse succeeds shows "(no error)" and fails the comparison; the reply head is
    // streamed to identify the row.
    for (const auto& c : cases) EXPECT_EQ(errorText([&] { parseConnectResponse(c.head); }), c.error) << c.head;
}

TEST(CSTPConnectResponse, DroppedValuesAreLogged) {
    // Capture records the log lines emitted after it is created, which the checks below read by
    // category and by level.
    log::Capture capture;
    auto config = parseConnectResponse(head({"HTTP/1.1 200 OK", "X-CSTP-Address: 10.1.2.3", "X-CSTP-DNS: 10.0.0.1",
                                             "X-CSTP-DNS: 2001:db8::1", "X-CSTP-DNS: 10.0.0.2", "X-CSTP-DNS: dns.test",
                                             "X-CSTP-Address-IP6: fe80::zz/64",
                                             "X-CSTP-Split-Include-IP6: 2001:db8::/32"}));
    // Only IPv4 DNS entries are kept. Both the IPv6 address and the host name dns.test are dropped
    // and counted together as the 2 in the info line below.
    EXPECT_THAT(config.dnsServers, ElementsAre("10.0.0.1", "10.0.0.2"));
    EXPECT_EQ(config.ipv6Address, "");
    EXPECT_EQ(config.ipv6PrefixLength, 0);
    // With the IPv6 address unparseable, the session is treated as IPv4-only and the IPv6 split
    // include is dropped too.
    EXPECT_THAT(config.ipv6SplitIncludes, IsEmpty());
    EXPECT_THAT(capture.texts("com.quenbrook.tirko.PacketTunnel.CSTP"),
                ElementsAre("ignoring 2 IPv6 DNS server(s) — resolver stays IPv4",
                            "unparseable X-CSTP-Address-IP6 fe80::zz — treating upstream as IPv4-only"));
    auto lines = capture.lines();
    // Exactly two lines are logged: the dropped DNS servers at info level, then the unparseable
    // IPv6 address at error level.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(lines[1].level, spdlog::level::err);

    // A reply with nothing to drop must log nothing, so these messages appear only when values are
    // discarded.
    capture.clear();
    parseConnectResponse(head({"HTTP/1.1 200 OK", "X-CSTP-Address: 10.1.2.3", "X-CSTP-DNS: 10.0.0.1"}));
    EXPECT_THAT(capture.texts(), IsEmpty());
}

TEST(CSTPRoutes, SplitRoutesAndNetmasks) {
    struct Case {
        std::string_view route;
        std::string cidr;
    } routes[] = {
        {"10.0.0.0/255.0.0.0", "10.0.0.0/8"},
        {"192.168.1.0/255.255.255.0", "192.168.1.0/24"},
        {"10.0.0.0/255.0.255.0", "10.0.0.0/16"},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"172.16.5.9", "172.16.5.9"},
        {"2001:db8::/32", "2001:db8::/32"},
        {"/10.0.0.0//255.255.0.0/", "10.0.0.0/16"},
        {"10.0.0.0/255.255.0.0/1", "10.0.0.0/255.255.0.0/1"},
        {"", ""},
    };
    // Split routes in address/dotted-mask form become address/prefix. As the rows show, empty
    // parts between slashes are skipped, and an input left with three parts comes back unchanged.
    // A bare address, an address already in /n form, and the empty string pass through as given.
    for (const auto& c : routes) EXPECT_EQ(splitRouteToCIDR(c.route), c.cidr) << c.route;

    struct MaskCase {
        std::string_view mask;
        std::optional<int64_t> bits;
    } masks[] = {
        {"255.255.255.255", 32}, {"0.0.0.0", 0},       {"255.0.255.0", 16},   {"255.255.255.128", 25},
        {"255..255.255.0", 24},  {"255.255.256.0.0", 16}, {"255.255.x.0.0", 16}, {"255.255.0", std::nullopt},
        {"8", std::nullopt},     {"", std::nullopt},   {"1.2.3.4.5", std::nullopt},
    };
    for (const auto& c : masks) EXPECT_EQ(netmaskPrefixLength(c.mask), c.bits) << c.mask;
}

TEST(CSTPDTLSOffer, Headers) {
    // substr(19) below strips the header name, colon and space to leave the bare hex; id32 decodes
    // to 32 bytes, id16 (uppercase) to 16, and id15 to 15.
    const std::string id32 = "X-DTLS-Session-ID: 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    const std::string id16 = "X-DTLS-Session-ID: 000102030405060708090A0B0C0D0E0F";
    const std::string id15 = "X-DTLS-Session-ID: 000102030405060708090a0b0c0d0e";
    // Each row gives header lines and the expected offer or nullopt; fields a row does not set
    // keep ParsedDTLS's defaults, and the parser must leave them in place. The rows show that a
    // 15-byte or non-hex ID, a missing or unsupported suite, a missing ID, or a port of 0 or 65536
    // rejects the whole offer. A malformed port, MTU or interval only keeps its default.
    struct Case {
        std::vector<std::string> lines;
        std::optional<ParsedDTLS> offer;
    } cases[] = {
        {{id32, "X-DTLS12-CipherSuite: aes128-gcm-sha256"},
         ParsedDTLS{.sessionID = *dataFromHex(id32.substr(19)), .cipher = DTLSCipherSuite::rsaAes128GcmSha256}},
        {{id16, "X-DTLS12-CipherSuite: \tECDHE-RSA-AES256-GCM-SHA384 ", "X-DTLS-Port: 8443", "X-DTLS-MTU: 1200",
          "X-DTLS-Keepalive: 12.5", "X-DTLS-DPD: +1e2"},
         ParsedDTLS{.sessionID = *dataFromHex(id16.substr(19)),
                    .cipher = DTLSCipherSuite::ecdheRsaAes256GcmSha384,
                    .port = 8443,
                    .mtu = 1200,
                    .keepalive = 12.5,
                    .dpd = 100}},
        // Non-numeric numbers and intervals that are not finite or beyond a day keep the defaults.
        {{id16, "X-DTLS12-CipherSuite: AES256-GCM-SHA384", "X-DTLS-Port: x", "X-DTLS-MTU: 1e3",
          "X-DTLS-Keepalive: nan", "X-DTLS-DPD: inf"},
         ParsedDTLS{.sessionID = *dataFromHex(id16.substr(19)), .cipher = DTLSCipherSuite::rsaAes256GcmSha384}},
        {{id16, "X-DTLS12-CipherSuite: AES256-GCM-SHA384", "X-DTLS-Keepalive: -1", "X-DTLS-DPD: 86400.5"},
         ParsedDTLS{.sessionID = *dataFromHex(id16.substr(19)), .cipher = DTLSCipherSuite::rsaAes256GcmSha384}},
        {{id16, "X-DTLS12-CipherSuite: AES256-GCM-SHA384", "X-DTLS-Keepalive: 0", "X-DTLS-DPD: 86400"},
         ParsedDTLS{.sessionID = *dataFromHex(id16.substr(19)),
                    .cipher = DTLSCipherSuite::rsaAes256GcmSha384,
                    .keepalive = 0,
                    .dpd = 86400}},
        {{id16, "X-DTLS12-CipherSuite: AES256-GCM-SHA384", "X-DTLS-Keepalive: 5s", "X-DTLS-DPD: -nan"},
         ParsedDTLS{.sessionID = *dataFromHex(id16.substr(19)), .cipher = DTLSCipherSuite::rsaAes256GcmSha384}},
        {{id15, "X-DTLS12-CipherSuite: AES256-GCM-SHA384"}, std::nullopt},
        {{"X-DTLS-Session-ID: 0g0102030405060708090a0b0c0d0e0f", "X-DTLS12-CipherSuite: AES256-GCM-SHA384"},
         std::nullopt},
        {{id32}, std::nullopt},
        {{id32, "X-DTLS12-CipherSuite: AES256-SHA"}, std::nullopt},
        {{"X-DTLS12-CipherSuite: AES256-GCM-SHA384"}, std::nullopt},
        {{id32, "X-DTLS12-CipherSuite: AES256-GCM-SHA384", "X-DTLS-Port: 0"}, std::nullopt},
        {{id32, "X-DTLS12-CipherSuite: AES256-GCM-SHA384", "X-DTLS-Port: 65536"}, std::nullopt},
        // A later bad session id clears an earlier good one.
        {{id32, "X-DTLS-Session-ID: abc", "X-DTLS12-CipherSuite: AES256-GCM-SHA384"}, std::nullopt},
    };
    // Each row is appended after a status line and an IPv4 address. Intervals accept
    // floating-point text such as 12.5 and +1e2 (read as 100) from 0 to 86400 inclusive, while the
    // MTU row shows 1e3 is not read as 1000.
    for (const auto& c : cases) {
        std::string text = "HTTP/1.1 200 CONNECTED\r\nX-CSTP-Address: 10.1.2.3\r\n";
        for (const auto& line : c.lines) text.append(line).append("\r\n");
        SCOPED_TRACE(text);
        auto offer = parseDTLSHeaders(text + "\r\n");
        // Presence is asserted first, so neither offer nor c.offer is dereferenced below when it
        // is nullopt.
        ASSERT_EQ(offer.has_value(), c.offer.has_value());
        if (!offer) continue;
        EXPECT_EQ(offer->sessionID, c.offer->sessionID);
        EXPECT_EQ(offer->cipher, c.offer->cipher);
        EXPECT_EQ(offer->port, c.offer->port);
        EXPECT_EQ(offer->mtu, c.offer->mtu);
        EXPECT_EQ(offer->keepalive, c.offer->keepalive);
        EXPECT_EQ(offer->dpd, c.offer->dpd);
    }
    // Without a cipher suite line the offer is refused even with a valid ID, and empty text yields
    // no offer.
    EXPECT_FALSE(parseDTLSHeaders("X-DTLS-Session-ID: 000102030405060708090a0b0c0d0e0f"));
    EXPECT_FALSE(parseDTLSHeaders(""));
}

// The TLS channel probes as often as the shorter of the gateway's dead-peer and keepalive
// intervals asks, within 5 s to 300 s; the fixed interval stands where it announces neither.
TEST(CSTPAnnouncedIntervals, ProbeIntervalFromTheReply) {
    // Each row gives X-CSTP lines and the interval announcedProbeInterval should pick with a
    // fallback of 20 and bounds of 5 and 300. A zero or unreadable value counts as not announced,
    // so DPD 0 with keepalive 45 gives 45. DPD 1 is raised to 5, and keepalive 3600 is cut to 300.
    struct Case {
        std::vector<std::string> lines;
        double interval;
    } cases[] = {
        {{"X-CSTP-DPD: 10", "X-CSTP-Keepalive: 10"}, 10},
        {{"X-CSTP-DPD: 90", "X-CSTP-Keepalive: 32.5"}, 32.5},
        {{"x-cstp-dpd: 45"}, 45},
        {{}, 20},
        {{"X-CSTP-DPD: 0", "X-CSTP-Keepalive: 0"}, 20},
        {{"X-CSTP-DPD: 0", "X-CSTP-Keepalive: 45"}, 45},
        {{"X-CSTP-DPD: 1"}, 5},
        {{"X-CSTP-Keepalive: 3600"}, 300},
        {{"X-CSTP-DPD: soon", "X-CSTP-Keepalive: -3", "X-CSTP-TCP-Keepalive: true"}, 20},
        // The DTLS channel's are its own.
        {{"X-DTLS-DPD: 7", "X-DTLS-Keepalive: 7"}, 20},
    };
    for (const auto& c : cases) {
        std::string text = "HTTP/1.1 200 CONNECTED\r\nX-CSTP-Address: 10.1.2.3\r\n";
        for (const auto& line : c.lines) text.append(line).append("\r\n");
        SCOPED_TRACE(text);
        const auto announced = parseCSTPIntervals(text + "\r\n");
        // The arguments are keepalive, DPD, fallback, lower bound and upper bound. For DPD 90 and
        // keepalive 32.5, the shorter value, 32.5, is already within bounds and is returned.
        EXPECT_EQ(announcedProbeInterval(announced.keepalive, announced.dpd, 20, 5, 300), c.interval);
    }
    // The recorded reply's X-CSTP-DPD 60 and X-CSTP-Keepalive 30 are read as announced.
    const auto ocserv = parseCSTPIntervals(ocservReply);
    EXPECT_EQ(ocserv.dpd, 60);
    EXPECT_EQ(ocserv.keepalive, 30);
    // Zero passes boundedInterval untouched instead of being raised to the lower bound, while 2
    // and 301 are pulled to 5 and 300.
    EXPECT_EQ(boundedInterval(0, 5, 300), 0);
    EXPECT_EQ(boundedInterval(2, 5, 300), 5);
    EXPECT_EQ(boundedInterval(301, 5, 300), 300);
}

TEST(CSTPDTLSOffer, CompressedChannelIsDeclined) {
    log::Capture capture;
    auto text = ocservReply;
    // size() - 2 is the start of the final CR LF, so the new line lands inside the head, just
    // before the empty line that ends it.
    text.insert(text.size() - 2, "X-DTLS-Content-Encoding: lzs\r\n");
    // A compressed DTLS channel is declined and logged, leaving the tunnel on TLS.
    EXPECT_FALSE(parseDTLSHeaders(text));
    EXPECT_THAT(capture.texts("com.quenbrook.tirko.PacketTunnel.CSTP"),
                ElementsAre("server offers a compressed DTLS channel — staying on TLS"));

    capture.clear();
    // The Identity line goes in after the lzs line, which stays in the text; the offer is accepted
    // again, so the later Content-Encoding line is the one that counts.
    text.insert(text.size() - 2, "X-DTLS-Content-Encoding: Identity\r\n");
    EXPECT_TRUE(parseDTLSHeaders(text));
    // clear() dropped the earlier decline line, so an empty capture shows the accepted offer
    // logged nothing.
    EXPECT_THAT(capture.texts(), IsEmpty());
}

TEST(CSTPDTLSOffer, HexAndSuiteNames) {
    struct HexCase {
        std::string_view text;
        std::optional<std::string> hex;
    } hexes[] = {
        {"", ""}, {"00ff", "00ff"}, {"ABcd", "abcd"}, {"abc", std::nullopt}, {"0x", std::nullopt}, {"a b ", std::nullopt},
    };
    // Empty text decodes to empty data rather than failing. Digits of either case are accepted and
    // re-encoded in lowercase, while an odd length or a non-hex character, such as the x of 0x or
    // a space, makes the decode fail.
    for (const auto& c : hexes) {
        auto data = dataFromHex(c.text);
        ASSERT_EQ(data.has_value(), c.hex.has_value()) << c.text;
        if (data) {
            EXPECT_EQ(bytes::toHex(*data), *c.hex);
        }
    }

    struct NameCase {
        std::string_view name;
        std::optional<DTLSCipherSuite> suite;
    } names[] = {
        {"ECDHE-RSA-AES256-GCM-SHA384", DTLSCipherSuite::ecdheRsaAes256GcmSha384},
        {"ecdhe-rsa-aes128-gcm-sha256", DTLSCipherSuite::ecdheRsaAes128GcmSha256},
        {" \tAES256-GCM-SHA384\t ", DTLSCipherSuite::rsaAes256GcmSha384},
        {"Aes128-Gcm-Sha256", DTLSCipherSuite::rsaAes128GcmSha256},
        {"AES256-SHA", std::nullopt},
        {"AES256-GCM-SHA384:AES128-GCM-SHA256", std::nullopt},
        {"", std::nullopt},
    };
    // Suite names match regardless of case and ignore surrounding spaces and tabs. Only a single
    // known name is accepted, so a colon-joined list or AES256-SHA gives nullopt.
    for (const auto& c : names) EXPECT_EQ(cipherSuiteFromName(c.name), c.suite) << c.name;
}

TEST(CSTPConnectRequest, GoldenText) {
    Bytes secret(48);
    // Each byte is i*5+0xA0 truncated to eight bits, so byte 19 is 0xFF and byte 20 wraps from 260
    // to 0x04; this is the ff04 seen in the expected text.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 5 + 0xA0);
    // Passing the hostname as the fourth argument keeps the text fixed; without it, the request
    // takes the machine's own name, as ThisMachinesName checks.
    auto request = buildConnectRequest("vpn.example.test", "AENm1C+12FGN9JyH3+xcmh0P2vvB8QioCoJkzjPO1nQ=",
                                       bytes::toHex(secret), "build-host");
    // The whole request must match byte for byte, including header order. The cookie value is
    // placed after webvpn= unchanged, and the cipher list names the four suites that
    // cipherSuiteFromName accepts.
    EXPECT_EQ(request,
              "CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\n"
              "Host: vpn.example.test\r\n"
              "User-Agent: Cisco AnyConnect VPN Agent for MacOSX 4.10.07062\r\n"
              "Cookie: webvpn=AENm1C+12FGN9JyH3+xcmh0P2vvB8QioCoJkzjPO1nQ=\r\n"
              "X-CSTP-Version: 1\r\n"
              "X-CSTP-Hostname: build-host\r\n"
              "X-CSTP-Base-MTU: 1500\r\n"
              "X-CSTP-Address-Type: IPv4,IPv6\r\n"
              "X-DTLS-Master-Secret: "
              "a0a5aaafb4b9bec3c8cdd2d7dce1e6ebf0f5faff04090e13181d22272c31363b40454a4f54595e63686d72777c81868b\r\n"
              "X-DTLS12-CipherSuite: "
              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-GCM-SHA256\r\n"
              "\r\n");
}

TEST(CSTPConnectRequest, ThisMachinesName) {
    auto name = localComputerName();
    EXPECT_FALSE(name.empty());
    // Every byte of the name must be at least 0x20, so no CR, LF or other control byte can split
    // the hostname header line.
    for (unsigned char c : name) EXPECT_GE(c, 0x20);
    auto request = buildConnectRequest("gw", "c", "00");
    // With the hostname argument left out, the request carries this machine's name on its own
    // header line.
    EXPECT_NE(request.find("\r\nX-CSTP-Hostname: " + name + "\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tirko
