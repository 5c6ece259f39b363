#pragma once

#include <exception>
#include <string>

namespace tirko {

// Base of every component's error. description() is the exact text a user sees.
class Error : public std::exception {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    const std::string& description() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// The text of any exception: our description, or what() of a foreign one.
inline std::string describe(const std::exception& e) {
    if (auto* own = dynamic_cast<const Error*>(&e)) return own->description();
    return e.what();
}

}  // namespace tirko
