/*
 * Splits the login-check reply at commas into key=value pieces and keeps only the six keys in
 * keptKeys, trimmed. The reply must start with "ret=", though ret itself is not kept.
 */
#include "fortinet/login_check.hpp"

#include "support/text.hpp"

#include <array>
#include <algorithm>

namespace tirko {

namespace {

constexpr std::array<std::string_view, 6> keptKeys = {"reqid", "polid", "grp", "portal", "peer", "magic"};

}  // namespace

std::optional<std::map<std::string, std::string>> parseLoginCheckReply(std::string_view text) {
    if (!text.starts_with("ret=")) return std::nullopt;
    std::map<std::string, std::string> fields;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t comma = text.find(',', begin);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view piece = text.substr(begin, comma - begin);
        begin = comma + 1;

        // Leading '=' signs are skipped. A piece with no '=' after its key, or with nothing after
        // it, is dropped, so "reqid=" gives no field.
        size_t keyStart = piece.find_first_not_of('=');
        if (keyStart == std::string_view::npos) continue;
        size_t equals = piece.find('=', keyStart);
        if (equals == std::string_view::npos || equals + 1 == piece.size()) continue;
        std::string key = text::trimWhitespace(piece.substr(keyStart, equals - keyStart));
        if (std::find(keptKeys.begin(), keptKeys.end(), key) == keptKeys.end()) continue;
        // A repeated key keeps its last value.
        fields[key] = text::trimWhitespaceAndNewlines(piece.substr(equals + 1));
    }
    if (fields.empty()) return std::nullopt;
    return fields;
}

}  // namespace tirko
