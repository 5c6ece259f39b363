#pragma once

// Strict JSON forms of the records that cross between the application and the packet-tunnel
// extension. Both sides must read and write these records identically, so decoding never guesses:
// a missing member, a null or a value of the wrong JSON type fails the whole record.

#include "support/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko::json {

// Thrown by the member readers below; decode() turns it into an absent record.
class DecodeError : public Error {
public:
    using Error::Error;
};

// Thrown by encode() for text that JSON cannot carry (a string that is not valid UTF-8).
class EncodeError : public Error {
public:
    using Error::Error;
};

// Member readers: `object` must be a JSON object holding `key` with a value of the named type.
const nlohmann::json& requireMember(const nlohmann::json& object, std::string_view key);
std::string requireString(const nlohmann::json& object, std::string_view key);
int64_t requireInt64(const nlohmann::json& object, std::string_view key);
bool requireBool(const nlohmann::json& object, std::string_view key);
std::vector<std::string> requireStringArray(const nlohmann::json& object, std::string_view key);
// Absent or null give none; any other non-string fails.
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key);
void requireObject(const nlohmann::json& value);

// Compact JSON text (no white space between tokens) of a record with a to_json overload.
template <class T>
std::string encode(const T& record) {
    nlohmann::json j = record;
    try {
        return j.dump();
    } catch (const nlohmann::json::exception&) {
        throw EncodeError("text is not valid UTF-8");
    }
}

// The record read from JSON text, or none when the text is not JSON or not the record's shape.
template <class T>
std::optional<T> decode(std::string_view text) {
    try {
        auto j = nlohmann::json::parse(text);
        T record;
        from_json(j, record);
        return record;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace tirko::json
