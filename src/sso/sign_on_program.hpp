#pragma once

// The sign-in windows run in a program of our own, tirko-sign-on beside the application's binary
// ($TIRKO_SIGN_ON names another), so the browser engine is never part of this process: the program
// starts with the first window (or a little ahead of a likely one), and it ends, giving its memory
// back, once the last one has gone. It is started without arguments and with the user's own
// rights; each window's login address and cookie names go to it over the private pipe of its
// standard input, and its standard output brings back when each window shows, its token (or none)
// and the program's log lines. A program that cannot start, ends on its own or says something that
// is not a message ends its open sign-ins with the reason, for the user.
//
// Main thread only.

#include "appcore/clock.hpp"
#include "appcore/task.hpp"
#include "model/sign_on_messages.hpp"
#include "sso/sso_presenter.hpp"
#include "tunnel_provider/tunnel_frames.hpp"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class QProcess;

namespace tirko {

class SignOnProgram : public QObject {
    Q_OBJECT
public:
    // The clock times the wait of a program made ready (prepare()).
    explicit SignOnProgram(std::string program, Clock& clock = Clock::system(), QObject* parent = nullptr);
    ~SignOnProgram() override;

    // $TIRKO_SIGN_ON, or "tirko-sign-on" beside the application binary.
    static std::string defaultProgram();
    // The application's, on defaultProgram(); made on first use and never destroyed.
    static SignOnProgram& shared();

    // The presenter's factory: a window this program shows.
    std::unique_ptr<SSOPresenter::Window> makeWindow(const SSOLoginRequest& request, SSOPresenter::Events events);
    // A sign-in is likely soon: the program starts now, unless it runs, and waits a while for it.
    void prepare();

    // The running program's process id, 0 when none runs (for tests).
    int64_t processId() const;

private:
    class RemoteWindow;
    friend class RemoteWindow;

    // Registers the window and asks the program (started if need be) to show it.
    void open(RemoteWindow& window);
    // The window is let go: the program closes it, if it still shows it.
    void forget(uint64_t number, bool withdraw);
    void send(const Bytes& frame);
    void start();
    void onReadable();
    // The program failed or is no longer trusted: it goes, and its sign-ins end, failed for `why`.
    void abandon(const std::string& why);
    // The program ended (`how`, after its name: " ended with exit code 3").
    void onEnded(const std::string& how);
    // No window left and none expected: the program's input closes, and it ends.
    void releaseIfIdle();
    // The program's file name, as the user is told of it.
    std::string name() const;

    const std::string program_;
    QPointer<QProcess> process_;
    tunnelframes::Reader reader_{signon::maxFrame};
    std::map<uint64_t, RemoteWindow*> windows_;
    uint64_t nextWindow_ = 0;
    Clock& clock_;
    // Runs while a program made ready waits for its first window.
    TaskHandle readyWait_;
    // Whether the running program sent a message yet, and its last line on standard error.
    bool heardFrom_ = false;
    std::string lastErrorLine_;
};

}  // namespace tirko
