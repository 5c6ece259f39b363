// The login and getconfig readers on fixtures shaped like gateway replies.

#include "globalprotect/config_parser.hpp"
#include "globalprotect/login_xml_parser.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

using Texts = std::vector<std::string>;

// Each helper builds a fresh parser over the text and returns its parse() result, so nothing
// carries over from one case to the next.
GPLoginXMLParsed login(std::string xml) { return GPLoginXMLParser(std::move(xml)).parse(); }
TunnelNetworkConfig config(std::string xml) { return GPConfigParser(std::move(xml)).parse(); }

// A jnlp reply with these argument texts, in order.
std::string arguments(const Texts& args, const std::string& extra = "") {
    // Argument texts go in unescaped, so a case can put CDATA or entity references straight into
    // an argument; extra lands after application-desc but still inside jnlp.
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<jnlp><application-desc>\n";
    for (const auto& arg : args) xml += "  <argument>" + arg + "</argument>\n";
    return xml + "</application-desc>" + extra + "</jnlp>\n";
}

// Counted from zero, the tests read index 1 as portal, 2 as authcookie, 3 and 4 as the other two
// cookies, 14 as domain and 15 as user name; the blanks and newlines around values show trimming.
Texts sixteen() {
    return {"(null)", " corp-gw ", "\n  7c1e0d5a9b3f4e21\n", "pre-1", "empty", "4100", "(null)", "tunnel", "-1",
            "4100", "10.0.0.5", "", "", "", "corp", "alice@corp"};
}

TEST(GPLoginXMLParser, ArgumentsByPositionTrimmed) {
    auto parsed = login(arguments(sixteen()));
    EXPECT_EQ(parsed.portal, "corp-gw");
    EXPECT_EQ(parsed.authcookie, "7c1e0d5a9b3f4e21");
    EXPECT_EQ(parsed.preloginCookie, "pre-1");
    EXPECT_EQ(parsed.portalUserAuthCookie, "empty");
    EXPECT_EQ(parsed.domain, "corp");
    EXPECT_EQ(parsed.username, "alice@corp");
    EXPECT_EQ(parsed.errorMessage, std::nullopt);

    // Empty arguments keep their places: an empty sixteenth gives no user name, and an empty
    // argument among the first ones does not move the cookie.
    Texts args = sixteen();
    // Blanking indices 15 and 1 shows that fields are found by position: the cookie at 2 and the
    // domain at 14 keep their values.
    args[15] = "";
    args[1] = "";
    parsed = login(arguments(args));
    EXPECT_EQ(parsed.username, "");
    EXPECT_EQ(parsed.portal, "");
    EXPECT_EQ(parsed.authcookie, "7c1e0d5a9b3f4e21");
    EXPECT_EQ(parsed.domain, "corp");

    // Fifteen arguments: no user name; three: the cookies but no domain.
    args = sixteen();
    // Indices 0 to 2 remain, so the cookie at 2 is still read while every field from index 3 on
    // comes back as an empty string.
    args.resize(3);
    parsed = login(arguments(args));
    EXPECT_EQ(parsed.authcookie, "7c1e0d5a9b3f4e21");
    EXPECT_EQ(parsed.preloginCookie, "");
    EXPECT_EQ(parsed.domain, "");
}

TEST(GPLoginXMLParser, WhatCountsAsAnErrorAndAsACookie) {
    // Each row gives a reply, the errorMessage expected (absent for none) and the cookie expected.
    // msg, message and error all count, and the last non-blank one wins after trimming; CDATA
    // content is skipped while the text around it joins up, 7c1e plus 0d5a; entities are decoded;
    // element names match only in their exact case.
    struct Case {
        std::string name;
        std::string xml;
        std::optional<std::string> error;
        std::string authcookie;
    } cases[] = {
        {"error element", "<response status=\"error\"><error>Invalid username or password</error></response>",
         "Invalid username or password", ""},
        {"error wins over a cookie", arguments(sixteen(), "<msg>Password expired</msg>"), "Password expired",
         "7c1e0d5a9b3f4e21"},
        {"the last of several", "<r><message>first</message><msg> \n second\t</msg><error>  </error></r>", "second", ""},
        {"blank error, two arguments", "<r><error> \n </error><argument>a</argument><argument>b</argument></r>",
         std::nullopt, ""},
        {"cookie in CDATA", arguments({"", "corp-gw", "<![CDATA[7c1e0d5a9b3f4e21]]>"}), std::nullopt, ""},
        {"CDATA beside text", arguments({"", "corp-gw", "7c1e<![CDATA[ignored]]>0d5a"}), std::nullopt, "7c1e0d5a"},
        {"entities", arguments({"", "", "a&amp;b&lt;c"}), std::nullopt, "a&b<c"},
        {"case is exact", "<r><Error>no</Error><ARGUMENT>x</ARGUMENT></r>", std::nullopt, ""},
        {"HTML page", "<html><body><p>Login</p></body></html>", std::nullopt, ""},
        {"plain text", "ret=0, not XML at all", std::nullopt, ""},
        {"empty", "", std::nullopt, ""},
        // What came before a syntax error counts.
        {"broken after the cookie", "<r><argument/><argument>p</argument><argument>cookie</argument><<<", std::nullopt,
         "cookie"},
        // A text counts once: the enclosing argument that ends right after it is empty.
        {"nested arguments", "<r><argument/><argument><argument>x</argument></argument></r>", std::nullopt, ""},
        // A declaration ends the reading before any of it.
        {"entity declaration",
         "<!DOCTYPE r [<!ENTITY x \"boom\">]><r><argument/><argument/><argument>&x;</argument></r>", std::nullopt, ""},
    };
    // Both fields are checked on every row, so a reply carrying an error still shows whether its
    // cookie was read beside it.
    for (const auto& c : cases) {
        auto parsed = login(c.xml);
        EXPECT_EQ(parsed.errorMessage, c.error) << c.name;
        EXPECT_EQ(parsed.authcookie, c.authcookie) << c.name;
    }
}

TEST(GPConfigParser, ReadsTheGatewaysSettingsInDocumentOrder) {
    auto settings = config(R"(<?xml version="1.0" encoding="UTF-8" ?>
<response status="success">
  <ip-address> 10.0.0.5 </ip-address>
  <netmask>255.255.255.255</netmask>
  <gw-address>10.0.0.1</gw-address>
  <mtu>1350</mtu>
  <primary-dns>10.0.0.53</primary-dns>
  <dns><member>10.0.0.54</member><member> </member></dns>
  <dns-v6><member>fd00::53</member></dns-v6>
  <secondary-dns>10.0.0.55</secondary-dns>
  <default-domain>corp.example</default-domain>
  <dns-suffix><member>eng.corp.example</member></dns-suffix>
  <access-routes>
    <member>10.1.0.0/16</member>
    <entry><member>10.9.0.0/16</member></entry>
    <member>10.3.0.0/16</member>
  </access-routes>
  <exclude-access-routes><member>10.2.0.0/24</member></exclude-access-routes>
  <ipv6-address>fd00::5</ipv6-address>
  <access-routes><member><access-routes><member>10.4.0.0/16</member></access-routes></member></access-routes>
  <access-routes><member><x><member>10.5.0.0/16</member></x></member></access-routes>
  <other><member>10.8.0.0/16</member></other>
  <member>10.7.0.0/16</member>
  <ip-address></ip-address>
</response>)");
    // The later empty ip-address does not replace the first value, which is trimmed.
    EXPECT_EQ(settings.ipAddress, "10.0.0.5");
    EXPECT_EQ(settings.netmask, "255.255.255.255");
    EXPECT_EQ(settings.gateway, "10.0.0.1");
    EXPECT_EQ(settings.mtu, 1350);
    // Servers come from primary-dns, the dns and dns-v6 members and secondary-dns in document
    // order, and the blank member is dropped.
    EXPECT_EQ(settings.dnsServers, (Texts{"10.0.0.53", "10.0.0.54", "fd00::53", "10.0.0.55"}));
    // default-domain comes first, then the dns-suffix members.
    EXPECT_EQ(settings.searchDomains, (Texts{"corp.example", "eng.corp.example"}));
    // Nested members: each text counts once, and only under its own parent.
    EXPECT_EQ(settings.splitIncludes, (Texts{"10.1.0.0/16", "10.3.0.0/16", "10.4.0.0/16"}));
    EXPECT_EQ(settings.splitExcludes, Texts{"10.2.0.0/24"});
    EXPECT_EQ(settings.ipv6Address, "");
    EXPECT_EQ(settings.ipv6PrefixLength, 0);
    EXPECT_TRUE(settings.ipv6SplitIncludes.empty());
}

// The settings 1.5 million elements deep, with blanks before each closing tag (20 MB): trimming
// all the text since the last opening tag at every closing tag took hours for this reply, past
// the test time-out; it must stay about linear.
TEST(GPConfigParser, DeepRepliesReadInLinearTime) {
    // 3 << 19 is 1,572,864 levels.
    constexpr size_t depth = size_t(3) << 19;
    std::string xml = "<response>";
    // Each level adds 3 bytes of opening tag and 12 of closing, about 23.6 million bytes in all,
    // so the string may still grow past this reservation.
    xml.reserve(20u << 20);
    for (size_t i = 0; i < depth; ++i) xml += "<a>";
    xml += "<ip-address>10.0.0.5</ip-address><access-routes><member>10.1.0.0/16</member></access-routes>";
    for (size_t i = 0; i < depth; ++i) xml += "\n       </a>";
    // The netmask comes after every closing tag, so reading it shows that the whole reply was
    // read.
    xml += "<netmask> 255.255.0.0 </netmask></response>";
    auto settings = config(std::move(xml));
    EXPECT_EQ(settings.ipAddress, "10.0.0.5");
    EXPECT_EQ(settings.netmask, "255.255.0.0");
    EXPECT_EQ(settings.splitIncludes, Texts{"10.1.0.0/16"});
}

TEST(GPConfigParser, DefaultsWhenTheReplySaysNothing) {
    struct Case {
        std::string xml;
        std::string ip, netmask, gateway;
        int64_t mtu;
    } cases[] = {
        {"", "", "255.255.255.0", "", 1400},
        {"<html><body>Forbidden</body></html>", "", "255.255.255.0", "", 1400},
        {"<r><ip-address>10.0.0.5</ip-address></r>", "10.0.0.5", "255.255.255.0", "10.0.0.5", 1400},
        {"<r><ip-address>10.0.0.5</ip-address><mtu>large</mtu><netmask/></r>", "10.0.0.5", "255.255.255.0",
         "10.0.0.5", 1400},
        {"<r><mtu>+1300</mtu><mtu/><gw-address> </gw-address></r>", "", "255.255.255.0", "", 1300},
        {"<r><mtu>99999999999999999999</mtu></r>", "", "255.255.255.0", "", 1400},
        {"<r><ip-address><![CDATA[10.0.0.9]]></ip-address></r>", "", "255.255.255.0", "", 1400},
    };
    for (const auto& c : cases) {
        auto settings = config(c.xml);
        EXPECT_EQ(settings.ipAddress, c.ip) << c.xml;
        EXPECT_EQ(settings.netmask, c.netmask) << c.xml;
        EXPECT_EQ(settings.gateway, c.gateway) << c.xml;
        EXPECT_EQ(settings.mtu, c.mtu) << c.xml;
    }
}

}  // namespace
}  // namespace tirko
