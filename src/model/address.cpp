/*
 * Cleans up and splits text that users type or paste as server addresses, IP addresses, route
 * lists and host-name lists, and resolves host names to IPv4 text. The two list functions share
 * one path: splitListText cuts the input at commas and white space, each piece is trimmed and
 * normalised, and an unordered set drops repeats while a vector keeps first-seen order.
 * characterAt underlies both the splitter and lowercased, so multi-byte UTF-8 separators and
 * letters are read as whole characters. Apart from the locale that lowercased creates once, only
 * resolveIPv4Addresses reaches outside its arguments, through the system resolver.
 */
#include "model/address.hpp"

#include "support/text.hpp"

#include <arpa/inet.h>
#include <locale.h>
#include <netdb.h>
#include <sys/socket.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace tirko {
namespace {

// Length of the UTF-8 sequence at s[i] and its code point; an invalid byte counts as one
// character of its own that matches no class.
size_t characterAt(std::string_view s, size_t i, char32_t& c) {
    auto lead = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
    // continuation byte or any lead from 0xF8 up gives 0 and falls to the invalid case. For "é"
    // the lead 0xC3 gives 2.
    size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 1) {
        c = lead;
        return 1;
    }
    // A sequence cut off by the end of s, or one toCodePoints does not turn into exactly one code
    // point, is not taken whole; only its first byte is consumed, so scanning resumes on the next
    // byte.
    if (len > 0 && i + len <= s.size()) {
        if (auto cps = text::toCodePoints(s.substr(i, len)); cps && cps->size() == 1) {
            c = (*cps)[0];
            return len;
        }
    }
    // This value lies above every code point, so no separator or white-space test can match it;
    // lowercased checks for it to copy the byte through.
    c = 0xFFFFFFFF;
    return 1;
}

// Splits at "," and every white-space or line-break character; empty pieces are kept.
std::vector<std::string_view> splitListText(std::string_view s) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    size_t i = 0;
    while (i < s.size()) {
        char32_t c;
        size_t len = characterAt(s, i, c);
        if (c == U',' || text::isWhitespaceOrNewline(c)) {
            // Every separator closes a piece, so "a, b" gives "a", "" and "b"; callers skip the
            // empty ones.
            pieces.push_back(s.substr(start, i - start));
            start = i + len;
        }
        i += len;
    }
    pieces.push_back(s.substr(start));
    return pieces;
}

// Unicode simple lower-case mapping through the C.UTF-8 locale; ASCII only where that locale
// is missing.
std::string lowercased(std::string_view s) {
    // Created once on the first call and kept for the life of the process; a null locale_t means
    // C.UTF-8 is not available.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) return text::asciiLower(s);
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        char32_t c;
        size_t len = characterAt(s, i, c);
        // Bytes that do not decode are copied unchanged rather than dropped.
        if (c == 0xFFFFFFFF) {
            out.append(s.substr(i, len));
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        } else {
            text::appendUTF8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)));
        }
        i += len;
    }
    return out;
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A port written after ":" (sign allowed, as any decimal integer), when it is in 1...65535.
std::optional<int64_t> portNumber(std::string_view text) {
    auto value = text::parseDecimalInt(text);
    if (value && *value >= 1 && *value <= 65535) return value;
    return std::nullopt;
}

}  // namespace

ServerAddress parseServerAddress(std::string_view input) {
    std::string text = text::trimWhitespaceAndNewlines(input);
    std::string_view rest = text;

    // Everything up to and including the first "://" is dropped, whatever the scheme.
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);

    ServerAddress result;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        std::string_view after = rest.substr(slash + 1);
        result.path = std::string(after.substr(0, after.find_first_of("/?#")));
        rest = rest.substr(0, slash);
    }

    // A bracketed host returns here even when the port after "]" is bad, so "[::1]:99999" gives
    // host "::1" and no port. Without "]" the text falls through to the colon rules.
    if (!rest.empty() && rest.front() == '[') {
        if (auto close = rest.find(']'); close != std::string_view::npos) {
            result.host = std::string(rest.substr(1, close - 1));
            std::string_view after = rest.substr(close + 1);
            if (!after.empty() && after.front() == ':') result.port = portNumber(after.substr(1));
            return result;
        }
    }

    auto colon = rest.rfind(':');
    // The port split is tried only when the text holds exactly one colon, so a bare IPv6 address
    // such as "fe80::1" stays whole as the host.
    if (colon != std::string_view::npos && rest.substr(0, colon).find(':') == std::string_view::npos) {
        if (auto port = portNumber(rest.substr(colon + 1))) {
            result.host = std::string(rest.substr(0, colon));
            result.port = port;
            return result;
        }
    }
    // A colon without a valid port stays in the host: "host:abc" gives host "host:abc".
    result.host = std::string(rest);
    return result;
}

std::optional<uint32_t> parseIPv4(std::string_view text) {
    uint32_t address = 0;
    int count = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) dot = text.size();
        std::string_view piece = text.substr(start, dot - start);
        start = dot + 1;
        if (piece.empty()) continue;
        auto value = text::parseDecimalInt(piece);
        // A fifth valid piece rejects the whole text instead of shifting out the first octet.
        if (!value || *value < 0 || *value > 255 || ++count > 4) return std::nullopt;
        address = (address << 8) | static_cast<uint32_t>(*value);
    }
    if (count != 4) return std::nullopt;
    return address;
}

std::string formatIPv4(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<IPv6Address> parseIPv6(std::string_view input) {
    std::string trimmed = text::trimWhitespace(input);
    std::string_view text = trimmed;
    // Keep the first non-empty piece between "%" signs: the address without its zone.
    text.remove_prefix(std::min(text.find_first_not_of('%'), text.size()));
    text = text.substr(0, text.find('%'));
    // An embedded NUL would end the C string early and let inet_pton see only a prefix, so such
    // text is refused first.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;

    unsigned char bytes[16];
    if (inet_pton(AF_INET6, std::string(text).c_str(), bytes) != 1) return std::nullopt;
    IPv6Address address;
    // Bytes 0–7 fill high and 8–15 fill low, each first byte ending most significant, so "::1"
    // gives high 0 and low 1.
    for (int i = 0; i < 8; ++i) {
        address.high = (address.high << 8) | bytes[i];
        address.low = (address.low << 8) | bytes[8 + i];
    }
    return address;
}

std::vector<std::string> normalizeDomainList(std::string_view input) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;  // a pasted list may hold a megabyte of names
    for (std::string_view raw : splitListText(input)) {
        std::string piece = lowercased(text::trimWhitespace(raw));
        if (piece.empty()) continue;
        if (auto scheme = piece.find("://"); scheme != std::string::npos) piece.erase(0, scheme + 3);
        // Path, query and fragment are cut before the "@" search, so an "@" inside a path cannot
        // remove the host.
        if (auto end = piece.find_first_of("/?#"); end != std::string::npos) piece.erase(end);
        if (auto at = piece.rfind('@'); at != std::string::npos) piece.erase(0, at + 1);
        if (auto colon = piece.find(':'); colon != std::string::npos) piece.erase(colon);
        while (!piece.empty() && piece.back() == '.') piece.pop_back();
        // Duplicates are judged on the fully normalised name; a piece made only of dots ends empty
        // and is dropped.
        if (piece.empty() || !seen.insert(piece).second) continue;
        names.push_back(std::move(piece));
    }
    return names;
}

std::optional<std::string> normalizeRouteToken(std::string_view token) {
    if (token.find_first_of("/:") != std::string_view::npos) return std::nullopt;
    int count = 0;
    size_t start = 0;
    while (true) {
        size_t dot = token.find('.', start);
        std::string_view piece = token.substr(start, dot == std::string_view::npos ? token.npos : dot - start);
        if (++count > 4 || piece.empty() || piece.size() > 3) return std::nullopt;
        if (!std::all_of(piece.begin(), piece.end(), isAsciiDigit)) return std::nullopt;
        if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
        if (std::stoi(std::string(piece)) > 255) return std::nullopt;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != 4) return std::nullopt;
    return std::string(token) + "/32";
}

std::string normalizeRouteList(std::string_view input) {
    std::vector<std::string> routes;
    std::unordered_set<std::string> seen;
    for (std::string_view raw : splitListText(input)) {
        std::string piece = text::trimWhitespace(raw);
        if (piece.empty()) continue;
        if (auto route = normalizeRouteToken(piece)) piece = std::move(*route);
        if (!seen.insert(piece).second) continue;
        routes.push_back(std::move(piece));
    }
    return text::joined(routes, ", ");
}

std::vector<std::string> resolveIPv4Addresses(const std::string& host) {
    std::vector<std::string> addresses;
    // A NUL would cut the name short at c_str(), so such names give an empty list rather than
    // resolving a prefix.
    if (host.find('\0') != std::string::npos) return addresses;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    // SOCK_STREAM keeps the answer to one entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0 || answer == nullptr) return addresses;

    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
        char buffer[INET_ADDRSTRLEN];
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (inet_ntop(AF_INET, &ipv4->sin_addr, buffer, sizeof buffer) == nullptr) continue;
        std::string text(buffer);
        // A linear search keeps the resolver's order while dropping repeated addresses.
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(std::move(text));
    }
    freeaddrinfo(answer);
    return addresses;
}

}  // namespace tirko
