/*
 * Builds expat parsers that hand themselves to every handler, optionally with handlers that halt
 * the parse at any entity or attribute-list declaration, feeds them text in int-sized pieces, and
 * looks up attributes in expat's flat list.
 */
#include "support/xml.hpp"

#include <algorithm>
#include <limits>

namespace tirko::xml {

namespace {

// This works only because createParser made the parser its own handler argument. Stopping without
// resuming makes the pending XML_Parse fail, so feed returns false.
void stopAtEntityDeclaration(void* parser, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*) {
    XML_StopParser(static_cast<XML_Parser>(parser), XML_FALSE);
}

void stopAtAttributeListDeclaration(void* parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                    const XML_Char*, int) {
    XML_StopParser(static_cast<XML_Parser>(parser), XML_FALSE);
}

}  // namespace

Parser createParser(void* owner) {
    Parser parser(XML_ParserCreate("UTF-8"));
    if (parser) {
        XML_SetUserData(parser.get(), owner);
        XML_UseParserAsHandlerArg(parser.get());
    }
    return parser;
}

Parser createParserRefusingDeclarations(void* owner) {
    Parser parser = createParser(owner);
    if (parser) {
        XML_SetEntityDeclHandler(parser.get(), &stopAtEntityDeclaration);
        XML_SetAttlistDeclHandler(parser.get(), &stopAtAttributeListDeclaration);
    }
    return parser;
}

bool feed(XML_Parser parser, std::string_view text) {
    // Empty text still makes one final call, so expat sees the document end.
    constexpr size_t piece = std::numeric_limits<int>::max() / 2;
    size_t offset = 0;
    do {
        size_t n = std::min(piece, text.size() - offset);
        bool last = offset + n == text.size();
        if (XML_Parse(parser, text.data() + offset, static_cast<int>(n), last) != XML_STATUS_OK)
            return false;
        offset += n;
    } while (offset < text.size());
    return true;
}

const XML_Char* attribute(const XML_Char** attributes, std::string_view name) {
    // Names and values alternate and a null name ends the list, hence the step of two.
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        if (name == attributes[i])
            return attributes[i + 1];
    }
    return nullptr;
}

}  // namespace tirko::xml
