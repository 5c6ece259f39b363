#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/ordered_string_map.hpp"

namespace tirko {

// Form fields of a POST: name to value, sent in insertion order.
using FormFields = OrderedStringMap;

struct QueryItem {
    std::string name;
    std::string value;
    friend bool operator==(const QueryItem&, const QueryItem&) = default;
};

// One item per field, in the fields' order; nothing added, dropped, merged or sorted.
std::vector<QueryItem> makeQueryItems(const FormFields& fields);

// "name=value" pairs joined with "&", names and values escaped by url::percentEncode, so "&", "="
// and "+" can never change the meaning.
std::string formURLEncode(const std::vector<QueryItem>& items);

}  // namespace tirko
