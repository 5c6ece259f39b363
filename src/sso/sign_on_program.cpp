/*
 * Runs each sign-in window in a separate child program and relays what that program reports back
 * to the window that asked. A RemoteWindow gets a fresh number and an entry in windows_ through
 * open(), which starts the process if none runs and writes an Open frame to its standard input.
 * onReadable() decodes frames from standard output: log lines go to the application log, and Shown
 * and Outcome reports go to the window with that number. A window leaves the map through forget()
 * or abandon(). releaseIfIdle() closes the program's input once no window is left and no ready
 * wait is live. A failed start, an unexpected end with windows open, or an unreadable frame goes
 * through abandon(), which kills the process and fails every open window.
 */
#include "sso/sign_on_program.hpp"

#include "model/sign_on_messages.hpp"
#include "support/log.hpp"
#include "support/program_file.hpp"
#include "support/text.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <unistd.h>

namespace tirko {

namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> logger() { return log::app("SSO"); }

// A program whose input has closed ends once its browser has written its store out; one that takes
// longer than this is stuck.
constexpr auto endLimit = 30s;
// A program made ready for a likely sign-in waits this long for the gateway to ask.
constexpr auto readyLimit = 60s;
// The part of the program's last line on standard error that a failure quotes.
constexpr size_t quotedErrorLine = 300;

// The program's line, logged as the application's own.
void logProgramLine(const signon::LogLine& line) {
    // Levels outside spdlog's range are pulled to its ends: a level of 9 logs as critical and -1
    // logs as trace.
    const auto level = std::clamp(line.level, int(spdlog::level::trace), int(spdlog::level::critical));
    const signon::LogPlacement placed = signon::placeLogLine(line);
    log::app(placed.category)->log(spdlog::level::level_enum(level), "{}", placed.text);
}

}  // namespace

// One sign-in window of the program, as the presenter drives it.
class SignOnProgram::RemoteWindow final : public SSOPresenter::Window {
public:
    // The program is held through a QPointer, so a window that outlives it finds program_ null and
    // leaves it alone.
    RemoteWindow(SignOnProgram& program, SSOLoginRequest request, SSOPresenter::Events events)
        : program_(&program), request_(std::move(request)), events_(std::move(events)) {}
    // A window still registered when destroyed is withdrawn, so the program closes it.
    ~RemoteWindow() override {
        if (program_ && number_)
            program_->forget(std::exchange(number_, 0), true);
    }

    void show() override {
        // StrictMode parsing plus the relative check reject the address before anything is
        // started; finish({}) then reports no token and no failure.
        const QUrl url(QString::fromStdString(request_.loginURL), QUrl::StrictMode);
        if (!url.isValid() || url.isRelative()) {
            logger()->error("SSO login URL is invalid: {}", request_.loginURL);
            finish({});
            return;
        }
        if (program_)
            program_->open(*this);
    }
    bool finished() const override { return finished_; }
    // Marks the window finished without calling events_.result, so a withdrawn window reports
    // nothing.
    void withdraw() override {
        if (finished_)
            return;
        finished_ = true;
        if (program_ && number_)
            program_->forget(std::exchange(number_, 0), true);
    }
    // finished_ makes this run once. withdraw is false because the program decided the outcome
    // itself, or never had the window. A window that failed before open() has number_ 0 and skips
    // forget().
    void finish(SSOPresenter::Result result) {
        if (finished_)
            return;
        finished_ = true;
        if (program_ && number_)
            program_->forget(std::exchange(number_, 0), false);
        events_.result(std::move(result));
    }
    // The program could not show the window, or the window went with the program.
    void fail(const std::string& why) {
        // The wording depends on whether a Shown report ever arrived for this window.
        finish(SSOPresenter::Result::failed((shown_ ? "The sign-in window closed: " : "The sign-in window could not open: ") +
                                            why + "."));
    }
    void onShown() {
        // The exchange lets the shown event fire at most once, and never after the outcome.
        if (std::exchange(shown_, true) || finished_)
            return;
        if (events_.shown)
            events_.shown();
    }

    QPointer<SignOnProgram> program_;
    const SSOLoginRequest request_;
    const SSOPresenter::Events events_;
    // 0 means not registered; open() never hands out 0, because ++nextWindow_ starts at 1.
    uint64_t number_ = 0;  // while the program shows it
    bool shown_ = false;
    bool finished_ = false;
};

SignOnProgram::SignOnProgram(std::string program, Clock& clock, QObject* parent)
    : QObject(parent), program_(std::move(program)), clock_(clock) {}

SignOnProgram::~SignOnProgram() {
    // Zeroing number_ stops windows destroyed later from calling forget() on this object.
    readyWait_.cancel();
    for (auto& [number, window] : windows_)
        window->number_ = 0;
    // The running program and any still ending get the time to write their browser's store out.
    for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        // Disconnecting first keeps the finished signals sent while waiting from reaching
        // onEnded().
        process->disconnect(this);
        process->closeWriteChannel();
        // This blocks for up to endLimit per process, one process after another.
        if (!process->waitForFinished(int(std::chrono::milliseconds(endLimit).count())))
            process->kill();
    }
}

std::string SignOnProgram::defaultProgram() {
    const char* named = std::getenv("TIRKO_SIGN_ON");
    // An unset or empty variable falls back to the binary beside the application.
    if (named && *named)
        return named;
    return QCoreApplication::applicationDirPath().toStdString() + "/tirko-sign-on";
}

SignOnProgram& SignOnProgram::shared() {
    // Never deleted, so its destructor does not run at exit.
    static auto* program = new SignOnProgram(defaultProgram());  // process-long
    return *program;
}

std::unique_ptr<SSOPresenter::Window> SignOnProgram::makeWindow(const SSOLoginRequest& request,
                                                                SSOPresenter::Events events) {
    return std::make_unique<RemoteWindow>(*this, request, std::move(events));
}

int64_t SignOnProgram::processId() const { return process_ ? process_->processId() : 0; }

void SignOnProgram::prepare() {
    if (!process_) {
        logger()->info("a sign-in is likely: starting the sign-on window program ahead of it");
        start();
    }
    // The wait is only for a running program with no window yet; open() cancels it in any case.
    if (!process_ || !windows_.empty())
        return;
    // A later likely sign-in waits afresh.
    readyWait_.cancel();
    readyWait_ = spawn(this, [this](std::stop_token stop) -> QCoro::Task<> {
        // elapsed is false when the sleep was stopped by a later prepare() or by open().
        const bool elapsed = co_await clock_.sleep(readyLimit, stop);
        if (!elapsed || stop.stop_requested())
            co_return;
        // The handle is cleared before releaseIfIdle(), which otherwise sees a live wait and keeps
        // the program.
        readyWait_ = {};
        releaseIfIdle();
    });
}

void SignOnProgram::open(RemoteWindow& window) {
    // Numbers are never reused for the life of this object, so a late report for a forgotten
    // window matches nothing.
    const uint64_t number = ++nextWindow_;
    const auto frame = signon::frame(signon::Open{number, window.request_});
    // An empty frame means the request exceeds the frame limit.
    if (!frame) {
        logger()->error("the sign-in request is too long to pass on ({} bytes of login URL)",
                        window.request_.loginURL.size());
        window.fail("the gateway's sign-in address is too long (" + std::to_string(window.request_.loginURL.size()) +
                    " bytes)");
        return;
    }
    // The window is registered before start(), so a start that fails makes abandon() fail this
    // window.
    window.number_ = number;
    windows_[number] = &window;
    // Clearing the wait lets releaseIfIdle() end the program once this window is gone.
    readyWait_.cancel();
    readyWait_ = {};
    if (!process_)
        start();
    // A program that could not start has ended the sign-in already.
    if (windows_.contains(number))
        send(*frame);
}

void SignOnProgram::forget(uint64_t number, bool withdraw) {
    // send() writes nothing when no process runs, so withdrawing after the program died is
    // harmless.
    windows_.erase(number);
    if (withdraw)
        send(*signon::frame(signon::Withdraw{number}));
    releaseIfIdle();
}

void SignOnProgram::send(const Bytes& frame) {
    if (process_)
        process_->write(reinterpret_cast<const char*>(frame.data()), qint64(frame.size()));
}

std::string SignOnProgram::name() const { return QFileInfo(QString::fromStdString(program_)).fileName().toStdString(); }

void SignOnProgram::start() {
    if (auto why = whyProgramCannotStart(program_)) {
        logger()->error("sign-on window program {} is missing or not executable", program_);
        abandon(program_ + " " + *why);
        return;
    }
    // A fresh reader drops any partial frame left by an earlier process.
    reader_ = tunnelframes::Reader(signon::maxFrame);
    heardFrom_ = false;
    lastErrorLine_.clear();
    auto* process = new QProcess(this);
    auto environment = QProcessEnvironment::systemEnvironment();
    // Its log lines come over the pipe, into this program's log.
    environment.insert(QStringLiteral("TIRKO_LOG_LEVEL"), QStringLiteral("off"));
    process->setProcessEnvironment(environment);
    // A released process that is still ending keeps its connections; only output of the current
    // one is read.
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        if (process == process_)
            onReadable();
    });
    // The browser engine's own complaints go where this program's go; the last line is kept, as
    // it says why a program that could not even start its work ended.
    connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        const QByteArray data = process->readAllStandardError();
        // write() may take only part of the data; the loop carries on from where it stopped, until
        // an error or zero.
        for (qsizetype written = 0; written < data.size();) {
            const ssize_t n = ::write(STDERR_FILENO, data.constData() + written, size_t(data.size() - written));
            if (n <= 0)
                break;
            written += n;
        }
        // Only a program not heard from yet has its last line quoted.
        if (process != process_ || heardFrom_)
            return;
        // Lines are scanned from the end, skipping blank ones: "a\nb\n" splits into "a", "b" and
        // "", and keeps "b", cut to quotedErrorLine characters.
        const QList<QByteArray> lines = data.split('\n');
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            const QByteArray trimmed = line->trimmed();
            if (trimmed.isEmpty())
                continue;
            lastErrorLine_ = text::firstCharacters(text::decodeUTF8Replacing(trimmed.toStdString()), quotedErrorLine);
            break;
        }
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
        if (process == process_)
            onEnded(status == QProcess::CrashExit ? " crashed" : " ended with exit code " + std::to_string(exitCode));
        // Each process deletes itself once finished, whether it is current or released.
        process->deleteLater();
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        // A process that fails to start sends no finished signal, so this is the only place it is
        // cleaned up; other errors are followed by finished.
        if (error != QProcess::FailedToStart)
            return;
        if (process == process_)
            onEnded(" could not start (" + process->errorString().toStdString() + ")");
        process->deleteLater();
    });
    // process_ is set before start(), so signals raised during start() already match it.
    process_ = process;
    process->start(QString::fromStdString(program_), {});
    logger()->info("started the sign-on window program");
}

void SignOnProgram::onReadable() {
    const QByteArray data = process_->readAllStandardOutput();
    reader_.feed(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()));
    try {
        // A finished window can cause releaseIfIdle() to drop process_. The loop then stops, and
        // frames still buffered are ignored.
        while (process_) {
            auto frame = reader_.next();
            if (!frame)
                return;
            auto report = signon::decodeReport(*frame);
            // A frame that decodes to no known report is handled like a malformed frame, through
            // the catch below.
            if (!report)
                throw tunnelframes::FrameError("a message of no known kind");
            // Once any message arrives, standard error lines are no longer quoted in failures.
            heardFrom_ = true;
            if (const auto* line = std::get_if<signon::LogLine>(&*report)) {
                logProgramLine(*line);
                continue;
            }
            // A window withdrawn meanwhile has no one to tell.
            if (const auto* shown = std::get_if<signon::Shown>(&*report)) {
                if (auto it = windows_.find(shown->window); it != windows_.end())
                    it->second->onShown();
                continue;
            }
            // Log lines and Shown reports have continued above, so the report left is an Outcome.
            const auto& outcome = std::get<signon::Outcome>(*report);
            if (auto it = windows_.find(outcome.window); it != windows_.end())
                it->second->finish(outcome.token);
        }
    } catch (const tunnelframes::FrameError& e) {
        logger()->error("dropped the sign-on window program: {}", e.what());
        abandon(name() + " sent what is not one of its messages (" + e.what() + ")");
    }
}

void SignOnProgram::abandon(const std::string& why) {
    // process_ is cleared before kill(), so the finished signal the kill causes fails the process
    // == process_ check.
    if (QProcess* process = process_.data()) {
        process_ = nullptr;
        process->kill();
    }
    // Swapping the map out first means each window's fail() sees number_ 0 and does not call back
    // into forget().
    for (auto& [number, window] : std::exchange(windows_, {})) {
        window->number_ = 0;
        window->fail(why);
    }
}

void SignOnProgram::onEnded(const std::string& how) {
    process_ = nullptr;
    // An end with no window open is normal and is not reported.
    if (windows_.empty())
        return;
    logger()->error("the sign-on window program ended while a sign-in was open");
    // What it printed last says why a program that never got to its work ended.
    std::string why = name() + how;
    // For example: "tirko-sign-on ended with exit code 1: " followed by the quoted line.
    if (!heardFrom_ && !lastErrorLine_.empty())
        why += ": " + lastErrorLine_;
    abandon(why);
}

void SignOnProgram::releaseIfIdle() {
    // The program is kept while a window is open or a ready wait is live; with no process there is
    // nothing to release.
    if (!windows_.empty() || !process_ || (readyWait_.valid() && !readyWait_.isCancelled()))
        return;
    QProcess* process = process_.data();
    process_ = nullptr;
    process->closeWriteChannel();
    // Closing the input asks the program to end. The timer kills it after endLimit, and it is
    // dropped if the process is deleted first, because the process is the timer's context.
    QTimer::singleShot(endLimit, process, [process] { process->kill(); });
}

}  // namespace tirko
