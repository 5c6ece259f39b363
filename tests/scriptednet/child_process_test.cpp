#include "scriptednet/child_process.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tirko {
namespace {

std::string counting(size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

// What is kept does not depend on how the stream came in: whole, a byte at a time, or in pieces of
// every size (the tail's ring wraps over and over).
TEST(BoundedCapture, KeepsTheHeadAndTheTailHoweverTheStreamArrives) {
    struct Case {
        const char* name;
        ChildOutputBound bound;
        std::string stream;
        std::string kept;
    };
    const std::string alphabet = counting(26);
    const std::vector<Case> cases = {
        {"empty", {4, 4}, "", ""},
        {"fits exactly", {4, 4}, "abcdefgh", "abcdefgh"},
        {"one byte over", {4, 4}, "abcdefghi", "abcd\n… 1 byte not shown\nfghi"},
        {"long", {4, 6}, alphabet, "abcd\n… 16 bytes not shown\nuvwxyz"},
        {"head ends a line", {4, 3}, "abc\n0123456789xyz", "abc\n… 10 bytes not shown\nxyz"},
        {"no head", {0, 3}, alphabet, "… 23 bytes not shown\nxyz"},
        {"no tail", {3, 0}, alphabet, "abc\n… 23 bytes not shown\n"},
        // "é" is two bytes and "€" three: a character the bound cuts is left out whole.
        {"character at the head's end", {4, 2}, "abcé0123yz", "abc\n… 6 bytes not shown\nyz"},
        {"character at the tail's start", {2, 4}, "ab0123€yz", "ab\n… 7 bytes not shown\nyz"},
        {"characters that fit", {3, 5}, "aé0000€yz", "aé\n… 4 bytes not shown\n€yz"},
    };
    std::mt19937 random(3);
    for (const auto& c : cases) {
        for (const char* delivery : {"whole", "bytes", "pieces"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + delivery);
            BoundedCapture capture(c.bound);
            std::string_view rest = c.stream;
            while (!rest.empty()) {
                size_t piece = rest.size();
                if (delivery == std::string("bytes")) piece = 1;
                if (delivery == std::string("pieces"))
                    piece = std::uniform_int_distribution<size_t>(1, rest.size())(random);
                capture.append(rest.substr(0, piece));
                rest.remove_prefix(piece);
            }
            EXPECT_EQ(capture.take(), c.kept);
            EXPECT_EQ(capture.take(), "") << "taken once";
        }
    }
}

}  // namespace
}  // namespace tirko
