#include "model/sign_on_messages.hpp"

#include "support/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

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

// What one byte of UTF-8 text takes in a JSON string: a control character six ("\u0001") unless it
// has a short escape, a quote or a backslash two.
size_t escapedSize(unsigned char c) {
    switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
        return 2;
    default:
        return c < 0x20 ? 6 : 1;
    }
}

// Valid UTF-8 that takes at most `limit` bytes once escaped: the text itself when it is both, else
// its start (whole characters) with "…". The bound is on the escaped text, as that is what a frame
// carries.
std::string boundedText(std::string_view bytes, size_t limit) {
    std::string text = text::decodeUTF8Replacing(bytes);
    static constexpr std::string_view ellipsis = "…";
    size_t escaped = 0, fits = 0;  // the escaped size so far; the bytes that fit with the ellipsis
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && escaped + ellipsis.size() <= limit) fits = i;
        escaped += escapedSize(static_cast<unsigned char>(text[i]));
        if (escaped > limit) break;
    }
    if (escaped <= limit) return text;
    text.resize(fits);
    text += ellipsis;
    return text;
}

// The pipe's frame: the text's length in 4 bytes, big-endian, then the text.
template <class Message>
std::optional<Bytes> framed(const Message& message) {
    std::string text;
    try {
        text = encode(message).dump();
    } catch (const json::exception&) {  // a request's text that is not UTF-8
        return std::nullopt;
    }
    if (text.size() > maxFrame) return std::nullopt;
    Bytes out;
    out.reserve(4 + text.size());
    bytes::appendBE32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

}  // namespace

json encode(const Request& request) {
    if (const auto* open = std::get_if<Open>(&request)) return {{"open", {{"window", open->window}, {"request", open->request}}}};
    return {{"withdraw", {{"window", std::get<Withdraw>(request).window}}}};
}

json encode(const Report& report) {
    if (const auto* outcome = std::get_if<Outcome>(&report)) {
        return {{"outcome",
                 {{"window", outcome->window},
                  {"token", outcome->token ? json(bytes::base64Encode(*outcome->token)) : json(nullptr)}}}};
    }
    if (const auto* shown = std::get_if<Shown>(&report)) return {{"shown", {{"window", shown->window}}}};
    const auto& line = std::get<LogLine>(report);
    return {{"log",
             {{"category", boundedText(line.category, maxLogCategory)},
              {"level", line.level},
              {"text", boundedText(line.text, maxLogText)}}}};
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
        if (!token.is_string()) return std::nullopt;
        auto bytes = bytes::base64Decode(token.get_ref<const std::string&>());
        if (!bytes) return std::nullopt;
        return Outcome{*window, std::string(bytes->begin(), bytes->end())};
    }
    if (const json* fields = body(object, "shown")) {
        if (auto window = windowOf(*fields)) return Shown{*window};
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

LogPlacement placeLogLine(const LogLine& line) {
    static constexpr std::string_view known[] = {"SSO", "Qt", "AppCore", "Settings"};
    if (auto it = std::ranges::find(known, line.category); it != std::end(known)) return {*it, line.text};
    static constexpr size_t shown = 40;
    std::string name = text::firstCharacters(line.category, shown);
    if (name.size() < line.category.size()) name += "…";
    return {"SSO", "[" + name + "] " + line.text};
}

std::optional<Bytes> frame(const Request& request) { return framed(request); }
std::optional<Bytes> frame(const Report& report) { return framed(report); }

}  // namespace tirko::signon
