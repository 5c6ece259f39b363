// The application's side of the sign-on window program, with stand-ins for the program that fail
// in each way a real one could: missing, ending at once, saying what is not a message. Each ends the
// open sign-in as cancelled, says why in the log, and leaves nothing running.

#include "sso/sign_on_program.hpp"
#include "sso/sso_presenter.hpp"

#include "kit/manager/manager_world.hpp"
#include "kit/qt/qt_app.hpp"
#include "support/log.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tirko::testing {
namespace {

using namespace std::chrono_literals;

TEST(SignOnProgram, AProgramThatFailsEndsItsSignInAsCancelled) {
    ensureQtApp();
    QTemporaryDir dir;
    struct Case {
        const char* name;
        const char* script;  // none: no program at all
        const char* logged;
    };
    const Case cases[] = {
        {"missing", nullptr, "is missing or not executable"},
        {"ends at once", "exit 3", "the sign-on window program ended while a sign-in was open"},
        {"not a message", "printf '\\000\\000\\000\\005hello'; exec sleep 30",
         "dropped the sign-on window program: frame is not a JSON object"},
        {"a message of no known kind", "printf '\\000\\000\\000\\002{}'; exec sleep 30",
         "dropped the sign-on window program: a message of no known kind"},
        {"an oversized frame", "printf '\\377\\377\\377\\377'; exec sleep 30", "is over the limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        ManagerWorld world;
        VPNManager& vpn = world.make();
        const QString path = dir.filePath(QString::fromUtf8(c.name).replace(' ', '-'));
        if (c.script) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("#!/bin/sh\n") + c.script + "\n");
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        SignOnProgram program(path.toStdString());
        SSOPresenter presenter(
            [&](const SSOLoginRequest& request, SSOPresenter::ResultHandler onResult) {
                return program.makeWindow(request, std::move(onResult));
            });
        presenter.attach(vpn);
        const UUID id = UUID::random();
        vpn.ensureBackend(id);
        world.control.sso(id).send(SSOLoginRequest{"https://gw.example/login", "", "tok", "err", "sso-token"});
        ASSERT_TRUE(waitFor([&] { return !world.control.calls(id).ssoTokens.empty(); }, 20s));
        drainEvents();
        EXPECT_EQ(world.control.calls(id).ssoTokens, (std::vector<std::optional<std::string>>{std::nullopt}));
        EXPECT_TRUE(capture.contains(c.logged));
        EXPECT_TRUE(presenter.controllers().empty());
        EXPECT_EQ(program.processId(), 0);
    }
}

}  // namespace
}  // namespace tirko::testing
