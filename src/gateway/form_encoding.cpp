/*
 * Turns ordered form fields into name/value items and joins them into one percent-encoded form
 * body, keeping the fields' order.
 */
#include "gateway/form_encoding.hpp"

#include "support/url.hpp"

namespace tirko {

std::vector<QueryItem> makeQueryItems(const FormFields& fields) {
    std::vector<QueryItem> items;
    items.reserve(fields.size());
    for (const auto& [name, value] : fields) items.push_back({name, value});
    return items;
}

std::string formURLEncode(const std::vector<QueryItem>& items) {
    std::string out;
    for (const auto& item : items) {
        // The separator goes only between pairs, so one item gives "a=b" and no items give an
        // empty body.
        if (!out.empty()) out.push_back('&');
        out += url::percentEncode(item.name);
        out.push_back('=');
        out += url::percentEncode(item.value);
    }
    return out;
}

}  // namespace tirko
