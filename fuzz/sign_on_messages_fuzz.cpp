// The messages between the application and its sign-on window program, both directions. Any bytes
// as the pipe's stream: what decodes as a request or a report frames again and reads back the same.
// Any bytes as a message's values: a token travels whole and exactly, a log line always goes (made
// valid and cut short to its bound as the frame carries it) and lands under one of the application's
// known loggers, and a request either frames and reads back the same or is refused without an
// exception.

#include "fuzz_support.hpp"
#include "model/sign_on_messages.hpp"
#include "support/text.hpp"
#include "tunnel_provider/tunnel_frames.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <tuple>

using namespace tirko;
using namespace tirko::signon;
using fuzz::require;

namespace {

std::optional<nlohmann::json> readOne(const Bytes& frame) {
    tunnelframes::Reader reader(maxFrame);
    reader.feed(frame.data(), frame.size());
    auto object = reader.next();
    require(object && !reader.midFrame());
    return object;
}

// What lands in the application's log keeps to its known loggers and adds a bounded name.
void checkPlacement(const LogLine& line) {
    const LogPlacement placed = placeLogLine(line);
    require(placed.category == "SSO" || placed.category == "Qt" || placed.category == "AppCore" ||
            placed.category == "Settings");
    require(placed.text.size() <= line.text.size() + 4 * 40 + 8);
}

void checkRequest(const Request& request) {
    const auto framed = frame(request);
    if (!framed) return;
    require(framed->size() <= 4 + maxFrame);
    require(decodeRequest(*readOne(*framed)) == request);
}

// A text's size inside a JSON string.
size_t escapedSize(const std::string& text) { return nlohmann::json(text).dump().size() - 2; }

// A report as it arrives after frame(): the same, but a log line made valid and cut short.
void checkReport(const Report& report) {
    const auto framed = frame(report);
    const auto* line = std::get_if<LogLine>(&report);
    if (!framed) {
        const auto* outcome = std::get_if<Outcome>(&report);
        require(outcome && outcome->token && outcome->token->size() > maxFrame / 2);
        return;
    }
    const auto back = decodeReport(*readOne(*framed));
    require(back.has_value());
    if (!line) {
        require(*back == report);
        return;
    }
    const auto* arrived = std::get_if<LogLine>(&*back);
    require(arrived && arrived->level == line->level);
    // Each text within its bound as JSON writes it, and the original's start, or all of it.
    for (const auto& [sent, got, limit] : {std::tuple{&line->category, &arrived->category, maxLogCategory},
                                           std::tuple{&line->text, &arrived->text, maxLogText}}) {
        require(text::isValidUTF8(*got) && escapedSize(*got) <= limit);
        const std::string valid = text::decodeUTF8Replacing(*sent);
        if (escapedSize(valid) <= limit) {
            require(*got == valid);
        } else {
            require(got->ends_with("…") && valid.starts_with(got->substr(0, got->size() - 3)));
        }
    }
    checkPlacement(*arrived);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes as the pipe's stream, read by either side.
    tunnelframes::Reader reader(maxFrame);
    reader.feed(data, size);
    try {
        while (auto object = reader.next()) {
            if (auto request = decodeRequest(*object)) checkRequest(*request);
            if (auto report = decodeReport(*object)) {
                checkReport(*report);
                if (const auto* line = std::get_if<LogLine>(&*report)) checkPlacement(*line);
            }
        }
    } catch (const tunnelframes::FrameError&) {
    }

    // The bytes as a message's values: the first byte says where the two values part.
    if (size == 0) return 0;
    const std::string_view rest = fuzz::asText(data + 1, size - 1);
    const size_t cut = rest.size() * data[0] / 256;
    const std::string first(rest.substr(0, cut));
    const std::string second(rest.substr(cut));
    const uint64_t window = size * 0x9E3779B97F4A7C15ull;
    checkReport(Outcome{window, std::string(rest)});
    checkReport(Outcome{window, std::nullopt});
    checkReport(LogLine{first, int(data[0]) - 128, second});
    checkRequest(Open{window, SSOLoginRequest{first, second, second, first, ""}});
    checkRequest(Withdraw{window});
    return 0;
}
