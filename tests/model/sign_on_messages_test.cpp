#include "model/sign_on_messages.hpp"

#include "support/text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tirko::signon {
namespace {

using JSON = nlohmann::json;

TEST(SignOnMessages, EachMessageComesBackAsItWent) {
    const SSOLoginRequest request{"https://idp.example/login?a=1", "", "tok", "", "sso-token"};
    for (const Request& sent : {Request{Open{7, request}}, Request{Withdraw{7}}}) {
        const JSON frame = encode(sent);
        EXPECT_EQ(decodeRequest(frame), sent) << frame.dump();
        EXPECT_EQ(decodeReport(frame), std::nullopt) << "a request is no report: " << frame.dump();
    }
    for (const Report& sent : {Report{Outcome{3, "t\u00f6ken"}}, Report{Outcome{3, std::nullopt}},
                               Report{LogLine{"SSO", 4, "SSO error cookie set: denied"}}, Report{Shown{3}}}) {
        const JSON frame = encode(sent);
        EXPECT_EQ(decodeReport(frame), sent) << frame.dump();
        EXPECT_EQ(decodeRequest(frame), std::nullopt) << "a report is no request: " << frame.dump();
    }
    EXPECT_EQ(encode(Report{Outcome{3, std::nullopt}}), JSON::parse(R"({"outcome":{"window":3,"token":null}})"));
}

// A log line over its bound is cut to whole characters and "…", as long as the bound allows. The
// padding in front moves the bound over every byte of the repeated character, so a cut that counted
// bytes instead of characters lands inside one in most rows.
TEST(SignOnMessages, ALongLogLineIsCutBetweenCharactersWhereverItsBoundFalls) {
    const struct {
        const char* name;
        std::string character;
        size_t escaped;  // its size inside a JSON string
    } characters[] = {
        {"one byte", "a", 1},
        {"two bytes", "\u00e9", 2},
        {"three bytes", "\u20ac", 3},
        {"four bytes", "\U0001F600", 4},
        {"a quote, two escaped", "\"", 2},
        {"a control character, six escaped", "\x01", 6},
    };
    const std::string ellipsis = "…";
    for (const auto& c : characters) {
        for (size_t pad = 0; pad < 6; ++pad) {
            for (const bool inCategory : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(pad) + " bytes in front, in the " +
                             (inCategory ? "category" : "text"));
                const size_t limit = inCategory ? maxLogCategory : maxLogText;
                std::string sent(pad, 'x');
                while (sent.size() < 2 * limit) sent += c.character;
                // Whole characters after the padding while they and the ellipsis take no more than the bound.
                const size_t whole = (limit - ellipsis.size() - pad) / c.escaped;
                const std::string expected = sent.substr(0, pad + whole * c.character.size()) + ellipsis;

                const LogLine line = inCategory ? LogLine{sent, 3, "t"} : LogLine{"SSO", 3, sent};
                const auto back = decodeReport(encode(Report{line}));
                ASSERT_TRUE(back.has_value());
                const auto* arrived = std::get_if<LogLine>(&*back);
                ASSERT_NE(arrived, nullptr);
                const std::string& cut = inCategory ? arrived->category : arrived->text;
                EXPECT_TRUE(text::isValidUTF8(cut));
                EXPECT_EQ(cut.size(), expected.size());
                // The ends shown, as a whole line would fill the screen.
                const auto end = [](const std::string& t) { return t.substr(t.size() - std::min<size_t>(t.size(), 12)); };
                EXPECT_EQ(end(cut), end(expected));
                EXPECT_TRUE(cut == expected);
            }
        }
    }
}

TEST(SignOnMessages, AnythingElseIsNoMessage) {
    for (const char* text : {
             R"({})",
             R"([])",
             R"({"open":{"window":1}})",
             R"({"open":{"window":-1,"request":{"loginURL":"u","finalURL":"","tokenCookieName":"t","errorCookieName":"","tokenFieldName":"f"}}})",
             R"({"open":{"window":1,"request":{"loginURL":5,"finalURL":"","tokenCookieName":"t","errorCookieName":"","tokenFieldName":"f"}}})",
             R"({"withdraw":{"window":"1"}})",
             R"({"withdraw":{"window":1},"open":{"window":2}})",
             R"({"outcome":{"window":1}})",
             R"({"outcome":{"window":1,"token":7}})",
             R"({"log":{"category":"SSO","level":"info","text":"x"}})",
             R"({"log":{"category":"SSO","level":2}})",
             R"({"outcome":[1,"t"]})",
         }) {
        const JSON frame = JSON::parse(text);
        EXPECT_EQ(decodeRequest(frame), std::nullopt) << text;
        EXPECT_EQ(decodeReport(frame), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace tirko::signon
