// The HTML form login, an operation of VPNAuthClient.

#include "anyconnect/anyconnect_error.hpp"
#include "anyconnect/auth_client.hpp"
#include "anyconnect/auth_xml.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

// g++ 12 misreads asio's frame allocator pair (runtime.hpp, rule 7).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tirko {
namespace {

// A bare refusal: 401 or 403 with no form and no text of the gateway's own.
bool isBareRefusal(int64_t status, const AuthState& page) {
    return (status == 401 || status == 403) && page.formFieldNames.empty() && !page.errorMessage;
}

template <class Names>
std::string joinedNames(const Names& names) {
    // Names are joined by commas with no spaces; an empty range gives an empty string.
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

}  // namespace

// Fetches the start page, posts the credentials to its action with the cookies gathered so far,
// and returns the session token or throws. A webvpn cookie on a completed reply comes first, then
// a token in the reply's body.
asio::awaitable<std::string> VPNAuthClient::formLogin() {
    auto log = log::tunnel("Auth");
    log->info("Auth start base={} user={} group={} hasTOTP={}", "https://" + hostAndPort(), username,
              group.empty() ? "(none)" : group, !totpSecret.empty());

    CookieJar jar;
    // At most 5 redirects are followed. Cookies set along the way come back in the jar and go with
    // the post.
    PageResult start = co_await getFollowingRedirects("/", jar, 5);
    jar = std::move(start.jar);
    log->info("Step1 (GET /) resp ({} bytes):\n{}", start.body.size(), start.body);

    AuthState page = AuthXMLParser(start.body).parse();
    std::vector<std::string> hiddenNames;
    for (const auto& [name, value] : page.hiddenFields) hiddenNames.push_back(name);
    log->info("Step1 parsed: action={} hidden={} fields={}", page.action, joinedNames(hiddenNames),
              joinedNames(page.formFieldNames));

    // No credential goes to a page that was itself refused.
    if (isBareRefusal(start.status, page)) throw AnyConnectError::refusedWithoutReason(!clientCertP12.empty());
    refusePasswordFormWithoutPassword(page);
    // These are the base credentials. Secondary and group fields are added only when the page
    // names them or a group is configured.
    FormFields fields{{"username", username}, {"password", password}, {"Login", "Login"}};
    if (page.formFieldNames.contains("secondary_username")) fields.set("secondary_username", username);
    // The one-time code is awaited only when the page has a secondary password field, so a login
    // without a second factor never asks for it.
    if (page.formFieldNames.contains("secondary_password")) fields.set("secondary_password", co_await otpCode());
    if (!group.empty()) fields.set("group_list", group);
    // The page's hidden values win over ours.
    for (const auto& [name, value] : page.hiddenFields) fields.set(name, value);

    // The set sorts and dedupes the names. Only names reach the log, never values.
    std::set<std::string> sentNames;
    for (const auto& [name, value] : fields) sentNames.insert(name);
    log->debug("Step2 req fields (pwd/totp redacted): {}", joinedNames(sentNames));

    PageResult posted = co_await postForm(page.action, fields, std::move(jar));
    jar = std::move(posted.jar);
    // The reply may carry the token, so its body is never written to the log.
    log->info("Step2 resp ({} bytes):\n<private>", posted.body.size());

    AuthState reply = AuthXMLParser(posted.body).parse();
    log->info("Step2 parsed: authComplete={} tokenSet={} errorMsg={}", reply.authComplete,
              reply.sessionToken.has_value(), reply.errorMessage.value_or("(nil)"));

    if (reply.authComplete) {
        std::optional<std::string> cookie = jar.get("webvpn");
        // An empty cookie counts as missing, and control falls through to a token in the body.
        if (cookie && !cookie->empty()) {
            auto length = text::toCodePoints(*cookie);
            // The length is logged in code points when the cookie converts to them, else in bytes.
            log->info("Session token acquired from webvpn cookie (len={})", length ? length->size() : cookie->size());
            co_return *cookie;
        }
        log->error("Auth succeeded but no webvpn cookie was set.");
    }
    // The order matters. A body token still succeeds after the missing cookie was logged, and the
    // gateway's own error text is reported before the generic refusals.
    if (reply.sessionToken) co_return *reply.sessionToken;
    if (reply.errorMessage) throw AnyConnectError::authFailed(*reply.errorMessage);
    refusePasswordFormWithoutPassword(reply);
    if (isBareRefusal(posted.status, reply)) throw AnyConnectError::refusedWithoutReason(!clientCertP12.empty());
    // This is the last resort, reached when the reply has no token, no error text and no bare
    // refusal.
    throw AnyConnectError::noSessionToken(furtherStepFields(reply));
}

}  // namespace tirko

#pragma GCC diagnostic pop
