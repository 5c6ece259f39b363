#include "model/route_merge.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tirko::RouteFieldMerge {
namespace {

TEST(RouteFieldMerge, ParsePrefix) {
    struct Case {
        const char* token;
        std::optional<Prefix> prefix;
    };
    const Case cases[] = {
        {"10.1.2.3", Prefix{0x0A010203, 32}},
        {"10.1.2.3/24", Prefix{0x0A010200, 24}},  // host bits cleared
        {"10.1.2.3/0", Prefix{0, 0}},
        {"0.0.0.0/0", Prefix{0, 0}},
        {"255.255.255.255/32", Prefix{0xFFFFFFFF, 32}},
        {"10.0.0.0/", Prefix{0x0A000000, 32}},          // trailing slash: a host route
        {"/10.0.0.0/8", Prefix{0x0A000000, 8}},         // leading empty piece dropped
        {" 10.0.0.0 / +8 ", Prefix{0x0A000000, 8}},     // white space trimmed, sign allowed
        {"\t10.0.0.0/-0", Prefix{0, 0}},
        {"10.0.0.0/33", std::nullopt},
        {"10.0.0.0/-1", std::nullopt},
        {"10.0.0.0/8/9", std::nullopt},
        {"10.0.0.0//8", std::nullopt},
        {"10.0.0.0/x", std::nullopt},
        {"10.0.0.0/ ", std::nullopt},
        {"10.0.0.0\r", std::nullopt},  // a carriage return is not white space here
        {"//", std::nullopt},
        {"", std::nullopt},
        {"fd00::/8", std::nullopt},
        {"example.org", std::nullopt},
        {"256.0.0.0/8", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePrefix(c.token), c.prefix) << "'" << c.token << "'";
}

TEST(RouteFieldMerge, Covering) {
    const Prefix all{0, 0}, ten{0x0A000000, 8}, net{0x0A010200, 24}, host{0x0A010203, 32}, other{0x0B000000, 8};
    EXPECT_TRUE(all.covers(host));
    EXPECT_TRUE(all.covers(all));
    EXPECT_TRUE(ten.covers(net));
    EXPECT_TRUE(net.covers(host));
    EXPECT_TRUE(host.covers(host));
    EXPECT_FALSE(host.covers(net));
    EXPECT_FALSE(other.covers(host));
    EXPECT_FALSE(net.covers(ten));

    std::unordered_set<Prefix> set{net, host, net};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_NE(net, (Prefix{0x0A010200, 23}));
}

TEST(RouteFieldMerge, Merge) {
    struct Case {
        const char* text;
        std::vector<std::string> learned;
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {"", {"10.1.2.3"}, "10.1.2.3/32"},
        {"10.0.0.0/8", {"10.1.2.3"}, std::nullopt},
        {"0.0.0.0/0", {"10.1.2.3", "192.168.1.0/24"}, std::nullopt},
        {"", {"10.1.2.3", "10.1.2.9"}, "10.1.2.0/24"},
        {"10.1.2.3", {"10.1.2.9"}, "10.1.2.0/24"},
        {"10.1.2.3/32", {"10.1.2.3"}, std::nullopt},
        {"10.1.2.3 10.1.2.4", {"10.9.9.9"}, "10.1.2.3 10.1.2.4 10.9.9.9/32"},
        {"fd00::/8, example.org,\n192.168.1.0/24", {"172.16.5.5"},
         "fd00::/8 example.org 192.168.1.0/24 172.16.5.5/32"},
        {"", {"10.1.2.3", "10.1.2.3"}, "10.1.2.3/32"},
        {"", {"10.0.0.0/16", "10.0.5.5"}, "10.0.0.0/16"},
        {"", {"10.0.5.5", "10.0.0.0/16"}, "10.0.0.0/16"},
        {"10.0.0.1", {"example.org", "fd00::1", "10.0.0.1/32"}, std::nullopt},
        {"", {"example.org"}, std::nullopt},
        {"", {"10.1.2.3", "10.1.2.4", "10.1.10.3", "10.1.10.4"}, "10.1.10.0/24 10.1.2.0/24"},
        // Trailing slash reads as a host route; two slashes stay as text.
        {"10.0.0.0/ //", {"10.0.0.9"}, "// 10.0.0.0/24"},
        // A learned network drops existing narrower tokens it covers; unrelated tokens stay.
        {"10.0.5.5/32, 10.0.6.0/24, 10.9.0.0/16", {"10.0.0.0/16"}, "10.9.0.0/16 10.0.0.0/16"},
        // Only space, comma and line feed separate tokens.
        {"10.1.2.3\t10.1.2.4", {"10.1.2.9"}, "10.1.2.3\t10.1.2.4 10.1.2.9/32"},
        {"10.1.2.3\r\n10.1.2.4", {"10.1.2.9"}, "10.1.2.3\r 10.1.2.0/24"},
        // A learned /16 swallows both the /24 it would group and the host routes of the text.
        {"10.1.2.3,10.1.2.4", {"10.1.2.5", "10.1.0.0/16"}, "10.1.0.0/16"},
    };
    for (const auto& c : cases) {
        std::string learned;
        for (const auto& l : c.learned) learned += l + " ";
        EXPECT_EQ(merge(c.text, c.learned), c.result) << "text '" << c.text << "' learned [" << learned << "]";
    }
}

}  // namespace
}  // namespace tirko::RouteFieldMerge
