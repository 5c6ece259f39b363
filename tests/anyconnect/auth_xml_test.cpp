/*
 * Tests the sign-in XML helpers. AuthXMLParser turns a gateway reply, XML or loose HTML, into an
 * AuthState. The parser reads up to the first well-formedness error or declaration it refuses,
 * then searches the raw text for a session-token when parsing did not produce one. The remaining
 * tests fix the exact output of xmlEscape, makeInitRequestBody, authRequestPath,
 * extractOpaqueBlock and makeAuthReplyBody, byte for byte. Expected values are spelled out in full
 * so that any change in escaping or element order fails a test.
 */
#include "anyconnect/auth_xml.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

using Names = std::set<std::string>;
using Hidden = std::map<std::string, std::string>;

// What the real gateway sends at the start of a password sign-in, byte for byte.
constexpr const char* gatewayUsernameForm =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<config-auth client=\"vpn\" type=\"auth-request\">\n"
    "<version who=\"sg\">0.1(1)</version>\n"
    "<auth id=\"main\">\n"
    "<message>Please enter your username.</message>\n"
    "<form method=\"post\" action=\"/auth\">\n"
    "<input type=\"text\" name=\"username\" label=\"Username:\" />\n"
    "<select name=\"group_list\" label=\"Group:\">\n"
    "<option value=\"Engineering\">Engineering</option>\n"
    "</select>\n"
    "</form></auth>\n"
    "</config-auth>";

// This reply has no session-token, yet it is expected to parse as complete.
constexpr const char* gatewayComplete =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<config-auth client=\"vpn\" type=\"complete\">\n"
    "<version who=\"sg\">0.1(1)</version>\n"
    "<auth id=\"success\">\n"
    "<title>SSL VPN Service</title><banner>Welcome</banner></auth></config-auth>\n";

// Empty input parses to the defaults: action "/+webvpn+/index.html", and every other field unset,
// false or empty.
TEST(AuthXMLParser, StartsFromTheDefaults) {
    AuthState s = AuthXMLParser("").parse();
    EXPECT_FALSE(s.sessionToken);
    EXPECT_FALSE(s.authComplete);
    EXPECT_EQ(s.action, "/+webvpn+/index.html");
    EXPECT_FALSE(s.errorMessage);
    EXPECT_TRUE(s.hiddenFields.empty());
    EXPECT_TRUE(s.formFieldNames.empty());
    EXPECT_FALSE(s.ssoLogin || s.ssoLoginFinal || s.ssoTokenCookieName || s.ssoErrorCookieName ||
                 s.ssoTokenFieldName);
    EXPECT_FALSE(s.clientCertRequested);
}

TEST(AuthXMLParser, FormsTokensAndErrors) {
    // The cases show several rules. A token is trimmed of surrounding whitespace. Every named
    // input goes into formFieldNames, but hidden inputs enter hiddenFields only with both a name
    // and a value, and the type is matched without regard to case. A later element replaces an
    // earlier one, yet a form without an action keeps the previous action. Entities are decoded in
    // parsed text but not in the raw search's result. A document type that declares entities or
    // attribute lists ends the parse, and prefixed element names are not matched.
    struct Case {
        const char* name;
        std::string xml;
        std::optional<std::string> token;
        bool complete;
        std::string action;
        std::optional<std::string> error;
        Names fields;
        Hidden hidden;
    } cases[] = {
        {"gateway username form", gatewayUsernameForm, {}, false, "/auth", {}, {"username"}, {}},
        {"gateway complete without token", gatewayComplete, {}, true, "/+webvpn+/index.html", {}, {}, {}},
        {"token element, trimmed",
         "<config-auth><session-token>\n  tok-1=\t\n</session-token></config-auth>", "tok-1=", true,
         "/+webvpn+/index.html", {}, {}, {}},
        {"auth id is compared exactly", "<config-auth><auth id=\"Success\"/></config-auth>", {}, false,
         "/+webvpn+/index.html", {}, {}, {}},
        // HTML is read up to its first well-formedness error: <br> is never closed, so </form>
        // ends the parse and the input after it is not seen.
        {"broken HTML page",
         "<html><body><form method=\"post\" action=\"/+webvpn+/index.html?x=1&amp;y=2\">"
         "<input type=\"hidden\" name=\"tgroup\" value=\"\"/>"
         "<input type=\"hidden\" name=\"csrf\" value=\"a&lt;b\"/>"
         "<input type=\"text\" name=\"username\"/><br>"
         "<input type=\"password\" name=\"password\"/></form>"
         "<input type=\"text\" name=\"after_error\"/></body></html>",
         {}, false, "/+webvpn+/index.html?x=1&y=2", {}, {"tgroup", "csrf", "username", "password"},
         {{"tgroup", ""}, {"csrf", "a<b"}}},
        {"undefined entity stops the parse",
         "<html><form action=\"/a\"><input name=\"one\"/>&nbsp;<input name=\"two\"/></form></html>", {}, false, "/a",
         {}, {"one"}, {}},
        {"hidden input needs name and value",
         "<f><input type=\"hidden\" name=\"n\"/><input type=\"hidden\" value=\"v\"/>"
         "<input type=\"HIDDEN\" name=\"m\" value=\"1\"/></f>",
         {}, false, "/+webvpn+/index.html", {}, {"n", "m"}, {}},
        // A CDATA section's content is not character data: the element gives an empty token, the
        // reply counts as complete and the raw search does not run.
        {"CDATA token", "<config-auth><session-token><![CDATA[secret-in-cdata]]></session-token></config-auth>", "",
         true, "/+webvpn+/index.html", {}, {}, {}},
        {"CDATA error text is dropped", "<c><error>Bad <![CDATA[login]]>password</error></c>", {}, false,
         "/+webvpn+/index.html", "Bad password", {}, {}},
        {"comments and instructions are not text", "<c><error>a<!-- b --><?pi c?>d</error></c>", {}, false,
         "/+webvpn+/index.html", "ad", {}, {}},
        {"token after the error point",
         "<config-auth><auth id=\"main\"><b></i>\n<session-token> tok&amp;2 </session-token></config-auth>",
         "tok&amp;2", true, "/+webvpn+/index.html", {}, {}, {}},
        {"raw search skips an empty occurrence",
         "<x></y><session-token></session-token><session-token>\nlater\n</session-token>", "later", true,
         "/+webvpn+/index.html", {}, {}, {}},
        {"raw search with nothing usable", "<x></y><session-token><session-token>", {}, false,
         "/+webvpn+/index.html", {}, {}, {}},
        {"later element overwrites earlier",
         "<c><form action=\"/first\"/><form action=\"/second\"/><form/>"
         "<error>one</error><error>two</error>"
         "<input type=\"hidden\" name=\"h\" value=\"1\"/><input type=\"hidden\" name=\"h\" value=\"2\"/>"
         "<session-token>a</session-token><session-token>b</session-token></c>",
         "b", true, "/second", "two", {"h"}, {{"h", "2"}}},
        {"empty error element", "<c><error></error></c>", {}, false, "/+webvpn+/index.html", "", {}, {}},
        {"entities decoded in elements",
         "<c><error>Login &amp; password &#x263A; &lt;wrong&gt;</error></c>", {}, false, "/+webvpn+/index.html",
         "Login & password \u263A <wrong>", {}, {}},
        {"UTF-8 whatever the declaration says",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><c><error>f\u00FCr</error></c>", {}, false,
         "/+webvpn+/index.html", "f\u00FCr", {}, {}},
        // The document type's entity declarations end the parse before any element is seen;
        // the raw search still finds the token.
        {"entity declaration stops the parse",
         "<!DOCTYPE c [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
         "<c><error>&b;</error><session-token>t</session-token></c>",
         "t", true, "/+webvpn+/index.html", {}, {}, {}},
        // A default value would be copied into every input that leaves it out; a plain document
        // type, as real sign-in pages begin with, is read on.
        {"attribute-list declaration stops the parse",
         "<!DOCTYPE c [<!ATTLIST input value CDATA \"vvvvvvvvvv\">]>"
         "<c><input type=\"hidden\" name=\"a\"/><session-token>t</session-token></c>",
         "t", true, "/+webvpn+/index.html", {}, {}, {}},
        {"plain document type", "<!DOCTYPE html><c><input type=\"hidden\" name=\"a\" value=\"1\"/></c>", {}, false,
         "/+webvpn+/index.html", {}, {"a"}, {{"a", "1"}}},
        {"namespaces are not processed",
         "<c xmlns:a=\"urn:x\"><a:error>prefixed</a:error><error>plain</error></c>", {}, false,
         "/+webvpn+/index.html", "plain", {}, {}},
    };
    for (const auto& c : cases) {
        // Tags any failure with the case's name.
        SCOPED_TRACE(c.name);
        AuthState s = AuthXMLParser(c.xml).parse();
        EXPECT_EQ(s.sessionToken, c.token);
        EXPECT_EQ(s.authComplete, c.complete);
        EXPECT_EQ(s.action, c.action);
        EXPECT_EQ(s.errorMessage, c.error);
        EXPECT_EQ(s.formFieldNames, c.fields);
        EXPECT_EQ(s.hiddenFields, c.hidden);
    }
}

// A repeated sso-v2-login keeps the last value, and the final URL is trimmed. The input of type
// "sso" supplies ssoTokenFieldName and is also listed in formFieldNames. The reply still counts as
// not complete.
TEST(AuthXMLParser, SingleSignOnAndCertificateRequest) {
    AuthState s = AuthXMLParser(
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                      "<config-auth client=\"vpn\" type=\"auth-request\" aggregate-auth-version=\"2\">"
                      "<opaque is-for=\"sg\"><tunnel-group>SSO</tunnel-group></opaque>"
                      "<client-cert-request/>"
                      "<auth id=\"main\"><form><input type=\"sso\" name=\"sso-token\"/></form>"
                      "<sso-v2-login>/+CSCOE+/saml/sp/login?tgname=SSO</sso-v2-login>"
                      "<sso-v2-login-final> https://gw/+CSCOE+/saml_ac_login.html </sso-v2-login-final>"
                      "<sso-v2-token-cookie-name>acSamlv2Token</sso-v2-token-cookie-name>"
                      "<sso-v2-error-cookie-name>acSamlv2Error</sso-v2-error-cookie-name>"
                      "<sso-v2-login>/second</sso-v2-login>"
                      "</auth></config-auth>")
                      .parse();
    EXPECT_TRUE(s.clientCertRequested);
    EXPECT_EQ(s.ssoLogin, "/second");
    EXPECT_EQ(s.ssoLoginFinal, "https://gw/+CSCOE+/saml_ac_login.html");
    EXPECT_EQ(s.ssoTokenCookieName, "acSamlv2Token");
    EXPECT_EQ(s.ssoErrorCookieName, "acSamlv2Error");
    EXPECT_EQ(s.ssoTokenFieldName, "sso-token");
    EXPECT_EQ(s.formFieldNames, Names{"sso-token"});
    EXPECT_FALSE(s.authComplete);
}

// All five XML special characters are escaped, & included, so "&amp;" comes out escaped a second
// time. Non-ASCII UTF-8 passes through unchanged.
TEST(AuthXML, Escape) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"<&>\"'", "&lt;&amp;&gt;&quot;&apos;"},
        {"&amp;", "&amp;amp;"},
        {"p\u00E4ss\u20AC<", "p\u00E4ss\u20AC&lt;"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(xmlEscape(in), out) << in;
}

TEST(AuthXML, InitRequestBody) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" type=\"init\" "
        "aggregate-auth-version=\"2\"><version who=\"vpn\">4.10.07062</version><device-id>mac-intel</device-id>"
        "<capabilities/>";
    struct Case {
        std::string host;
        int64_t port;
        std::string group;
        std::string groupAccess;
        std::string path;
    } cases[] = {
        {"vpn.example.com", 443, "", "https://vpn.example.com/", "/"},
        {"vpn.example.com", 8443, "sales", "https://vpn.example.com:8443/sales", "/sales"},
        {"198.18.0.2", 443, "Engineering", "https://198.18.0.2/Engineering", "/Engineering"},
        {"gw", 443, "a-b_c.d~e", "https://gw/a-b_c.d~e", "/a-b_c.d~e"},
        // Group names that would break the document or the request line.
        {"gw", 443, "R&D <east>", "https://gw/R&amp;D &lt;east&gt;", "/R%26D%20%3Ceast%3E"},
        {"gw", 443, "x/y?z#\"'", "https://gw/x/y?z#&quot;&apos;", "/x%2Fy%3Fz%23%22%27"},
        {"gw", 443, "Z\u00FCrich", "https://gw/Z\u00FCrich", "/Z%C3%BCrich"},
        {"gw&\"", 443, "", "https://gw&amp;&quot;/", "/"},
    };
    for (const auto& c : cases) {
        // The body's version element comes from authClientVersion, so head holds whatever value
        // that constant has.
        EXPECT_EQ(makeInitRequestBody(c.host, c.port, c.group, authClientVersion),
                  head + "<group-access>" + c.groupAccess + "</group-access></config-auth>")
            << c.group;
        EXPECT_EQ(authRequestPath(c.group), c.path);
    }
}

// The first opaque element is returned verbatim, and tag names are matched without regard to case.
// An unclosed block, a close tag before its open tag, a truncated tag, or no block at all gives
// nullopt. With two blocks, only the first is returned.
TEST(AuthXML, OpaqueBlock) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {gatewayUsernameForm, std::nullopt},
        {"<c><opaque is-for=\"sg\"><tunnel-group>G</tunnel-group></opaque><auth/></c>",
         "<opaque is-for=\"sg\"><tunnel-group>G</tunnel-group></opaque>"},
        {"<c><OPAQUE Is-For=\"sg\">\n<Config-Hash>12 34</Config-Hash>\n</Opaque><auth/></c>",
         "<OPAQUE Is-For=\"sg\">\n<Config-Hash>12 34</Config-Hash>\n</Opaque>"},
        {"<opaque></opaque>", "<opaque></opaque>"},
        {"<c><opaque is-for=\"sg\">never closed</c>", std::nullopt},
        {"</opaque><opaque>", std::nullopt},
        {"<opaque", std::nullopt},
        {"<opaque>a</opaque><opaque>b</opaque>", "<opaque>a</opaque>"},
    };
    for (const auto& [text, block] : cases)
        EXPECT_EQ(extractOpaqueBlock(text), block) << text;
}

// A non-empty opaque block is copied verbatim before <auth>, and an empty string is treated like
// nullopt. Each field becomes <name>escaped value</name>, with names left unescaped.
TEST(AuthXML, AuthReplyBody) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" type=\"auth-reply\" "
        "aggregate-auth-version=\"2\"><version who=\"vpn\">4.10.07062</version><device-id>mac-intel</device-id>"
        "<capabilities/>";
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::optional<std::string> opaque;
        Fields fields;
        std::string rest;
    } cases[] = {
        {std::nullopt, {}, "<auth></auth></config-auth>"},
        {std::nullopt,
         {{"username", "alice"}, {"password", "<&"}},
         "<auth><username>alice</username><password>&lt;&amp;</password></auth></config-auth>"},
        {std::string("<Opaque is-for=\"sg\"><x>1</x></OPAQUE>"),
         {{"sso-token", "t"}},
         "<Opaque is-for=\"sg\"><x>1</x></OPAQUE><auth><sso-token>t</sso-token></auth></config-auth>"},
        {std::string(""), {{"a", "1"}}, "<auth><a>1</a></auth></config-auth>"},
        // Names go out as given; order is the list's, duplicates included.
        {std::nullopt,
         {{"password", "2"}, {"a&b", "'\""}, {"password", "1"}},
         "<auth><password>2</password><a&b>&apos;&quot;</a&b><password>1</password></auth></config-auth>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(makeAuthReplyBody(c.opaque, c.fields, authClientVersion), head + c.rest);
    // The version argument is XML-escaped, so "1<2" becomes "1&lt;2".
    EXPECT_EQ(makeAuthReplyBody(std::nullopt, {}, "1<2"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" type=\"auth-reply\" "
              "aggregate-auth-version=\"2\"><version who=\"vpn\">1&lt;2</version><device-id>mac-intel</device-id>"
              "<capabilities/><auth></auth></config-auth>");
}

}  // namespace
}  // namespace tirko
