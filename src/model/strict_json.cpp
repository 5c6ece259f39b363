/*
 * Member readers for strict record decoding: each one checks that its argument is a JSON object,
 * finds the key, and throws DecodeError when the member is absent, null or of another JSON type.
 * One bad member therefore fails the whole record. requireMember is the shared first step of the
 * require readers, and optionalString alone gives none for absent or null. The readers hold no
 * state, so they can be called in any order.
 */
#include "model/strict_json.hpp"

#include <limits>

namespace tirko::json {

void requireObject(const nlohmann::json& value) {
    if (!value.is_object()) throw DecodeError("expected a JSON object");
}

const nlohmann::json& requireMember(const nlohmann::json& object, std::string_view key) {
    requireObject(object);
    auto it = object.find(key);
    // A null member counts as missing, so a written null fails the same way as an omitted key.
    if (it == object.end() || it->is_null()) throw DecodeError("missing member " + std::string(key));
    return *it;
}

std::string requireString(const nlohmann::json& object, std::string_view key) {
    const auto& value = requireMember(object, key);
    if (!value.is_string()) throw DecodeError("member " + std::string(key) + " is not a string");
    return value.get<std::string>();
}

int64_t requireInt64(const nlohmann::json& object, std::string_view key) {
    const auto& value = requireMember(object, key);
    // nlohmann keeps the integer kind of the text; floats and Booleans are not integers here.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    // An unsigned value is accepted only up to INT64_MAX: 9223372036854775807 passes, but
    // 9223372036854775808 throws.
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    }
    throw DecodeError("member " + std::string(key) + " is not a 64-bit integer");
}

bool requireBool(const nlohmann::json& object, std::string_view key) {
    const auto& value = requireMember(object, key);
    if (!value.is_boolean()) throw DecodeError("member " + std::string(key) + " is not a Boolean");
    return value.get<bool>();
}

std::vector<std::string> requireStringArray(const nlohmann::json& object, std::string_view key) {
    const auto& value = requireMember(object, key);
    if (!value.is_array()) throw DecodeError("member " + std::string(key) + " is not an array");
    std::vector<std::string> out;
    out.reserve(value.size());
    // One non-string element fails the whole member, so no partial list is ever returned.
    for (const auto& element : value) {
        if (!element.is_string()) throw DecodeError("member " + std::string(key) + " holds a non-string");
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key) {
    requireObject(object);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw DecodeError("member " + std::string(key) + " is not a string");
    return it->get<std::string>();
}

}  // namespace tirko::json
