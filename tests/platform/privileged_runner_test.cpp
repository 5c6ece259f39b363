#include "platform/privileged_runner.hpp"

#include <gtest/gtest.h>

namespace tirko {

void PrintTo(const PrivilegedRunResult& r, std::ostream* os) {
    const char* kinds[] = {"success", "cancelled", "failed"};
    *os << kinds[static_cast<int>(r.kind)] << " message=\"" << r.message << "\" output=\"" << r.output << "\"";
}

namespace {

// The runner's own process handling, with a launcher that runs the command line directly.
TEST(PrivilegedRunner, ResultOfTheCommand) {
    using R = PrivilegedRunResult;
    struct Case {
        const char* command;
        R expected;
    };
    const Case cases[] = {
        {"printf 'a\\000b'", R::success(std::string("a\0b", 3))},
        {"cat; echo done", R::success("done\n")},  // nothing to read on standard input
        {"printf '%s' \"q\\\"b\\\\s\"", R::success("q\"b\\s")},  // quotes and backslashes arrive unchanged
        {"echo 'noise -128' >&2", R::success()},                // the exit status decides first
        {"exit 126", R::cancelled()},                           // pkexec: dialog dismissed
        {"echo 'execution error: User canceled. (-128)' >&2; exit 1", R::cancelled()},
        {"echo 'Request dismissed: USER CANCELED' >&2; exit 1", R::cancelled()},
        {"printf '  Error executing command as another user: Not authorized\\n\\n' >&2; exit 127",
         R::failed("Error executing command as another user: Not authorized")},
        {"printf 'bad \\377 bytes' >&2; exit 1", R::failed("")},
        // The 64 KiB of error output that are kept end inside "\u00E9": the marker still counts.
        {"{ printf 'user canceled '; head -c 65521 /dev/zero | tr '\\0' x; printf '\\303\\251 more'; } >&2; exit 1",
         R::cancelled()},
        {"kill -KILL $$", R::failed("")},
        {"head -c 100000 /dev/zero", R::failed("standard output of the privileged command exceeds 4096 bytes")},
    };
    ProcessPrivilegedRunner runner({"/bin/sh", "-c"}, 4096);
    for (const auto& c : cases) EXPECT_EQ(runner.run(c.command), c.expected) << c.command;
}

TEST(PrivilegedRunner, LauncherMissing) {
    ProcessPrivilegedRunner runner({"/nonexistent/launcher", "-c"});
    EXPECT_EQ(runner.run("true"), PrivilegedRunResult::failed("No such file or directory"));
}

}  // namespace
}  // namespace tirko
