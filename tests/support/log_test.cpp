/*
 * Checks that category loggers send lines to a capture with their full logger name, level and
 * formatted text, and that describing an Error gives back its message.
 */
#include "support/error.hpp"
#include "support/log.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

TEST(Log, CategoriesAndCapture) {
    log::Capture capture;
    log::app("Keychain")->info("read {} bytes", 3);
    log::tunnel("CSTP")->debug("frame");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].logger, "com.quenbrook.tirko.Keychain");
    EXPECT_EQ(lines[0].text, "read 3 bytes");
    EXPECT_EQ(lines[1].logger, "com.quenbrook.tirko.PacketTunnel.CSTP");
    EXPECT_EQ(lines[1].level, spdlog::level::debug);
    EXPECT_EQ(capture.texts("com.quenbrook.tirko.Keychain"), std::vector<std::string>{"read 3 bytes"});
    // Two lookups of one category return the same logger handle rather than a new one each time.
    EXPECT_EQ(log::app("Keychain"), log::app("Keychain"));
}

TEST(ErrorBase, DescriptionIsTheUserText) {
    try {
        throw Error("Auth failed: x");
    } catch (const std::exception& e) {
        EXPECT_EQ(describe(e), "Auth failed: x");
    }
}

}  // namespace
}  // namespace tirko
