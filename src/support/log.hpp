#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tirko::log {

// One logger per category: "com.quenbrook.tirko.<category>" for the application's model code,
// "com.quenbrook.tirko.PacketTunnel.<category>" for the engines. Loggers are created on first use,
// share one sink list and are safe to use from any thread.
std::shared_ptr<spdlog::logger> app(std::string_view category);
std::shared_ptr<spdlog::logger> tunnel(std::string_view category);
std::shared_ptr<spdlog::logger> named(const std::string& fullName);

// Whole milliseconds from `from` to now, for log lines that say how long a step took.
inline int64_t millisecondsSince(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
}

// Adds a sink that every logger (also ones created later) writes to.
void addSink(const spdlog::sink_ptr& sink);
void removeSink(const spdlog::sink_ptr& sink);

// A captured log line: the logger's name, its level and the message text exactly as formatted.
struct Line {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;
};

// Captures every line logged while it lives (for tests asserting exact log lines).
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Line> lines() const;
    // Message texts only, optionally of one logger.
    std::vector<std::string> texts(std::string_view loggerName = {}) const;
    bool contains(std::string_view fragment) const;  // any line's text contains the fragment
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace tirko::log
