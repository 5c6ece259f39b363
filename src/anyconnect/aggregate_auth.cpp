// The aggregate-auth XML exchange and single sign-on, operations of VPNAuthClient.

#include "anyconnect/anyconnect_error.hpp"
#include "anyconnect/auth_client.hpp"
#include "anyconnect/auth_xml.hpp"
#include "model/tunnel_records.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

// g++ 12 misreads asio's frame allocator pair (runtime.hpp, rule 7).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tirko {
namespace {

// Signs in to the gateway and returns a session token. aggregateAuth posts an init document to the
// group's auth path, reads the reply, and then takes one of three paths: it hands SSO to ssoLogin,
// returns a cookie the init reply already granted, or posts one auth-reply with the credentials.
// Each post is sent with the same CookieJar, and the jar is updated from every reply, so the later
// post carries the cookies the init reply set. The answer to the last post is read in a fixed
// order: the webvpn cookie, then the XML session token, then an error message, then the HTTP
// status.
constexpr std::string_view clientCertificateRequired =
    "This VPN requires a client certificate. Add one in this connection's settings (Import .p12). Export it from "
    "your certificate manager \u2014 a browser's or the system's store \u2014 as a .p12 with its private key; if the "
    "key is marked non-exportable, only the official client can connect.";

// Any 2xx counts as success: 200 and 204 pass, but 300 or 199 do not.
bool isSuccess(int64_t status) { return status >= 200 && status <= 299; }
bool isRefusal(int64_t status) { return status == 401 || status == 403; }

// Length in characters, as the log lines report a token's length (never the token).
size_t characterCount(std::string_view text) {
    // toCodePoints fails on text that is not valid UTF-8, and then the byte count is used instead;
    // for example, a valid "é" counts 1, while a stray 0xC3 byte counts 1 as a byte.
    auto points = text::toCodePoints(text);
    return points ? points->size() : text.size();
}

// The session token the gateway set as a cookie, when it set a non-empty one.
std::optional<std::string> webvpnCookie(const CookieJar& jar) {
    std::optional<std::string> cookie = jar.get("webvpn");
    // An empty cookie counts as no cookie, so callers go on to the XML session token or to an
    // error.
    if (cookie && cookie->empty()) cookie.reset();
    return cookie;
}

Bytes utf8Bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One POST of an XML document; a failed request closes the connection and is not repeated.
asio::awaitable<VPNAuthClient::RequestResult> postXML(VPNAuthClient& client, const std::string& path,
                                              const std::string& document, const CookieJar& jar) {
    HeaderList headers = client.xmlPostHeaders(document.size(), jar);
    VPNAuthClient::EnsuredConnection ensured = co_await client.ensureConnection();
    try {
        co_return co_await client.sendRequest(ensured.conn, "POST", path, headers, utf8Bytes(document));
    } catch (...) {
        client.closeConnection();
        throw;
    }
}

}  // namespace

asio::awaitable<std::string> VPNAuthClient::aggregateAuth() {
    auto log = log::tunnel("Auth");
    log->info("XMLPOST start host={} group={} hasTOTP={}", host, group.empty() ? "(none)" : group,
              !totpSecret.empty());

    CookieJar jar;
    const std::string path = authRequestPath(group);

    const std::string init = makeInitRequestBody(host, port, group, authClientVersion);
    RequestResult initReply = co_await postXML(*this, path, init, jar);
    // xmlPostHeaders builds the next request's headers from this jar, so the auth-reply sends the
    // cookies that the init reply set.
    storeCookies(jar, initReply.cookies);
    log->info("XMLPOST init \u2192 {} ({} B)", initReply.status, initReply.body.size());
    // A refusal before any credential went out ends the sign-in: a form login would be refused too.
    if (isRefusal(initReply.status)) {
        AuthState refusal = AuthXMLParser(initReply.body).parse();
        // The gateway's own message comes first; otherwise the error records whether a client
        // certificate was configured.
        if (refusal.errorMessage) throw AnyConnectError::authFailed(*refusal.errorMessage);
        throw AnyConnectError::refusedWithoutReason(!clientCertP12.empty());
    }
    if (!isSuccess(initReply.status))
        throw AnyConnectError::protocolError("init status " + std::to_string(initReply.status));

    AuthState initState = AuthXMLParser(initReply.body).parse();
    // Stops before any password is sent when the gateway asks for a certificate that this
    // connection lacks.
    if (initState.clientCertRequested && clientCertP12.empty())
        throw AnyConnectError::authFailed(std::string(clientCertificateRequired));
    // SSO is checked before the form, so a reply that offers both takes SSO. The jar is moved into
    // ssoLogin and is not used here afterwards.
    if (initState.ssoLogin && !initState.ssoLogin->empty())
        co_return co_await ssoLogin(initState, initReply.body, path, std::move(jar));
    if (initState.formFieldNames.empty() && !initState.authComplete) {
        // The whole body is logged so that an unexpected init reply can be diagnosed.
        log->info("XMLPOST init returned no auth form; body:\n{}", initReply.body);
        throw AnyConnectError::protocolError("init returned no auth form");
    }

    // A gateway that signs in by certificate grants the session with the init reply itself; an
    // auth-reply now would be refused, and a second sign-in would leave this session unused.
    if (initState.authComplete) {
        if (auto cookie = webvpnCookie(jar)) {
            log->info("XMLPOST session token from webvpn cookie (len={})", characterCount(*cookie));
            co_return *cookie;
        }
    }

    refusePasswordFormWithoutPassword(initState);
    // The opaque block, if any, is sent back unchanged in the auth-reply; without one the reply is
    // built with none.
    std::optional<std::string> opaque = extractOpaqueBlock(initReply.body);
    log->debug("XMLPOST opaque {}", opaque ? "present" : "absent");

    std::vector<std::pair<std::string, std::string>> fields{{"username", username}, {"password", password}};
    if (initState.formFieldNames.contains("secondary_username"))
        fields.emplace_back("secondary_username", username);
    if (initState.formFieldNames.contains("secondary_password"))
        fields.emplace_back("secondary_password", co_await otpCode());

    const std::string reply = makeAuthReplyBody(opaque, fields, authClientVersion);
    RequestResult answer = co_await postXML(*this, path, reply, jar);
    storeCookies(jar, answer.cookies);
    log->info("XMLPOST auth-reply \u2192 {} ({} B)", answer.status, answer.body.size());
    AuthState state = AuthXMLParser(answer.body).parse();

    if (state.authComplete) {
        // A cookie wins over an XML session token. If the reply says complete but carries neither,
        // the code only logs and goes on to the error checks below.
        if (auto cookie = webvpnCookie(jar)) {
            log->info("XMLPOST session token from webvpn cookie (len={})", characterCount(*cookie));
            co_return *cookie;
        }
        if (state.sessionToken)
            co_return *state.sessionToken;
        log->error("XMLPOST auth succeeded but no webvpn cookie / session-token");
    }
    if (state.errorMessage)
        throw AnyConnectError::authFailed(*state.errorMessage);
    refusePasswordFormWithoutPassword(state);
    // A 2xx reply without a token means the gateway wants another step; furtherStepFields passes
    // on which fields it asked for.
    if (isSuccess(answer.status))
        throw AnyConnectError::noSessionToken(furtherStepFields(state));
    // Refused credentials end the sign-in: a form login would post them again.
    if (isRefusal(answer.status) && state.formFieldNames.empty())
        throw AnyConnectError::refusedWithoutReason(!clientCertP12.empty());
    // This covers any other status, such as 500, or a 401 that still carries form fields.
    throw AnyConnectError::protocolError("auth-reply status " + std::to_string(answer.status));
}

asio::awaitable<std::string> VPNAuthClient::ssoLogin(const AuthState& state, const std::string& initReply,
                                                     const std::string& path, CookieJar jar) {
    // Without a token provider there is no way to show the sign-on window, so the sign-in fails
    // before any request is sent.
    if (!ssoTokenProvider)
        throw AnyConnectError::authFailed("This VPN uses single sign-on (SSO), which isn't available in this mode.");

    auto log = log::tunnel("Auth");
    SSOLoginRequest request;
    request.loginURL = absoluteURL(state.ssoLogin.value_or(""));
    request.finalURL = absoluteURL(state.ssoLoginFinal.value_or(""));
    request.tokenCookieName = state.ssoTokenCookieName.value_or("");
    request.errorCookieName = state.ssoErrorCookieName.value_or("");
    // When the gateway names no token field, "sso-token" is used; the cookie names default to
    // empty.
    request.tokenFieldName = state.ssoTokenFieldName.value_or("sso-token");
    log->info("SSO required login={} final={} cookie={} field={}", request.loginURL, request.finalURL,
              request.tokenCookieName, request.tokenFieldName);

    std::optional<std::string> token = co_await ssoTokenProvider(request);
    // A missing token and an empty token are both treated as a cancelled sign-in.
    if (!token || token->empty())
        throw AnyConnectError::authFailed("SSO sign-in was cancelled or didn't complete.");
    log->info("SSO token captured (len={}); sending auth-reply", characterCount(*token));

    // The opaque block is read again from the init reply. This reply carries only the token under
    // the gateway's field name, with no username or password.
    const std::string reply =
        makeAuthReplyBody(extractOpaqueBlock(initReply), {{request.tokenFieldName, *token}}, authClientVersion);
    RequestResult answer = co_await postXML(*this, path, reply, jar);
    storeCookies(jar, answer.cookies);
    log->info("SSO auth-reply \u2192 {} ({} B)", answer.status, answer.body.size());
    AuthState result = AuthXMLParser(answer.body).parse();

    if (result.authComplete) {
        std::optional<std::string> cookie = jar.get("webvpn");
        // This repeats webvpnCookie's rule: an empty cookie falls through to the session token.
        if (cookie && !cookie->empty()) {
            log->info("SSO session token from webvpn cookie (len={})", characterCount(*cookie));
            co_return *cookie;
        }
        if (result.sessionToken)
            co_return *result.sessionToken;
    }
    if (result.errorMessage)
        throw AnyConnectError::authFailed(*result.errorMessage);
    if (isSuccess(answer.status))
        throw AnyConnectError::noSessionToken(furtherStepFields(result));
    throw AnyConnectError::protocolError("SSO auth-reply status " + std::to_string(answer.status));
}

}  // namespace tirko

#pragma GCC diagnostic pop
