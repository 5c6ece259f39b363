#pragma once

// The Xvfb path, for what the offscreen platform can't show (the screen as a display server
// composes it, real window placement, the tray). A process has one Qt platform, chosen when its
// QApplication starts; so a test that needs X runs its own body again in a child process of this
// test executable, with a private Xvfb display and the xcb platform:
//
//     TEST(UiXvfbCard, ...) {
//         TIRKO_UI_UNDER_XVFB();   // in the parent: runs this test in the child, reports its result
//         ...                      // only the child gets here, on the Xvfb display
//     }
//
// Without Xvfb installed the test skips with the reason (CI installs it).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tirko::testing::ui {

// A private X display: Xvfb on a display number it picks itself, reachable only with a cookie
// written to a file of our own. Stopped (and waited for) on destruction, or when the test process
// dies.
class XvfbServer {
public:
    // Why Xvfb can't run here; none when it can.
    static std::optional<std::string> unavailableReason();

    explicit XvfbServer(const std::string& screen = "1280x800x24");  // throws std::runtime_error
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return display_; }  // ":N"
    const std::string& authFile() const { return authFile_; }

private:
    int pid_ = -1;
    std::string dir_;
    std::string display_;
    std::string authFile_;
};

// True in the child process that runs a test's body on the Xvfb display.
bool inXvfbChild();

struct XvfbRun {
    std::string skipReason;  // not empty: nothing ran
    int exitCode = -1;
    std::string output;  // the child's stdout and stderr, with the reason of a failure
};

// Runs the current test again in a child process on a fresh Xvfb display and waits (bounded).
XvfbRun rerunThisTestUnderXvfb(std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace tirko::testing::ui

#define TIRKO_UI_UNDER_XVFB()                                                         \
    if (!::tirko::testing::ui::inXvfbChild()) {                                       \
        const ::tirko::testing::ui::XvfbRun xvfbRun_ = ::tirko::testing::ui::rerunThisTestUnderXvfb(); \
        if (!xvfbRun_.skipReason.empty())                                             \
            GTEST_SKIP() << xvfbRun_.skipReason;                                      \
        ASSERT_EQ(xvfbRun_.exitCode, 0) << xvfbRun_.output;                           \
        return;                                                                       \
    }
