/*
 * Turns form fields into a URL-encoded body. The fields become name and value items in their
 * order. Each name and value is percent-escaped so that only ASCII letters, digits and - . _ ~
 * pass through unchanged.
 */
#include "anyconnect/form_encoding.hpp"

namespace tirko {

std::vector<QueryItem> makeQueryItems(const FormFields& fields) {
    std::vector<QueryItem> items;
    items.reserve(fields.size());
    for (const auto& [name, value] : fields) items.push_back({name, value});
    return items;
}

std::string formURLEscape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                          byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            // High nibble first, then low: a space (0x20) becomes %20, not '+'. A UTF-8 character
            // is escaped byte by byte, so 0xC3 0xA9 becomes %C3%A9.
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

std::string formURLEncode(const std::vector<QueryItem>& items) {
    std::string out;
    for (const auto& item : items) {
        // The '&' goes only between pairs, so an empty item list gives an empty string.
        if (!out.empty()) out.push_back('&');
        out += formURLEscape(item.name);
        out.push_back('=');
        out += formURLEscape(item.value);
    }
    return out;
}

}  // namespace tirko
