/*
 * Parses IPv4 prefixes out of free route text and merges newly learned prefixes into it. merge
 * splits the text into tokens and drops learned prefixes that the text already covers. It then
 * groups new host routes into /24s and discards any candidate nested inside another candidate. The
 * result is the old tokens that no added prefix swallows, followed by the added prefixes in text
 * order. Prefix::covers and maskFor carry every containment test.
 */
#include "model/route_merge.hpp"

#include "model/address.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace tirko::RouteFieldMerge {

namespace {

// len 0 is handled separately because shifting a 32-bit value by 32 is undefined in C++. For
// example, maskFor(24) is 0xFFFFFF00.
uint32_t maskFor(int len) { return len == 0 ? 0 : ~uint32_t{0} << (32 - len); }

// Split at "/" into at most two non-empty pieces. Empty pieces do not count as a split, and the
// second piece is everything after the first separator that ended a non-empty piece.
std::vector<std::string_view> splitAtSlash(std::string_view token) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] != '/') continue;
        bool nonEmpty = i > start;
        if (nonEmpty) pieces.push_back(token.substr(start, i - start));
        start = i + 1;
        if (nonEmpty) break;
    }
    if (start < token.size()) pieces.push_back(token.substr(start));
    return pieces;
}

// The only separators are space, comma and newline, so a tab stays inside a token. Runs of
// separators produce no empty tokens, and the loop runs through size() inclusive so the last token
// is flushed.
std::vector<std::string_view> splitTokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ' ' && text[i] != ',' && text[i] != '\n') continue;
        if (i > start) tokens.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    return tokens;
}

bool anyCovers(const std::vector<Prefix>& covering, const Prefix& p) {
    return std::any_of(covering.begin(), covering.end(), [&](const Prefix& c) { return c.covers(p); });
}

std::string format(const Prefix& p) { return formatIPv4(p.network) + "/" + std::to_string(p.len); }

}  // namespace

bool Prefix::covers(const Prefix& other) const {
    return len <= other.len && (other.network & maskFor(len)) == network;
}

std::optional<Prefix> parsePrefix(std::string_view token) {
    auto pieces = splitAtSlash(token);
    if (pieces.empty()) return std::nullopt;
    auto address = parseIPv4(text::trimWhitespace(pieces[0]));
    if (!address) return std::nullopt;
    if (pieces.size() == 1) return Prefix{*address, 32};
    auto lengthText = text::trimWhitespace(pieces[1]);
    if (lengthText.empty()) return std::nullopt;
    auto len = text::parseDecimalInt(lengthText);
    if (!len || *len < 0 || *len > 32) return std::nullopt;
    int n = static_cast<int>(*len);
    return Prefix{*address & maskFor(n), n};
}

std::optional<std::string> merge(std::string_view routesText, const std::vector<std::string>& learned) {
    auto tokens = splitTokens(routesText);
    // Kept index-aligned with tokens, so the output pass can keep non-prefix tokens where they
    // were.
    std::vector<std::optional<Prefix>> tokenPrefixes;
    std::vector<Prefix> existing;
    for (auto token : tokens) {
        tokenPrefixes.push_back(parsePrefix(token));
        if (tokenPrefixes.back()) existing.push_back(*tokenPrefixes.back());
    }

    std::vector<Prefix> fresh;
    for (const auto& entry : learned) {
        auto p = parsePrefix(entry);
        // Learned entries that do not parse are skipped.
        if (p && !anyCovers(existing, *p)) fresh.push_back(*p);
    }
    if (fresh.empty()) return std::nullopt;

    // A /24 replaces host routes only when it holds two different host routes, old or new, and at
    // least one of them is new.
    std::set<uint32_t> newKeys;
    for (const auto& p : fresh) {
        if (p.len == 32) newKeys.insert(p.network >> 8);
    }
    std::set<uint32_t> hosts;
    for (const auto* list : {&existing, &fresh}) {
        for (const auto& p : *list) {
            if (p.len == 32) hosts.insert(p.network);
        }
    }
    std::map<uint32_t, int> hostsPerKey;
    for (auto host : hosts) ++hostsPerKey[host >> 8];
    std::vector<Prefix> grouped;
    for (auto key : newKeys) {
        if (hostsPerKey[key] >= 2) grouped.push_back(Prefix{key << 8, 24});
    }

    std::vector<Prefix> candidates = grouped;
    for (const auto& p : fresh) {
        // Fresh prefixes inside a new /24 are dropped, and a learned prefix that appears twice is
        // kept once.
        if (!anyCovers(grouped, p) && std::find(candidates.begin(), candidates.end(), p) == candidates.end()) {
            candidates.push_back(p);
        }
    }
    std::vector<Prefix> kept;
    for (const auto& c : candidates) {
        bool inside = std::any_of(candidates.begin(), candidates.end(),
                                  [&](const Prefix& other) { return other != c && other.covers(c); });
        if (!inside) kept.push_back(c);
    }

    std::vector<std::string> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokenPrefixes[i] && anyCovers(kept, *tokenPrefixes[i])) continue;
        out.emplace_back(tokens[i]);
    }
    std::vector<std::string> added;
    for (const auto& p : kept) added.push_back(format(p));
    std::sort(added.begin(), added.end());
    out.insert(out.end(), added.begin(), added.end());

    std::string result;
    for (const auto& piece : out) {
        if (!result.empty()) result += ' ';
        result += piece;
    }
    return result;
}

}  // namespace tirko::RouteFieldMerge
