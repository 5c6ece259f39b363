/*
 * Checks the embedded browser engine's switches: the three quieting switches appear for root and
 * non-root alike, and --no-sandbox appears exactly when running as root.
 */
#include "sign_on/browser_switches.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

TEST(BrowserSwitches, TheEngineStaysQuietAndDropsItsSandboxOnlyAsRoot) {
    for (const bool root : {false, true}) {
        SCOPED_TRACE(root ? "root" : "a user");
        // Padding with spaces makes each search match a whole switch, not part of a longer one.
        const std::string switches = " " + browserEngineSwitches(root) + " ";
        for (const char* quiet : {" --disable-background-networking ", " --disable-component-update ", " --disable-gpu "})
            EXPECT_NE(switches.find(quiet), std::string::npos) << quiet;
        EXPECT_EQ(switches.find(" --no-sandbox ") != std::string::npos, root);
    }
}

}  // namespace
}  // namespace tirko
