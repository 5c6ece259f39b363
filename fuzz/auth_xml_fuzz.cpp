// The sign-in reply reader over any text. Besides crashes, it checks that what the reader keeps
// stays within a few times the reply's size (a reply must never swell into more), that every
// hidden field and form field was written out in the reply (none comes from a declared default),
// and that the opaque block is a piece of the reply as sent.

#include "anyconnect/auth_xml.hpp"
#include "fuzz_support.hpp"

using namespace tirko;
using fuzz::require;

namespace {

size_t occurrences(std::string_view text, std::string_view word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

size_t keptBytes(const AuthState& s) {
    size_t total = s.action.size();
    for (const auto* text : {&s.sessionToken, &s.errorMessage, &s.ssoLogin, &s.ssoLoginFinal, &s.ssoTokenCookieName,
                             &s.ssoErrorCookieName, &s.ssoTokenFieldName})
        if (*text) total += (*text)->size();
    for (const auto& [name, value] : s.hiddenFields) total += name.size() + value.size();
    for (const auto& name : s.formFieldNames) total += name.size();
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    AuthState state = AuthXMLParser(std::string(text)).parse();
    // A field's name is kept twice (as a form field and as a hidden one); "&#x10000;" becomes
    // four bytes of nine. The default action is the only text not taken from the reply.
    require(keptBytes(state) <= 3 * size + 64);
    require(state.hiddenFields.size() <= occurrences(text, "value"));
    require(state.formFieldNames.size() <= occurrences(text, "name"));

    if (auto block = extractOpaqueBlock(text)) {
        require(text.find(*block) != std::string_view::npos);
        // Sent back verbatim in the reply document, it is read from there the same way.
        std::string reply = makeAuthReplyBody(block, {}, authClientVersion);
        require(extractOpaqueBlock(reply) == block);
    }
    return 0;
}
