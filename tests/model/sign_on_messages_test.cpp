#include "model/sign_on_messages.hpp"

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
