#include "fortinet/fortinet_error.hpp"
#include "fortinet/login_check.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

using Fields = std::map<std::string, std::string>;

TEST(FortinetError, DescriptionsCarryTheirPrefix) {
    auto auth = FortinetError::authFailed("x");
    auto tunnel = FortinetError::tunnelConnectFailed("Not connected");
    auto protocol = FortinetError::protocolError("PPP did not come up within 15s");
    EXPECT_EQ(auth.description(), "Fortinet auth failed: x");
    EXPECT_EQ(tunnel.description(), "Fortinet tunnel failed: Not connected");
    EXPECT_EQ(protocol.description(), "Fortinet protocol error: PPP did not come up within 15s");
    EXPECT_EQ(tunnel.kind(), FortinetError::Kind::tunnelConnectFailed);
    EXPECT_EQ(protocol.message(), "PPP did not come up within 15s");
    // Only a connection that did not open or was lost is worth another connect.
    EXPECT_EQ(failureOf(tunnel), EngineFailure::retriable);
    EXPECT_EQ(failureOf(auth), EngineFailure::fatal);
    EXPECT_EQ(failureOf(protocol), EngineFailure::fatal);
}

TEST(FortinetLoginCheck, RepliesOfTheRetForm) {
    struct Case {
        std::string text;
        std::optional<Fields> fields;
    } cases[] = {
        // The two-step challenge: ret, tokeninfo and chal_msg are not sent back.
        {"ret=2,reqid=7,polid=1-1-1,grp=g,portal=p,magic=1-ab,tokeninfo=,chal_msg=Token",
         Fields{{"reqid", "7"}, {"polid", "1-1-1"}, {"grp", "g"}, {"portal", "p"}, {"magic", "1-ab"}}},
        {"ret=1,redir=/remote/index", std::nullopt},
        {"ret=2,peer=x", Fields{{"peer", "x"}}},
        // Not of the form: case, a leading space, an HTML page.
        {"RET=2,reqid=7", std::nullopt},
        {" ret=2,reqid=7", std::nullopt},
        {"<html>reqid=7</html>", std::nullopt},
        {"", std::nullopt},
        // Keys and values are trimmed; a value keeps its own "="; leading "=" are passed over.
        {"ret=2, reqid = 7 \n,magic=a=b", Fields{{"reqid", "7"}, {"magic", "a=b"}}},
        {"ret=2,==polid=3", Fields{{"polid", "3"}}},
        // A key followed by "=" and nothing else, or without "=", is skipped; the later value wins.
        {"ret=2,reqid=,grp,portal=p", Fields{{"portal", "p"}}},
        {"ret=2,reqid=1,,reqid=2", Fields{{"reqid", "2"}}},
        // Keys compare exactly; white space alone as a value is kept, trimmed to nothing.
        {"ret=2,REQID=1,reqid2=3", std::nullopt},
        {"ret=2,grp= ", Fields{{"grp", ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseLoginCheckReply(c.text), c.fields) << c.text;
}

// Two million fields (16 MB), most of them not kept: each is looked at once, so the reply is read
// in about linear time, well within the test time-out.
TEST(FortinetLoginCheck, LongRepliesReadInLinearTime) {
    std::string text = "ret=2";
    text.reserve(17u << 20);
    for (size_t i = 0; i < (size_t(1) << 21); ++i) text += i % 2 ? ",x=1, ==" : ",reqid=7";
    text += ",magic= 1-ab ,reqid=8";
    EXPECT_EQ(parseLoginCheckReply(text), (Fields{{"reqid", "8"}, {"magic", "1-ab"}}));
}

}  // namespace
}  // namespace tirko
