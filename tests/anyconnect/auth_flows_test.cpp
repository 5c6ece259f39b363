/*
 * Runs whole sign-ins of VPNAuthClient against a scripted gateway over TLS on loopback. Each check
 * covers the bytes on the wire, the token or error text the user gets, which requests and
 * connections the gateway saw, and what was logged. The AuthFlow fixture owns the script, the
 * config, the log capture and a lazily built client. resetGateway restarts the server and rewrites
 * config.port, so it must run before a case builds its client. TearDown scans every captured line
 * for each registered secret, the current code, and their XML- and percent-escaped forms. outcome
 * turns a flow's token or exception into one string the cases compare.
 */
#include "anyconnect/anyconnect_error.hpp"
#include "anyconnect/auth_client.hpp"
#include "model/totp.hpp"
#include "model/tunnel_records.hpp"
#include "kit/core/async_test.hpp"
#include "support/log.hpp"
#include "kit/anyconnect/sign_in_kit.hpp"
#include "kit/net/test_pki.hpp"
#include "support/url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <system_error>

namespace tirko {
namespace {

using testing::authReplyFields;
using testing::formPairs;
using testing::ScriptedReply;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Holds every XML special character plus a space, so the auth-reply must escape it and form bodies
// must percent-encode it. SetUp registers it as a secret.
constexpr const char* password = "pa<&ss \"word'";
constexpr const char* totpSecret = "JBFHX9CSUMMI2IFV";

// An init reply asking for user name and password. Other tests reuse its text from "<auth "
// onward, or pass it as a second reply to mean the same form again.
const std::string usernamePasswordForm =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<config-auth client=\"vpn\" type=\"auth-request\">\n"
    "<auth id=\"main\"><message>Please sign in.</message>\n"
    "<form method=\"post\" action=\"/auth\">\n"
    "<input type=\"text\" name=\"username\" label=\"Username:\" />\n"
    "<input type=\"password\" name=\"password\" label=\"Password:\" />\n"
    "</form></auth>\n"
    "</config-auth>";

// A complete-type document is how a granted step answers; the token then comes from a cookie or a
// session-token element inside.
std::string completeWith(const std::string& inside) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\" type=\"complete\">" + inside +
           "</config-auth>\n";
}

// A minimal auth-request with only the given inputs and no opaque block, so the auth-reply to it
// carries none either.
std::string formWithInputs(const std::string& inputs) {
    return "<config-auth client=\"vpn\" type=\"auth-request\"><auth id=\"main\"><form action=\"/auth\">" + inputs +
           "</form></auth></config-auth>";
}

// What the user reads when the gateway answers with a form that asks for `fields`.
std::string furtherStep(const std::string& fields) {
    return "The gateway asked for a further sign-in step (" + fields + ") that tirko does not answer.";
}

// What the user reads when the gateway refuses with a bare 401 or 403, to a profile without a client
// certificate and to one with.
const std::string refusedWithoutReason =
    "Auth failed: The gateway refused the sign-in without giving a reason. It may want a client certificate: add "
    "one in this connection's settings (Import .p12).";
const std::string refusedWithCertificate =
    "Auth failed: The gateway refused the sign-in without giving a reason. It may not accept this connection's "
    "client certificate.";

constexpr auto engine = &testing::sharedEngine;

// The sign-in's result: the token, or "error: " and the description the user would see.
std::string outcome(asio::awaitable<std::string> flow) {
    try {
        // runAwait blocks until the flow ends on the shared engine's executor. Any exception is
        // caught as std::exception and passed through describe, so a result string matches what a
        // user would read.
        return testing::runAwait(engine().executor(), std::move(flow));
    } catch (const std::exception& e) {
        return "error: " + describe(e);
    }
}

// An SSO init. It gives a login path relative to the gateway, the cookie the browser step must
// capture, and an opaque block the SSO auth-reply has to echo.
const std::string ssoInit =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<config-auth client=\"vpn\" type=\"auth-request\" aggregate-auth-version=\"2\">"
    "<opaque is-for=\"sg\"><tunnel-group>SSO</tunnel-group></opaque>"
    "<auth id=\"main\"><form><input type=\"text\" name=\"username\"/></form>"
    "<sso-v2-login>+CSCOE+/saml/sp/login?tgname=SSO</sso-v2-login>"
    "<sso-v2-token-cookie-name>acSamlv2Token</sso-v2-token-cookie-name>"
    "</auth></config-auth>";

// Every case signs in over real TLS on loopback to a scripted gateway with the test CA.
class AuthFlow : public ::testing::Test {
protected:
    void SetUp() override {
        config.host = "localhost";
        config.username = "alice";
        config.password = password;
        config.userAgent = "AnyConnect Linux_64 4.10.07062";
        // The password is registered before anything runs, since every flow sends it. resetGateway
        // comes last so config.port already names the new server.
        secrets = {password};
        resetGateway();
    }

    // Every line of every test: no secret, code, cookie value or token is ever written.
    void TearDown() override {
        std::vector<std::string> all = secrets;
        // The code current at teardown is added only when a stored secret is set. Cases that read
        // a code themselves register it through secrets.
        if (!config.totpSecret.empty()) all.push_back(generateTOTP(config.totpSecret, std::nullopt, 6, 30));
        // Also as they travel: escaped in an auth-reply document or in a form body.
        for (size_t i = 0, n = all.size(); i < n; ++i) {
            all.push_back(xmlEscape(all[i]));
            all.push_back(url::percentEncode(all[i]));
        }
        for (const auto& line : capture.lines())
            for (const auto& secret : all)
                EXPECT_EQ(line.text.find(secret), std::string::npos) << "logged a secret: " << line.text;
    }

    // A new gateway with an empty script for the next sign-in.
    void resetGateway(testing::TLSTestServerOptions serverOptions = {}) {
        // The script and its recorded requests and connections are cleared, and a new server
        // listens. A client built before this call still holds the old port.
        script.stopServing();
        script.reset();
        script.serveTLS(std::move(serverOptions));
        config.port = script.port();
    }

    static AuthConnectionOptions options() {
        AuthConnectionOptions options;
        // The loopback server's certificate is signed by the test CA, so every client here is
        // built with it added to the trust.
        options.additionalTrustedCAs = {testing::TestPKI::shared().ca.certificatePEM};
        return options;
    }

    std::string base() const { return "https://localhost:" + std::to_string(config.port); }

    VPNAuthClient& client() {
        // Built on first use from config and the providers as they stand at that moment. A test
        // must therefore set group, secrets and providers before its first client() call; later
        // changes don't reach it.
        if (!client_) client_ = std::make_unique<VPNAuthClient>(config, otpProvider, ssoProvider, options());
        return *client_;
    }

    // Registers a value that must never appear in the log, and returns it.
    std::string secret(std::string value) {
        secrets.push_back(value);
        return value;
    }

    bool logged(const std::string& text) const {
        // Only lines from the sign-in's log category count, and a line must equal the text as a
        // whole, not merely contain it.
        auto texts = capture.texts("com.quenbrook.tirko.PacketTunnel.Auth");
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    // The client holds nothing and the gateway saw every connection end.
    void expectNoConnectionLeft(VPNAuthClient& c) {
        EXPECT_FALSE(c.conn);
        EXPECT_FALSE(c.reader);
        EXPECT_FALSE(c.connAlive);
        // allConnectionsClosed proves the client closed its side too, not just dropped its
        // pointers.
        EXPECT_TRUE(script.allConnectionsClosed());
    }
    void expectNoConnectionLeft() { expectNoConnectionLeft(client()); }

    SharedTunnelConfig config;
    VPNAuthClient::SecondaryPasswordProvider otpProvider;
    VPNAuthClient::SSOTokenProvider ssoProvider;
    // Sorts each request into a kind such as "init", "auth-reply", "GET /" or "POST /auth", which
    // on, requests and kindOf all use.
    testing::ScriptedGateway script{testing::anyconnectRequestKind};
    // Collects log lines for the whole test; cases that check their own lines clear it first.
    log::Capture capture;
    std::vector<std::string> secrets;

private:
    std::unique_ptr<VPNAuthClient> client_;
};

TEST_F(AuthFlow, InitRequestAndAuthReplyOnTheWire) {
    // '&' and the space must be percent-encoded in the request path but XML-escaped in
    // group-access.
    config.group = "R&D Team";
    std::string token = secret("tok-4711");
    std::string context = secret("ctx-0815");
    // Odd letter case, line breaks and an entity inside it show the auth-reply copies the opaque
    // block byte for byte rather than rebuilding it.
    const std::string opaque = "<OpAqUe Is-For=\"sg\">\n<Tunnel-Group>R&amp;D</Tunnel-Group>\n</OpAqUe>";
    const std::string initBody = "<config-auth client=\"vpn\" type=\"auth-request\">" + opaque +
                                 usernamePasswordForm.substr(usernamePasswordForm.find("<auth "));
    // The webvpncontext cookie set by the init must travel with the auth-reply.
    script.on("init", ScriptedReply::page(initBody).cookie("webvpncontext", context));
    script.on("auth-reply", ScriptedReply::page(completeWith("<auth id=\"success\"/>")).cookie("webvpn", token));

    EXPECT_EQ(outcome(client().authenticate()), token);

    auto requests = script.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& init = requests[0];
    EXPECT_EQ(init.target, "/R%26D%20Team");
    EXPECT_EQ(init.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" type=\"init\" "
              "aggregate-auth-version=\"2\"><version who=\"vpn\">4.10.07062</version>"
              "<device-id>mac-intel</device-id><capabilities/>"
              "<group-access>" + base() + "/R&amp;D Team</group-access></config-auth>");
    // The port is not 443, so it appears in Host.
    EXPECT_EQ(init.header("Host"), "localhost:" + std::to_string(config.port));
    EXPECT_EQ(init.header("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(init.header("Content-Length"), std::to_string(init.body.size()));
    // The first request carries no cookies, since the jar is still empty.
    EXPECT_EQ(init.header("Cookie"), std::nullopt);

    const auto& reply = requests[1];
    // Connections are counted from 1, so the auth-reply reused the init's TLS connection instead
    // of opening a second.
    EXPECT_EQ(reply.connection, 1);  // the init's connection was kept
    EXPECT_EQ(reply.target, "/R%26D%20Team");
    EXPECT_EQ(reply.header("Cookie"), "webvpncontext=" + context);
    // The opaque block byte for byte, and the password escaped.
    EXPECT_EQ(reply.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" type=\"auth-reply\" "
              "aggregate-auth-version=\"2\"><version who=\"vpn\">4.10.07062</version>"
              "<device-id>mac-intel</device-id><capabilities/>" +
                  opaque +
                  "<auth><username>alice</username><password>pa&lt;&amp;ss &quot;word&apos;</password></auth>"
                  "</config-auth>");

    // The group appears as it stands, unescaped. The token shows only its length: "tok-4711" has 8
    // characters.
    EXPECT_TRUE(logged("XMLPOST start host=localhost group=R&D Team hasTOTP=false"));
    EXPECT_TRUE(logged("XMLPOST opaque present"));
    // The size logged is the init body's byte count.
    EXPECT_TRUE(logged("XMLPOST init \u2192 200 (" + std::to_string(initBody.size()) + " B)"));
    EXPECT_TRUE(logged("XMLPOST session token from webvpn cookie (len=8)"));
    expectNoConnectionLeft();
}

TEST_F(AuthFlow, AuthReplyFieldsFollowTheForm) {
    struct Case {
        const char* name;
        std::string inputs;
        bool storedSecret;
        std::vector<std::string> names;
        int providerCalls;
    } cases[] = {
        {"password form", "<input name=\"username\"/><input name=\"password\"/>", false, {"username", "password"}, 0},
        {"second factor from the stored secret",
         "<input name=\"username\"/><input name=\"password\"/><input name=\"secondary_password\"/>",
         true,
         {"username", "password", "secondary_password"},
         0},
        {"second factor asked of the user",
         "<input name=\"secondary_password\"/><input name=\"secondary_username\"/>",
         false,
         {"username", "password", "secondary_username", "secondary_password"},
         1},
        // Only the "success" marker, no inputs: the credentials still go out.
        {"init already complete", "", false, {"username", "password"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetGateway();
        // A copy per case, so switching the stored secret on or off doesn't leak into the
        // fixture's config.
        SharedTunnelConfig cfg = config;
        cfg.totpSecret = c.storedSecret ? totpSecret : "";
        int calls = 0;
        VPNAuthClient::SecondaryPasswordProvider provider =
            [&calls](std::string prompt) -> asio::awaitable<std::optional<std::string>> {
            EXPECT_EQ(prompt, "Enter your one-time verification code");
            ++calls;
            co_return std::string(" 123456\n");
        };
        VPNAuthClient client(cfg, provider, nullptr, options());

        script.on("init", ScriptedReply::page(c.inputs.empty() ? completeWith("<auth id=\"success\"/>")
                                                            : formWithInputs(c.inputs)));
        script.on("auth-reply", ScriptedReply::page(completeWith("<session-token>t</session-token>")));
        // Codes from both sides of the sign-in, so a step boundary crossed during it still
        // matches.
        std::string before = generateTOTP(totpSecret, std::nullopt, 6, 30);
        EXPECT_EQ(outcome(client.aggregateAuth()), "t");
        std::string after = generateTOTP(totpSecret, std::nullopt, 6, 30);
        // Closed before the requests are read, so the next resetGateway finds no open connection.
        client.closeConnection();

        auto replies = script.requests("auth-reply");
        ASSERT_EQ(replies.size(), 1u);
        // These inits carry no opaque block, so the reply has none either.
        EXPECT_TRUE(logged("XMLPOST opaque absent"));
        EXPECT_EQ(replies[0].body.find("<opaque"), std::string::npos);
        auto fields = authReplyFields(replies[0].body);
        std::vector<std::string> names;
        for (const auto& [name, value] : fields) names.push_back(name);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(calls, c.providerCalls);
        for (const auto& [name, value] : fields) {
            if (name == "secondary_password") {
                if (c.storedSecret)
                    EXPECT_THAT(value, ::testing::AnyOf(before, after));
                else
                    EXPECT_EQ(value, "123456");
                // Registered so TearDown proves the code that went out was never logged.
                secrets.push_back(value);
            }
            if (name == "secondary_username") {
                EXPECT_EQ(value, "alice");
            }
        }
    }
}

TEST_F(AuthFlow, XMLExchangeOutcomes) {
    std::string cookieToken = secret("cookie-token-1");
    std::string elementToken = secret("element-token-2");
    const std::string formReply = usernamePasswordForm;
    struct Case {
        const char* name;
        ScriptedReply init;
        std::optional<ScriptedReply> authReply;
        std::string result;
        std::vector<std::string> lines;
    } cases[] = {
        {"cookie wins over the element",
         ScriptedReply::page(formReply),
         ScriptedReply::page(completeWith("<session-token>" + elementToken + "</session-token>"))
             .cookie("webvpn", cookieToken),
         cookieToken,
         {"XMLPOST session token from webvpn cookie (len=14)"}},
        {"element when the cookie is empty",
         ScriptedReply::page(formReply),
         ScriptedReply::page(completeWith("<auth id=\"success\"/><session-token>" + elementToken +
                                          "</session-token>"))
             .cookie("webvpn", ""),
         elementToken,
         {}},
        {"empty element is returned as it is", ScriptedReply::page(formReply),
         ScriptedReply::page(completeWith("<session-token> </session-token>")), "", {}},
        {"cookie set by the init counts", ScriptedReply::page(formReply).cookie("webvpn", cookieToken),
         ScriptedReply::page(completeWith("<auth id=\"success\"/>")), cookieToken, {}},
        // A certificate sign-in is granted by the init reply: nothing more is posted.
        {"complete init with the cookie",
         ScriptedReply::page(completeWith("<auth id=\"success\"/>")).cookie("webvpn", cookieToken), std::nullopt,
         cookieToken, {"XMLPOST session token from webvpn cookie (len=14)"}},
        {"complete init without the cookie still answers", ScriptedReply::page(completeWith("<auth id=\"success\"/>")),
         ScriptedReply::bare(401, "Unauthorized"), "error: " + refusedWithoutReason, {}},
        {"complete init with an empty cookie still answers",
         ScriptedReply::page(completeWith("<auth id=\"success\"/>")).cookie("webvpn", ""),
         ScriptedReply::page(completeWith("<auth id=\"success\"/>")).cookie("webvpn", cookieToken), cookieToken,
         {}},
        {"complete without a token", ScriptedReply::page(formReply),
         ScriptedReply::page(completeWith("<auth id=\"success\"/>")), "error: Server did not return a session token",
         {"XMLPOST auth succeeded but no webvpn cookie / session-token"}},
        {"error text", ScriptedReply::page(formReply),
         ScriptedReply::page("<config-auth><error>Login failed</error></config-auth>"), "error: Auth failed: Login failed",
         {}},
        {"empty error element", ScriptedReply::page(formReply),
         ScriptedReply::page("<config-auth><error/></config-auth>", 401, "Unauthorized"), "error: Auth failed: ", {}},
        {"error text beats a status", ScriptedReply::page(formReply),
         ScriptedReply::page("<config-auth><error>Locked</error></config-auth>", 500, "Oops"),
         "error: Auth failed: Locked", {}},
        // A form that asks for the user name again starts the sign-in over: no further step.
        {"the form again", ScriptedReply::page(formReply), ScriptedReply::page(formReply),
         "error: Server did not return a session token", {}},
        {"a further step", ScriptedReply::page(formWithInputs("<input type=\"text\" name=\"username\"/>")),
         ScriptedReply::page(formWithInputs("<input type=\"password\" name=\"password\"/>")),
         "error: " + furtherStep("password"), {}},
        // What the user could fill in is named; hidden values are the page's own.
        {"a further step of two fields", ScriptedReply::page(formReply),
         ScriptedReply::page(formWithInputs("<input name=\"pin\"/><input type=\"hidden\" name=\"state\" "
                                            "value=\"7\"/><input type=\"text\" name=\"answer\"/>")),
         "error: " + furtherStep("answer, pin"), {}},
        {"a form of hidden values only", ScriptedReply::page(formReply),
         ScriptedReply::page(formWithInputs("<input type=\"hidden\" name=\"state\" value=\"7\"/>")),
         "error: Server did not return a session token", {}},
        {"bodiless refusal", ScriptedReply::page(formReply), ScriptedReply::bare(401, "Authentication failed"),
         "error: " + refusedWithoutReason, {"XMLPOST auth-reply \u2192 401 (0 B)"}},
        {"init redirect is not followed", ScriptedReply::redirect(302, "/elsewhere"), std::nullopt,
         "error: Protocol error: init status 302", {"XMLPOST init \u2192 302 (0 B)"}},
        {"init without inputs", ScriptedReply::page("<html><body>Maintenance</body></html>"), std::nullopt,
         "error: Protocol error: init returned no auth form",
         {"XMLPOST init returned no auth form; body:\n<html><body>Maintenance</body></html>"}},
        {"client certificate asked for, none configured",
         ScriptedReply::page("<config-auth client=\"vpn\" type=\"auth-request\"><client-cert-request/>"
                             "</config-auth>"),
         std::nullopt,
         "error: Auth failed: This VPN requires a client certificate. Add one in this connection's settings "
         "(Import .p12). Export it from your certificate manager \u2014 a browser's or the system's store \u2014 as a "
         ".p12 with its private key; if the key is marked non-exportable, only the official client can connect.",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetGateway();
        // A fresh client per case; the fixture's cached one would keep the old port.
        VPNAuthClient client(config, nullptr, nullptr, options());
        script.on("init", c.init);
        if (c.authReply) script.on("auth-reply", *c.authReply);
        // Cleared so each case's expected lines must come from its own run.
        capture.clear();

        EXPECT_EQ(outcome(client.aggregateAuth()), c.result);
        client.closeConnection();
        EXPECT_EQ(script.requests("auth-reply").size(), c.authReply ? 1u : 0u);
        // Either only the init was posted, or the init and one auth-reply; nothing else.
        EXPECT_EQ(script.requests().size(), c.authReply ? 2u : 1u);
        for (const auto& line : c.lines) EXPECT_TRUE(logged(line)) << line;
    }
}

// An error element in the auth-reply is final. authenticate doesn't fall back to GET /, and only
// one connection was ever opened.
TEST_F(AuthFlow, ErrorTextEndsTheSignInWithoutFormLogin) {
    script.on("init", ScriptedReply::page(usernamePasswordForm));
    script.on("auth-reply", ScriptedReply::page("<config-auth><error>Login failed</error></config-auth>"));
    script.on("GET", "/", ScriptedReply::page(usernamePasswordForm));

    EXPECT_EQ(outcome(client().authenticate()), "error: Auth failed: Login failed");
    EXPECT_TRUE(script.requests("GET /").empty());
    EXPECT_EQ(script.connections(), 1);
    expectNoConnectionLeft();
}

// A 404 to the init makes the exchange unavailable. Form login then opens a second connection,
// fetches the page and posts to its form action. The fields are user name, password, a fixed
// Login=Login, and group_list from the config. The token "form-token-99" is logged as length 13.
TEST_F(AuthFlow, UnavailableExchangeFallsBackToFormLogin) {
    std::string token = secret("form-token-99");
    config.group = "Sales";
    script.on("init", ScriptedReply::bare(404, "Not Found"));
    script.on("GET", "/", ScriptedReply::page("<html><form action=\"/auth\"><input name=\"username\"/>"
                                              "<input type=\"password\" name=\"password\"/></form></html>")
                              .cookie("webvpncontext", secret("ctx-1")));
    script.on("POST", "/auth", ScriptedReply::page(completeWith("<auth id=\"success\"/>")).cookie("webvpn", token));

    EXPECT_EQ(outcome(client().authenticate()), token);

    auto requests = script.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(script.kindOf(requests[0]), "init");
    EXPECT_EQ(requests[0].connection, 1);
    EXPECT_EQ(script.kindOf(requests[1]), "GET /");
    EXPECT_EQ(requests[1].connection, 2);
    EXPECT_EQ(script.kindOf(requests[2]), "POST /auth");
    EXPECT_EQ(formPairs(requests[2].body),
              (Pairs{{"username", "alice"}, {"password", password}, {"Login", "Login"}, {"group_list", "Sales"}}));
    EXPECT_TRUE(logged("XML POST auth unavailable (Protocol error: init status 404); using form login"));
    EXPECT_TRUE(logged("Auth start base=" + base() + " user=alice group=Sales hasTOTP=false"));
    EXPECT_TRUE(logged("Session token acquired from webvpn cookie (len=13)"));
    expectNoConnectionLeft();
}

TEST_F(AuthFlow, WhatEndsTheSignIn) {
    struct Case {
        const char* name;
        std::function<void(testing::ScriptedGateway&)> setUp;
        std::string result;  // the whole description, or its beginning when `prefix`
        int connections;
        bool prefix = false;
        bool refused = false;  // nothing listens on the gateway's port
        bool providerFails = false;
    } cases[] = {
        {"form login's own error is thrown",
         [](auto& s) {
             s.on("init", ScriptedReply::page(usernamePasswordForm));
             s.on("auth-reply", ScriptedReply::page(usernamePasswordForm));
             s.on("GET", "/", ScriptedReply::page(usernamePasswordForm));
             s.on("POST", "/auth", ScriptedReply::page("<p><error>Account locked</error></p>"));
         },
         "error: Auth failed: Account locked", 2},
        // Both flows get a form that asks only for the password, as a gateway that takes the user
        // name and the password in two steps answers.
        {"a further step in both flows",
         [](auto& s) {
             const std::string userForm = formWithInputs("<input type=\"text\" name=\"username\"/>");
             const std::string passwordForm = formWithInputs("<input type=\"password\" name=\"password\"/>");
             s.on("init", ScriptedReply::page(userForm));
             s.on("auth-reply", ScriptedReply::page(passwordForm));
             s.on("GET", "/", ScriptedReply::page(userForm));
             s.on("POST", "/auth", ScriptedReply::page(passwordForm));
         },
         "error: " + furtherStep("password"), 2},
        {"form login without token",
         [](auto& s) {
             s.on("GET", "/", ScriptedReply::page("<html/>"));
             s.on("POST", "/+webvpn+/index.html", ScriptedReply::page("<html/>", 500, "Oops"));
         },
         "error: Server did not return a session token", 2},
        {"gateway hangs up on the auth-reply",
         [](auto& s) {
             s.on("init", ScriptedReply::page(usernamePasswordForm));
             s.on("auth-reply", ScriptedReply::hangUp());
             s.on("GET", "/", ScriptedReply::page(usernamePasswordForm).closing());
         },
         "error: Server did not return a session token", 3},
        // Both flows try to connect, and the form login's failure is what remains.
        {"connection refused", [](auto&) {}, "error: Tunnel connect failed: ", 0, true, true},
        // Not an error of the exchange: no form login follows.
        {"a provider's own failure", [](auto& s) { s.on("init", ScriptedReply::page(ssoInit)); },
         "error: browser went away", 1, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetGateway();
        c.setUp(script);
        SharedTunnelConfig cfg = config;
        // A port nothing listens on, so both flows fail to connect.
        if (c.refused) cfg.port = testing::unusedLoopbackPort();
        VPNAuthClient::SSOTokenProvider provider;
        if (c.providerFails)
            provider = [](SSOLoginRequest) -> asio::awaitable<std::optional<std::string>> {
                throw std::runtime_error("browser went away");
                co_return std::nullopt;
            };
        VPNAuthClient client(cfg, nullptr, provider, options());

        std::string result = outcome(client.authenticate());
        if (c.prefix)
            EXPECT_EQ(result.substr(0, c.result.size()), c.result) << result;
        else
            EXPECT_EQ(result, c.result);
        EXPECT_EQ(script.connections(), c.connections);
        // Form login always opens a second connection, so GET / is seen exactly when two or more
        // connections were made.
        EXPECT_EQ(script.requests("GET /").empty(), c.connections < 2);
        expectNoConnectionLeft(client);
    }
}

// A gateway that wants a client certificate and gets none (ocserv's certificate profile) answers the
// init with a bare "401 No certificate"; one that refuses credentials may answer a bare 401 too. That
// is a refusal, said as one, and it ends the sign-in: no form login follows (which would post the
// password again), and no POST follows a login page that was itself refused. A refusal with a text
// of its own shows that text.
TEST_F(AuthFlow, ARefusalWithoutAReasonSaysSoAndEndsTheSignIn) {
    const std::string form = "<html><form action=\"/auth\"><input name=\"username\"/></form></html>";
    struct Case {
        const char* name;
        std::function<void(testing::ScriptedGateway&)> setUp;
        std::vector<std::string> requests;  // the kinds of request the gateway saw, in order
        std::optional<std::string> text = std::nullopt;  // other than the refusal without a reason
    } cases[] = {
        {"a bare 401 to the init", [](auto& s) { s.on("init", ScriptedReply::bare(401, "No certificate")); },
         {"init"}},
        {"a bare 403 to the init", [](auto& s) { s.on("init", ScriptedReply::bare(403, "Forbidden")); }, {"init"}},
        {"a 401 to the init with a text of its own",
         [](auto& s) {
             s.on("init", ScriptedReply::page("<config-auth><error>Account locked</error></config-auth>", 401,
                                              "Unauthorized"));
         },
         {"init"}, "Auth failed: Account locked"},
        {"a bare 401 to the auth-reply",
         [](auto& s) {
             s.on("init", ScriptedReply::page(usernamePasswordForm));
             s.on("auth-reply", ScriptedReply::bare(401, "Authentication failed"));
         },
         {"init", "auth-reply"}},
        {"a bare 401 to the form login's page",
         [](auto& s) {
             s.on("init", ScriptedReply::bare(404, "Not Found"));
             s.on("GET", "/", ScriptedReply::bare(401, "Unauthorized"));
         },
         {"init", "GET /"}},
        {"a bare 401 to the form login's post",
         [&](auto& s) {
             s.on("init", ScriptedReply::bare(404, "Not Found"));
             s.on("GET", "/", ScriptedReply::page(form));
             s.on("POST", "/auth", ScriptedReply::bare(401, "Unauthorized"));
         },
         {"init", "GET /", "POST /auth"}},
    };
    // Each case runs twice; only the bare refusal's wording depends on whether a client
    // certificate is configured.
    for (const bool withCertificate : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withCertificate ? ", with a certificate" : ", without one"));
            resetGateway();
            c.setUp(script);
            SharedTunnelConfig cfg = config;
            if (withCertificate) {
                // The test CA's client certificate and its passphrase, so the TLS handshake can
                // present one.
                cfg.clientCertP12 = testing::TestPKI::shared().clientP12Modern;
                cfg.clientCertPassword = testing::TestPKI::clientPassphrase;
            }
            VPNAuthClient client(cfg, nullptr, nullptr, options());
            EXPECT_EQ(outcome(client.authenticate()),
                      "error: " + c.text.value_or(withCertificate ? refusedWithCertificate : refusedWithoutReason));
            std::vector<std::string> kinds;
            for (const auto& request : script.requests()) kinds.push_back(script.kindOf(request));
            EXPECT_EQ(kinds, c.requests);
            expectNoConnectionLeft(client);
        }
    }
}

TEST_F(AuthFlow, FormLoginPostsWhatThePageAsksFor) {
    std::string token = secret("page-token");
    struct Case {
        const char* name;
        std::string group;
        std::string page;
        std::string target;
        Pairs fields;
    } cases[] = {
        {"no form at all", "Sales", "<html><body>hello</body></html>", "/+webvpn+/index.html",
         {{"username", "alice"}, {"password", password}, {"Login", "Login"}, {"group_list", "Sales"}}},
        {"hidden values win", "Sales",
         "<html><form action=\"https://vpn.example.com/+webvpn+/login.html\">"
         "<input type=\"hidden\" name=\"group_list\" value=\"Engineering\"/>"
         "<input type=\"hidden\" name=\"username\" value=\"bob\"/>"
         "<input type=\"hidden\" name=\"tgcookieset\" value=\"1\"/></form></html>",
         "https://vpn.example.com/+webvpn+/login.html",
         {{"username", "bob"},
          {"password", password},
          {"Login", "Login"},
          {"group_list", "Engineering"},
          {"tgcookieset", "1"}}},
        {"second factor and broken HTML", "",
         "<html><form action=\"/auth\"><input name=\"secondary_username\"><input name=\"secondary_password\">"
         "</form><input type=\"hidden\" name=\"late\" value=\"x\"/></html>",
         "/auth",
         {{"username", "alice"},
          {"password", password},
          {"Login", "Login"},
          {"secondary_username", "alice"},
          {"secondary_password", "654321"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetGateway();
        SharedTunnelConfig cfg = config;
        cfg.group = c.group;
        int calls = 0;
        VPNAuthClient::SecondaryPasswordProvider provider =
            [&calls](std::string) -> asio::awaitable<std::optional<std::string>> {
            ++calls;
            co_return std::string("654321");
        };
        VPNAuthClient client(cfg, provider, nullptr, options());
        script.on("GET", "/", ScriptedReply::page(c.page));
        script.on("POST", c.target, ScriptedReply::page(completeWith("<auth id=\"success\"/>")).cookie("webvpn", token));

        EXPECT_EQ(outcome(client.formLogin()), token);
        client.closeConnection();
        auto posts = script.requests("POST " + c.target);
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(formPairs(posts[0].body), c.fields);
        // The code is asked for only when the page has a secondary_password input.
        bool asksCode = c.page.find("secondary_password") != std::string::npos;
        EXPECT_EQ(calls, asksCode ? 1 : 0);
    }
    // Registered after the loop, but TearDown runs later, so the code sent in the third case is
    // still checked.
    secrets.push_back("654321");
    // Field names are logged sorted byte-wise, so "Login" comes before the lower-case names;
    // values never appear.
    EXPECT_TRUE(logged("Step2 req fields (pwd/totp redacted): Login,group_list,password,username"));
    EXPECT_TRUE(logged("Step1 parsed: action=https://vpn.example.com/+webvpn+/login.html "
                       "hidden=group_list,tgcookieset,username fields=group_list,tgcookieset,username"));
    // The page is logged with its size: "<html><body>hello</body></html>" is 31 bytes.
    EXPECT_TRUE(logged("Step1 (GET /) resp (31 bytes):\n<html><body>hello</body></html>"));
}

TEST_F(AuthFlow, FormLoginOutcomes) {
    std::string token = secret("tok-form");
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::string result;
        std::vector<std::string> lines;
    } cases[] = {
        {"webvpn cookie", ScriptedReply::page(completeWith("<auth id=\"success\"/>")).cookie("webvpn", token), token,
         {"Step2 parsed: authComplete=true tokenSet=false errorMsg=(nil)"}},
        {"empty cookie, no element", ScriptedReply::page(completeWith("<auth id=\"success\"/>")).cookie("webvpn", ""),
         "error: Server did not return a session token", {"Auth succeeded but no webvpn cookie was set."}},
        {"element only", ScriptedReply::page("<x><session-token>" + token + "</session-token></x>"), token,
         {"Auth succeeded but no webvpn cookie was set.",
          "Step2 parsed: authComplete=true tokenSet=true errorMsg=(nil)"}},
        {"status is not judged", ScriptedReply::page("<html>Internal error</html>", 500, "Oops"),
         "error: Server did not return a session token", {}},
        {"a further step", ScriptedReply::page(formWithInputs("<input name=\"secondary_password\"/>")),
         "error: " + furtherStep("secondary_password"), {}},
        {"the login form again",
         ScriptedReply::page("<html><form action=\"/+webvpn+/index.html\"><input name=\"username\"/>"
                             "<input name=\"password\"/></form></html>"),
         "error: Server did not return a session token", {}},
        {"error text", ScriptedReply::page("<html><error> Wrong password </error></html>"),
         "error: Auth failed: Wrong password", {"Step2 parsed: authComplete=false tokenSet=false errorMsg=Wrong password"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetGateway();
        VPNAuthClient client(config, nullptr, nullptr, options());
        // A redirect first: its cookie must travel with the POST.
        script.on("GET", "/", ScriptedReply::redirect(302, "https://localhost/+CSCOE+/logon.html?a=1")
                                  .cookie("webvpnlogin", "1"));
        script.on("GET", "/+CSCOE+/logon.html",
                  ScriptedReply::page("<html><form action=\"/+webvpn+/index.html\"><input name=\"username\"/>"
                                      "<input name=\"password\"/></form></html>"));
        script.on("POST", "/+webvpn+/index.html", c.reply);
        capture.clear();

        EXPECT_EQ(outcome(client.formLogin()), c.result);
        client.closeConnection();
        auto posts = script.requests("POST /+webvpn+/index.html");
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].header("Cookie"), "webvpnlogin=1");
        for (const auto& line : c.lines) EXPECT_TRUE(logged(line)) << line;
        // Step2's body is logged only by size, as <private>.
        EXPECT_TRUE(logged("Step2 resp (" + std::to_string(c.reply.body.size()) + " bytes):\n<private>"));
    }
}

TEST_F(AuthFlow, SingleSignOnWithoutProviderIsRefused) {
    script.on("init", ScriptedReply::page(ssoInit));
    // Without an SSO provider the sign-in ends after the init, with no auth-reply and no form
    // login.
    EXPECT_EQ(outcome(client().authenticate()),
              "error: Auth failed: This VPN uses single sign-on (SSO), which isn't available in this mode.");
    EXPECT_EQ(script.requests().size(), 1u);
    expectNoConnectionLeft();
}

TEST_F(AuthFlow, SingleSignOnPostsTheProvidersToken) {
    config.group = "SSO";
    std::string token = secret("saml-token-\u00E9");
    std::string session = secret("sso-session-1");
    std::vector<SSOLoginRequest> seen;
    ssoProvider = [&](SSOLoginRequest request) -> asio::awaitable<std::optional<std::string>> {
        seen.push_back(request);
        co_return token;
    };
    script.on("init", ScriptedReply::page(ssoInit));
    script.on("auth-reply", ScriptedReply::page(completeWith("<auth id=\"success\"/>")).cookie("webvpn", session));

    EXPECT_EQ(outcome(client().authenticate()), session);

    ASSERT_EQ(seen.size(), 1u);
    // The login path is made absolute against the gateway. The final URL and error cookie are
    // empty because the init names neither. The auth-reply goes to the config group's path,
    // carries only the sso-token field, and echoes the opaque block right after capabilities.
    EXPECT_EQ(seen[0].loginURL, base() + "/+CSCOE+/saml/sp/login?tgname=SSO");
    EXPECT_EQ(seen[0].finalURL, "");
    EXPECT_EQ(seen[0].tokenCookieName, "acSamlv2Token");
    EXPECT_EQ(seen[0].errorCookieName, "");
    EXPECT_EQ(seen[0].tokenFieldName, "sso-token");
    auto replies = script.requests("auth-reply");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].target, "/SSO");
    EXPECT_EQ(authReplyFields(replies[0].body), (Pairs{{"sso-token", token}}));
    EXPECT_NE(replies[0].body.find("<capabilities/><opaque is-for=\"sg\"><tunnel-group>SSO</tunnel-group></opaque><auth>"),
              std::string::npos);
    EXPECT_TRUE(logged("SSO required login=" + base() +
                       "/+CSCOE+/saml/sp/login?tgname=SSO final= cookie=acSamlv2Token field=sso-token"));
    EXPECT_TRUE(logged("SSO token captured (len=12); sending auth-reply"));
    EXPECT_TRUE(logged("SSO auth-reply \u2192 200 (" + std::to_string(completeWith("<auth id=\"success\"/>").size()) +
                       " B)"));
    // "sso-session-1" is 13 characters, and only that length is logged.
    EXPECT_TRUE(logged("SSO session token from webvpn cookie (len=13)"));
    expectNoConnectionLeft();
}

TEST_F(AuthFlow, SingleSignOnOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;
        std::optional<ScriptedReply> reply;
        std::string result;
    } cases[] = {
        {"cancelled", std::nullopt, std::nullopt,
         "error: Auth failed: SSO sign-in was cancelled or didn't complete."},
        {"empty answer", std::string(""), std::nullopt,
         "error: Auth failed: SSO sign-in was cancelled or didn't complete."},
        {"token element", std::string("tok-t1x"),
         ScriptedReply::page(completeWith("<session-token>sess-s1x</session-token>")), "sess-s1x"},
        {"gateway error", std::string("tok-t1x"), ScriptedReply::page("<c><error>SAML assertion expired</error></c>"),
         "error: Auth failed: SAML assertion expired"},
        {"no token", std::string("tok-t1x"), ScriptedReply::page(completeWith("<auth id=\"success\"/>")),
         "error: Server did not return a session token"},
        {"refused", std::string("tok-t1x"), ScriptedReply::bare(403, "Forbidden"),
         "error: Protocol error: SSO auth-reply status 403"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetGateway();
        auto answer = c.answer;
        VPNAuthClient::SSOTokenProvider provider =
            [answer](SSOLoginRequest) -> asio::awaitable<std::optional<std::string>> { co_return answer; };
        VPNAuthClient client(config, nullptr, provider, options());
        script.on("init", ScriptedReply::page(ssoInit));
        if (c.reply) script.on("auth-reply", *c.reply);

        EXPECT_EQ(outcome(client.aggregateAuth()), c.result);
        client.closeConnection();
        EXPECT_EQ(script.requests("auth-reply").size(), c.reply ? 1u : 0u);
    }
    // Neither the SSO token nor the session token may reach the log in any case.
    EXPECT_FALSE(capture.contains("tok-t1x"));
    EXPECT_FALSE(capture.contains("sess-s1x"));
}

}  // namespace
}  // namespace tirko
