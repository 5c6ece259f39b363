/*
 * Splits an authenticator link into scheme, host, path and query items, decoding percent escapes
 * leniently so loosely written QR links still read. A strict decoder is offered for callers that
 * must reject bad escapes.
 */
#include "otp/otp_link.hpp"

#include "support/text.hpp"
#include "support/url.hpp"

#include <cctype>

namespace tirko::otp {
namespace {

// Drops the user part up to the last "@", then keeps a bracketed address with its brackets or cuts
// at the first ":". So "u@host:443" gives "host" and "[::1]:80" gives "[::1]". An unclosed "["
// keeps the rest whole.
std::string_view hostOf(std::string_view authority) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace

std::string percentDecodeLenient(std::string_view text) {
    std::string decoded = url::percentDecode(text);
    if (!text::isValidUTF8(decoded)) return std::string(text);
    return decoded;
}

std::optional<std::string> percentDecodeStrict(std::string_view text) {
    const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // Each "%" needs two hex digits after it: "%4" at the end or "%zz" gives nullopt.
    for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
        if (at + 2 >= text.size() || !isHex(text[at + 1]) || !isHex(text[at + 2])) return std::nullopt;
    }
    std::string decoded = url::percentDecode(text);
    if (!text::isValidUTF8(decoded)) return std::nullopt;
    return decoded;
}

std::optional<LinkComponents> splitLink(std::string_view text) {
    if (!text::isValidUTF8(text)) return std::nullopt;
    const auto parts = url::splitParts(text);
    if (!parts.scheme) return std::nullopt;

    LinkComponents link;
    link.scheme = std::string(*parts.scheme);
    if (parts.authority) link.host = percentDecodeLenient(hostOf(*parts.authority));
    link.path = percentDecodeLenient(parts.path);

    // An empty query gives no items. Items split on the first "=", so "k=a=b" gives the value
    // "a=b". "a&&b" yields an empty-named item in the middle.
    if (parts.query && !parts.query->empty()) {
        std::string_view items = *parts.query;
        for (;;) {
            auto amp = items.find('&');
            std::string_view item = items.substr(0, amp);
            LinkQueryItem parsed;
            auto eq = item.find('=');
            parsed.name = percentDecodeLenient(item.substr(0, eq));
            if (eq != std::string_view::npos) parsed.value = percentDecodeLenient(item.substr(eq + 1));
            link.queryItems.push_back(std::move(parsed));
            if (amp == std::string_view::npos) break;
            items.remove_prefix(amp + 1);
        }
    }
    return link;
}

}  // namespace tirko::otp
