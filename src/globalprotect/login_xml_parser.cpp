#include "globalprotect/login_xml_parser.hpp"

#include "support/text.hpp"
#include "support/xml.hpp"

#include <string_view>

namespace tirko {

struct GPLoginXMLParser::Events {
    static void start(void* parser, const XML_Char*, const XML_Char**) {
        xml::owner<GPLoginXMLParser>(parser).current_.clear();
    }

    static void text(void* parser, const XML_Char* s, int length) {
        auto& self = xml::owner<GPLoginXMLParser>(parser);
        if (self.cdataDepth_ == 0) self.current_.append(s, static_cast<size_t>(length));
    }

    static void cdataStart(void* parser) { ++xml::owner<GPLoginXMLParser>(parser).cdataDepth_; }
    static void cdataEnd(void* parser) { --xml::owner<GPLoginXMLParser>(parser).cdataDepth_; }

    static void end(void* parser, const XML_Char* name) {
        auto& self = xml::owner<GPLoginXMLParser>(parser);
        const std::string_view tag = name;
        if (tag == "argument") {
            // Empty ones too: each keeps its position.
            self.args_.push_back(text::trimWhitespaceAndNewlines(self.current_));
        } else if (tag == "msg" || tag == "message" || tag == "error") {
            auto message = text::trimWhitespaceAndNewlines(self.current_);
            if (!message.empty()) self.foundError_ = std::move(message);
        } else {
            return;
        }
        // A text is taken once. Otherwise every enclosing element that ends right after this one
        // would take a copy of it, and a deeply nested reply would swell quadratically.
        self.current_.clear();
    }
};

GPLoginXMLParser::GPLoginXMLParser(std::string xml) : xml_(std::move(xml)) {}

GPLoginXMLParsed GPLoginXMLParser::parse() {
    // A reply declares nothing; a declaration ends the parse. The outcome is not looked at: what
    // was gathered before an error counts.
    if (auto parser = xml::createParserRefusingDeclarations(this)) {
        XML_SetElementHandler(parser.get(), &Events::start, &Events::end);
        XML_SetCharacterDataHandler(parser.get(), &Events::text);
        XML_SetCdataSectionHandler(parser.get(), &Events::cdataStart, &Events::cdataEnd);
        xml::feed(parser.get(), xml_);
    }
    auto at = [this](size_t position) { return position < args_.size() ? args_[position] : std::string(); };
    GPLoginXMLParsed parsed;
    parsed.portal = at(1);
    parsed.authcookie = at(2);
    parsed.preloginCookie = at(3);
    parsed.portalUserAuthCookie = at(4);
    parsed.domain = at(14);
    parsed.username = at(15);
    parsed.errorMessage = foundError_;
    return parsed;
}

}  // namespace tirko
