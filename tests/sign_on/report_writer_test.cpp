// What the sign-on window program sends back over its pipe, read as the application reads it.

#include "sign_on/sign_on_service.hpp"

#include "model/sign_on_messages.hpp"
#include "tunnel_provider/tunnel_frames.hpp"

#include <gtest/gtest.h>

#include <thread>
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

}  // namespace
}  // namespace tirko
