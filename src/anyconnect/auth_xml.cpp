#include "anyconnect/auth_xml.hpp"

#include "support/text.hpp"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace tirko {

namespace {

const char* attribute(const XML_Char** atts, const char* name) {
    for (size_t i = 0; atts[i] != nullptr; i += 2) {
        if (std::strcmp(atts[i], name) == 0)
            return atts[i + 1];
    }
    return nullptr;
}

struct ParserDeleter {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// ASCII case-insensitive search of needle in haystack from `from`.
size_t findIgnoringCase(std::string_view haystack, std::string_view needle, size_t from) {
    if (needle.size() > haystack.size())
        return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
        if (text::equalsIgnoringASCIICase(haystack.substr(i, needle.size()), needle))
            return i;
    }
    return std::string_view::npos;
}

bool isUnreservedPathByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

// expat's callbacks; each forwards to the parser object given as user data.
struct AuthXMLParser::Events {
    static void start(void* userData, const XML_Char* name, const XML_Char** atts) {
        auto& self = *static_cast<AuthXMLParser*>(userData);
        auto& state = self.state_;
        self.element_ = name;
        self.text_.clear();
        std::string_view tag = name;
        if (tag == "form") {
            if (const char* action = attribute(atts, "action"))
                state.action = action;
        } else if (tag == "auth") {
            const char* id = attribute(atts, "id");
            if (id != nullptr && std::string_view(id) == "success")
                state.authComplete = true;
        } else if (tag == "client-cert-request") {
            state.clientCertRequested = true;
        } else if (tag == "input") {
            const char* inputName = attribute(atts, "name");
            const char* type = attribute(atts, "type");
            const char* value = attribute(atts, "value");
            if (inputName != nullptr)
                state.formFieldNames.insert(inputName);
            if (type != nullptr && std::string_view(type) == "hidden" && inputName != nullptr && value != nullptr)
                state.hiddenFields[inputName] = value;
            if (type != nullptr && std::string_view(type) == "sso" && inputName != nullptr)
                state.ssoTokenFieldName = inputName;
        }
    }

    static void end(void* userData, const XML_Char* name) {
        auto& self = *static_cast<AuthXMLParser*>(userData);
        auto& state = self.state_;
        std::string value = text::trimWhitespaceAndNewlines(self.text_);
        std::string_view tag = name;
        if (tag == "session-token") {
            state.sessionToken = std::move(value);
            state.authComplete = true;
        } else if (tag == "error") {
            state.errorMessage = std::move(value);
        } else if (tag == "sso-v2-login") {
            state.ssoLogin = std::move(value);
        } else if (tag == "sso-v2-login-final") {
            state.ssoLoginFinal = std::move(value);
        } else if (tag == "sso-v2-token-cookie-name") {
            state.ssoTokenCookieName = std::move(value);
        } else if (tag == "sso-v2-error-cookie-name") {
            state.ssoErrorCookieName = std::move(value);
        }
        self.text_.clear();
    }

    static void characters(void* userData, const XML_Char* s, int len) {
        auto& self = *static_cast<AuthXMLParser*>(userData);
        // expat hands CDATA content to this handler as well; only plain character data counts.
        if (!self.inCDATA_)
            self.text_.append(s, static_cast<size_t>(len));
    }

    // Entities are how a short reply swells into gigabytes of text; no gateway document
    // declares any, so a declaration ends the parse like any other error.
    static void entityDeclared(void* userData, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                               const XML_Char*, const XML_Char*, const XML_Char*) {
        XML_StopParser(static_cast<XML_Parser>(static_cast<AuthXMLParser*>(userData)->parser_), XML_FALSE);
    }

    // A default attribute value is copied into every element that leaves the attribute out, the
    // same swelling by other means: an attribute-list declaration ends the parse as well.
    static void attributeListDeclared(void* userData, const XML_Char*, const XML_Char*, const XML_Char*,
                                      const XML_Char*, int) {
        XML_StopParser(static_cast<XML_Parser>(static_cast<AuthXMLParser*>(userData)->parser_), XML_FALSE);
    }

    static void startCDATA(void* userData) { static_cast<AuthXMLParser*>(userData)->inCDATA_ = true; }
    static void endCDATA(void* userData) { static_cast<AuthXMLParser*>(userData)->inCDATA_ = false; }
};

AuthXMLParser::AuthXMLParser(std::string xml) : xml_(std::move(xml)) {}

AuthState AuthXMLParser::parse() {
    // The text is already UTF-8, whatever its declaration claims. Namespace processing is off and
    // no external entity is ever loaded (no handler for them is installed).
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
    if (parser) {
        XML_SetUserData(parser.get(), this);
        XML_SetElementHandler(parser.get(), &Events::start, &Events::end);
        XML_SetCharacterDataHandler(parser.get(), &Events::characters);
        XML_SetCdataSectionHandler(parser.get(), &Events::startCDATA, &Events::endCDATA);
        XML_SetEntityDeclHandler(parser.get(), &Events::entityDeclared);
        XML_SetAttlistDeclHandler(parser.get(), &Events::attributeListDeclared);
        parser_ = parser.get();
        // Fed in pieces so that any length fits expat's int; the result is not looked at: a
        // parse that stops at an error keeps what it recorded.
        constexpr size_t piece = std::numeric_limits<int>::max() / 2;
        size_t offset = 0;
        do {
            size_t n = std::min(piece, xml_.size() - offset);
            bool last = offset + n == xml_.size();
            if (XML_Parse(parser.get(), xml_.data() + offset, static_cast<int>(n), last) != XML_STATUS_OK)
                break;
            offset += n;
        } while (offset < xml_.size());
        parser_ = nullptr;
    }

    if (!state_.authComplete) {
        // The first "<session-token>" followed by at least one character other than "<".
        constexpr std::string_view open = "<session-token>";
        size_t at = xml_.find(open);
        while (at != std::string::npos) {
            size_t begin = at + open.size();
            size_t stop = xml_.find('<', begin);
            if (stop == std::string::npos)
                stop = xml_.size();
            if (stop > begin) {
                state_.sessionToken = text::trimWhitespaceAndNewlines(std::string_view(xml_).substr(begin, stop - begin));
                state_.authComplete = true;
                break;
            }
            at = xml_.find(open, begin);
        }
    }
    return state_;
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string makeInitRequestBody(std::string_view host, int64_t port, std::string_view group, std::string_view version) {
    std::string out =
        R"(<?xml version="1.0" encoding="UTF-8"?><config-auth client="vpn" type="init" aggregate-auth-version="2">)";
    out += R"(<version who="vpn">)";
    out += version;
    out += "</version>";
    out += "<device-id>";
    out += authDeviceID;
    out += "</device-id>";
    out += "<capabilities/>";
    out += "<group-access>https://";
    out += xmlEscape(host);
    if (port != 443) {
        out += ':';
        out += std::to_string(port);
    }
    out += '/';
    out += xmlEscape(group);
    out += "</group-access>";
    out += "</config-auth>";
    return out;
}

std::string authRequestPath(std::string_view group) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "/";
    for (char ch : group) {
        auto c = static_cast<unsigned char>(ch);
        if (isUnreservedPathByte(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> extractOpaqueBlock(std::string_view text) {
    constexpr std::string_view open = "<opaque";
    constexpr std::string_view close = "</opaque>";
    size_t begin = findIgnoringCase(text, open, 0);
    if (begin == std::string_view::npos)
        return std::nullopt;
    size_t end = findIgnoringCase(text, close, begin + open.size());
    if (end == std::string_view::npos)
        return std::nullopt;
    return std::string(text.substr(begin, end + close.size() - begin));
}

std::string makeAuthReplyBody(const std::optional<std::string>& opaque,
                              const std::vector<std::pair<std::string, std::string>>& fields,
                              std::string_view version) {
    std::string out =
        R"(<?xml version="1.0" encoding="UTF-8"?><config-auth client="vpn" type="auth-reply" aggregate-auth-version="2">)";
    out += R"(<version who="vpn">)";
    out += xmlEscape(version);
    out += "</version>";
    out += "<device-id>";
    out += authDeviceID;
    out += "</device-id>";
    out += "<capabilities/>";
    if (opaque && !opaque->empty())
        out += *opaque;
    out += "<auth>";
    for (const auto& [name, value] : fields) {
        out += '<';
        out += name;
        out += '>';
        out += xmlEscape(value);
        out += "</";
        out += name;
        out += '>';
    }
    out += "</auth>";
    out += "</config-auth>";
    return out;
}

}  // namespace tirko
