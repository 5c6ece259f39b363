/*
 * Checks the percent-escape and URL-splitting helpers against tables of inputs.
 * PercentEscapesRoundTrip encodes each text, decodes the encoding back, then shows that malformed
 * escapes and "+" pass through decoding unchanged. SplitsAsWritten runs each string through both
 * the validity check and the strict split, requires the two to agree, and compares every part.
 * Absent optional parts are written as "-". It ends with the loose split, which cuts at the same
 * delimiters without validating.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

namespace tirko {
namespace {

TEST(URL, PercentEscapesRoundTrip) {
    struct Case {
        std::string text, encoded;
    };
    // Each row must hold both ways: the encoding is exactly the expected text, byte for byte,
    // including an embedded zero and a high byte, and decoding it gives the original back. Space
    // becomes %20, and "%" itself becomes %25.
    const Case cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b&c=d+e#f%g", "a%20b%26c%3Dd%2Be%23f%25g"},
        {"caf\xC3\xA9/?", "caf%C3%A9%2F%3F"},
        {std::string("\0\xFF", 2), "%00%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url::percentEncode(c.text), c.encoded);
        EXPECT_EQ(url::percentDecode(c.encoded), c.text);
    }
    // What is no escape stays as written; "+" is no space.
    EXPECT_EQ(url::percentDecode("a+b%2%zz%4"), "a+b%2%zz%4");
    // Escape hex is read in either case: lowercase %6a decodes just like an uppercase escape.
    EXPECT_EQ(url::percentDecode("%41%6a"), "Aj");
}

TEST(URL, SplitsAsWritten) {
    struct Case {
        const char* text;
        bool url;
        // Optional parts go through the text lambda below, so "-" means absent while "" means
        // present but empty. Path is a plain string compared directly. Rows marked false never
        // have their part strings read.
        std::string scheme, authority, path, query, fragment;  // "-": absent
    };
    // A leading digit keeps "1abc" from being a scheme, so the whole text becomes the path.
    // "//host" yields an authority with no scheme. A space, a bad or cut-off escape, or a raw
    // non-ASCII byte makes a text invalid.
    const Case cases[] = {
        {"https://user@vpn.example.com:8443/a/b?x=1#top", true, "https", "user@vpn.example.com:8443", "/a/b", "x=1",
         "top"},
        {"tirko://import?name=a%20b", true, "tirko", "import", "", "name=a%20b", "-"},
        {"https://[::1]?q", true, "https", "[::1]", "", "q", "-"},
        {"/relative/path", true, "-", "-", "/relative/path", "-", "-"},
        {"1abc://host/p", true, "-", "-", "1abc://host/p", "-", "-"},
        {"//host/p", true, "-", "host", "/p", "-", "-"},
        {"https://bad host/", false, "", "", "", "", ""},
        {"https://host/%zz", false, "", "", "", "", ""},
        {"https://host/%4", false, "", "", "", "", ""},
        {"https://host/\xC3\xA9", false, "", "", "", "", ""},
    };
    auto text = [](const std::optional<std::string_view>& part) {
        return part ? std::string(*part) : std::string("-");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(url::isURLText(c.text), c.url);
        auto parts = url::split(c.text);
        // A disagreement between isURLText and split ends the whole test here, so the dereferences
        // below run only on a present result.
        ASSERT_EQ(parts.has_value(), c.url);
        if (!parts) continue;
        EXPECT_EQ(text(parts->scheme), c.scheme);
        EXPECT_EQ(text(parts->authority), c.authority);
        EXPECT_EQ(parts->path, c.path);
        EXPECT_EQ(text(parts->query), c.query);
        EXPECT_EQ(text(parts->fragment), c.fragment);
    }

    // Loosely written text splits by the same delimiters when the check is left out.
    const auto loose = url::splitParts("otpauth://totp/Caf\xC3\xA9 bar?secret=%zz#x");
    // The space, raw non-ASCII bytes and bad escape would fail the strict split. splitParts
    // returns the parts directly rather than an optional.
    EXPECT_EQ(text(loose.scheme), "otpauth");
    EXPECT_EQ(text(loose.authority), "totp");
    EXPECT_EQ(loose.path, "/Caf\xC3\xA9 bar");
    EXPECT_EQ(text(loose.query), "secret=%zz");
    EXPECT_EQ(text(loose.fragment), "x");
}

}  // namespace
}  // namespace tirko
