#pragma once

// The parts of an authenticator link that the importer reads. QR codes are written loosely by
// many apps, so the reading is tolerant: characters a URL may not carry (spaces, non-ASCII text,
// a "%" that starts no escape) stand for themselves instead of failing the link. Only a scheme
// is required.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko::otp {

struct LinkQueryItem {
    std::string name;
    std::optional<std::string> value;  // absent when the item has no "="
};

struct LinkComponents {
    std::string scheme;               // as written
    std::optional<std::string> host;  // only with an authority ("//"); user and port removed
    std::string path;
    std::vector<LinkQueryItem> queryItems;  // in order; "+" stays a plus sign
};

// Host, path and query items come percent-decoded (see percentDecodeLenient). Absent when the
// text has no scheme or is not valid UTF-8.
std::optional<LinkComponents> splitLink(std::string_view text);

// Decodes the "%XX" escapes it finds and keeps any other "%" as it is. When the decoded bytes are
// not UTF-8 the text is returned unchanged.
std::string percentDecodeLenient(std::string_view text);
// Absent when any "%" starts no escape or the decoded bytes are not UTF-8.
std::optional<std::string> percentDecodeStrict(std::string_view text);

}  // namespace tirko::otp
