#pragma once

// Merges IPv4 host routes learned from DNS answers into a profile's split-route text so they
// outlive the tunnel: what the text already covers is left out, host routes that share a /24 with
// another host route are replaced by that /24, and every token that is not an IPv4 prefix is kept
// as written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko::RouteFieldMerge {

struct Prefix {
    uint32_t network = 0;  // masked to its first len bits; first octet in the highest byte
    int len = 0;           // 0 ... 32

    bool operator==(const Prefix&) const = default;

    // This prefix covers `other` when other lies inside it (every prefix covers itself; /0 covers all).
    bool covers(const Prefix& other) const;
};

// "a.b.c.d" (length 32) or "a.b.c.d/len"; white space around either part is allowed.
std::optional<Prefix> parsePrefix(std::string_view token);

// The new split-route text, or none when no learned route is new.
std::optional<std::string> merge(std::string_view routesText, const std::vector<std::string>& learned);

}  // namespace tirko::RouteFieldMerge

template <>
struct std::hash<tirko::RouteFieldMerge::Prefix> {
    size_t operator()(const tirko::RouteFieldMerge::Prefix& p) const noexcept {
        size_t h = std::hash<uint32_t>{}(p.network);
        return h ^ (std::hash<int>{}(p.len) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    }
};
