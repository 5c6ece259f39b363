/*
 * Checks the text helpers for server addresses, IPv4 and IPv6 addresses, domain lists and route
 * lists, plus hostname resolution to IPv4 addresses. Most tests walk a table of cases and print
 * the input with any failure. The resolution test forks a child that enters private mount and
 * network namespaces, binds its own hosts and resolver files over /etc and reports results through
 * a pipe. The test is skipped when the namespaces cannot be made.
 */
#include "model/address.hpp"
#include "kit/core/privileged.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace tirko {
namespace {

TEST(ServerAddress, SplitsHostPortAndPath) {
    struct Case {
        const char* text;
        ServerAddress expected;
    } cases[] = {
        {"  vpn.example.org \n", {"vpn.example.org", std::nullopt, ""}},
        {"HTTPS://vpn.example.org:8443/Eng/x?y", {"vpn.example.org", 8443, "Eng"}},
        {"hTtPs://vpn.example.org", {"vpn.example.org", std::nullopt, ""}},
        {"vpn.example.org:0", {"vpn.example.org:0", std::nullopt, ""}},
        {"vpn.example.org:99999", {"vpn.example.org:99999", std::nullopt, ""}},
        {"vpn.example.org:", {"vpn.example.org:", std::nullopt, ""}},
        {"vpn.example.org:-1", {"vpn.example.org:-1", std::nullopt, ""}},
        {"vpn.example.org:https", {"vpn.example.org:https", std::nullopt, ""}},
        {"vpn.example.org:+443", {"vpn.example.org", 443, ""}},
        {"vpn.example.org:65535", {"vpn.example.org", 65535, ""}},
        {"[2001:db8::1]:8443", {"2001:db8::1", 8443, ""}},
        {"[2001:db8::1]", {"2001:db8::1", std::nullopt, ""}},
        {"[2001:db8::1]x:8443", {"2001:db8::1", std::nullopt, ""}},
        {"[2001:db8::1]:0", {"2001:db8::1", std::nullopt, ""}},
        {"[2001:db8::1", {"[2001:db8::1", std::nullopt, ""}},
        {"2001:db8::1", {"2001:db8::1", std::nullopt, ""}},
        {"https://[2001:db8::1]:444/grp", {"2001:db8::1", 444, "grp"}},
        {"vpn.example.org?a=b", {"vpn.example.org?a=b", std::nullopt, ""}},
        {"vpn.example.org#top:8443", {"vpn.example.org#top", 8443, ""}},
        {"gw/sales#frag", {"gw", std::nullopt, "sales"}},
        {"gw/?x=1", {"gw", std::nullopt, ""}},
        {"gw//sales", {"gw", std::nullopt, ""}},
        {"user@gw:443/", {"user@gw", 443, ""}},
        {"", {"", std::nullopt, ""}},
        {"\t\n", {"", std::nullopt, ""}},
    };
    // Each field is checked on its own, so one failure names the exact part that differs.
    for (const auto& c : cases) {
        ServerAddress got = parseServerAddress(c.text);
        EXPECT_EQ(got.host, c.expected.host) << c.text;
        EXPECT_EQ(got.port, c.expected.port) << c.text;
        EXPECT_EQ(got.path, c.expected.path) << c.text;
    }
}

// Lenient in specific ways: empty parts between dots are skipped, and leading zeros stay decimal,
// so "010" is 10, not 8. A leading "+" is accepted, and "-0" or "-00" count as zero, while "-1" is
// rejected. Spaces, hex, parts over 255, overflowing numbers and any count other than four numbers
// all fail.
TEST(IPv4Text, LenientParse) {
    struct Case {
        const char* text;
        std::optional<uint32_t> value;
    } cases[] = {
        {"10.0.0.1", 0x0A000001},
        {"255.255.255.255", 0xFFFFFFFF},
        {"0.0.0.0", 0},
        {"1..2.3.4", 0x01020304},
        {".1.2.3.4.", 0x01020304},
        {"+1.2.3.4", 0x01020304},
        {"010.0.0.1", 0x0A000001},
        {"-0.0.0.1", 0x00000001},
        {"-00.1.2.3", 0x00010203},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"-1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.0x4", std::nullopt},
        {"99999999999999999999.1.2.3", std::nullopt},
        {"4294967297.1.2.3", std::nullopt},
        {"1.2.+.4", std::nullopt},
        {"", std::nullopt},
        {"....", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIPv4(c.text), c.value) << c.text;
}

// The first octet is the highest byte: 0xC0A8000A is 192.168.0.10. Each text is parsed back to
// check the round trip.
TEST(IPv4Text, FormatsHighestByteFirst) {
    struct Case {
        uint32_t value;
        const char* text;
    } cases[] = {{0x0A000001, "10.0.0.1"}, {0, "0.0.0.0"}, {0xFFFFFFFF, "255.255.255.255"}, {0xC0A8000A, "192.168.0.10"}};
    for (const auto& c : cases) {
        EXPECT_EQ(formatIPv4(c.value), c.text);
        EXPECT_EQ(parseIPv4(c.text), c.value);
    }
}

// The result is two 64-bit halves, high half first: "2001:db8:1:2:3:4:5:6" gives
// 0x20010DB800010002 and 0x0003000400050006. Spaces and tabs around the text are trimmed. Zone
// suffixes after "%" are ignored, but "%" alone, a zone with no address, brackets, and IPv4 text
// all fail.
TEST(IPv6Text, ParsesWithoutZone) {
    struct Case {
        const char* text;
        std::optional<IPv6Address> value;
    } cases[] = {
        {"  fe80::1%en0  ", IPv6Address{0xFE80000000000000, 1}},
        {"fe80::1%en0%x", IPv6Address{0xFE80000000000000, 1}},
        {"::1%", IPv6Address{0, 1}},
        {"%%::1", IPv6Address{0, 1}},
        {"\t::1", IPv6Address{0, 1}},
        {"::ffff:1.2.3.4", IPv6Address{0, 0x0000FFFF01020304}},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", IPv6Address{0x20010DB800000000, 1}},
        {"2001:db8:1:2:3:4:5:6", IPv6Address{0x20010DB800010002, 0x0003000400050006}},
        {"1.2.3.4", std::nullopt},
        {"%en0", std::nullopt},
        {"", std::nullopt},
        {"%", std::nullopt},
        {"::1\n", std::nullopt},  // line breaks are not trimmed
        {"[::1]", std::nullopt},
        {"1::2::3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIPv6(c.text), c.value) << c.text;
    // The length of 8 keeps the bytes after the NUL in the string, so the parser must reject the
    // whole text rather than stop at the NUL.
    EXPECT_FALSE(parseIPv6(std::string("::1\0junk", 8)));
}

// Names are split on commas, whitespace, line breaks and the multi-byte separators in the
// second-to-last row. The scheme, the user part up to the last "@", the port, path, query and
// fragment, and trailing dots are all removed. Names are lower-cased, including non-ASCII letters,
// and only the first of any duplicate is kept.
TEST(DomainList, Normalises) {
    using List = std::vector<std::string>;
    struct Case {
        std::string text;
        List names;
    } cases[] = {
        {", , ,\n\t", {}},
        {"Example.COM...", {"example.com"}},
        {"https://User@VPN.Example.org:8443/path?q, intranet.local., intranet.local", {"vpn.example.org", "intranet.local"}},
        {"a@b@host.example", {"host.example"}},
        {"Host.Example,host.example", {"host.example"}},
        {"wiki.example?x=1 git.example#top", {"wiki.example", "git.example"}},
        {"... :8080 //", {}},
        {"one.example\r\ntwo.example\xE3\x80\x80three.example\xE2\x80\xA8" "four.example",
         {"one.example", "two.example", "three.example", "four.example"}},
        {"B\xC3\x9CRO.example b\xC3\x9Cro.example", {"b\xC3\xBCro.example"}},  // BÜRO and bÜro: one name
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeDomainList(c.text), c.names) << c.text;
}

// Only the exact four-part decimal form becomes a /32 route: no leading zeros, no sign, no spaces,
// no prefix length, and each part 0 to 255.
TEST(RouteText, StrictTokensBecomeHostRoutes) {
    struct Case {
        const char* token;
        std::optional<std::string> route;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3/32"},
        {"0.0.0.0", "0.0.0.0/32"},
        {"255.255.255.255", "255.255.255.255/32"},
        {"10.01.2.3", std::nullopt},
        {"10.1.2", std::nullopt},
        {"10.1..3", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"1.2.3.4/24", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1000.2.3.4", std::nullopt},
        {"::1", std::nullopt},
        {"a.b.c.d", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeRouteToken(c.token), c.route) << c.token;
}

TEST(RouteText, ListIsTrimmedDeduplicatedAndJoined) {
    struct Case {
        const char* text;
        const char* list;
    } cases[] = {
        {"10.1.2.3,10.1.2.3/32\n10.0.0.0/8 10.1.2.3", "10.1.2.3/32, 10.0.0.0/8"},
        {"", ""},
        {" ,\n\t, ", ""},
        {"fd00::/8, host.example,10.01.2.3", "fd00::/8, host.example, 10.01.2.3"},
        {"10.0.0.0/8\xE3\x80\x80" "10.0.0.0/8\r\n192.168.1.1", "10.0.0.0/8, 192.168.1.1/32"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeRouteList(c.text), c.list) << c.text;
}

// Half a million distinct names, then each again: dropping duplicates by searching what was kept
// took most of an hour for each list, past the test time-out; it must stay about linear.
TEST(RouteText, LongListsDropDuplicatesInOrder) {
    // 2^19 = 524288 names; each line is seven digits and a newline, and the second pass repeats
    // them all.
    constexpr size_t count = size_t(1) << 19;
    std::string text;
    text.reserve(count * 16);
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < count; ++i) {
            char name[16];
            // Eight characters plus the terminating NUL fit in the 16-byte buffer.
            std::snprintf(name, sizeof name, "%07zu\n", i);
            text += name;
        }
    }
    auto names = normalizeDomainList(text);
    ASSERT_EQ(names.size(), count);
    EXPECT_EQ(names.front(), "0000000");
    EXPECT_EQ(names.back(), "0524287");
    std::string routes = normalizeRouteList(text);
    // Each of the 524288 names takes 7 characters plus a 2-character separator, and the last name
    // has no separator after it: 524288 × 9 − 2.
    EXPECT_EQ(routes.size(), count * 9 - 2);
    EXPECT_TRUE(routes.starts_with("0000000, 0000001, ")) << routes.substr(0, 40);
    EXPECT_TRUE(routes.ends_with(", 0524287")) << routes.substr(routes.size() - 40);
}

// Resolution against a hosts file of our own: a child process gets private mount and network
// namespaces, binds the files over /etc and reports what it resolved, one line per name.
class ResolveIPv4 : public ::testing::Test {
protected:
    // name -> addresses joined with ","; empty map and a reason when namespaces are not available.
    std::map<std::string, std::string> resolveInPrivateHosts(const std::vector<std::string>& names, std::string& skip) {
        namespace fs = std::filesystem;
        // The array is writable because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/tirko-hosts-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            skip = "mkdtemp failed";
            return {};
        }
        const fs::path dir = pattern;
        // multi.test appears three times across two addresses, and alias.test shares the second
        // address. v6only.test has only an IPv6 entry.
        std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n"
                                        "198.18.0.20 multi.test\n"
                                        "198.18.0.21 multi.test alias.test\n"
                                        "198.18.0.20 multi.test\n"
                                        "fd00::7 v6only.test\n";
        // Resolution reads hosts files only. With "multi on", the resolver returns every address a
        // hosts file lists for a name, not just the first.
        std::ofstream(dir / "nsswitch.conf") << "hosts: files\n";
        std::ofstream(dir / "host.conf") << "multi on\n";

        int fds[2];
        if (pipe(fds) != 0) {
            skip = "pipe failed";
            return {};
        }
        pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            close(fds[0]);
            close(fds[1]);
            return {};
        }
        if (pid == 0) {
            close(fds[0]);
            // Writes straight to the pipe. The negation and cast discard write's result without a
            // compiler warning.
            auto report = [&](const std::string& line) { (void)!write(fds[1], line.data(), line.size()); };
            auto bind = [&](const char* file, const char* target) {
                return mount((dir / file).c_str(), target, nullptr, MS_BIND, nullptr) == 0;
            };
            // A new mount namespace keeps the bind mounts below out of the parent's view. A new
            // network namespace cuts the child off from outside resolvers.
            if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
                report(std::string("unshare: ") + std::strerror(errno));
                // Exit status 77 tells the parent to skip instead of fail. _exit avoids running
                // the test framework's exit handlers in the child.
                _exit(77);
            }
            // The whole mount tree is made private first, so the binds over /etc do not propagate
            // back into the parent's namespace.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !bind("hosts", "/etc/hosts") ||
                !bind("nsswitch.conf", "/etc/nsswitch.conf") || !bind("host.conf", "/etc/host.conf")) {
                report(std::string("bind mount over /etc: ") + std::strerror(errno));
                _exit(77);
            }
            // Each name yields one "name=a,b," line, each address followed by a comma, even when
            // no addresses follow the "=".
            for (const std::string& name : names) {
                std::string line = name + "=";
                for (const std::string& a : resolveIPv4Addresses(name)) line += a + ",";
                report(line + "\n");
            }
            _exit(0);
        }
        // The parent closes its write end, so the read loop sees end of file once the child exits.
        close(fds[1]);
        std::string output;
        char buffer[512];
        // Reads until end of file or an error, collecting every line the child wrote.
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, size_t(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // The temporary files are removed in the parent once the child has finished with them.
        fs::remove_all(dir);
        // 77 means the child could not set up its namespaces; its message becomes the skip reason.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
            skip = "no private mount and network namespace (needs root): " + output;
            return {};
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

        std::map<std::string, std::string> results;
        size_t start = 0;
        for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = output.substr(start, end - start);
            size_t eq = line.find('=');
            std::string list = line.substr(eq + 1);
            if (!list.empty()) list.pop_back();
            results[line.substr(0, eq)] = list;
        }
        return results;
    }
};

// A numeric IPv4 name resolves to itself. multi.test gives its addresses in hosts-file order
// without the repeated entry. IPv6-only names, missing names, the empty name and IPv6 literals
// give nothing.
TEST_F(ResolveIPv4, AnswersInOrderWithoutDuplicates) {
    struct Case {
        std::string name;
        std::string addresses;
    } cases[] = {
        {"198.18.0.7", "198.18.0.7"},
        {"multi.test", "198.18.0.20,198.18.0.21"},
        {"alias.test", "198.18.0.21"},
        {"v6only.test", ""},
        {"missing.test", ""},
        {"", ""},
        {"fd00::7", ""},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) names.push_back(c.name);
    std::string skip;
    auto results = resolveInPrivateHosts(names, skip);
    if (!skip.empty()) TIRKO_SKIP_WITHOUT_ROOT(skip);
    for (const auto& c : cases) {
        // Every name must have produced a line; a missing one means the child stopped early.
        ASSERT_TRUE(results.count(c.name)) << c.name;
        EXPECT_EQ(results[c.name], c.addresses) << c.name;
    }
    // Runs in the parent, outside any namespace. The 23 bytes keep the text after the NUL, so the
    // name must resolve to nothing rather than to the address before the NUL.
    EXPECT_TRUE(resolveIPv4Addresses(std::string("198.18.0.7\0evil.example", 23)).empty());
}

}  // namespace
}  // namespace tirko
