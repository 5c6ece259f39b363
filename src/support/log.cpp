/*
 * Keeps one registry of named spdlog loggers that all write through a single distributing sink, so
 * a sink added later reaches every logger, old or new. Loggers pass every message on; each sink
 * filters by its own level. Capture plugs its own sink into that list for as long as it lives and
 * stores the messages for later queries.
 */
#include "support/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace tirko::log {
namespace {

struct Registry {
    std::mutex mutex;
    // Shared by every logger, so adding or removing a sink here changes what all loggers write to
    // without touching the loggers themselves.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

    Registry() {
        auto err = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        const char* level = std::getenv("TIRKO_LOG_LEVEL");
        // Only the standard-error sink is filtered by the variable, defaulting to info when it is
        // unset; other sinks keep their own levels.
        err->set_level(level ? spdlog::level::from_str(level) : spdlog::level::info);
        err->set_pattern("%Y-%m-%d %H:%M:%S.%e [%n] %l: %v");
        sinks->add_sink(err);
    }
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers may be used during exit
    return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> named(const std::string& fullName) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(fullName);
    if (it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(fullName, r.sinks);
    // Trace here means the logger drops nothing, which leaves the decision to each sink.
    logger->set_level(spdlog::level::trace);
    // Warnings and errors are flushed at once, so they are not lost if the process dies soon
    // after.
    logger->flush_on(spdlog::level::warn);
    r.loggers.emplace(fullName, logger);
    return logger;
}

std::shared_ptr<spdlog::logger> app(std::string_view category) {
    return named("com.quenbrook.tirko." + std::string(category));
}

std::shared_ptr<spdlog::logger> tunnel(std::string_view category) {
    return named("com.quenbrook.tirko.PacketTunnel." + std::string(category));
}

void addSink(const spdlog::sink_ptr& sink) { registry().sinks->add_sink(sink); }
void removeSink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

class Capture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Line> snapshot() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clearAll() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    // base_sink calls this with mutex_ held, which is why snapshot and clearAll lock the same
    // mutex. Only the payload is stored, without the pattern's timestamp, name or level.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back(Line{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                              std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<Line> lines_;
};

Capture::Capture() : sink_(std::make_shared<Sink>()) {
    // Trace, so the capture sees every message whatever the standard-error level is.
    sink_->set_level(spdlog::level::trace);
    addSink(sink_);
}

// Lines logged after this no longer reach the captured list.
Capture::~Capture() { removeSink(sink_); }

std::vector<Line> Capture::lines() const { return sink_->snapshot(); }

std::vector<std::string> Capture::texts(std::string_view loggerName) const {
    std::vector<std::string> out;
    for (auto& line : sink_->snapshot())
        if (loggerName.empty() || line.logger == loggerName) out.push_back(line.text);
    return out;
}

bool Capture::contains(std::string_view fragment) const {
    // Searches a copy, so the sink's lock is not held during the search.
    auto all = sink_->snapshot();
    return std::any_of(all.begin(), all.end(),
                       [&](const Line& l) { return l.text.find(fragment) != std::string::npos; });
}

void Capture::clear() { sink_->clearAll(); }

}  // namespace tirko::log
