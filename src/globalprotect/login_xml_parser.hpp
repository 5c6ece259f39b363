#pragma once

// Reads the gateway's login.esp reply: the "argument" elements by position and the text of any
// "msg", "message" or "error" element. CDATA sections are not read. What was read before a syntax
// error counts; a body that is not XML gives no arguments. One parser reads one reply once.

#include <optional>
#include <string>
#include <vector>

namespace tirko {

struct GPLoginXMLParsed {
    std::string authcookie;             // argument 2
    std::string portal;                 // argument 1
    std::string preloginCookie;         // argument 3
    std::string portalUserAuthCookie;   // argument 4
    std::string domain;                 // argument 14
    std::string username;               // argument 15
    std::optional<std::string> errorMessage;  // the last non-blank "msg", "message" or "error"
};

class GPLoginXMLParser {
public:
    explicit GPLoginXMLParser(std::string xml);

    GPLoginXMLParsed parse();

private:
    struct Events;

    std::string xml_;
    std::vector<std::string> args_;
    std::string current_;
    std::optional<std::string> foundError_;
    int cdataDepth_ = 0;
};

}  // namespace tirko
