/*
 * Reads aggregate-auth XML replies into an AuthState and writes the XML bodies the sign-in posts.
 * AuthXMLParser feeds a reply to expat, whose callbacks record the form action, input fields,
 * session token, error text and single sign-on details. When neither a session token nor a success
 * marker was found, a plain text scan looks for a token. The writers escape values and put a
 * server's opaque block back as it came, and furtherStepFields tells a follow-up form from the
 * first one.
 */
#include "anyconnect/auth_xml.hpp"

#include "support/text.hpp"
#include "support/xml.hpp"

#include <algorithm>

namespace tirko {

namespace {

using xml::attribute;

// ASCII case-insensitive search of needle in haystack from `from`.
size_t findIgnoringCase(std::string_view haystack, std::string_view needle, size_t from) {
    // Also returns npos when `from` leaves less room than the needle, since the loop never starts.
    if (needle.size() > haystack.size())
        return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
        if (text::equalsIgnoringASCIICase(haystack.substr(i, needle.size()), needle))
            return i;
    }
    return std::string_view::npos;
}

// The unreserved characters of RFC 3986; every other byte is percent-encoded.
bool isUnreservedPathByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

// expat's callbacks; each forwards to the parser object given at creation.
struct AuthXMLParser::Events {
    static void start(void* parser, const XML_Char* name, const XML_Char** atts) {
        auto& self = xml::owner<AuthXMLParser>(parser);
        auto& state = self.state_;
        self.element_ = name;
        // Text restarts at every start tag and is cleared at every end tag, so an element's value
        // is only the text after the last tag inside it: "<error>Bad <b>x</b> pass</error>" yields
        // "pass".
        self.text_.clear();
        std::string_view tag = name;
        if (tag == "form") {
            // With several forms, the last action seen wins.
            if (const char* action = attribute(atts, "action"))
                state.action = action;
        } else if (tag == "auth") {
            const char* id = attribute(atts, "id");
            // Only id="success" marks the sign-in done; other ids change nothing.
            if (id != nullptr && std::string_view(id) == "success")
                state.authComplete = true;
        } else if (tag == "client-cert-request") {
            state.clientCertRequested = true;
        } else if (tag == "input") {
            const char* inputName = attribute(atts, "name");
            const char* type = attribute(atts, "type");
            const char* value = attribute(atts, "value");
            // Every named input counts as a form field, hidden or not; a hidden one needs a value
            // to be kept, and a repeated name keeps the last value.
            if (inputName != nullptr)
                state.formFieldNames.insert(inputName);
            if (type != nullptr && std::string_view(type) == "hidden" && inputName != nullptr && value != nullptr)
                state.hiddenFields[inputName] = value;
            // The last input of type "sso" names the token field.
            if (type != nullptr && std::string_view(type) == "sso" && inputName != nullptr)
                state.ssoTokenFieldName = inputName;
        }
    }

    static void end(void* parser, const XML_Char* name) {
        auto& self = xml::owner<AuthXMLParser>(parser);
        auto& state = self.state_;
        // Whitespace and line breaks around the value are trimmed before it is stored.
        std::string value = text::trimWhitespaceAndNewlines(self.text_);
        std::string_view tag = name;
        if (tag == "session-token") {
            // Ending a session-token element marks the sign-in complete, which also keeps the text
            // scan in parse from running.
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
        // Cleared after every end tag, so text between sibling elements is not carried into the
        // next one.
        self.text_.clear();
    }

    static void characters(void* parser, const XML_Char* s, int len) {
        // Because text inside a CDATA section is skipped, "<error><![CDATA[x]]></error>" yields an
        // empty error text.
        auto& self = xml::owner<AuthXMLParser>(parser);
        // expat hands CDATA content to this handler as well; only plain character data counts.
        if (!self.inCDATA_)
            self.text_.append(s, static_cast<size_t>(len));
    }

    static void startCDATA(void* parser) { xml::owner<AuthXMLParser>(parser).inCDATA_ = true; }
    static void endCDATA(void* parser) { xml::owner<AuthXMLParser>(parser).inCDATA_ = false; }
};

AuthXMLParser::AuthXMLParser(std::string xml) : xml_(std::move(xml)) {}

AuthState AuthXMLParser::parse() {
    // No reply declares entities or attribute lists; a declaration ends the parse. The outcome
    // is not looked at: a parse that stops at an error keeps what it recorded.
    if (auto parser = xml::createParserRefusingDeclarations(this)) {
        XML_SetElementHandler(parser.get(), &Events::start, &Events::end);
        XML_SetCharacterDataHandler(parser.get(), &Events::characters);
        XML_SetCdataSectionHandler(parser.get(), &Events::startCDATA, &Events::endCDATA);
        // The whole reply goes to expat in one call.
        xml::feed(parser.get(), xml_);
    }

    // The scan runs when the parse found neither a session-token element nor auth id="success",
    // for example when the parse stopped early.
    if (!state_.authComplete) {
        // The first "<session-token>" followed by at least one character other than "<".
        constexpr std::string_view open = "<session-token>";
        size_t at = xml_.find(open);
        while (at != std::string::npos) {
            size_t begin = at + open.size();
            // The token runs to the next '<' or to the end; an occurrence followed directly by '<'
            // is skipped and the search goes on after it: "<session-token><session-token>abc</x>"
            // gives "abc".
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
    // Each of the five XML special characters becomes its entity; for example a<"b" becomes
    // a&lt;&quot;b&quot;.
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
    // Port 443 is left out of group-access, as in hostAndPort.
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
    // Percent escapes use upper-case hex digits.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "/";
    for (char ch : group) {
        auto c = static_cast<unsigned char>(ch);
        // "My Group" becomes "/My%20Group", the UTF-8 bytes C3 A9 become "%C3%A9", and an empty
        // group gives "/".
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
    // Matching ignores ASCII case, so "<OPAQUE" counts; the close is searched only after the open,
    // and the result spans from the open tag's '<' through "</opaque>" inclusive. Without a close
    // there is no block.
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
    // The opaque block, when present and non-empty, goes between capabilities and auth exactly as
    // it was extracted.
    if (opaque && !opaque->empty())
        out += *opaque;
    out += "<auth>";
    // Each field becomes an element named after it, with the escaped value as text, in the given
    // order: ("username", "a&b") gives "<username>a&amp;b</username>".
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

std::vector<std::string> furtherStepFields(const AuthState& reply) {
    std::vector<std::string> fields;
    // A reply that asks for "username" is the first sign-in form, not a further step, and yields
    // no names.
    if (reply.formFieldNames.contains("username")) return fields;
    // Names come in formFieldNames's order, without those already held in hiddenFields: fields
    // {answer, state} with state hidden give {answer}.
    for (const auto& name : reply.formFieldNames)
        if (!reply.hiddenFields.contains(name)) fields.push_back(name);
    return fields;
}

}  // namespace tirko
