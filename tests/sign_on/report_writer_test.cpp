// What the sign-on window program sends back over its pipe, read as the application reads it.

#include "sign_on/sign_on_service.hpp"

#include "model/sign_on_messages.hpp"
#include "tunnel_provider/tunnel_frames.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace tirko {
namespace {

// Everything written to the pipe until its writer closes, as reports.
std::vector<signon::Report> reportsFrom(int readEnd) {
    tunnelframes::Reader reader;
    uint8_t buffer[4096];
    for (ssize_t n; (n = ::read(readEnd, buffer, sizeof buffer)) > 0;)
        reader.feed(buffer, size_t(n));
    std::vector<signon::Report> reports;
    while (auto frame = reader.next()) {
        auto report = signon::decodeReport(*frame);
        EXPECT_TRUE(report.has_value()) << frame->dump();
        if (report)
            reports.push_back(*report);
    }
    return reports;
}

TEST(ReportWriter, ATokenOfAnyBytesArrivesAsItWasAndNoTextFromAPageStopsAReport) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<signon::Report> received;
    std::thread readAll([&] { received = reportsFrom(fds[0]); });

    // A token is bytes: the browser keeps a cookie's value as the gateway set it.
    const std::string token("t\xff\xfe\x80\0z\"\\", 8);
    const std::string longLine(3 << 20, 'x');
    {
        ReportWriter writer(fds[1]);
        EXPECT_TRUE(writer.write(signon::Outcome{1, token}));
        EXPECT_TRUE(writer.write(signon::LogLine{"SSO", 4, "SSO error cookie set: d\xe9nied"}));
        EXPECT_TRUE(writer.write(signon::LogLine{"Qt", 2, longLine}));
        EXPECT_TRUE(writer.write(signon::Outcome{2, std::nullopt}));
    }
    ::close(fds[1]);
    readAll.join();
    ::close(fds[0]);

    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0], signon::Report(signon::Outcome{1, token}));
    EXPECT_EQ(received[1], signon::Report(signon::LogLine{"SSO", 4, "SSO error cookie set: d\uFFFDnied"}));
    // A line too long for a message arrives cut short.
    const auto* cut = std::get_if<signon::LogLine>(&received[2]);
    ASSERT_NE(cut, nullptr);
    EXPECT_GT(cut->text.size(), 1000u);
    EXPECT_LT(cut->text.size(), longLine.size());
    EXPECT_EQ(longLine.compare(0, cut->text.size() - 3, cut->text, 0, cut->text.size() - 3), 0);
    EXPECT_EQ(received[3], signon::Report(signon::Outcome{2, std::nullopt}));
}

// JSON writes a control character as six bytes ("\u0001"), a quote or a backslash as two: a line a
// page fills with them is longer on the pipe than in the program. Every such line still arrives,
// cut short on a character boundary, within what a message may carry, and the reports around it too.
TEST(ReportWriter, ALineThatGrowsWhenEscapedStillArrivesCutShort) {
    const std::string controls(3 << 20, '\x01');
    std::string mixed;
    while (mixed.size() < (1 << 20)) mixed += "\x1f\xc3\xa9\"\\\xe2\x82\xac\n\xf0\x9f\x98\x80";  // 1 to 6 bytes escaped
    const struct {
        const char* name;
        std::string category, text;
    } cases[] = {
        {"control characters", "SSO", controls},
        {"escapes and characters of 2 to 4 bytes", "Qt", mixed},
        {"in the category too", controls, "from the program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::vector<signon::Report> received;
        std::thread readAll([&] { received = reportsFrom(fds[0]); });
        {
            ReportWriter writer(fds[1]);
            EXPECT_TRUE(writer.write(signon::Outcome{1, "before"}));
            EXPECT_TRUE(writer.write(signon::LogLine{c.category, 3, c.text}));
            EXPECT_TRUE(writer.write(signon::Outcome{2, "after"}));
        }
        ::close(fds[1]);
        readAll.join();
        ::close(fds[0]);

        ASSERT_EQ(received.size(), 3u);
        EXPECT_EQ(received[0], signon::Report(signon::Outcome{1, "before"}));
        EXPECT_EQ(received[2], signon::Report(signon::Outcome{2, "after"}));
        const auto* line = std::get_if<signon::LogLine>(&received[1]);
        ASSERT_NE(line, nullptr);
        // Each text is its original's start (whole characters) with "…", or the original itself.
        for (const auto& [sent, arrived, limit] : {std::tuple{c.category, line->category, signon::maxLogCategory},
                                                   std::tuple{c.text, line->text, signon::maxLogText}}) {
            const std::string escaped = nlohmann::json(arrived).dump();
            EXPECT_LE(escaped.size() - 2, limit);
            if (arrived == sent) continue;
            ASSERT_TRUE(arrived.ends_with("…"));
            const std::string start = arrived.substr(0, arrived.size() - 3);
            EXPECT_EQ(sent.compare(0, start.size(), start), 0);
            EXPECT_GT(escaped.size() - 2, limit - 12) << "cut no shorter than it must be";
        }
    }
}

}  // namespace
}  // namespace tirko
