#pragma once

// Messages between the application and its sign-on window program, over the private pipe between
// them: one JSON object per frame. The application asks for windows and withdraws them; the program
// reports each window's outcome once, and its log lines, which never carry a token.

#include "model/tunnel_records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tirko::signon {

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
using Report = std::variant<Outcome, LogLine>;

nlohmann::json encode(const Request& request);
nlohmann::json encode(const Report& report);
// None for an object that is not one of the messages, or one with a field of the wrong type.
std::optional<Request> decodeRequest(const nlohmann::json& object);
std::optional<Report> decodeReport(const nlohmann::json& object);

}  // namespace tirko::signon
