/*
 * Pure functions that decide whether the browser's cookies end a sign-in. decideSSOCookies
 * normalises the login host once, then walks the cookies in order, skipping stale, empty and
 * foreign ones. isSignInCookie checks the name and cookieDomainMatches checks the domain. The
 * first cookie left yields a token or an error, with a log line that carries the token's length
 * but not its value.
 */
#include "sign_on/sso_cookie_decision.hpp"

#include "support/text.hpp"

#include <QString>
#include <QUrl>

#include <fmt/format.h>

namespace tirko {

namespace {

// Characters, not bytes: UTF-8 continuation bytes don't start one.
size_t characterCount(const std::string& text) {
    size_t count = 0;
    // Example: "é" is bytes C3 A9; only C3 is counted, so the count is 1.
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

}  // namespace

std::string ssoLoginHost(const SSOLoginRequest& request) {
    const QUrl url(QString::fromStdString(request.loginURL), QUrl::StrictMode);
    // An invalid URL gives an empty host, which cookieDomainMatches never matches.
    return url.isValid() ? url.host(QUrl::FullyEncoded).toLower().toStdString() : std::string();
}

bool cookieDomainMatches(std::string_view cookieDomain, std::string_view host) {
    const bool forSubdomains = cookieDomain.starts_with('.');
    std::string_view domain = forSubdomains ? cookieDomain.substr(1) : cookieDomain;
    // Brackets are stripped so "[::1]" compares equal to the host form without brackets.
    if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']')
        domain = domain.substr(1, domain.size() - 2);
    if (domain.empty() || host.empty())
        return false;
    if (text::equalsIgnoringASCIICase(domain, host))
        return true;
    // The dot check keeps ".example" from matching "badexample": for host "gw.example", the
    // character just before "example" must be '.'.
    return forSubdomains && host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
           text::equalsIgnoringASCIICase(host.substr(host.size() - domain.size()), domain);
}

bool isSignInCookie(const SSOCookie& cookie, const SSOLoginRequest& request, std::string_view host) {
    const bool named = cookie.name == request.tokenCookieName ||
                       (!request.errorCookieName.empty() && cookie.name == request.errorCookieName);
    return named && cookieDomainMatches(cookie.domain, host);
}

SSOCookieDecision decideSSOCookies(const std::vector<SSOCookie>& cookies, const SSOLoginRequest& request) {
    const std::string host = ssoLoginHost(request);
    for (const SSOCookie& cookie : cookies) {
        if (cookie.stale || cookie.value.empty() || !isSignInCookie(cookie, request, host))
            continue;
        if (cookie.name == request.tokenCookieName) {
            return {SSOCookieDecision::Outcome::token, cookie.value,
                    fmt::format("captured SSO token cookie '{}' (len={})", cookie.name, characterCount(cookie.value))};
        }
        return {SSOCookieDecision::Outcome::error, {}, fmt::format("SSO error cookie set: {}", cookie.value)};
    }
    return {};
}

}  // namespace tirko
