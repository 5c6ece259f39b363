#pragma once

// Messages between the application and its sign-on window program, over the private pipe between
// them: one JSON object per frame. The application asks for windows and withdraws them; the program
// says when each window is on the screen, reports its outcome once, and sends its log lines, which
// never carry a token.
//
// A token is bytes, as the gateway set its cookie: it travels in base64, so any byte survives. The
// texts of a log line (which may quote a web page) are made valid UTF-8 and cut short, so no value
// stops a message from being sent.

#include "model/tunnel_records.hpp"
#include "support/bytes.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tirko::signon {

// No message comes near this: a sign-in request, a token, a log line. A frame announcing more is
// refused before its body is read.
inline constexpr size_t maxFrame = size_t{64} << 10;
// A log line's text is cut short (on a character boundary, with "…") to this many bytes as JSON
// writes it (a control character takes six), and its category to maxLogCategory.
inline constexpr size_t maxLogText = size_t{16} << 10;
inline constexpr size_t maxLogCategory = 256;

// Application to program.
struct Open {
    uint64_t window = 0;  // the application's number for the window, unique while the program runs
    SSOLoginRequest request;
    bool operator==(const Open&) const = default;
};
struct Withdraw {
    uint64_t window = 0;
    bool operator==(const Withdraw&) const = default;
};
using Request = std::variant<Open, Withdraw>;

// Program to application.
struct Shown {
    uint64_t window = 0;  // the window is on the screen
    bool operator==(const Shown&) const = default;
};
struct Outcome {
    uint64_t window = 0;
    std::optional<std::string> token;  // none: the sign-in ended without one
    bool operator==(const Outcome&) const = default;
};
struct LogLine {
    std::string category;  // as in log::app
    int level = 0;          // spdlog's level number
    std::string text;
    bool operator==(const LogLine&) const = default;
};
using Report = std::variant<Outcome, LogLine, Shown>;

// Where the application logs a line of the program: under the line's category when it is one the
// program logs under (SSO, Qt, AppCore, Settings), else under SSO with the category, cut short to
// 40 characters, in front of the text. A logger lives as long as the application does, so the
// program's words never name a new one.
struct LogPlacement {
    std::string_view category;
    std::string text;
    bool operator==(const LogPlacement&) const = default;
};
LogPlacement placeLogLine(const LogLine& line);

// The JSON form. A log line's texts go as frame() sends them; a request's strings must be UTF-8.
nlohmann::json encode(const Request& request);
nlohmann::json encode(const Report& report);
// The whole frame for the pipe; none when the message does not fit in maxFrame (a request or a
// token that long) or a request's text is not UTF-8. A log line always fits.
std::optional<Bytes> frame(const Request& request);
std::optional<Bytes> frame(const Report& report);
// None for an object that is not one of the messages, or one with a field of the wrong type.
std::optional<Request> decodeRequest(const nlohmann::json& object);
std::optional<Report> decodeReport(const nlohmann::json& object);

}  // namespace tirko::signon
