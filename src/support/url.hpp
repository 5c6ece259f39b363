#pragma once

// The one URL and percent codec: escaping for query and form values, unescaping, and the split of
// a URL into its parts. Callers decide what a host or a path means to them.

#include <optional>
#include <string>
#include <string_view>

namespace tirko::url {

// Every byte other than ALPHA, DIGIT and "-._~" as "%XX" (upper-case hex), so "&", "=", "+", "#",
// "%", spaces and non-ASCII text survive any reader.
std::string percentEncode(std::string_view text);

// "%XX" with two hex digits becomes its byte; anything else, "+" included, stays as it is.
std::string percentDecode(std::string_view text);

// Whether the text may be a URL as written: printable ASCII without space and "\"<>\\^`{|}", and
// every "%" followed by two hex digits.
bool isURLText(std::string_view text);

// A URL taken apart as written, nothing decoded. Parts are absent when their delimiter is.
struct Parts {
    std::optional<std::string_view> scheme;     // before the first ":", when that is a valid scheme
    std::optional<std::string_view> authority;  // after "//", up to the path, query or fragment
    std::string_view path;
    std::optional<std::string_view> query;     // after "?"
    std::optional<std::string_view> fragment;  // after "#"
};

// Absent when the text is not URL text (isURLText). The parts point into `text`.
std::optional<Parts> split(std::string_view text);

// The same split of any text, by its delimiters alone, for readers that take loosely written links.
Parts splitParts(std::string_view text);

}  // namespace tirko::url
