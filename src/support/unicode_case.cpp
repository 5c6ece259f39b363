#include "support/unicode_case.hpp"

#include "support/text.hpp"

#include <locale.h>
#include <wctype.h>

namespace tirko::text {
namespace {

// The locale is built once and never freed; absent when the C library lacks it.
locale_t utf8Locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
        return l;
    }();
    return loc;
}

}  // namespace

std::string unicodeLower(std::string_view utf8) {
    auto points = toCodePoints(utf8);
    locale_t loc = utf8Locale();
    if (!points || loc == locale_t(0)) return asciiLower(utf8);
    static_assert(sizeof(wchar_t) == sizeof(char32_t));
    for (char32_t& c : *points) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    return fromCodePoints(*points);
}

}  // namespace tirko::text
