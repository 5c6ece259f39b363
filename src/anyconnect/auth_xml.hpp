#pragma once

// Reading and writing the "config-auth" documents of the sign-in, shared by the aggregate-auth
// exchange, the form login and single sign-on.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tirko {

// What one gateway reply says.
struct AuthState {
    std::optional<std::string> sessionToken;
    bool authComplete = false;
    std::string action = "/+webvpn+/index.html";
    std::optional<std::string> errorMessage;
    std::map<std::string, std::string> hiddenFields;
    std::set<std::string> formFieldNames;
    std::optional<std::string> ssoLogin;
    std::optional<std::string> ssoLoginFinal;
    std::optional<std::string> ssoTokenCookieName;
    std::optional<std::string> ssoErrorCookieName;
    std::optional<std::string> ssoTokenFieldName;
    bool clientCertRequested = false;
};

// The fields a reply that gave no session asks the user for, when it is a further step of the
// sign-in: its form's inputs but the hidden ones. None when it has no form, or when its form asks
// for the user name again (the sign-in starting over, as after a refusal without a text).
std::vector<std::string> furtherStepFields(const AuthState& reply);

// Reads one reply (XML, or HTML that may not be well formed) into an AuthState. Everything seen
// before the first well-formedness error counts; a "<session-token>" further on is still found by
// a search of the raw text. Made for one reply and parsed once.
class AuthXMLParser {
public:
    explicit AuthXMLParser(std::string xml);
    AuthState parse();

private:
    struct Events;

    std::string xml_;
    AuthState state_;
    std::string element_;  // the element most recently opened
    std::string text_;     // character data since the most recent start tag
    bool inCDATA_ = false;
};

// The version and device identifier the documents announce.
inline constexpr std::string_view authClientVersion = "4.10.07062";
inline constexpr std::string_view authDeviceID = "mac-intel";

// "&", "<", ">", '"' and "'" written as their predefined entities.
std::string xmlEscape(std::string_view text);

// The "init" document. Host and group are escaped so that any group name keeps the XML intact.
std::string makeInitRequestBody(std::string_view host, int64_t port, std::string_view group, std::string_view version);

// The request path of the exchange: "/" and the group, percent-encoded as a path segment.
std::string authRequestPath(std::string_view group);

// The gateway's "<opaque ...>...</opaque>" block exactly as written (tags in any letter case).
std::optional<std::string> extractOpaqueBlock(std::string_view text);

// The "auth-reply" document: the opaque block as extracted, then each field as
// <name>escaped value</name> in list order. Names are written as given.
std::string makeAuthReplyBody(const std::optional<std::string>& opaque,
                              const std::vector<std::pair<std::string, std::string>>& fields,
                              std::string_view version);

}  // namespace tirko
