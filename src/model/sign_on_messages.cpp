#include "model/sign_on_messages.hpp"

#include <nlohmann/json.hpp>

namespace tirko::signon {

namespace {

using json = nlohmann::json;

// The object under `key`, when the message is exactly {key: {...}}.
const json* body(const json& object, const char* key) {
    if (!object.is_object() || object.size() != 1 || !object.contains(key) || !object[key].is_object()) return nullptr;
    return &object[key];
}

std::optional<uint64_t> windowOf(const json& fields) {
    auto it = fields.find("window");
    if (it == fields.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

bool isText(const json& fields, const char* key) { return fields.contains(key) && fields[key].is_string(); }

}  // namespace

json encode(const Request& request) {
    if (const auto* open = std::get_if<Open>(&request)) return {{"open", {{"window", open->window}, {"request", open->request}}}};
    return {{"withdraw", {{"window", std::get<Withdraw>(request).window}}}};
}

json encode(const Report& report) {
    if (const auto* outcome = std::get_if<Outcome>(&report)) {
        return {{"outcome", {{"window", outcome->window}, {"token", outcome->token ? json(*outcome->token) : json(nullptr)}}}};
    }
    const auto& line = std::get<LogLine>(report);
    return {{"log", {{"category", line.category}, {"level", line.level}, {"text", line.text}}}};
}

std::optional<Request> decodeRequest(const json& object) {
    if (const json* fields = body(object, "open")) {
        const auto window = windowOf(*fields);
        if (!window || !fields->contains("request") || !(*fields)["request"].is_object()) return std::nullopt;
        try {
            return Open{*window, (*fields)["request"].get<SSOLoginRequest>()};
        } catch (const std::exception&) {  // a field missing or of the wrong type
            return std::nullopt;
        }
    }
    if (const json* fields = body(object, "withdraw")) {
        if (auto window = windowOf(*fields)) return Withdraw{*window};
    }
    return std::nullopt;
}

std::optional<Report> decodeReport(const json& object) {
    if (const json* fields = body(object, "outcome")) {
        const auto window = windowOf(*fields);
        if (!window || !fields->contains("token")) return std::nullopt;
        const json& token = (*fields)["token"];
        if (token.is_null()) return Outcome{*window, std::nullopt};
        if (token.is_string()) return Outcome{*window, token.get<std::string>()};
        return std::nullopt;
    }
    if (const json* fields = body(object, "log")) {
        if (!isText(*fields, "category") || !isText(*fields, "text") || !fields->contains("level") ||
            !(*fields)["level"].is_number_integer())
            return std::nullopt;
        return LogLine{(*fields)["category"].get<std::string>(), (*fields)["level"].get<int>(),
                       (*fields)["text"].get<std::string>()};
    }
    return std::nullopt;
}

}  // namespace tirko::signon
