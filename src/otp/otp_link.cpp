#include "otp/otp_link.hpp"

#include "support/text.hpp"

namespace tirko::otp {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes escapes; sets `stray` when a "%" starts none.
std::string decodeEscapes(std::string_view text, bool& stray) {
    stray = false;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
            int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
            if (lo >= 0) {
                out.push_back(static_cast<char>(hi << 4 | lo));
                i += 2;
                continue;
            }
            stray = true;
        }
        out.push_back(text[i]);
    }
    return out;
}

bool isSchemeCharacter(char c, bool first) {
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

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
    bool stray = false;
    std::string decoded = decodeEscapes(text, stray);
    if (!text::isValidUTF8(decoded)) return std::string(text);
    return decoded;
}

std::optional<std::string> percentDecodeStrict(std::string_view text) {
    bool stray = false;
    std::string decoded = decodeEscapes(text, stray);
    if (stray || !text::isValidUTF8(decoded)) return std::nullopt;
    return decoded;
}

std::optional<LinkComponents> splitLink(std::string_view text) {
    if (!text::isValidUTF8(text)) return std::nullopt;
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (size_t i = 0; i < colon; ++i)
        if (!isSchemeCharacter(text[i], i == 0)) return std::nullopt;

    LinkComponents link;
    link.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    rest = rest.substr(0, rest.find('#'));
    std::optional<std::string_view> query;
    if (auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        link.host = percentDecodeLenient(hostOf(rest.substr(0, slash)));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    link.path = percentDecodeLenient(rest);

    if (query && !query->empty()) {
        std::string_view items = *query;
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
