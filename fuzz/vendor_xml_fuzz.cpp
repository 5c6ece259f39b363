// The vendor import's readers of connection-profile and preference files over any text. Besides
// crashes, what they keep must stay within a few times the file's size: a file may not swell
// into more through nesting or entity references. Every connection needs an address element of
// its own (an opening and a closing tag), in the text or in what its entities expand to. The
// reader decodes UTF-16 as well (by a byte-order mark or a leading zero byte), so the bounds count
// words in every encoding the text may have been read in.

#include "fuzz_support.hpp"
#include "importer/system_import.hpp"

using namespace tirko;
using namespace tirko::SystemProfileImporter;
using fuzz::require;

namespace {

size_t occurrences(std::string_view text, std::string_view word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// An ASCII word as the decoded text may hold it: in UTF-8 (and the one-byte encodings) or in
// UTF-16 of either byte order; counting all three never counts less than the decoded text has.
size_t decodedOccurrences(std::string_view text, std::string_view word) {
    std::string little, big;
    for (char c : word) {
        little += {c, '\0'};
        big += {'\0', c};
    }
    return occurrences(text, word) + occurrences(text, little) + occurrences(text, big);
}

// Entity references may expand the text up to four times the file past 64 KiB.
size_t expandedBound(size_t size) { return 4 * size + (64u << 10); }

// Without an entity declaration each connection's address tags are in the text itself. With one,
// an entity may hold whole entries; each still needs "<HostAddress>" and "</HostAddress>" of its
// own within the expanded text.
size_t connectionBound(std::string_view text) {
    if (decodedOccurrences(text, "<!ENTITY") == 0) return decodedOccurrences(text, "HostAddress") / 2;
    return expandedBound(text.size()) / 27;
}

// An entry keeps its address twice (as the host and as the name when it has none).
size_t bound(size_t size) { return 2 * expandedBound(size) + 64; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    size_t kept = 0;
    auto candidates = parseHostEntries(text);
    require(candidates.size() <= connectionBound(text));
    for (const auto& c : candidates) {
        require(!c.host.empty() && c.port >= 1 && c.port <= 65535);
        kept += c.name.size() + c.host.size() + c.group.size() + c.username.size();
    }
    require(kept <= bound(size));
    kept = 0;
    for (const auto& [name, value] : parsePreferences(text)) kept += name.size() + value.size();
    require(kept <= bound(size));
    return 0;
}
