// The application's side of the sign-on window program, with stand-ins for the program that fail
// in each way a real one could: missing, broken, ending at once, saying what is not a message. Each
// ends the open sign-in, tells the user why its window could not open, says why in the log, and
// leaves nothing running.

#include "sso/sign_on_program.hpp"
#include "sso/sso_presenter.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/qt/qt_app.hpp"
#include "model/sign_on_messages.hpp"
#include "support/log.hpp"
#include "tunnel_provider/tunnel_frames.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;

// Each case gets a fresh world, log capture and program file. One sign-in request goes to the
// presenter, and the test waits for the tunnel's answer. It then checks five things: the sign-in
// is cancelled once, the log says why, the profile's error names the cause, no controller is left
// and no program process is left.
TEST(SignOnProgram, AProgramThatFailsEndsItsSignInAndSaysWhyTheWindowCouldNotOpen) {
    ensureQtApp();
    QTemporaryDir dir;
    struct Case {
        const char* name;  // also the program's file name
        const char* script;  // none: no program at all
        const char* logged;
        const char* why;  // after "The sign-in window could not open: "; {} is the program's path
        // Only the not-executable case sets this false. Its file is written but gets no owner
        // execute bit, so it exists and still cannot run.
        bool executable = true;
    };
    const Case cases[] = {
        {"missing", nullptr, "is missing or not executable", "{} is missing"},
        {"not-executable", "exit 0", "is missing or not executable", "{} is not executable", false},
        {"ends-at-once", "exit 3", "the sign-on window program ended while a sign-in was open",
         "ends-at-once ended with exit code 3"},
        // What a program whose libraries are gone prints before it ends.
        {"cannot-load",
         "echo 'some earlier line' >&2; echo 'cannot-load: error while loading shared libraries: libQt6WebEngineCore.so.6: "
         "cannot open shared object file' >&2; exit 127",
         "the sign-on window program ended while a sign-in was open",
         "cannot-load ended with exit code 127: cannot-load: error while loading shared libraries: "
         "libQt6WebEngineCore.so.6: cannot open shared object file"},
        {"crashes", "kill -SEGV $$", "the sign-on window program ended while a sign-in was open", "crashes crashed"},
        {"not-a-message", "printf '\\000\\000\\000\\005hello'; exec sleep 30",
         "dropped the sign-on window program: frame is not a JSON object",
         "not-a-message sent what is not one of its messages (frame is not a JSON object)"},
        {"no-known-kind", "printf '\\000\\000\\000\\002{}'; exec sleep 30",
         "dropped the sign-on window program: a message of no known kind",
         "no-known-kind sent what is not one of its messages (a message of no known kind)"},
        {"oversized", "printf '\\377\\377\\377\\377'; exec sleep 30", "is over the limit",
         "oversized sent what is not one of its messages (frame length 4294967295 is over the limit)"},
        // No message of the program comes near 1 MiB: its length alone refuses it.
        {"longer-than-any-message", "printf '\\000\\020\\000\\000['; exec sleep 30", "is over the limit",
         "longer-than-any-message sent what is not one of its messages (frame length 1048576 is over the limit)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is made inside the loop, so each case only sees the lines logged while it
        // runs.
        log::Capture capture;
        ManagerWorld world;
        VPNManager& vpn = world.make();
        // The file is named after the case so that messages with the program's short name, such as
        // ends-at-once, match the expected text.
        const QString path = dir.filePath(QString::fromUtf8(c.name));
        // With no script no file is written, which is what the missing case relies on.
        if (c.script) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("#!/bin/sh\n") + c.script + "\n");
            file.close();
            // Owner read and write are always set. Execute is added only for executable cases.
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | (c.executable ? QFile::ExeOwner : QFile::Permissions()));
        }
        SignOnProgram program(path.toStdString());
        // The presenter asks this factory for each sign-in window, and the factory hands the
        // request and its events to the program.
        SSOPresenter presenter([&](const SSOLoginRequest& request, SSOPresenter::Events events) {
            return program.makeWindow(request, std::move(events));
        });
        presenter.attach(vpn);
        const UUID id = UUID::random();
        // The backend for the profile is made before the request is sent, so the fake control has
        // a channel for it.
        vpn.ensureBackend(id);
        world.control.sso(id).send(SSOLoginRequest{"https://gw.example/login", "", "tok", "err", "sso-token"});
        // ssoTokens records each answer the tunnel gets. The first one ends the wait, with a 20 s
        // bound for slow program starts.
        ASSERT_TRUE(waitFor([&] { return !world.control.calls(id).ssoTokens.empty(); }, 20s));
        // Events still queued after the answer are run, so the controller and process checks below
        // see the state once it has settled.
        drainEvents();
        // A single nullopt means the sign-in was cancelled exactly once and no token was sent.
        EXPECT_EQ(world.control.calls(id).ssoTokens, (std::vector<std::optional<std::string>>{std::nullopt}));
        EXPECT_TRUE(capture.contains(c.logged));
        QString why = QString::fromUtf8(c.why);
        // Each {} in the expected text becomes the program's full path.
        why.replace(QStringLiteral("{}"), path);
        ASSERT_TRUE(vpn.errors().contains(id));
        EXPECT_EQ(vpn.errors().at(id), "The sign-in window could not open: " + why.toStdString() + ".");
        EXPECT_TRUE(presenter.controllers().empty());
        EXPECT_EQ(program.processId(), 0);
    }
}

// The program touches a marker file as soon as it runs. If the marker never appears, the program
// was never started.
TEST(SignOnProgram, ARequestTooLongToPassOnEndsItsSignInWithoutStartingTheProgram) {
    ensureQtApp();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("program"));
    const QString started = dir.filePath(QStringLiteral("started"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\ntouch '" + started.toUtf8() + "'\nexec sleep 30\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    log::Capture capture;
    ManagerWorld world;
    VPNManager& vpn = world.make();
    SignOnProgram program(path.toStdString());
    SSOPresenter presenter([&](const SSOLoginRequest& request, SSOPresenter::Events events) {
        return program.makeWindow(request, std::move(events));
    });
    presenter.attach(vpn);
    const UUID id = UUID::random();
    vpn.ensureBackend(id);
    // 2 << 20 gives 2,097,152 letters, added after a 25-character prefix. The expected error
    // quotes the full size, 2,097,177 bytes.
    const std::string loginURL = "https://gw.example/login?" + std::string(2 << 20, 'a');
    world.control.sso(id).send(SSOLoginRequest{loginURL, "", "tok", "err", "sso-token"});
    ASSERT_TRUE(waitFor([&] { return !world.control.calls(id).ssoTokens.empty(); }, 20s));
    drainEvents();
    EXPECT_EQ(world.control.calls(id).ssoTokens, (std::vector<std::optional<std::string>>{std::nullopt}));
    // Besides the log line, the user sees the address's byte count in the profile's error.
    EXPECT_TRUE(capture.contains("the sign-in request is too long to pass on"));
    EXPECT_EQ(vpn.errors().at(id), "The sign-in window could not open: the gateway's sign-in address is too long (" +
                                       std::to_string(loginURL.size()) + " bytes).");
    EXPECT_EQ(program.processId(), 0);
    // The marker is absent, so the request was refused before any process ran.
    EXPECT_FALSE(QFile::exists(started));
}

// A log line of the program names its category: one the application knows goes to that logger, any
// other to the sign-on logger, named in its text and cut short. No name makes a logger of its own.
TEST(SignOnProgram, ItsLogLinesGoToTheApplicationsOwnLoggersOnly) {
    ensureQtApp();
    QTemporaryDir dir;
    QByteArray said;
    // The category is 100,000 characters long, so the test can check that an unknown name is cut
    // short.
    const std::string madeUp(100000, 'x');
    for (const std::string& category : {std::string("SSO"), std::string("Qt"), madeUp, std::string("SSO.Made up")}) {
        // Each line has level 2 and is wrapped in a Report, encoded as a sign-on message and then
        // framed for the pipe. The four frames are concatenated in order.
        const Bytes frame = tunnelframes::encode(signon::encode(signon::Report{signon::LogLine{category, 2, "from the program"}}));
        said.append(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size()));
    }
    QFile frames(dir.filePath(QStringLiteral("frames")));
    ASSERT_TRUE(frames.open(QIODevice::WriteOnly));
    frames.write(said);
    frames.close();
    const QString path = dir.filePath(QStringLiteral("program"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The program only writes the prepared frames and exits. The test waits for the cancelled
    // sign-in that follows and then reads the log.
    file.write("#!/bin/sh\ncat '" + frames.fileName().toUtf8() + "'\nexit 0\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    log::Capture capture;
    ManagerWorld world;
    VPNManager& vpn = world.make();
    SignOnProgram program(path.toStdString());
    SSOPresenter presenter([&](const SSOLoginRequest& request, SSOPresenter::Events events) {
        return program.makeWindow(request, std::move(events));
    });
    presenter.attach(vpn);
    const UUID id = UUID::random();
    vpn.ensureBackend(id);
    world.control.sso(id).send(SSOLoginRequest{"https://gw.example/login", "", "tok", "err", "sso-token"});
    ASSERT_TRUE(waitFor([&] { return !world.control.calls(id).ssoTokens.empty(); }, 20s));
    drainEvents();

    // Only the program's own lines are kept, each with the logger it reached.
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& line : capture.lines())
        if (line.text.find("from the program") != std::string::npos)
            lines.emplace_back(line.logger, line.text);
    using Lines = std::vector<std::pair<std::string, std::string>>;
    // The categories SSO and Qt reach their own loggers. The unknown 100,000-character name goes
    // to the SSO logger, bracketed and cut to 40 characters plus an ellipsis. SSO.Made up, despite
    // its SSO prefix, is treated as unknown and named in full.
    EXPECT_EQ(lines, (Lines{{"com.quenbrook.tirko.SSO", "from the program"},
                            {"com.quenbrook.tirko.Qt", "from the program"},
                            {"com.quenbrook.tirko.SSO", "[" + std::string(40, 'x') + "…] from the program"},
                            {"com.quenbrook.tirko.SSO", "[SSO.Made up] from the program"}}));
}

}  // namespace
}  // namespace tirko::testing
