/*
 * Carries requests in from the application and reports back out. Bytes from the input descriptor
 * go through a frame reader, and each frame is decoded into a request. handle then opens or
 * withdraws a window controller keyed by the application's number. Outcomes, shown notices and
 * every log line (through a logging sink) go back through one shared ReportWriter, whose mutex
 * keeps frames from different threads whole. end acts only once: it stops reading, withdraws every
 * window and emits finished.
 */
#include "sign_on/sign_on_service.hpp"

#include "sign_on/sso_window_controller.hpp"
#include "support/log.hpp"

#include <QSocketNotifier>
#include <QTimer>

#include <spdlog/sinks/base_sink.h>

#include <cerrno>
#include <unistd.h>

namespace tirko {

namespace {

// A logger name with this prefix reaches the application with the prefix cut off.
constexpr std::string_view appPrefix = "com.quenbrook.tirko.";

class ForwardingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ForwardingSink(std::shared_ptr<ReportWriter> writer) : writer_(std::move(writer)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        if (name.starts_with(appPrefix))
            name.remove_prefix(appPrefix.size());
        writer_->write(signon::LogLine{std::string(name), int(msg.level),
                                       std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::shared_ptr<ReportWriter> writer_;
};

}  // namespace

bool ReportWriter::write(const signon::Report& report) {
    const auto frame = signon::frame(report);
    if (!frame) {
        // Only a token longer than any cookie can be: the sign-in ends without it. Every other
        // report fits; one that did not would say so in a line of its own (not through the log,
        // whose sink may be what calls).
        const auto* outcome = std::get_if<signon::Outcome>(&report);
        if (outcome && outcome->token) {
            log::app("SSO")->error("the token of {} bytes is too long to pass on", outcome->token->size());
            return write(signon::Outcome{outcome->window, std::nullopt});
        }
        return write(signon::LogLine{"SSO", int(spdlog::level::err), "a report too long to pass on was dropped"});
    }
    // The lock covers the whole loop, so frames written by the log sink from other threads never
    // interleave with this one.
    std::lock_guard lock(mutex_);
    size_t written = 0;
    // Loops because a pipe write may take only part of the frame. A write interrupted by a signal
    // is retried, while an error or zero bytes written reports failure.
    while (written < frame->size()) {
        const ssize_t n = ::write(fd_, frame->data() + written, frame->size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += size_t(n);
    }
    return true;
}

void forwardLogLines(std::shared_ptr<ReportWriter> writer) {
    auto sink = std::make_shared<ForwardingSink>(std::move(writer));
    sink->set_level(spdlog::level::trace);
    log::addSink(sink);
}

SignOnService::SignOnService(int input, std::shared_ptr<ReportWriter> output, QObject* parent)
    : QObject(parent), input_(input), output_(std::move(output)) {
    notifier_ = new QSocketNotifier(input_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SignOnService::onReadable);
}

SignOnService::~SignOnService() = default;

void SignOnService::onReadable() {
    uint8_t buffer[16384];
    const ssize_t n = ::read(input_, buffer, sizeof buffer);
    // EINTR or EAGAIN means there is nothing to take now, and the notifier fires again later.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // Zero bytes is end of file: the application closed its side.
    if (n <= 0) {
        end();
        return;
    }
    reader_.feed(buffer, size_t(n));
    try {
        // Drains every complete frame the reader holds after this read.
        while (auto frame = reader_.next()) {
            auto request = signon::decodeRequest(*frame);
            if (!request)
                throw tunnelframes::FrameError("a request of no known kind");
            handle(*request);
        }
    } catch (const tunnelframes::FrameError& e) {
        log::app("SSO")->error("the application sent {}; closing", e.what());
        end();
    }
}

void SignOnService::handle(const signon::Request& request) {
    if (const auto* withdraw = std::get_if<signon::Withdraw>(&request)) {
        // Withdrawing a number that has no window is ignored.
        if (auto it = windows_.find(withdraw->window); it != windows_.end()) {
            it->second->withdraw();
            windows_.erase(it);
        }
        return;
    }
    const auto& open = std::get<signon::Open>(request);
    // The application numbers its windows afresh: a number in use is never asked for twice.
    if (windows_.contains(open.window))
        return;
    const uint64_t number = open.window;
    // The callback captures the number rather than the controller, because it erases the
    // controller by that number.
    auto window = std::make_unique<SSOWindowController>(open.request, [this, number](std::optional<std::string> token) {
        output_->write(signon::Outcome{number, std::move(token)});
        // The window reporting is the caller: it goes on a later turn.
        QTimer::singleShot(0, this, [this, number] { windows_.erase(number); });
    });
    SSOWindowController& shown = *window;
    windows_[number] = std::move(window);
    // show may finish the sign-in at once, as on an invalid URL. Then the outcome has already been
    // sent and no Shown follows.
    shown.show();
    // Until now the application's card said the window is on its way.
    if (!shown.finished())
        output_->write(signon::Shown{number});
}

void SignOnService::end() {
    // Both a closed pipe and a bad frame lead here, and the flag keeps finished from being emitted
    // twice.
    if (ended_)
        return;
    ended_ = true;
    notifier_->setEnabled(false);
    // Withdrawn windows send no outcome, since the application's side is gone.
    for (auto& [number, window] : windows_)
        window->withdraw();
    windows_.clear();
    emit finished();
}

}  // namespace tirko
