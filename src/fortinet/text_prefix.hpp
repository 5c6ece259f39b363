#pragma once

#include <string>
#include <string_view>

namespace tirko {

// The first `count` characters (code points) of UTF-8 text; the text whole when it is shorter.
inline std::string firstCharacters(std::string_view text, size_t count) {
    size_t cut = 0;
    for (size_t n = 0; cut < text.size() && n < count; ++n) {
        ++cut;
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    }
    return std::string(text.substr(0, cut));
}

}  // namespace tirko
