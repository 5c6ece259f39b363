#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tirko {

// A map from text to text that iterates in insertion order. Setting an existing name replaces
// its value in place. Used where the order of entries reaches the wire (cookie jars, form
// fields), so that requests are deterministic. Meant for a handful of entries.
class OrderedStringMap {
public:
    using Entry = std::pair<std::string, std::string>;

    OrderedStringMap() = default;
    OrderedStringMap(std::initializer_list<Entry> entries) {
        for (const auto& [name, value] : entries) set(name, value);
    }

    void set(std::string_view name, std::string value) {
        for (auto& entry : entries_) {
            if (entry.first == name) {
                entry.second = std::move(value);
                return;
            }
        }
        entries_.emplace_back(std::string(name), std::move(value));
    }

    std::optional<std::string> get(std::string_view name) const {
        for (const auto& entry : entries_) {
            if (entry.first == name) return entry.second;
        }
        return std::nullopt;
    }

    bool contains(std::string_view name) const { return get(name).has_value(); }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    friend bool operator==(const OrderedStringMap&, const OrderedStringMap&) = default;

private:
    std::vector<Entry> entries_;
};

}  // namespace tirko
