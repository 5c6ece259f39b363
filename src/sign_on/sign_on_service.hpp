#pragma once

// The sign-on window program's side of its pipe to the application: requests arrive on one
// descriptor (its standard input), outcomes and log lines leave on another. One window per number
// the application gives; an outcome is sent once per window. When the application's side closes,
// every window closes and the program ends.
//
// Main thread only, but the log lines may come from any thread.

#include "model/sign_on_messages.hpp"
#include "tunnel_provider/tunnel_frames.hpp"

#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class QSocketNotifier;

namespace tirko {

class SSOWindowController;

// Writes whole frames to the application; safe from any thread.
class ReportWriter {
public:
    explicit ReportWriter(int fd) : fd_(fd) {}
    // False once the application's side is gone.
    bool write(const signon::Report& report);

private:
    std::mutex mutex_;
    int fd_;
};

// Sends every log line of this program to the application, which logs it as its own.
void forwardLogLines(std::shared_ptr<ReportWriter> writer);

class SignOnService : public QObject {
    Q_OBJECT
public:
    SignOnService(int input, std::shared_ptr<ReportWriter> output, QObject* parent = nullptr);
    ~SignOnService() override;

signals:
    // The application's side closed (or sent what is not a request): time to end.
    void finished();

private:
    void onReadable();
    void handle(const signon::Request& request);
    void end();

    const int input_;
    const std::shared_ptr<ReportWriter> output_;
    QSocketNotifier* notifier_ = nullptr;
    tunnelframes::Reader reader_{signon::maxFrame};
    std::map<uint64_t, std::unique_ptr<SSOWindowController>> windows_;
    bool ended_ = false;
};

}  // namespace tirko
